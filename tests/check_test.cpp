// SPDX-License-Identifier: MIT
// trazolin-check as a process: its diagnostics, summaries and plans for job files, its usage
// errors and unreadable files, its plan against real runs of trazolin on trazolin-sim, and
// the pace model it estimates with.
#include "cli.h"
#include "harness.h"
#include "jobmodel.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string CHECK = TRAZOLIN_CHECK_BIN;
const std::string SIM = TRAZOLIN_SIM_BIN;
const std::string TRAZOLIN = TRAZOLIN_BIN;

using harness::Output;
using harness::pieceRows;
using harness::runIn;
using harness::slurp;

// The summary block the checker prints for a file; stopLine 0 when the job runs to its end,
// rewrite the lines for trazolin-fmt.
std::string summary(const std::string &file, size_t lines, size_t commands, size_t pieces,
                    size_t bytes, size_t skipped, size_t stopLine, const std::string &time,
                    size_t rewrite = 0) {
    std::ostringstream s;
    s << file << ": summary\n"
      << "  lines           " << lines << "\n"
      << "  command lines   " << commands << "\n"
      << "  pieces sent     " << pieces << "\n"
      << "  bytes sent      " << bytes << "\n"
      << "  lines skipped   " << skipped << "\n";
    if (stopLine > 0) {
        s << "  job stops at    line " << stopLine << "\n";
    }
    if (rewrite > 0) {
        s << "  to rewrite      " << rewrite << (rewrite == 1 ? " line" : " lines")
          << " with trazolin-fmt\n";
    }
    s << "  estimated time  " << time << "\n";
    return s.str();
}

const std::string PLAN = "job.plo: plan, line length \"bytes\"\n";

std::string row(size_t line, const std::string &bytes, bool terminated = true) {
    char head[32];
    snprintf(head, sizeof head, "%6zu %4zu \"", line, bytes.size());
    return head + text::showBytes(bytes) + "\"" + (terminated ? "" : " (no terminator)") + "\n";
}

const std::string PIECES = "warning: command line over 98 bytes: sent as several commands";
const std::string SHORT = "warning: short line that is not blank: never sent";
const std::string BLANK_HASH = "warning: '#' after blanks: sent as a command, not a comment";
const std::string LONE_CR = "warning: CR without LF: not a line end, the line goes on";
const std::string MIXED = "warning: mixed LF and CR LF line ends";
const std::string BOM = "warning: byte-order mark: dropped, neither echoed nor sent";
const std::string ODD = "warning: byte outside printable ASCII and TAB: sent as it is";
const std::string NO_END = "warning: last line without a line end: sent without one";
const std::string EMPTY = "warning: empty job: nothing is sent";
const std::string NUL = "error: NUL byte: the job stops before this line";
const std::string REWRITES = "trazolin-fmt rewrites the line";
const std::string IN_WORD = "note: cut inside a word or number";
const std::string TOO_LONG = "error: command line over 65536 bytes: the job stops before this line";

const std::string PLAIN = "IN;\nSP1;\nPU0,0;\n";
const std::string LONG_LINE = "PA" + std::string(198, '0') + ";\n";      // 202 bytes
const std::string TWO_PIECES = "PA" + std::string(193, '0') + "\n";      // 196 bytes
const std::string TOO_LONG_LINE = "G1" + std::string(65535, 'X') + "\n"; // 65538 bytes

// ---- Diagnostics, plan and summary for a table of job files -------------------------

std::string repeat(const std::string &s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) {
        r += s;
    }
    return r;
}

struct JobCase {
    const char *name;
    std::string job;               // written to job.plo
    std::vector<std::string> args; // before job.plo
    std::string out;               // all of standard output
    int status;
    bool againstProgram; // trazolin itself runs it the same way today: compare the plan
};
NAMED_CASE(JobCase)

