// libFuzzer target for job-file line handling. The input is the whole job file; a reference
// model says which bytes must reach the controller and whether the job must stop unreadable.
#define main trazolin_main
#include "../src/main.cpp"
#undef main

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "job_fuzz: %s\n", what);
    abort();
}

struct Expected {
    std::string sent;        // the command lines, terminators included
    bool unreadable = false; // a line holds a NUL: the job stops before it
    bool tooLong = false;    // a command line is longer than the buffer: likewise
};

const std::string MARK = "\xEF\xBB\xBF";

// The file as lines are read from it: without a byte-order mark at its very start.
std::string content(const std::string &file) {
    return file.compare(0, 3, MARK) == 0 ? file.substr(3) : file;
}

// A line is a comment if it starts with '#', short if it is 2 bytes or less with its LF.
// Only a command line has a length limit.
Expected model(const std::string &file) {
    Expected e;
    size_t pos = 0;
    while (pos < file.size()) {
        size_t end = file.find('\n', pos);
        end = end == std::string::npos ? file.size() : end + 1;
        const std::string line = file.substr(pos, end - pos);
        if (line.find('\0') != std::string::npos) {
            e.unreadable = true;
            break;
        }
        if (line[0] != '#' && line.size() > JOB_LINE_MAX) {
            e.tooLong = true;
            break;
        }
        if (line[0] != '#' && line.size() > 2) {
            e.sent += line;
        }
        pos = end;
    }
    return e;
}

// A seekable job file holding exactly the input; an empty input needs a real file.
FILE *openInput(const uint8_t *data, size_t size) {
    if (size > 0) {
        return fmemopen(const_cast<uint8_t *>(data), size, "r");
    }
    return tmpfile();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string file = content(std::string(reinterpret_cast<const char *>(data), size));
    const Expected want = model(file);

    fp = openInput(data, size);
    if (fp == nullptr) {
        fail("cannot open the input as a file");
    }
    lineLength = 0;
    lineHandedOut = 0;
    lineContinues = false;
    heldLength = 0;
    heldAt = 0;
    markChecked = false;
    jobWatched = false;

    std::string sent;
    std::string pieces; // every piece read, sent or skipped
    Piece piece = PIECE_END;
    for (size_t guard = 0;; guard++) {
        if (guard > size + 1) {
            fail("more pieces than bytes");
        }
        piece = readPiece();
        if (piece == PIECE_END || piece == PIECE_UNREADABLE || piece == PIECE_TOO_LONG) {
            break;
        }
        const size_t n = strlen(buffer);
        if (n == 0 || n > PIECE_MAX) {
            fail("piece length out of range");
        }
        pieces += buffer;
        // Only the last piece of a line or of the file may be shorter than a full piece.
        if (buffer[n - 1] != '\n' && n < PIECE_MAX && pieces.size() < file.size()) {
            fail("a line was cut short of a full piece");
        }
        if (piece == PIECE_SEND) {
            sent += buffer;
        }
    }
    fclose(fp);
    fp = nullptr;

    if (file.compare(0, pieces.size(), pieces) != 0) {
        fail("the pieces are not the file's bytes in order");
    }
    if (want.unreadable != (piece == PIECE_UNREADABLE)) {
        fail(want.unreadable ? "a line with a NUL was not refused" : "a clean file was refused");
    }
    if (want.tooLong != (piece == PIECE_TOO_LONG)) {
        fail(want.tooLong ? "an over-long command line was not refused"
                          : "a line was refused as too long");
    }
    if (piece == PIECE_END && pieces.size() != file.size()) {
        fail("the end came before the last byte");
    }
    if (sent != want.sent) {
        fail("the bytes sent differ from the command lines of the file");
    }
    return 0;
}
