// SPDX-License-Identifier: MIT
// libFuzzer target for job-file line handling. The input is the whole job file; the
// program's own line reading must hand out exactly the pieces trazolin-check's model
// predicts, each skipped or sent as predicted, and stop where the model stops.
#define main trazolin_main
#include "../src/main.cpp"
#undef main

#include "jobmodel.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what, size_t piece) {
    fprintf(stderr, "job_fuzz: %s (piece %zu)\n", what, piece);
    abort();
}

// ---- The program's side: everything that knows its internals is here. ----------------

struct ProgramPiece {
    std::string bytes;
    bool sent;
};

struct ProgramRun {
    std::vector<ProgramPiece> pieces; // every piece read, skipped or sent
    jobmodel::Stop stop = jobmodel::Stop::None;
};

// A seekable job file holding exactly the input; an empty input needs a real file.
FILE *openInput(const uint8_t *data, size_t size) {
    if (size > 0) {
        return fmemopen(const_cast<uint8_t *>(data), size, "r");
    }
    return tmpfile();
}

ProgramRun runProgram(const uint8_t *data, size_t size) {
    ProgramRun run;
    fp = openInput(data, size);
    if (fp == nullptr) {
        fail("cannot open the input as a file", 0);
    }
    startReading();
    jobWatched = false; // a buffer in memory cannot change
    for (;;) {
        if (run.pieces.size() > size + 1) {
            fail("more pieces than bytes", run.pieces.size());
        }
        const ReadResult piece = readPiece();
        if (piece == READ_END) {
            break;
        }
        if (piece == READ_UNREADABLE) {
            // A read from memory cannot fail, so this is a NUL.
            run.stop = jobmodel::Stop::Nul;
            break;
        }
        if (piece == READ_TOO_LONG) {
            run.stop = jobmodel::Stop::TooLong;
            break;
        }
        run.pieces.push_back({buffer, piece == READ_SEND});
    }
    fclose(fp);
    fp = nullptr;
    return run;
}

// ---------------------------------------------------------------------------------------

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return 0;
}

// The model's pieces, held to the program's as they stream out of the model.
struct Compare : jobmodel::Events {
    const ProgramRun &got;
    const std::string &file;
    size_t next = 0;

    Compare(const ProgramRun &g, const std::string &f) : got(g), file(f) {}

    void piece(const jobmodel::Piece &w) override {
        if (next == got.pieces.size()) {
            fail("fewer pieces than the model's", next);
        }
        const ProgramPiece &p = got.pieces[next];
        if (p.bytes != std::string(w.bytes, w.length) ||
            p.bytes != file.substr(w.offset, w.length)) {
            fail("a piece differs from the model's", next);
        }
        if (p.sent != w.sent) {
            fail(w.sent ? "a piece the model sends was skipped"
                        : "a piece the model skips was sent",
                 next);
        }
        next++;
    }
};

// The diagnostics of a scan, in their order.
struct Said : jobmodel::Events {
    std::string text;
    void diagnostic(const jobmodel::Diagnostic &d) override {
        text += std::to_string(d.line) + ": " + d.message() + "\n";
    }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string file(reinterpret_cast<const char *>(data), size);
    const ProgramRun got = runProgram(data, size);
    // The model reads the file once as the checker does, once in small reads that lines,
    // comments and NULs run across.
    jobmodel::Options small;
    small.readSize = 1 + size * 7 % 131;
    for (const jobmodel::Options &options : {jobmodel::Options(), small}) {
        Compare compare(got, file);
        const jobmodel::Job want = jobmodel::analyze(file, compare, options);
        if (compare.next != got.pieces.size()) {
            fail("more pieces than the model's", compare.next);
        }
        if (got.stop != want.stop) {
            fail(got.stop == jobmodel::Stop::None    ? "the program went on where the model stops"
                 : want.stop == jobmodel::Stop::None ? "the program stopped where the model goes on"
                                                     : "the program stopped for another reason",
                 got.pieces.size());
        }
    }
    // Without the pieces the model counts the same: the diagnostics, the counts and the
    // estimate, at controller times that put the step in the cost of a command at no length,
    // past 64 bytes and below.
    static const long LINE_MS[] = {0, 10, 50, 100};
    jobmodel::Options counts;
    counts.lineMs = LINE_MS[size % 4];
    Said eachSaid, allSaid;
    const jobmodel::Job each = jobmodel::analyze(file, eachSaid, counts);
    counts.pieces = false;
    counts.readSize = 1 + size * 5 % 97;
    const jobmodel::Job all = jobmodel::analyze(file, allSaid, counts);
    if (eachSaid.text != allSaid.text) {
        fail("the diagnostics differ without the pieces", 0);
    }
    if (each != all) {
        fail("the counts or the estimate differ without the pieces", 0);
    }
    return 0;
}