std::vector<JobCase> jobCases() {
    const std::string bigComment = "#" + std::string(69999, 'x') + "\n";
    return {
        {"Plain",
         PLAIN,
         {"--plan"},
         PLAN + row(1, "IN;\n") + row(2, "SP1;\n") + row(3, "PU0,0;\n") +
             summary("job.plo", 3, 3, 3, 16, 0, 0, "0h 00m 00.34s"),
         0,
         true},
        {"ControllerTimeAddsToTheEstimate",
         PLAIN,
         {"--line-ms", "100"},
         summary("job.plo", 3, 3, 3, 16, 0, 0, "0h 00m 00.56s"),
         0,
         false},
        // Past a minute the seconds are those of the minute: not "66.01s".
        {"EstimateOverAMinute",
         repeat("PA1,1;\n", 60),
         {"--line-ms", "1000"},
         summary("job.plo", 60, 60, 60, 420, 0, 0, "0h 01m 06.01s"),
         0,
         false},
        {"QuietAndCleanSaysNothing", PLAIN, {"--quiet"}, "", 0, false},
        {"LongCommandGoesOutInPieces",
         LONG_LINE,
         {"--plan"},
         "job.plo:1: " + PIECES + " (202 bytes, 3 pieces; " + REWRITES + ")\n" +
             "job.plo:1: " + IN_WORD + " (2 cuts, the first at column 99: \"000000|000000\")\n" +
             PLAN + row(1, LONG_LINE.substr(0, 98), false) +
             row(1, LONG_LINE.substr(98, 98), false) + row(1, LONG_LINE.substr(196)) +
             summary("job.plo", 1, 1, 3, 202, 0, 0, "0h 00m 00.34s", 1),
         1,
         true},
        // 196 bytes are two whole pieces, not three.
        {"LineOfExactlyTwoPieces",
         TWO_PIECES,
         {"--plan"},
         "job.plo:1: " + PIECES + " (196 bytes, 2 pieces; " + REWRITES + ")\n" +
             "job.plo:1: " + IN_WORD + " (1 cut, at column 99: \"000000|000000\")\n" + PLAN +
             row(1, TWO_PIECES.substr(0, 98), false) + row(1, TWO_PIECES.substr(98)) +
             summary("job.plo", 1, 1, 2, 196, 0, 0, "0h 00m 00.23s", 1),
         1,
         true},
        {"CrOnlyLineEndsMakeOneLine",
         "IN;\rSP1;\rPU0,0;\r",
         {"--plan"},
         "job.plo:1: " + LONE_CR + " (column 4, 3 such CRs)\n" + "job.plo:1: " + NO_END + "\n" +
             PLAN + row(1, "IN;\rSP1;\rPU0,0;\r", false) +
             summary("job.plo", 1, 1, 1, 16, 0, 0, "0h 00m 00.12s"),
         1,
         true},
        {"HashAfterBlanksIsSent",
         " # not a comment\n\t#tab\n",
         {"--plan"},
         "job.plo:1: " + BLANK_HASH + "\n" + "job.plo:2: " + BLANK_HASH + "\n" + PLAN +
             row(1, " # not a comment\n") + row(2, "\t#tab\n") +
             summary("job.plo", 2, 2, 2, 23, 0, 0, "0h 00m 00.23s"),
         1,
         true},
        {"ShortLinesThatAreNotBlank",
         "X\n\n \nIN;\nY",
         {"--plan"},
         "job.plo:1: " + SHORT + "\n" + "job.plo:5: " + SHORT + "\n" + PLAN + row(4, "IN;\n") +
             summary("job.plo", 5, 1, 1, 4, 4, 0, "0h 00m 00.13s"),
         1,
         true},
        {"MixedLineEndsSaidOnce",
         "IN;\r\nSP1;\nPU;\r\n",
         {"--plan"},
         "job.plo:2: " + MIXED + " (this line ends in LF alone, line 1 in CR LF)\n" + PLAN +
             row(1, "IN;\r\n") + row(2, "SP1;\n") + row(3, "PU;\r\n") +
             summary("job.plo", 3, 3, 3, 15, 0, 0, "0h 00m 00.34s"),
         1,
         true},
        {"ByteOrderMarkBeforeAComment",
         "\xef\xbb\xbf# comment\nIN;\n",
         {"--plan"},
         "job.plo:1: " + BOM + "\n" + PLAN + row(2, "IN;\n") +
             summary("job.plo", 2, 1, 1, 4, 1, 0, "0h 00m 00.12s"),
         1,
         true},
        {"ByteOrderMarkBeforeACommand",
         "\xef\xbb\xbfIN;\n",
         {"--plan"},
         "job.plo:1: " + BOM + "\n" + PLAN + row(1, "IN;\n") +
             summary("job.plo", 1, 1, 1, 4, 0, 0, "0h 00m 00.12s"),
         1,
         true},
        {"ByteOrderMarkLaterIsSent",
         "IN;\n\xef\xbb\xbfSP1;\n",
         {"--plan"},
         "job.plo:2: " + ODD + " (U+FEFF 0xef 0xbb 0xbf at column 1, 3 such bytes)\n" + PLAN +
             row(1, "IN;\n") + row(2, "\xef\xbb\xbfSP1;\n") +
             summary("job.plo", 2, 2, 2, 12, 0, 0, "0h 00m 00.23s"),
         1,
         true},
        {"BytesOutsideAsciiInACommand",
         "# caf\xc3\xa9\nG1 X\xc3\xa9\tY1\n",
         {"--plan"},
         "job.plo:2: " + ODD + " (\xc3\xa9 0xc3 0xa9 at column 5, 2 such bytes)\n" + PLAN +
             row(2, "G1 X\xc3\xa9\tY1\n") + summary("job.plo", 2, 1, 1, 10, 1, 0, "0h 00m 00.12s"),
         1,
         true},
        {"LastLineWithoutLineEnd",
         "IN;\nSP1;",
         {"--plan"},
         "job.plo:2: " + NO_END + "\n" + PLAN + row(1, "IN;\n") + row(2, "SP1;", false) +
             summary("job.plo", 2, 2, 2, 8, 0, 0, "0h 00m 00.23s"),
         1,
         true},
        {"EmptyFile",
         "",
         {"--plan"},
         "job.plo: " + EMPTY + " (the file has no lines)\n" + PLAN +
             summary("job.plo", 0, 0, 0, 0, 0, 0, "0h 00m 00.01s"),
         1,
         true},
        {"OnlyCommentsAndShortLines",
         "# a\n#b\n\n",
         {"--plan"},
         "job.plo: " + EMPTY + " (no command line)\n" + PLAN +
             summary("job.plo", 3, 0, 0, 0, 3, 0, "0h 00m 00.04s"),
         1,
         true},
        {"NulStopsTheJobAndTheRestIsStillChecked",
         std::string("IN;\nG1\0X\nSP1;\n#\0\n", 17),
         {"--plan"},
         "job.plo:2: " + NUL + " (column 3)\n" + "job.plo:4: " + NUL + " (column 2)\n" + PLAN +
             row(1, "IN;\n") + summary("job.plo", 2, 1, 1, 4, 0, 2, "0h 00m 00.12s"),
         1,
         true},
        {"CommandOverTheLimitStopsTheJob",
         "IN;\n" + TOO_LONG_LINE + "SP1;\n",
         {"--plan"},
         "job.plo:2: " + TOO_LONG + " (65538 bytes; " + REWRITES + ")\n" + PLAN + row(1, "IN;\n") +
             summary("job.plo", 2, 1, 1, 4, 0, 2, "0h 00m 00.12s", 1),
         1,
         true},
        {"CommandAtTheLimitIsSent",
         "G" + std::string(65534, 'X') + "\n",
         {"--quiet"},
         "job.plo:1: " + PIECES + " (65536 bytes, 669 pieces; " + REWRITES + ")\n" +
             "job.plo:1: " + IN_WORD + " (668 cuts, the first at column 99: \"XXXXXX|XXXXXX\")\n",
         1,
         false},
        {"CommentOfAnyLengthIsSkipped",
         bigComment + "IN;\n",
         {},
         summary("job.plo", 2, 1, 1, 4, 1, 0, "0h 00m 07.27s"),
         0,
         true},
    };
}

class JobFiles : public ::testing::TestWithParam<JobCase> {
  protected:
    harness::TempDir dir;
};

TEST_P(JobFiles, CheckerSaysWhatTheProgramDoes) {
    const JobCase &c = GetParam();
    dir.file("job.plo", c.job);
    std::vector<std::string> argv{CHECK};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.emplace_back("job.plo");
    Output o = runIn(dir.path, argv);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Check, JobFiles, ::testing::ValuesIn(jobCases()), harness::rowName);

// The plan's line numbers are written straight into its rows, their width kept from row to
// row as the numbers grow, and set again where they jump.
TEST(Plan, LineNumbersGrowPastSixColumns) {
    harness::TempDir dir;
    dir.file("job.plo", repeat("#\n", 999997) + "PA1;\nPA2;\nPA3;\nPA4;\n#\nPA5;\n");
    Output o = runIn(dir.path, {CHECK, "--plan", "--quiet", "job.plo"});
    EXPECT_EQ(o.out, PLAN + row(999998, "PA1;\n") + row(999999, "PA2;\n") + row(1000000, "PA3;\n") +
                         row(1000001, "PA4;\n") + row(1000003, "PA5;\n"));
    EXPECT_EQ(o.status, 0);
}

