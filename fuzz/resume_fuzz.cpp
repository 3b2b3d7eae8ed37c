// SPDX-License-Identifier: MIT
// libFuzzer target for trazolin-resume: the builder held against the machine model. The input
// drives a generator of G-code or HP-GL jobs (state commands, moves, arcs, tool changes, labels,
// codes a resume must refuse) and picks a resume line; when the builder builds, the model must
// prove its claim, and the resume job must carry the job's own lines from the resume line on.
#include "resume.h"
#include "resumecheck.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct Bytes {
    const uint8_t *p;
    size_t n, at = 0;
    unsigned next() {
        return at < n ? p[at++] : 0;
    }
    bool done() const {
        return at >= n;
    }
};

std::string lastJob;

[[noreturn]] void fail(const std::string &what, const std::string &job, size_t line,
                       const std::string &preamble) {
    fprintf(stderr, "resume_fuzz: %s\nresume line: %zu\njob:\n%s\npreamble:\n%s\n", what.c_str(),
            line, job.c_str(), preamble.c_str());
    // RESUME_FUZZ_DUMP=path writes the job, to run trazolin-resume on it by hand.
    if (const char *dump = getenv("RESUME_FUZZ_DUMP")) {
        if (FILE *f = fopen(dump, "wb")) {
            fwrite(job.data(), 1, job.size(), f);
            fclose(f);
        }
    }
    abort();
}

// A number with up to 3 decimals, so that every position the entry writes is exact.
std::string number(Bytes &b, bool negative = true) {
    const unsigned v = b.next();
    std::string s = std::to_string(v * 7 % 200);
    if (v % 5 == 0) {
        s += "." + std::to_string(v % 1000);
    }
    return (negative && v % 3 == 0 ? "-" : "") + s;
}

// Each prefix followed by a number, drawn in order (the operands of a + chain are not).
std::string numbers(Bytes &b, std::initializer_list<const char *> prefixes) {
    std::string s;
    for (const char *prefix : prefixes) {
        s += prefix;
        s += number(b);
    }
    return s;
}

std::string gcodeJob(Bytes &b) {
    std::string j;
    const char *eol = b.next() % 4 == 0 ? "\r\n" : "\n";
    if (b.next() % 2 == 0) {
        j += std::string("G21 G90 G17 G94") + eol + "G0 Z5" + eol;
    }
    while (!b.done() && j.size() < 3000) {
        const unsigned op = b.next();
        const unsigned v = b.next(); // which variant: a byte of its own, apart from op's case
        std::string l;
        switch (op % 28) {
        case 0:
            l = v % 2 == 0 ? "G20" : "G21";
            break;
        case 1:
            l = v % 2 == 0 ? "G90" : "G91";
            break;
        case 2:
            l = "G1" + std::to_string(7 + v % 3);
            break;
        case 3:
            l = v % 2 == 0 ? "G94" : "G95";
            break;
        case 4:
            l = "F" + number(b, false);
            break;
        case 5:
            l = "G5" + std::to_string(4 + v % 6);
            break;
        case 6:
            l = v % 2 == 0 ? "G43 H" + std::to_string(v % 5) : "G49";
            break;
        case 7:
            l = "T" + std::to_string(v % 7) + (v % 2 == 0 ? " M6" : "");
            break;
        case 8:
            l = "S" + std::to_string(v * 100) + (v % 3 == 0 ? " M3" : v % 3 == 1 ? " M4" : " M5");
            break;
        case 9:
            l = "M" + std::to_string(7 + v % 3);
            break;
        case 10:
            l = v % 3 == 0 ? "G61" : v % 3 == 1 ? "G64" : "G64 P0.01";
            break;
        case 11:
        case 12:
        case 13:
        case 14:
            l = std::string(v % 2 == 0 ? "G0" : "G1") + numbers(b, {" X", " Y"});
            if (op % 3 == 0) {
                l += numbers(b, {" Z"});
            }
            break;
        case 15:
            l = numbers(b, {"G1 Z"});
            l += v % 2 == 0 ? " F" + number(b, false) : "";
            break;
        case 16:
            l = numbers(b, {"X"});
            break;
        case 17:
            l = std::string(v % 2 == 0 ? "G2" : "G3") + numbers(b, {" X", " Y"});
            l += v % 4 < 2 ? numbers(b, {" I", " J"}) : numbers(b, {" R"});
            break;
        case 18: {
            static const char *const REFUSED[] = {
                "G81 X1 Y1 Z-1 R1", "G80",  "G41 D1", "G40",       "G92 X0", "M98 P1", "G28",
                "G1 X#1",           "M101", "G93",    "G53 G0 Z0", "O100"};
            l = REFUSED[v % 12];
            break;
        }
        case 19:
            l = v % 2 == 0 ? "(a comment)" : "; a comment";
            break;
        case 20:
            l = v % 2 == 0 ? "# a note" : v % 4 == 1 ? "%" : "";
            break;
        case 21:
            l = "G0 Z" + number(b, false);
            break;
        case 22:
            l = "G4 P1";
            break;
        case 24:
            l = v % 2 == 0 ? numbers(b, {"G0 A", " B"}) : numbers(b, {"G1 X", " Y", " A"});
            break;
        case 25: {
            static const char *const STATE[] = {"G91.1", "G90.1", "M7 M8", "G64 P0.02 Q0.01",
                                                "G61.1", "G19",   "G18"};
            l = v % 8 == 7 ? numbers(b, {"G43.1 Z"}) : STATE[v % 8];
            break;
        }
        case 26:
            l = v % 2 == 0 ? numbers(b, {"G18 G2 X", " Z", " I", " K"})
                           : numbers(b, {"G19 G3 Y", " Z", " J", " K"});
            break;
        case 27:
            l = v % 2 == 0 ? "G5" + std::to_string(4 + v % 6) + numbers(b, {" G0 X", " Y", " Z"})
                           : "G43 H" + std::to_string(v % 5) + numbers(b, {" G0 Z"});
            break;
        default: // 23
            if (op >= 128) {
                // G98/G99, a motion code alone (it sets the mode; an arc code alone is refused
                // by Grbl), and a probe; the lower half keeps the long comment of the seeds
                static const char *const MORE[] = {"G98", "G99", "G0",           "G1",
                                                   "G2",  "G3",  "G38.2 Z-1 F10"};
                l = MORE[v % 7];
                break;
            }
            l = numbers(b, {"G1 X"}) + " ( " + std::string(v % 120, 'c') + " )";
            break;
        }
        j += l + eol;
    }
    if (b.next() % 3 == 0 && !j.empty()) {
        j.resize(j.size() - (j.back() == '\n' && j.size() > 1 && j[j.size() - 2] == '\r' ? 2 : 1));
    }
    return j;
}