// ---- Diagnostics that say what to do about a line ---------------------------------------

struct DiagnosticCase {
    const char *name;
    std::string job;               // written to job.plo, or through a pipe as /dev/stdin
    std::vector<std::string> args; // before the job
    std::string out;               // all of standard output
    int status;
    bool pipe = false;
};
NAMED_CASE(DiagnosticCase)

class Diagnostics : public ::testing::TestWithParam<DiagnosticCase> {
  protected:
    harness::TempDir dir;
};

TEST_P(Diagnostics, SayWhatToDoAboutALine) {
    const DiagnosticCase &c = GetParam();
    std::vector<std::string> argv{CHECK};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Output o;
    if (c.pipe) {
        argv.emplace_back("/dev/stdin");
        o = runIn(dir.path, argv, std::string(), &c.job);
    } else {
        dir.file("job.plo", c.job);
        argv.emplace_back("job.plo");
        o = runIn(dir.path, argv);
    }
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, c.status);
}

const std::string ODD_AT = "warning: byte outside printable ASCII and TAB: sent as it is (";
const std::string IN_COMMENT = "note: cut inside a comment: its rest is sent as a command";
const std::string CR_LF_NOTE = "note: CR LF line ends: some controllers answer the CR before "
                               "each LF as a line of its own";
const std::string CR_COMMAND =
    "warning: one byte before CR LF: sent as a command only because of the CR";
const std::string PARAMETER =
    "warning: '#' line that sets a G-code parameter: a comment here, never sent";
const std::string NO_END_PIPE =
    "error: last line without a line end from a pipe or socket: the job stops before it";

// Eight HP-GL label lines, each ended by ETX, after the DT that sets it.
std::string labels() {
    std::string job = "IN;DT\x03,1;\n";
    for (int i = 0; i < 7; i++) {
        job += "LBlabel " + std::to_string(i) + "\x03;\n";
    }
    return job;
}

std::vector<DiagnosticCase> diagnosticCases() {
    std::string etx;
    for (int line = 1; line <= 8; line++) {
        etx += "job.plo:" + std::to_string(line) + ": " + ODD_AT + "ETX 0x03 at column " +
               (line == 1 ? "6" : "10") + ")\n";
    }
    const std::string firstFive = etx.substr(0, etx.find("job.plo:6:"));
    return {
        {"CutsInsideNumbers",
         "IN;PD" + repeat("1234,", 40) + "0;\n",
         {"--quiet"},
         "job.plo:1: " + PIECES + " (208 bytes, 3 pieces; " + REWRITES + ")\n" +
             "job.plo:1: " + IN_WORD + " (2 cuts, the first at column 99: \"34,123|4,1234\")\n",
         1},
        {"CutsBetweenCommandsSayNoMore",
         repeat("PU;", 40) + "\n",
         {"--quiet"},
         "job.plo:1: " + PIECES + " (121 bytes, 2 pieces; " + REWRITES + ")\n",
         1},
        {"CutsInsideAParenthesisComment",
         "(" + repeat("generator --option=value ", 12) + ")\n",
         {"--quiet"},
         "job.plo:1: " + PIECES + " (303 bytes, 4 pieces; " + REWRITES + ")\n" +
             "job.plo:1: " + IN_COMMENT + " (3 cuts, the first at column 99: \"on=val|ue gen\")\n",
         1},
        {"CutInsideASemicolonComment",
         "G81 X1 Y2 ; " + repeat("move to first coordinate, ", 5) + "\n",
         {"--quiet"},
         "job.plo:1: " + PIECES + " (143 bytes, 2 pieces; " + REWRITES + ")\n" +
             "job.plo:1: " + IN_COMMENT + " (1 cut, at column 99: \"ve to |first \")\n",
         1},
        {"CutsOfBothKinds",
         "N10 G1 X" + std::string(100, '5') + " (" + std::string(100, 'c') + ")\n",
         {"--quiet"},
         "job.plo:1: " + PIECES + " (212 bytes, 3 pieces; " + REWRITES + ")\n" +
             "job.plo:1: " + IN_WORD + " (1 cut, at column 99: \"555555|555555\")\n" +
             "job.plo:1: " + IN_COMMENT + " (1 cut, at column 197: \"cccccc|cccccc\")\n",
         1},
        // In HP-GL a ';' ends a command and starts no comment.
        {"SemicolonsOfHpglAreNoComment",
         "IN;SP12;" + repeat("PD1,2;", 20) + "\n",
         {"--quiet"},
         "job.plo:1: " + PIECES + " (129 bytes, 2 pieces; " + REWRITES + ")\n",
         1},
        {"RepeatsCollapseAfterFive",
         labels(),
         {"--quiet"},
         firstFive + "job.plo:6: " + ODD_AT +
             "3 more lines, from line 6 to line 8; --all shows them)\n",
         1},
        {"OneRepeatTooMany",
         labels().substr(0, labels().find("LBlabel 5")),
         {"--quiet"},
         firstFive + "job.plo:6: " + ODD_AT + "1 more line; --all shows it)\n",
         1},
        {"AllShowsEveryRepeat", labels(), {"--quiet", "--all"}, etx, 1},
        {"BytesByName",
         "\x1b;@:\nLBa\x03;\nPU;\x1c\nG1\x7f\nG1 X\xc3\xa9\nG1 \xc2\x85\nG1 \x9b"
         "1m\nG1 \xc3X\n",
         {"--quiet", "--all"},
         "job.plo:1: " + ODD_AT + "ESC 0x1b at column 1)\n" + "job.plo:2: " + ODD_AT +
             "ETX 0x03 at column 4)\n" + "job.plo:3: " + ODD_AT + "FS 0x1c at column 4)\n" +
             "job.plo:4: " + ODD_AT + "DEL 0x7f at column 3)\n" + "job.plo:5: " + ODD_AT +
             "\xc3\xa9 0xc3 0xa9 at column 5, 2 such bytes)\n" + "job.plo:6: " + ODD_AT +
             "U+0085 0xc2 0x85 at column 4, 2 such bytes)\n" + "job.plo:7: " + ODD_AT +
             "0x9b at column 4)\n" + "job.plo:8: " + ODD_AT + "0xc3 at column 4)\n",
         1},
        {"CrLfThroughoutIsANote",
         "IN;\r\n# c\r\nSP1;\r\n",
         {"--quiet"},
         "job.plo: " + CR_LF_NOTE + "\n",
         0},
        {"CrLfNoteWithTheSummary",
         "IN;\r\n",
         {},
         "job.plo: " + CR_LF_NOTE + "\n" + summary("job.plo", 1, 1, 1, 5, 0, 0, "0h 00m 00.12s"),
         0},
        {"CommandOnlyBecauseOfItsCr",
         "%\r\nG0 X1\r\n%\r\n",
         {"--quiet"},
         "job.plo:1: " + CR_COMMAND + "\n" + "job.plo:3: " + CR_COMMAND + "\n" +
             "job.plo: " + CR_LF_NOTE + "\n",
         1},
        {"ShortLastLineALineEndWouldSend",
         "IN;\ne@",
         {"--quiet"},
         "job.plo:2: warning: short last line without a line end: never sent, a line end would "
         "make it a command\n",
         1},
        {"HashLinesThatSetParameters",
         "#1=5\n#<depth> = 2.5\n# plain comment\n#<>=1\n#1 x=2\nG1 X#1\n",
         {"--quiet"},
         "job.plo:1: " + PARAMETER + "\n" + "job.plo:2: " + PARAMETER + "\n",
         1},
        {"UnterminatedLastLineFromAPipeIsNotSent",
         "IN;\nG1 X3 Y",
         {"--plan"},
         "/dev/stdin:2: " + NO_END_PIPE + "\n" + "/dev/stdin: plan, line length \"bytes\"\n" +
             row(1, "IN;\n") + summary("/dev/stdin", 2, 1, 1, 4, 0, 2, "0h 00m 00.12s"),
         1,
         true},
        {"TerminatedLinesFromAPipe",
         "IN;\nSP1;\n",
         {"--plan"},
         "/dev/stdin: plan, line length \"bytes\"\n" + row(1, "IN;\n") + row(2, "SP1;\n") +
             summary("/dev/stdin", 2, 2, 2, 9, 0, 0, "0h 00m 00.23s"),
         0,
         true},
    };
}

INSTANTIATE_TEST_SUITE_P(Check, Diagnostics, ::testing::ValuesIn(diagnosticCases()),
                         harness::rowName);

// ---- Reads -----------------------------------------------------------------------------

// Everything a scan hands out, and its summary, as text: the pieces in their order and the
// diagnostics in theirs; a comment's pieces go out before its line is said to end.
struct Transcript : jobmodel::Events {
    std::ostringstream text, pieces;
    void piece(const jobmodel::Piece &p) override {
        pieces << "piece " << p.line << " " << p.offset << " " << p.length << " " << p.sent
               << p.terminated << " \"" << text::showBytes(std::string(p.bytes, p.length))
               << "\"\n";
    }
    void diagnostic(const jobmodel::Diagnostic &d) override {
        text << d.line << ": " << d.message() << "\n";
    }
};

// A scan's summary line: its counts and its estimate.
std::string summaryOf(const jobmodel::Job &j) {
    std::ostringstream s;
    s << "stop " << (int)j.stop << " at " << j.stopLine << ", lines " << j.lines << " "
      << j.commandLines << " " << j.linesSkipped << ", sent " << j.piecesSent << " " << j.bytesSent
      << ", rewrite " << j.linesToRewrite << ", findings " << j.findings << ", tick " << j.endTick
      << "\n";
    return s.str();
}

std::string scanned(const std::string &file, size_t readSize, bool regular, const char *readError) {
    Transcript t;
    jobmodel::Options o;
    o.lineMs = 20;
    o.readSize = readSize;
    o.streamed = !regular;
    const jobmodel::Job j = jobmodel::analyze(file, t, o, readError);
    t.text << summaryOf(j);
    return t.text.str() + t.pieces.str();
}

// Jobs with lines that run across reads, or need the rules among plain ones.
std::vector<std::pair<std::string, std::string>> readInputs() {
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const JobCase &c : jobCases()) {
        inputs.emplace_back(c.name, c.job);
    }
    for (const DiagnosticCase &c : diagnosticCases()) {
        inputs.emplace_back(c.name, c.job);
    }
    const std::string corpus = std::string(TRAZOLIN_SOURCE_DIR) + "/fuzz/corpus/job/";
    for (const char *f :
         {"binary", "byte-order-mark", "comment-over-the-buffer", "cr-only", "mixed-ends",
          "nul-after-first-comment-buffer", "nul-in-comment", "piece-boundary"}) {
        inputs.emplace_back(f, slurp(corpus + f));
        EXPECT_FALSE(inputs.back().second.empty()) << corpus + f;
    }
    const std::string crs = repeat("ab\r", 30000);
    inputs.emplace_back("LoneCrsInALongComment", "#" + crs + "\r\nIN;\r\n");
    inputs.emplace_back("LoneCrsInALongCommand", "G1" + crs + "\r\nIN;\n");
    inputs.emplace_back("CrAtTheEndOfALongLine", "#" + crs + "\r");
    inputs.emplace_back("NulLateInALongCommand", "G1" + crs + std::string(1, '\0') + "\n");
    inputs.emplace_back("LongUnterminatedComment", "IN;\n#" + std::string(70000, 'c'));
    inputs.emplace_back("MarkThenALongComment", "\xef\xbb\xbf#" + std::string(70000, 'c') + "\n");
    inputs.emplace_back("PartialMarkAlone", "\xef\xbb");
    // Lines that need the rules, of every length, stand among plain ones at every offset.
    std::string lf, crLf;
    const char *odd[] = {"IN;", "#1=5", " #x", "\tG1", "PA\x03;", "X", "%", "#<a>=1", "G1\rX2"};
    for (int i = 0; i < 600; i++) {
        const std::string text = i % 7 == 3   ? odd[i / 7 % 9]
                                 : i % 5 == 0 ? "# pass " + std::to_string(i)
                                              : "PA" + std::string((size_t)(i % 97), '1') + ";";
        lf += text + "\n";
        crLf += text + (i == 400 ? "\n" : "\r\n");
    }
    inputs.emplace_back("ManyPlainLines", lf);
    inputs.emplace_back("ManyPlainLinesCrLf", crLf);
    return inputs;
}

// However the reads cut the file, the scan hands out the same.
TEST(Reads, EveryReadSizeScansTheSame) {
    const auto inputs = readInputs();
    for (const auto &[name, file] : inputs) {
        for (const bool regular : {true, false}) {
            for (const char *readError : {(const char *)nullptr, "Input/output error"}) {
                const std::string whole = scanned(file, jobmodel::READ_SIZE, regular, readError);
                for (size_t read : {1, 2, 3, 5, 97, 98, 99, 4096, 65537}) {
                    EXPECT_EQ(scanned(file, read, regular, readError), whole)
                        << name << " in reads of " << read << (regular ? "" : ", a pipe")
                        << (readError != nullptr ? ", a read error at the end" : "");
                }
            }
        }
    }
}