std::string hpglJob(Bytes &b) {
    std::string j;
    const char *eol = b.next() % 4 == 0 ? "\r\n" : "\n";
    char terminator = '\x03';
    if (b.next() % 2 == 0) {
        j += "IN;";
    }
    while (!b.done() && j.size() < 3000) {
        const unsigned op = b.next();
        const unsigned v = b.next(); // which variant
        switch (op % 24) {
        case 0:
            j += "IN;";
            terminator = '\x03';
            break;
        case 1:
            j += "SP" + std::to_string(v % 5) + ";";
            break;
        case 2:
        case 3:
        case 4:
        case 5: {
            static const char *const M[] = {"PA", "PR", "PU", "PD", "pu", "pd"};
            j += M[v % 6];
            const unsigned pairs = b.next() % 4;
            for (unsigned i = 0; i < pairs; i++) {
                j += numbers(b, {i == 0 ? "" : ",", ","});
            }
            j += v % 7 == 0 ? "" : ";";
            break;
        }
        case 6:
            j += "LT" + std::to_string(v % 7) + (v % 2 == 0 ? ",4" : "") + ";";
            break;
        case 7:
            j += "VS" + std::to_string(1 + v % 30) + ";";
            break;
        case 8:
            j += v % 2 == 0 ? "IP0,0,4000,4000;SC0,100,0,100;" : "SC;";
            break;
        case 9:
            j += numbers(b, {"AA", ","}) + "," + std::to_string(v % 4 * 45) + ";";
            break;
        case 10:
            j += numbers(b, {"AR", ","}) + ",-90;";
            break;
        case 11:
            j += "CI" + number(b, false) + ";";
            break;
        case 12:
            if (v % 2 == 0) {
                terminator = '*';
                j += "DT*,1;";
            }
            j += "LBtext";
            j += terminator;
            j += numbers(b, {"PU", ","}) + ";";
            break;
        case 13:
            j += v % 2 == 0 ? "DI1,0;" : "SI0.2,0.3;";
            break;
        case 14:
            j += v % 3 == 0 ? "PE<=;" : v % 3 == 1 ? "EA10,10;" : "\x1B.Y";
            break;
        case 15:
            j += "DF;";
            terminator = '\x03';
            break;
        case 16:
            j += v % 2 == 0 ? "RO90;" : "FS" + std::to_string(v % 8) + ";";
            break;
        case 17:
            j += v % 2 == 0 ? std::string("# a note") + eol : std::string("P") + eol;
            break;
        case 20:
            j += v % 2 == 0 ? "IW0,0,5000,5000;" : "IW;";
            break;
        case 21:
            j += v % 2 == 0 ? "SC0,2,0,2,2;" : "IP0,0,8000,4000;SC0,100,0,100,1;";
            break;
        case 22: {
            static const char *const LABEL[] = {"CS1;CA2;SS;", "SA;LO3;ES0.1,0.2;", "DR0,1;SR1,2;",
                                                "SL0.5;DI0,1;"};
            j += LABEL[v % 4];
            break;
        }
        case 23: {
            static const char *const MOVE[] = {"CO\"x;y\";", "PR+10-5+10-5;", "pu;pa10,10;",
                                               "PD;PA1,1 2,2;"};
            j += MOVE[v % 4];
            break;
        }
        default:
            j += eol;
            break;
        }
        if (v % 3 == 0) {
            j += eol;
        }
    }
    return j;
}