// Lines of every kind the rules tell apart, at random: runs of comments and empty lines
// among commands of every length, and a few lines that need the rules.
std::string mixedLines(unsigned seed, int count) {
    std::mt19937 random(seed);
    const auto below = [&](unsigned n) { return (size_t)(random() % n); };
    const char *odd[] = {"x",       " ", " #x", "\tG1",  "#1=5",        "#<a>=1",
                         "PA\x03;", "%", "#",   "G1\rX", "PA\xc3\xa9;", "\xef\xbb\xbf"};
    std::string job;
    for (int i = 0; i < count; i++) {
        const size_t kind = below(100);
        if (kind < 45) {
            job += "PA" + std::string(1 + below(kind < 40 ? 60 : 130), '7') + ";";
        } else if (kind < 70) {
            job += "#" + std::string(below(kind < 68 ? 70 : 300), 'c');
        } else if (kind < 90) {
            // an empty line
        } else {
            job += odd[below(sizeof odd / sizeof odd[0])];
        }
        job += "\n";
    }
    return job;
}

// Without the pieces the scan says and counts the same, in reads of any size, whatever the
// controller time, which moves the step in the cost of a command.
TEST(Reads, CountsAloneScanTheSame) {
    auto inputs = readInputs();
    for (unsigned seed = 1; seed <= 3; seed++) {
        inputs.emplace_back("MixedLines" + std::to_string(seed), mixedLines(seed, 20000));
    }
    // A stop far into a file, past which lines are still said to hold what they hold.
    inputs.emplace_back("NulMidway", mixedLines(3, 3000) + "PA1;" + std::string(1, '\0') + "\n" +
                                         repeat(std::string(120, '9') + "\n#1=2\n", 20) +
                                         std::string("PA\0;\n", 5) + mixedLines(4, 3000));
    inputs.emplace_back(
        "LongLinesAcrossReads",
        repeat("#" + std::string(5000, 'c') + "\nPD" + repeat("1,", 700) + "2;\n", 12));
    // Mixed line ends in many reads, said once.
    inputs.emplace_back("MixedEndsThroughout", repeat(repeat("PA1,2;\r\n", 40) + "PA3;\n", 100));
    inputs.emplace_back("ShortLinesOnly", repeat("x\n", 40000));
    struct Way {
        bool pieces;
        size_t read;
    };
    const std::vector<Way> ways{{true, jobmodel::READ_SIZE},
                                {false, 1},
                                {false, 97},
                                {false, 4096},
                                {false, jobmodel::READ_SIZE}};
    for (const auto &[name, file] : inputs) {
        for (const long lineMs : {0, 10, 20, 50, 100}) {
            for (const char *readError : {(const char *)nullptr, "Input/output error"}) {
                const auto scan = [&](const Way &way) {
                    Transcript t;
                    jobmodel::Options o;
                    o.lineMs = lineMs;
                    o.all = lineMs == 20;
                    o.pieces = way.pieces;
                    o.readSize = way.read;
                    const std::string summary = summaryOf(jobmodel::analyze(file, t, o, readError));
                    // The report, and the pieces when they are handed out.
                    return std::make_pair(t.text.str() + summary, t.pieces.str());
                };
                const auto want = scan(ways[0]);
                for (const Way &way : ways) {
                    if (way.read == 1 && file.size() > 100000) {
                        continue; // a read a byte: long enough on the small ones
                    }
                    const auto got = scan(way);
                    const std::string how =
                        name + " at " + std::to_string(lineMs) + " ms" +
                        (way.pieces ? " with the pieces" : "") + ", in reads of " +
                        std::to_string(way.read) +
                        (readError != nullptr ? ", a read error at the end" : "");
                    EXPECT_EQ(got.first, want.first) << how;
                    EXPECT_EQ(got.second, way.pieces ? want.second : "") << how;
                }
            }
        }
    }
}

// The checker reads a large regular file again for its plan, and keeps the plan of a pipe
// meanwhile: it says the same of both.
TEST(Reads, ALargeFileChecksAsThroughAPipe) {
    harness::TempDir dir;
    // Over 4 MiB, with a stop, many diagnostics of each kind and a rule said once.
    const std::string job = mixedLines(7, 70000) + "PA1,2;\r\n" + mixedLines(8, 70000) +
                            std::string("PA\x03\0;\n", 7) + mixedLines(9, 10000);
    ASSERT_GT(job.size(), 4u << 20);
    dir.file("job.plo", job);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, {"--plan"}, {"--plan", "--all", "--line-ms", "37"}}) {
        std::vector<std::string> argv{CHECK};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.emplace_back("job.plo");
        const Output file = runIn(dir.path, argv);
        argv.back() = "/dev/stdin";
        Output pipe = runIn(dir.path, argv, std::string(), &job);
        for (size_t at = 0; (at = pipe.out.find("/dev/stdin", at)) != std::string::npos;) {
            pipe.out.replace(at, 10, "job.plo");
        }
        std::string how = "with";
        for (const std::string &a : args) {
            how += " " + a;
        }
        // Megabytes of output: where they part, not a diff of every line.
        const auto parted =
            std::mismatch(file.out.begin(), file.out.end(), pipe.out.begin(), pipe.out.end());
        const size_t at = (size_t)(parted.first - file.out.begin());
        EXPECT_TRUE(file.out == pipe.out)
            << how << ": from byte " << at << " of " << file.out.size() << " and "
            << pipe.out.size() << ", \"" << file.out.substr(at, 120) << "\" against \""
            << pipe.out.substr(at, 120) << "\"";
        EXPECT_EQ(file.err, "") << how;
        EXPECT_EQ(file.status, 1) << how;
        EXPECT_EQ(pipe.status, 1) << how;
    }
}

// What the caller's events or source throw reaches the caller.
TEST(Reads, AnExceptionFromTheCallerReachesIt) {
    struct Throwing : jobmodel::Events {
        bool onPiece = false, onDiagnostic = false;
        void piece(const jobmodel::Piece &) override {
            if (onPiece) {
                throw std::runtime_error("piece");
            }
        }
        void diagnostic(const jobmodel::Diagnostic &) override {
            if (onDiagnostic) {
                throw std::runtime_error("diagnostic");
            }
        }
    };
    struct Job {
        std::string file;
        size_t at = 0;
        bool throws = false;
    };
    const jobmodel::Source source = [](void *context, char *buf, size_t cap, const char **) {
        Job &j = *static_cast<Job *>(context);
        if (j.throws && j.at > 0) {
            throw std::runtime_error("source");
        }
        const size_t n = std::min(cap, j.file.size() - j.at);
        j.file.copy(buf, n, j.at);
        j.at += n;
        return (long)n;
    };
    const std::string file = "x\n" + repeat(std::string(100, 'A') + "\n", 200);
    for (const char *where : {"piece", "diagnostic", "source"}) {
        Throwing events;
        events.onPiece = strcmp(where, "piece") == 0;
        events.onDiagnostic = strcmp(where, "diagnostic") == 0;
        Job job{file, 0, strcmp(where, "source") == 0};
        jobmodel::Options o;
        o.readSize = 512;
        try {
            jobmodel::scan(source, &job, events, o);
            ADD_FAILURE() << "nothing thrown from the " << where;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), where);
        }
    }
}

// ---- The plan against what trazolin really sends ------------------------------------

class PlanAgainstProgram : public ::testing::TestWithParam<JobCase> {
  protected:
    harness::TempDir dir;
};

TEST_P(PlanAgainstProgram, TranscriptHoldsThePlannedPiecesInOrder) {
    const JobCase &c = GetParam();
    dir.file("job.plo", c.job);
    Output plan = runIn(dir.path, {CHECK, "--quiet", "--plan", "job.plo"});
    Output run = runIn(dir.path, {SIM, "--quiet", "--delay", "0", "--log", "transcript", "--",
                                  TRAZOLIN, "{}", "job.plo"});
    ASSERT_NE(run.status, 126) << run.err;
    const std::string transcript = slurp(dir.path + "/transcript");
    EXPECT_EQ(pieceRows(transcript), pieceRows(plan.out)) << "transcript:\n" << transcript;
}

std::vector<JobCase> programCases() {
    std::vector<JobCase> v;
    for (const JobCase &c : jobCases()) {
        if (c.againstProgram) {
            v.push_back(c);
        }
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Check, PlanAgainstProgram, ::testing::ValuesIn(programCases()),
                         harness::rowName);

// ---- Usage ----------------------------------------------------------------------------

struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out;    // all of standard output ("" for a usage error)
    std::string errHas; // standard error holds this
};
NAMED_CASE(UsageCase)

class Usage : public ::testing::TestWithParam<UsageCase> {
  protected:
    harness::TempDir dir;
};

TEST_P(Usage, ExitsAsDocumented) {
    const UsageCase &c = GetParam();
    dir.file("job.plo", PLAIN);
    std::vector<std::string> argv{CHECK};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Output o = runIn(dir.path, argv);
    EXPECT_EQ(o.status, c.status);
    if (c.out == "Usage:") {
        EXPECT_EQ(o.out.rfind("Usage: trazolin-check [OPTIONS] JOBFILE...\n", 0), 0u) << o.out;
    } else {
        EXPECT_EQ(o.out, c.out);
    }
    EXPECT_NE(o.err.find(c.errHas), std::string::npos) << o.err;
    if (c.status == 2) {
        EXPECT_EQ(o.err.rfind("trazolin-check: ", 0), 0u) << "the tool names itself: " << o.err;
        EXPECT_NE(o.err.find("Try 'trazolin-check --help'"), std::string::npos) << o.err;
    }
}

const std::string BAD_MS = "trazolin-check: bad number for --line-ms: ";

INSTANTIATE_TEST_SUITE_P(
    Check, Usage,
    ::testing::Values(
        UsageCase{"NoJobFile", {}, 2, "", "trazolin-check: no job file given\n"},
        UsageCase{"OnlyOptions", {"--plan", "--quiet"}, 2, "", "no job file given"},
        UsageCase{"UnknownOption",
                  {"--bogus", "job.plo"},
                  2,
                  "",
                  "trazolin-check: unknown option '--bogus'\n"},
        UsageCase{"UnknownShortOption",
                  {"-x", "job.plo"},
                  2,
                  "",
                  "trazolin-check: unknown option '-x'\n"},
        UsageCase{"ArgumentToAPlainOption",
                  {"--plan=yes", "job.plo"},
                  2,
                  "",
                  "trazolin-check: option '--plan' doesn't allow an argument\n"},
        UsageCase{"LineMsMissing",
                  {"job.plo", "--line-ms"},
                  2,
                  "",
                  "trazolin-check: option '--line-ms' needs an argument\n"},
        UsageCase{"LineMsNotANumber", {"--line-ms", "x", "job.plo"}, 2, "", BAD_MS + "'x'"},
        UsageCase{"LineMsWithUnit", {"--line-ms", "5ms", "job.plo"}, 2, "", BAD_MS + "'5ms'"},
        UsageCase{"LineMsNegative", {"--line-ms=-1", "job.plo"}, 2, "", BAD_MS + "'-1'"},
        UsageCase{"LineMsSigned", {"-l", "+5", "job.plo"}, 2, "", BAD_MS + "'+5'"},
        UsageCase{"LineMsEmpty", {"--line-ms=", "job.plo"}, 2, "", BAD_MS + "''"},
        UsageCase{"LineMsTooBig", {"--line-ms", "600001", "job.plo"}, 2, "", BAD_MS},
        UsageCase{"LineMsLargest", {"-q", "--line-ms", "600000", "job.plo"}, 0, "", ""},
        UsageCase{"LineMsZeroTheDefault", {"-q", "--line-ms", "0", "job.plo"}, 0, "", ""},
        UsageCase{"OptionsAfterTheFile", {"job.plo", "-q"}, 0, "", ""},
        UsageCase{"Help", {"--help"}, 0, "Usage:", ""},
        UsageCase{"HelpWinsOverFiles", {"-h", "job.plo"}, 0, "Usage:", ""},
        UsageCase{"Version", {"--version"}, 0, "trazolin-check " TRAZOLIN_VERSION "\n", ""}),
    harness::rowName);

// ---- Files that cannot be read ---------------------------------------------------------

class Unreadable : public ::testing::Test {
  protected:
    harness::TempDir dir;
};

TEST_F(Unreadable, AFileThatCannotBeOpenedIsAnErrorAndTheOthersAreStillChecked) {
    dir.file("job.plo", PLAIN);
    ASSERT_EQ(mkdir((dir.path + "/folder").c_str(), 0700), 0);
    Output o = runIn(dir.path, {CHECK, "missing.plo", "folder", "job.plo"});
    EXPECT_EQ(o.out, "missing.plo: error: cannot open the job file (No such file or directory)\n"
                     "folder: error: cannot open the job file (Is a directory)\n" +
                         summary("job.plo", 3, 3, 3, 16, 0, 0, "0h 00m 00.34s"));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 1);
}