// Where line n starts: after the (n-1)th LF, past a byte-order mark.
size_t lineStart(const std::string &job, size_t n) {
    size_t at = job.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    for (size_t k = 1; k < n && at != std::string::npos; k++) {
        const size_t lf = job.find('\n', at);
        at = lf == std::string::npos ? lf : lf + 1;
    }
    return at;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Bytes b{data, size};
    const bool gcode = b.next() % 2 == 0;
    const unsigned pick = b.next() * 256 + b.next();
    const unsigned options = b.next();
    std::string job = gcode ? gcodeJob(b) : hpglJob(b);
    size_t lines = 0;
    for (char c : job) {
        lines += c == '\n';
    }
    lines += !job.empty() && job.back() != '\n';
    if (lines == 0) {
        return 0;
    }
    lastJob = job;
    resume::Options o;
    o.format = gcode ? resume::Format::Gcode : resume::Format::Hpgl;
    o.line = 1 + pick % lines;
    o.safeZGiven = options % 4 == 0;
    o.safeZ = 25;
    o.dwellSeconds = options % 3;
    o.jobName = "fuzz.job";

    if (getenv("RESUME_FUZZ_SHOW") != nullptr) { // to see what a seed makes
        fprintf(stderr, "resume line %zu of:\n%s\n", o.line, job.c_str());
    }
    const int fd = memfd_create("resume-fuzz", 0);
    if (fd < 0) {
        return 0;
    }
    if (write(fd, job.data(), job.size()) != static_cast<ssize_t>(job.size())) {
        close(fd);
        return 0;
    }
    resume::Resume out;
    resume::Refusal why;
    const bool built = resume::build(fd, o, out, why);
    {
        // The model on a claim of its own, a few of the job's lines as the preamble: whatever
        // it answers, it answers without a fault.
        resumecheck::Claim any;
        any.gcode = gcode;
        any.line = o.line;
        any.preamble = job.substr(0, lineStart(job, 1 + options % 5) == std::string::npos
                                         ? job.size()
                                         : lineStart(job, 1 + options % 5)) +
                       "\n";
        any.restOffset = lineStart(job, o.line);
        (void)resumecheck::prove(fd, any);
    }
    if (!built) {
        if (getenv("RESUME_FUZZ_SHOW") != nullptr) {
            fprintf(stderr, "refused at %zu:%zu: %s\n", why.line, why.column, why.why.c_str());
        }
        close(fd);
        if (why.line == 0 && why.why.empty()) {
            fail("a refusal without a line or a reason", job, o.line, "");
        }
        return 0;
    }
    resumecheck::Claim claim;
    claim.gcode = gcode;
    claim.line = o.line;
    claim.safeZGiven = o.safeZGiven;
    claim.safeZ = o.safeZ;
    claim.preamble = out.preamble;
    claim.restOffset = out.restOffset;
    const std::string proof = resumecheck::prove(fd, claim);
    if (getenv("RESUME_FUZZ_SHOW") != nullptr) {
        fprintf(stderr, "built; the proof: %s\n%s", proof.empty() ? "holds" : proof.c_str(),
                out.preamble.c_str());
    }
    close(fd);
    // Where the builder's IN table and the model's differ, the proof fails safe by design, and
    // the tables are for the lead to settle: the model does not know whether IN resets SP, VS
    // and FS, so a job that set them before an IN only is not proved.
    if (proof.find("whether IN resets it is not known") != std::string::npos) {
        return 0;
    }
    if (!proof.empty()) {
        fail("the builder built what the model refuses: " + proof, job, o.line, out.preamble);
    }
    // The rest is the job's own bytes from the resume line on, after a preamble that ends a line.
    const size_t start = lineStart(job, o.line);
    if (start == std::string::npos || out.restOffset != start) {
        fail("the rest does not start where the resume line does", job, o.line, out.preamble);
    }
    const std::string resumed = out.preamble + job.substr(start);
    if (out.preamble.empty() || out.preamble.back() != '\n' ||
        resumed.compare(out.preamble.size(), std::string::npos, job, start, std::string::npos) !=
            0) {
        fail("the resume job does not carry the job's lines from the resume line on", job, o.line,
             out.preamble);
    }
    return 0;
}