TEST_F(Unreadable, AFileWithoutReadPermissionCannotBeOpened) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root reads every file";
    }
    const std::string p = dir.file("job.plo", PLAIN);
    ASSERT_EQ(chmod(p.c_str(), 0200), 0);
    Output o = runIn(dir.path, {CHECK, "job.plo"});
    EXPECT_EQ(o.out, "job.plo: error: cannot open the job file (Permission denied)\n");
    EXPECT_EQ(o.status, 1);
}

// /proc/self/mem opens, and its first read fails with EIO: the job stops at line 1.
TEST_F(Unreadable, AReadErrorStopsTheJobAtTheLineBeingRead) {
    Output o = runIn(dir.path, {CHECK, "--plan", "/proc/self/mem"});
    EXPECT_EQ(o.out, "/proc/self/mem:1: error: read error: the job stops at this line "
                     "(Input/output error)\n"
                     "/proc/self/mem: plan, line length \"bytes\"\n" +
                         summary("/proc/self/mem", 1, 0, 0, 0, 0, 1, "0h 00m 00.01s"));
    EXPECT_EQ(o.status, 1);
}

TEST_F(Unreadable, AReportThatCannotBeWrittenFails) {
    dir.file("job.plo", PLAIN);
    for (const char *arg : {"job.plo", "--help", "--version"}) {
        Output o = runIn(dir.path, {CHECK, arg}, "/dev/full");
        EXPECT_EQ(o.status, 1) << arg;
        EXPECT_EQ(o.err, "trazolin-check: write error: No space left on device\n") << arg;
    }
}

// ---- The model itself ------------------------------------------------------------------

// The plan's notation: each byte value at each place of a line.
TEST(ShowBytes, EveryByteAtEveryPlace) {
    for (int c = 0; c < 256; c++) {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        const std::string shown = c == '\r'               ? "\\r"
                                  : c == '\n'             ? "\\n"
                                  : c == '\t'             ? "\\t"
                                  : c == '\\' || c == '"' ? std::string("\\") + (char)c
                                  : c >= 0x20 && c < 0x7f ? std::string(1, (char)c)
                                                          : std::string(hex);
        const std::string text = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklm";
        for (size_t at = 0; at <= text.size(); at++) {
            const std::string bytes = text.substr(0, at) + (char)c + text.substr(at);
            const std::string want = text.substr(0, at) + shown + text.substr(at);
            EXPECT_EQ(text::showBytes(bytes), want) << "byte " << c << " at " << at;
        }
    }
}

TEST(Rules, TheTableHoldsEveryRuleInTheOrderOfItsNames) {
    for (size_t i = 0; i < jobmodel::RULE_COUNT; i++) {
        EXPECT_EQ(static_cast<size_t>(jobmodel::RULES[i].rule), i);
    }
}

// The manual page lists every text the checker can print, as printed.
TEST(Rules, TheManualPageListsEveryText) {
    std::string page = slurp(std::string(TRAZOLIN_SOURCE_DIR) + "/man/trazolin-check.1");
    for (const auto &[from, to] : std::vector<std::pair<std::string, std::string>>{
             {"\\-", "-"}, {"\\(aq", "'"}, {"\\&", ""}}) {
        for (size_t at = page.find(from); at != std::string::npos; at = page.find(from, at)) {
            page.replace(at, from.size(), to);
        }
    }
    for (size_t i = 0; i < jobmodel::RULE_COUNT; i++) {
        const std::string text = jobmodel::RULES[i].text;
        EXPECT_NE(page.find(".B \"" + text + "\"\n"), std::string::npos) << text;
    }
}

struct PaceCase {
    const char *name;
    std::vector<std::pair<size_t, bool>> pieces; // length, sent
    long lineMs;
    long long endTick;
};
NAMED_CASE(PaceCase)

class Pace : public ::testing::TestWithParam<PaceCase> {};

// Sends are seen at the poll ticks 1, 12, 23, ...; a piece's reply is in at 10 ms a tick
// + lineMs + (length + 5) * 25/24 ms.
TEST_P(Pace, EndsAtTheTickTheProgramEnds) {
    jobmodel::Pace pace(GetParam().lineMs);
    for (const auto &[length, sent] : GetParam().pieces) {
        pace.piece(length, sent);
    }
    EXPECT_EQ(pace.tick(), GetParam().endTick);
}

INSTANTIATE_TEST_SUITE_P(
    Model, Pace,
    ::testing::Values(
        PaceCase{"EmptyJobEndsAtTheFirstTick", {}, 0, 1},
        PaceCase{"ASkippedLineCostsATick", {{4, false}, {4, false}}, 0, 3},
        PaceCase{"OneCommandWaitsForTheSecondPoll", {{4, true}}, 0, 12},
        PaceCase{"TwoCommands", {{4, true}, {4, true}}, 0, 23},
        PaceCase{"ASkipBeforeACommandHidesInTheWait", {{4, false}, {4, true}}, 0, 12},
        PaceCase{"ASkipAfterACommandCostsItsTick", {{4, true}, {4, false}}, 0, 13},
        // 10 + 103 * 25/24 = 117.3 ms: in by the poll at 120 ms with 2 ms to spare, not 3.
        PaceCase{"FullPieceJustInTime", {{98, true}}, 2, 12},
        PaceCase{"FullPieceOnePollLater", {{98, true}}, 3, 23},
        // 10 + 96 * 25/24 + 10 = 120 ms exactly: a reply in at the poll is seen there.
        PaceCase{"ReplyExactlyAtThePoll", {{91, true}}, 10, 12},
        PaceCase{"ReplyJustAfterThePoll", {{91, true}}, 11, 23},
        PaceCase{"SlowControllerRoundsUpToAPoll", {{4, true}}, 1000, 111},
        PaceCase{"LongestControllerTime", {{4, true}}, 600000, 60006}),
    harness::rowName);

TEST(Pace, AHundredThousandLinesAtTheLongestControllerTimeDoNotOverflow) {
    std::string job;
    for (int i = 0; i < 100000; i++) {
        job += "IN;\n";
    }
    // Each piece is sent at a poll tick and seen 60005 ticks (5455 polls) later.
    EXPECT_EQ(jobmodel::endTick(job, 600000), 1 + 100000LL * 60005);
}

struct LineCase {
    const char *name;
    std::string file;
    const char *readError;
    std::vector<std::string> pieces; // "S " or "- " (sent, skipped), then the bytes shown
    jobmodel::Stop stop;
    size_t stopLine;
};
NAMED_CASE(LineCase)

class Lines : public ::testing::TestWithParam<LineCase> {};

// The pieces of a scan, "S " or "- " (sent, skipped) and their bytes shown.
struct Pieces : jobmodel::Events {
    std::vector<std::string> shown;
    void piece(const jobmodel::Piece &p) override {
        shown.push_back((p.sent ? "S " : "- ") + text::showBytes(std::string(p.bytes, p.length)));
    }
};

// A last line without a line end from a pipe or socket stops the job for that reason alone:
// not a read error, which the file did not have, and not at all from a regular file.
TEST(Lines, APipesCutOffLastLineHasAStopOfItsOwn) {
    struct Case {
        std::string file;
        bool streamed;
        jobmodel::Stop stop;
        size_t stopLine, commands;
    };
    for (const Case &c :
         {Case{"IN;\nPA1", true, jobmodel::Stop::NoLineEnd, 2, 1},
          Case{"IN;\nPA1", false, jobmodel::Stop::None, 0, 2},
          Case{"#" + std::string(70000, 'c'), true, jobmodel::Stop::NoLineEnd, 1, 0},
          Case{"IN;\nPA1\n", true, jobmodel::Stop::None, 0, 2}}) {
        jobmodel::Options o;
        o.streamed = c.streamed;
        const jobmodel::Job j = jobmodel::analyze(c.file, o);
        const std::string how =
            text::showBytes(c.file.substr(0, 12)) + (c.streamed ? " from a pipe" : " from a file");
        EXPECT_EQ(j.stop, c.stop) << how;
        EXPECT_EQ(j.stopLine, c.stopLine) << how;
        EXPECT_EQ(j.commandLines, c.commands) << how;
    }
}

TEST_P(Lines, PiecesAndStopAreTheProgramsOwn) {
    const LineCase &c = GetParam();
    Pieces got;
    const jobmodel::Job job = jobmodel::analyze(c.file, got, jobmodel::Options(), c.readError);
    EXPECT_EQ(got.shown, c.pieces);
    EXPECT_EQ(job.stop, c.stop);
    EXPECT_EQ(job.stopLine, c.stopLine);
}

const std::string LONG_COMMENT = "#" + std::string(65536, 'x') + "\n";

// The skipped pieces of a comment "#xxx...", length bytes without its line end, which
// follows the last piece as shown.
std::vector<std::string> skippedComment(size_t length, const std::string &end) {
    std::vector<std::string> pieces;
    for (size_t at = 0; at < length; at += jobmodel::PIECE_MAX) {
        const size_t n = std::min(jobmodel::PIECE_MAX, length - at);
        std::string shown = (at == 0 ? "#" : "") + std::string(at == 0 ? n - 1 : n, 'x');
        pieces.push_back("- " + shown + (at + n >= length ? end : ""));
    }
    return pieces;
}

INSTANTIATE_TEST_SUITE_P(
    Model, Lines,
    ::testing::Values(
        LineCase{"ReadErrorInsideALine",
                 "IN;\nSP",
                 "Input/output error",
                 {"S IN;\\n"},
                 jobmodel::Stop::ReadError,
                 2},
        LineCase{"ReadErrorBetweenLines",
                 "IN;\n",
                 "Input/output error",
                 {"S IN;\\n"},
                 jobmodel::Stop::ReadError,
                 2},
        LineCase{"ReadErrorAfterAStopKeepsTheStop",
                 std::string("\0\n", 2),
                 "Input/output error",
                 {},
                 jobmodel::Stop::Nul,
                 1},
        LineCase{"PiecesOfACommentAreSkippedEvenWhenShort",
                 "#" + std::string(97, 'c') + "X\n",
                 nullptr,
                 {"- #" + std::string(97, 'c'), "- X\\n"},
                 jobmodel::Stop::None,
                 0},
        LineCase{"PiecesOfACommandAreSentEvenWithHash",
                 "G" + std::string(97, 'c') + "#\n",
                 nullptr,
                 {"S G" + std::string(97, 'c'), "S #\\n"},
                 jobmodel::Stop::None,
                 0},
        LineCase{"PartialMarkStays",
                 "\xef\xbbX\n",
                 nullptr,
                 {"S \\xef\\xbbX\\n"},
                 jobmodel::Stop::None,
                 0},
        LineCase{"MarkDropped", "\xef\xbb\xbfX\n", nullptr, {"- X\\n"}, jobmodel::Stop::None, 0},
        LineCase{"NulBeyondTheLimitOfACommandStillWins",
                 "G" + std::string(65535, 'X') + std::string(1, '\0'),
                 nullptr,
                 {},
                 jobmodel::Stop::Nul,
                 1},
        LineCase{"CommentOverTheBufferIsSkippedInPieces", LONG_COMMENT, nullptr,
                 skippedComment(LONG_COMMENT.size() - 1, "\\n"), jobmodel::Stop::None, 0},
        LineCase{"NulWithinTheLimitOfACommand",
                 "G" + std::string(65534, 'X') + std::string(2, '\0'),
                 nullptr,
                 {},
                 jobmodel::Stop::Nul,
                 1},
        // A comment is echoed a piece at a time, up to the piece holding the NUL.
        LineCase{"NulLateInALongCommentStopsAtItsPiece",
                 "#" + std::string(70000, 'x') + std::string(1, '\0') + "\n", nullptr,
                 skippedComment(70001 / 98 * 98, ""), jobmodel::Stop::Nul, 1},
        LineCase{"NulOneByteLaterInAComment",
                 "#" + std::string(65536, 'x') + std::string(1, '\0') + "\n", nullptr,
                 skippedComment(65464, ""), jobmodel::Stop::Nul, 1},
        LineCase{"NulJustPastTheLimitOfACommandInAComment",
                 "#" + std::string(65535, 'x') + std::string(1, '\0') + "\n", nullptr,
                 skippedComment(65464, ""), jobmodel::Stop::Nul, 1},
        LineCase{"NulStartingTheSecondPieceOfAComment",
                 "#" + std::string(97, 'x') + std::string(1, '\0') + "\nIN;\n", nullptr,
                 skippedComment(98, ""), jobmodel::Stop::Nul, 1},
        LineCase{"NulEndingTheFirstPieceOfAComment",
                 "#" + std::string(96, 'x') + std::string(1, '\0') + "\nIN;\n",
                 nullptr,
                 {},
                 jobmodel::Stop::Nul,
                 1},
        LineCase{"ReadErrorInsideACommentAfterTwoPieces", "#" + std::string(250, 'x'),
                 "Input/output error", skippedComment(196, ""), jobmodel::Stop::ReadError, 1}),
    harness::rowName);

} // namespace
