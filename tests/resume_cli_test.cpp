// SPDX-License-Identifier: MIT
// trazolin-resume as a process and its console follower: where a kept console says to go on,
// the consoles it refuses, its usage errors, where it writes and never writes, and a run
// stopped on trazolin-sim and resumed end to end.
#include "harness.h"
#include "resume/console.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using harness::entries;

const std::string RESUME = TRAZOLIN_RESUME_BIN;
const std::string CHECK = TRAZOLIN_CHECK_BIN;
const std::string SIM = TRAZOLIN_SIM_BIN;
const std::string TRAZOLIN = TRAZOLIN_BIN;

using harness::Output;
using harness::runIn;
using harness::slurp;
using Outcome = resume::console::Outcome;
using namespace std::string_literals;

std::string tryHelp(const std::string &message) {
    return "trazolin-resume: " + message + "\nTry 'trazolin-resume --help' for more information.\n";
}

// The builders are not in this tree yet when their stubs still answer.
bool builderMissing(const Output &o) {
    return o.err.find("not built yet") != std::string::npos;
}

// ---- The console follower -----------------------------------------------------------

// A G-code job with a sent comment block, a '#' line, a short line, a line of two pieces
// and a last line; the pieces as trazolin reads them.
const std::string LONG_BLOCK = "G1 X3 Y3 (" + std::string(100, 'c') + ")";
const std::string JOB = "G21\n"           // 1
                        "(setup)\n"       // 2
                        "# a note\n"      // 3, never sent
                        "G0 Z5\n"         // 4
                        "\n"              // 5, never sent
                        "G1 X1 Y1 F100\n" // 6
                        + LONG_BLOCK +
                        "\n"       // 7, in two pieces
                        "G1 X2\n"; // 8
const std::string PIECE_7A = LONG_BLOCK.substr(0, 98);
const std::string PIECE_7B = LONG_BLOCK.substr(98);

// What trazolin prints before the first piece, as a redirection or tee keeps it.
const std::string OPENING = "CNC  3  trazolin  \n"
                            "DEVICE -/dev/pts/7  \n"
                            "FICHERO-job.nc  \n"
                            "POSICIONA EL CNC EN POSICION 0,0 Y PULSA ENTER  (q Salir)\n";

// The whole run, every piece answered, in steps that a console may stop after.
const std::vector<std::string> RUN = {
    "G21\n",
    "2\n",
    "END\n", // 0-2
    "(setup)\n",
    "END\n", // 3-4
    "# a note\n",
    "#\n", // 5-6
    "G0 Z5\n",
    "END\n", // 7-8
    "\n",
    "#\n", // 9-10
    "G1 X1 Y1 F100\n",
    "2\n",
    "3\n",
    "END\n", // 11-14
    PIECE_7A + "\n",
    "END\n", // 15-16
    PIECE_7B + "\n",
    "END\n", // 17-18
    "G1 X2\n",
    "END\n",              // 19-20
    "\nFin de fichero\n", // 21
};

// The run up to and with step `last`.
std::string runTo(int last) {
    std::string s;
    for (int i = 0; i <= last; i++) {
        s += RUN[(size_t)i];
    }
    return s;
}

// What script keeps: its own first line, each LF of the terminal's as CR LF, its last line.
std::string scripted(const std::string &console, const std::string &tail) {
    std::string s = "Script started on 2026-12-25 10:00:00+00:00 [COMMAND=\"trazolin "
                    "/dev/ttyUSB0 job.nc\" TERM=\"xterm\" TTY=\"/dev/pts/2\"]\n";
    for (char c : console) {
        s += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return s + tail;
}

struct ConsoleCase {
    const char *name;
    std::string console;
    Outcome outcome;
    size_t line; // the line to resume at, or the job line that differs
    std::string job = JOB;
    bool sent = false; // some of the line went out, and was not all answered
};
NAMED_CASE(ConsoleCase)

class ResumeConsole : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ResumeConsole, FindsTheFirstLineWithoutItsAnswer) {
    const ConsoleCase &c = GetParam();
    harness::TempDir dir;
    const int job = open(dir.file("job.nc", c.job).c_str(), O_RDONLY);
    const int log = open(dir.file("job.log", c.console).c_str(), O_RDONLY);
    ASSERT_GE(job, 0);
    ASSERT_GE(log, 0);
    const resume::console::Result r = resume::console::follow(log, job);
    close(job);
    close(log);
    EXPECT_EQ(r.outcome, c.outcome) << r.why;
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.sent, c.sent);
}

const std::string SCRIPT_END = "\nScript done on 2026-12-25 10:01:00+00:00 "
                               "[COMMAND_EXIT_CODE=\"130\"]\n";

INSTANTIATE_TEST_SUITE_P(
    Resume, ResumeConsole,
    ::testing::ValuesIn(std::vector<ConsoleCase>{
        {"StoppedAtThePrompt", OPENING, Outcome::Resume, 1},
        {"StoppedBeforeTheFirstAnswer", OPENING + runTo(1), Outcome::Resume, 1, JOB, true},
        {"SentCommentAnswered", OPENING + runTo(4), Outcome::Resume, 4},
        {"StoppedAfterASkippedLine", OPENING + runTo(6), Outcome::Resume, 4},
        {"StoppedInMidPiece", OPENING + runTo(7), Outcome::Resume, 4, JOB, true},
        {"AfterEndTheShortLineIsPassedOver", OPENING + runTo(8), Outcome::Resume, 6},
        {"StoppedAfterTheBlankEcho", OPENING + runTo(9), Outcome::Resume, 6},
        {"WhileTheCounterRose", OPENING + runTo(13), Outcome::Resume, 6, JOB, true},
        {"FirstPieceOfALineAnswered", OPENING + runTo(16), Outcome::Resume, 7, JOB, true},
        {"SecondPieceSentNotAnswered", OPENING + runTo(17), Outcome::Resume, 7, JOB, true},
        {"WholeLongLineAnswered", OPENING + runTo(18), Outcome::Resume, 8},
        {"ErrorCountsAsAnswered", OPENING + runTo(7) + " ERROR 12  <<<<<\n", Outcome::Resume, 6},
        {"EndWithMoreTextCountsAsAnswered", OPENING + runTo(7) + "END ok\n", Outcome::Resume, 6},
        {"AStrayAnswerBeforeAnEcho",
         OPENING + runTo(8) + "END\n ERROR 3  <<<<<\n" + RUN[9] + RUN[10], Outcome::Resume, 6},
        {"LastLineCutShort", OPENING + runTo(7) + "EN", Outcome::Resume, 4, JOB, true},
        {"TheLineLost", OPENING + runTo(12) + "\nError linea perdida /dev/ttyUSB0\n",
         Outcome::Resume, 6, JOB, true},
        {"AWriteFailed", OPENING + runTo(11) + "\nError escribiendo en /dev/ttyUSB0\n",
         Outcome::Resume, 6, JOB, true},
        {"EveryLineAnsweredButNoEnd", OPENING + runTo(20), Outcome::AllAnswered, 0},
        {"FinishedRun", OPENING + runTo(21), Outcome::Finished, 0},
        {"ScriptStoppedInMidPiece", scripted(OPENING + runTo(13), "^C" + SCRIPT_END),
         Outcome::Resume, 6, JOB, true},
        {"ScriptWithTheOperatorsKey", scripted(OPENING + "\n" + runTo(8), SCRIPT_END),
         Outcome::Resume, 6},
        {"ScriptFinished", scripted(OPENING + runTo(21), SCRIPT_END), Outcome::Finished, 0},
        {"ScriptCutWithoutItsLastLine", scripted(OPENING + runTo(16), ""), Outcome::Resume, 7, JOB,
         true},
        {"OtherJob", OPENING + runTo(6) + "G0 Z9\nEND\n", Outcome::Mismatch, 4},
        {"OtherJobInTheLongLine", OPENING + runTo(14) + std::string(98, 'x') + "\nEND\n",
         Outcome::Mismatch, 7},
        {"SkippedLineNotMarked", OPENING + runTo(5) + "G0 Z5\n", Outcome::Mismatch, 3},
        {"NotAnAnswer", OPENING + runTo(7) + "OK\n", Outcome::Mismatch, 4},
        {"FinishedEarly", OPENING + runTo(8) + "\nFin de fichero\n", Outcome::Mismatch, 5},
        {"GoesOnPastTheJob", OPENING + runTo(20) + "G1 X9\nEND\n", Outcome::Mismatch, 9},
        {"AnotherRunAfterIt", OPENING + runTo(7) + OPENING + runTo(2), Outcome::Mismatch, 4},
        {"NoPrompt", "CNC  3  trazolin  \nG21\nEND\n", Outcome::NotConsole, 0},
        // Bytes trazolin shows as "?", and a CR before the LF that it keeps.
        {"ShownAsTheConsoleShowsThem", OPENING + "G1 X1 ?\r\nEND\n?\n#\n", Outcome::Resume, 3,
         "G1 X1 \x1b\r\n\x07\n\xc3\x28 G0 X0\r\n"},
        {"ACommentInTwoPieces",
         OPENING + "G21\nEND\n#" + std::string(97, 'c') + "\n#\n" + std::string(3, 'c') + "\n#\n",
         Outcome::Resume, 3, "G21\n#" + std::string(100, 'c') + "\nG1 X2\n"},
        {"ACommentCutAfterItsFirstPiece", OPENING + "G21\nEND\n#" + std::string(97, 'c') + "\n#\n",
         Outcome::Resume, 3, "G21\n#" + std::string(100, 'c') + "\nG1 X2\n"},
        {"CrLfScript", scripted(OPENING + "G1 X1\r\nEND\n", "^C" + SCRIPT_END), Outcome::Resume, 2,
         "G1 X1\r\nG1 X2\r\n"},
        {"AByteOrderMarkIsNotEchoed", OPENING + "G21\nEND\n", Outcome::Resume, 2,
         "\xEF\xBB\xBFG21\nG1 X2\n"},
    }),
    harness::rowName);

// Where a console of another job differs: the console line is named, counted from 1 over
// the console's own lines, script's first line included.
TEST(ResumeConsoleMismatch, NamesTheConsoleLine) {
    const struct {
        std::string console;
        size_t jobLine, consoleLine;
    } cases[] = {
        {OPENING + runTo(6) + "G0 Z9\nEND\n", 4, 12},
        {OPENING + runTo(4) + "\n#\n", 3, 10},     // a blank where a comment was due
        {OPENING + runTo(8) + "\nG1 X9\n", 5, 15}, // a blank echo without its '#'
        {scripted(OPENING + runTo(6) + "G0 Z9\n", ""), 4, 13},
    };
    for (const auto &c : cases) {
        harness::TempDir dir;
        const int job = open(dir.file("job.nc", JOB).c_str(), O_RDONLY);
        const int log = open(dir.file("job.log", c.console).c_str(), O_RDONLY);
        ASSERT_GE(job, 0);
        ASSERT_GE(log, 0);
        const resume::console::Result r = resume::console::follow(log, job);
        close(job);
        close(log);
        EXPECT_EQ(r.outcome, Outcome::Mismatch) << c.console;
        EXPECT_EQ(r.line, c.jobLine) << c.console;
        EXPECT_EQ(r.consoleLine, c.consoleLine) << c.console;
    }
}

// ---- The command line ---------------------------------------------------------------

struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err;
};
NAMED_CASE(UsageCase)

class ResumeUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(ResumeUsage, StatusAndMessageAndNothingWritten) {
    const UsageCase &c = GetParam();
    harness::TempDir dir;
    dir.file("job.nc", JOB);
    dir.file("other.nc", JOB);
    dir.file("job.log", OPENING + runTo(21));
    dir.file("noprompt.log", "G21\nEND\n");
    ASSERT_EQ(mkdir((dir.path + "/folder").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((dir.path + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("job.nc", (dir.path + "/link.nc").c_str()), 0);
    std::vector<std::string> argv{RESUME};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::set<std::string> before = entries(dir.path);
    const Output o = runIn(dir.path, argv);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(slurp(dir.path + "/job.nc"), JOB);
    EXPECT_EQ(entries(dir.path), before);
}

INSTANTIATE_TEST_SUITE_P(
    Resume, ResumeUsage,
    ::testing::ValuesIn(std::vector<UsageCase>{
        {"NoJobFile", {"--line", "2"}, 2, tryHelp("no job file given")},
        {"TwoJobFiles",
         {"--line", "2", "job.nc", "other.nc"},
         2,
         tryHelp("one job file at a time")},
        {"NoWhere", {"job.nc"}, 2, tryHelp("where to resume? give --line N or --log FILE")},
        {"LineAndLog",
         {"--line", "2", "--log", "job.log", "job.nc"},
         2,
         tryHelp("--line and --log both say where to resume: give one")},
        {"UnknownOption", {"--from", "2", "job.nc"}, 2, tryHelp("unknown option '--from'")},
        {"UnknownShortOption", {"-x", "job.nc"}, 2, tryHelp("unknown option '-x'")},
        {"LineWithoutNumber",
         {"job.nc", "--line"},
         2,
         tryHelp("option '--line' needs an argument")},
        {"OutputWithoutFile",
         {"--line", "2", "job.nc", "-o"},
         2,
         tryHelp("option '-o' needs an argument")},
        {"HelpWithValue", {"--help=x"}, 2, tryHelp("option '--help' doesn't allow an argument")},
        {"LineZero",
         {"--line", "0", "job.nc"},
         2,
         tryHelp("bad number for --line: '0' (1 to 9223372036854775807)")},
        {"LineWithUnit",
         {"--line=12a", "job.nc"},
         2,
         tryHelp("bad number for --line: '12a' (1 to 9223372036854775807)")},
        {"SafeZWithExponent",
         {"--line", "2", "--safe-z", "1e3", "job.nc"},
         2,
         tryHelp("bad number for --safe-z: '1e3' (a decimal number, in the job's units)")},
        {"SafeZEmpty",
         {"--line", "2", "--safe-z=", "job.nc"},
         2,
         tryHelp("bad number for --safe-z: '' (a decimal number, in the job's units)")},
        {"NegativeDwell",
         {"--line", "2", "--dwell", "-1", "job.nc"},
         2,
         tryHelp("bad number for --dwell: '-1' (0 to 3600 seconds)")},
        {"BadFormat",
         {"--line", "2", "--format=svg", "job.nc"},
         2,
         tryHelp("bad format for --format: 'svg' (hpgl or gcode)")},
        {"OutputIsTheJob",
         {"--line", "2", "-o", "job.nc", "job.nc"},
         2,
         tryHelp("'job.nc' is the job file itself")},
        {"OutputIsTheJobThroughALink",
         {"--line", "2", "--output=link.nc", "job.nc"},
         2,
         tryHelp("'link.nc' is the job file itself")},
        {"OutputIsTheConsole",
         {"--log", "job.log", "-o", "job.log", "job.nc"},
         2,
         tryHelp("'job.log' is the console file itself")},
        {"OutputIsADirectory",
         {"--line", "2", "-o", "folder", "job.nc"},
         2,
         "trazolin-resume: cannot write folder: a directory; -o writes only a new or a regular "
         "file\n"},
        {"OutputIsAFifo",
         {"--line", "2", "-o", "fifo", "job.nc"},
         2,
         "trazolin-resume: cannot write fifo: a FIFO; -o writes only a new or a regular file\n"},
        {"OutputInAMissingFolder",
         {"--line", "2", "-o", "nowhere/rest.nc", "job.nc"},
         2,
         "trazolin-resume: cannot write nowhere/rest.nc: No such file or directory\n"},
        {"MissingJob",
         {"--line", "2", "missing.nc"},
         2,
         "trazolin-resume: cannot read missing.nc: No such file or directory\n"},
        {"DirectoryAsJob",
         {"--line", "2", "folder"},
         2,
         "trazolin-resume: cannot read folder: Is a directory\n"},
        {"FifoAsJob",
         {"--line", "2", "fifo"},
         2,
         "trazolin-resume: fifo is a FIFO; give the job file itself, a regular file\n"},
        {"DeviceAsJob",
         {"--line", "2", "/dev/null"},
         2,
         "trazolin-resume: /dev/null is a character device; give the job file itself, a "
         "regular file\n"},
        {"MissingLog",
         {"--log", "missing.log", "job.nc"},
         2,
         "trazolin-resume: cannot read missing.log: No such file or directory\n"},
        {"NotAConsole",
         {"--log", "noprompt.log", "job.nc"},
         2,
         "trazolin-resume: noprompt.log: not a console of trazolin: it holds no prompt of "
         "trazolin's\n"},
        {"FinishedRun",
         {"--log", "job.log", "-o", "rest.nc", "job.nc"},
         1,
         "trazolin-resume: job.log: nothing to resume: the console reached \"Fin de "
         "fichero\"\n"},
        {"PreviewToStandardOutputWithoutOutput",
         {"--line", "2", "--preview", "-", "job.nc"},
         2,
         tryHelp("--preview - takes standard output, where the resume job goes: give -o FILE")},
        {"PreviewWithoutFile",
         {"--line", "2", "--preview=", "job.nc"},
         2,
         tryHelp("--preview needs a file name, or '-' for standard output")},
        {"PreviewAndOutputTheSameFile",
         {"--line", "2", "-o", "rest.nc", "--preview", "rest.nc", "job.nc"},
         2,
         tryHelp("-o and --preview name the same file")},
        {"PreviewIsTheJob",
         {"--line", "2", "--preview", "link.nc", "job.nc"},
         2,
         "trazolin-resume: cannot write link.nc: the job file itself\n"},
        {"PreviewIsADirectory",
         {"--line", "2", "--preview", "folder", "job.nc"},
         2,
         "trazolin-resume: cannot write folder: a directory, not replaced\n"},
        {"PastTheLastLine",
         {"--line", "9", "-o", "rest.nc", "job.nc"},
         1,
         "trazolin-resume: job.nc: nothing to resume: line 9 is past the last line sent\n"},
    }),
    harness::rowName);

TEST(ResumeCommandLine, HelpAndVersion) {
    harness::TempDir dir;
    const Output help = runIn(dir.path, {RESUME, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(
        help.out.rfind("Usage: trazolin-resume [OPTIONS] (--line N | --log FILE) JOBFILE\n", 0), 0u)
        << help.out;
    for (const char *option : {"--line", "--log", "--output", "--format", "--safe-z", "--dwell"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    const Output version = runIn(dir.path, {RESUME, "-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("trazolin-resume ") + TRAZOLIN_VERSION + "\n");
}

// Standard output into the job itself: the shell has emptied it already.
TEST(ResumeCommandLine, StandardOutputIsNotTheJob) {
    harness::TempDir dir;
    dir.file("job.nc", JOB);
    const Output self = runIn(dir.path, {RESUME, "--line", "2", "job.nc"}, dir.path + "/job.nc");
    EXPECT_EQ(self.status, 2);
    EXPECT_EQ(self.err, tryHelp("standard output is the job file itself"));
}

// A signal while the console is still coming removes the temporary file beside the target.
class ResumeSignals : public ::testing::TestWithParam<int> {};

TEST_P(ResumeSignals, RemoveTheTemporaryFile) {
    harness::TempDir dir;
    dir.file("job.nc", JOB);
    dir.file("rest.nc", "old contents\n");
    const std::string fifo = dir.path + "/job.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    harness::Start start;
    start.argv = {RESUME, "--log", "job.log", "-o", "rest.nc", "job.nc"};
    start.dir = dir.path;
    harness::Proc p(start);
    const int w = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    const std::string part = OPENING + runTo(4);
    ASSERT_EQ(write(w, part.data(), part.size()), (ssize_t)part.size());
    bool temp = false;
    for (int i = 0; i < 500 && !temp; i++) {
        for (const std::string &n : entries(dir.path)) {
            temp = temp || n.rfind(".rest.nc.", 0) == 0;
        }
        if (!temp) {
            usleep(10000);
        }
    }
    EXPECT_TRUE(temp);
    p.signal(GetParam());
    ASSERT_TRUE(p.finish());
    close(w);
    EXPECT_EQ(p.status(), 128 + GetParam());
    EXPECT_EQ(slurp(dir.path + "/rest.nc"), "old contents\n");
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"job.log", "job.nc", "rest.nc"}));
}

INSTANTIATE_TEST_SUITE_P(Resume, ResumeSignals, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(i.param == SIGINT    ? "Sigint"
                                                : i.param == SIGTERM ? "Sigterm"
                                                                     : "Sighup");
                         });

// ---- Where nothing is left to resume --------------------------------------------------

struct NothingCase {
    const char *name;
    std::string job;
    std::string line;
    std::string why;
};
NAMED_CASE(NothingCase)

class ResumeNothing : public ::testing::TestWithParam<NothingCase> {};

TEST_P(ResumeNothing, StatusOneAndTheReason) {
    const NothingCase &c = GetParam();
    harness::TempDir dir;
    dir.file("job.nc", c.job);
    const Output o =
        runIn(dir.path, {RESUME, "--format=gcode", "--line", c.line, "-o", "rest.nc", "job.nc"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "trazolin-resume: job.nc: nothing to resume: " + c.why + "\n");
    EXPECT_EQ(entries(dir.path), std::set<std::string>{"job.nc"});
}

INSTANTIATE_TEST_SUITE_P(
    Resume, ResumeNothing,
    ::testing::ValuesIn(std::vector<NothingCase>{
        {"PastTheEnd", "G21\nG0 X1\n", "3", "line 3 is past the last line sent"},
        {"OnlyCommentsAndShortLinesAfter", "G21\nG0 X1\n# done\n\nM\n", "3",
         "line 3 is past the last line sent"},
        {"LastLineTooShortToSend", "G21\nG0 X1\nM2", "3", "line 3 is past the last line sent"},
        {"ANulStopsTheJob", "G21\nG0 X1\nG0 \0X2\nG0 X3\n"s, "4",
         "line 4 is past the last line sent: trazolin stops the job at line 3, which holds a NUL "
         "byte"},
        {"ANulInAComment", "G21\n# \0\nG0 X3\n"s, "3",
         "line 3 is past the last line sent: trazolin stops the job at line 2, which holds a NUL "
         "byte"},
        {"ALineTooLong", "G21\nG1 X1 (" + std::string(70000, 'c') + ")\nG0 X3\n", "2",
         "line 2 is past the last line sent: trazolin stops the job at line 2, which is too "
         "long"},
    }),
    harness::rowName);

// ---- Resume jobs --------------------------------------------------------------------

// A G-code job that every resume line from 4 on can be entered at: units, distance, a safe
// height, the spindle and a feed, all set before.
std::string millingJob(const char *eol, int moves) {
    std::string job;
    for (const char *line : {"G21", "G90", "G0 Z5", "G0 X0 Y0", "M3 S1000", "G1 Z-1 F100"}) {
        job += std::string(line) + eol;
    }
    for (int i = 1; i <= moves; i++) {
        job += "G1 X" + std::to_string(i) + " Y" + std::to_string(i % 3) + eol;
    }
    return job + "G0 Z5" + eol + "M5" + eol;
}

// The bytes of text from line n on, lines numbered from 1 after a byte-order mark.
std::string fromLine(const std::string &text, size_t n) {
    size_t at = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    for (size_t k = 1; k < n; k++) {
        at = text.find('\n', at) + 1;
    }
    return text.substr(at);
}

struct OutputCase {
    const char *name;
    std::string job;
    size_t line;
    std::string jobName; // as given on the command line, in the folder
    std::string header;  // the first line written
    const char *eol;
    std::vector<std::string> args = {};
};
NAMED_CASE(OutputCase)

class ResumeOutput : public ::testing::TestWithParam<OutputCase> {};

// The header line, then the entry, each line one piece, then the job's own bytes from the
// resume line on; the checker finds nothing to say of the whole.
TEST_P(ResumeOutput, HeaderEntryAndTheRestByteForByte) {
    const OutputCase &c = GetParam();
    harness::TempDir dir;
    dir.file(c.jobName, c.job);
    std::vector<std::string> argv = {RESUME, "--line", std::to_string(c.line)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(c.jobName);
    const Output o = runIn(dir.path, argv, dir.path + "/out");
    if (builderMissing(o)) {
        GTEST_SKIP() << "the G-code builder is not in this tree yet";
    }
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string out = slurp(dir.path + "/out");
    const std::string rest = fromLine(c.job, c.line);
    ASSERT_GT(out.size(), rest.size());
    EXPECT_EQ(out.substr(out.size() - rest.size()), rest);
    const std::string preamble = out.substr(0, out.size() - rest.size());
    EXPECT_EQ(preamble.rfind(c.header + c.eol, 0), 0u) << preamble;
    for (size_t at = 0; at < preamble.size();) {
        const size_t nl = preamble.find('\n', at);
        ASSERT_NE(nl, std::string::npos) << "the preamble ends inside a line";
        const std::string line = preamble.substr(at, nl + 1 - at);
        EXPECT_LE(line.size(), 98u) << line;
        EXPECT_EQ(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0,
                  std::string(c.eol) == "\r\n")
            << line;
        at = nl + 1;
    }
    EXPECT_EQ(o.err.rfind("trazolin-resume: " + c.jobName + ": resumed at line " +
                              std::to_string(c.line) + ", written to standard output\n",
                          0),
              0u)
        << o.err;
    const Output check = runIn(dir.path, {CHECK, "--quiet", "out"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out.find("warning"), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("error"), std::string::npos) << check.out;
}

INSTANTIATE_TEST_SUITE_P(
    Resume, ResumeOutput,
    ::testing::ValuesIn(std::vector<OutputCase>{
        {"LfJob", millingJob("\n", 5), 8, "job.nc",
         "# trazolin-resume: resumed at line 8 of job.nc", "\n"},
        {"CrLfJob", millingJob("\r\n", 5), 9, "job.nc",
         "# trazolin-resume: resumed at line 9 of job.nc", "\r\n"},
        {"AtTheFirstLineAfterAByteOrderMark", "\xEF\xBB\xBFIN;SP1;\nPU100,100;\nPD200,200;\n", 1,
         "job.plo", "# trazolin-resume: resumed at line 1 of job.plo", "\n"},
        {"AfterAByteOrderMark", "\xEF\xBB\xBFIN;SP1;\nPU100,100;\nPD200,200;\n", 3, "job.plo",
         "# trazolin-resume: resumed at line 3 of job.plo", "\n"},
        {"AtACommentLine", millingJob("\n", 3) + "# half way\n" + millingJob("\n", 3), 12, "job.nc",
         "# trazolin-resume: resumed at line 12 of job.nc", "\n"},
        {"ANameWithControlBytes", millingJob("\n", 3), 8, "a\nb\x1b[2J\xff.nc",
         "# trazolin-resume: resumed at line 8 of a?b?[2J?.nc", "\n"},
        {"ALongNameCut", millingJob("\n", 3), 8, std::string(200, 'n') + ".nc",
         "# trazolin-resume: resumed at line 8 of " + std::string(97 - 40, 'n'), "\n"},
        {"ALongNameCutInACrLfJob", millingJob("\r\n", 3), 8, std::string(200, 'n') + ".nc",
         "# trazolin-resume: resumed at line 8 of " + std::string(96 - 40, 'n'), "\r\n"},
    }),
    harness::rowName);

TEST(ResumeOutputFile, WrittenWholeAsToStandardOutput) {
    harness::TempDir dir;
    const std::string job = millingJob("\n", 6);
    dir.file("job.nc", job);
    dir.file("old.nc", "old contents\n");
    const Output toStdout = runIn(dir.path, {RESUME, "--line", "9", "job.nc"});
    if (builderMissing(toStdout)) {
        GTEST_SKIP() << "the G-code builder is not in this tree yet";
    }
    ASSERT_EQ(toStdout.status, 0) << toStdout.err;
    const Output fresh = runIn(dir.path, {RESUME, "--line", "9", "-o", "new.nc", "job.nc"});
    const Output over = runIn(dir.path, {RESUME, "--line=9", "--output=old.nc", "job.nc"});
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(over.status, 0) << over.err;
    EXPECT_EQ(fresh.out, "");
    EXPECT_EQ(fresh.err.rfind("trazolin-resume: job.nc: resumed at line 9, written to new.nc\n", 0),
              0u)
        << fresh.err;
    EXPECT_EQ(slurp(dir.path + "/new.nc"), toStdout.out);
    EXPECT_EQ(slurp(dir.path + "/old.nc"), toStdout.out);
    EXPECT_EQ(slurp(dir.path + "/job.nc"), job);
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"job.nc", "new.nc", "old.nc"}));
}

TEST(ResumeOutputFile, NothingWrittenOnARefusal) {
    harness::TempDir dir;
    // A canned cycle in force at line 7: its next hole needs the cycle's own state.
    dir.file("job.nc", "G21\nG90\nG0 Z5\nG0 X0 Y0\nG81 X1 Y1 Z-1 R1 F100\nX2\nX3\nG80\n");
    dir.file("old.nc", "old contents\n");
    const Output o = runIn(dir.path, {RESUME, "--line", "7", "-o", "old.nc", "job.nc"});
    if (builderMissing(o)) {
        GTEST_SKIP() << "the G-code builder is not in this tree yet";
    }
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("trazolin-resume: job.nc:5:1: cannot resume: ", 0), 0u) << o.err;
    const std::string earlier = "trazolin-resume: the nearest earlier line to resume at is 5\n";
    EXPECT_EQ(o.err.substr(o.err.size() - std::min(o.err.size(), earlier.size())), earlier)
        << o.err;
    EXPECT_EQ(slurp(dir.path + "/old.nc"), "old contents\n");
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"job.nc", "old.nc"}));
}

// The picture of the job beside the resume job: what was done grey, the resume point marked;
// with '-' the picture has standard output and the resume job its file.
TEST(ResumePreview, DrawsTheDonePartAndMarksTheResumePoint) {
    harness::TempDir dir;
    dir.file("job.plo", "IN;SP1;\nPU0,0;\nPD100,0;\nPD100,100;\n");
    const Output plain = runIn(dir.path, {RESUME, "--line", "4", "job.plo"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const Output toFile = runIn(dir.path, {RESUME, "--line", "4", "--preview", "p.svg", "job.plo"});
    EXPECT_EQ(toFile.status, 0) << toFile.err;
    EXPECT_EQ(toFile.out, plain.out);
    EXPECT_NE(toFile.err.find("trazolin-resume: job.plo: preview drawn to p.svg\n"),
              std::string::npos)
        << toFile.err;
    const std::string svg = slurp(dir.path + "/p.svg");
    // Lines 2 and 3 were done: the stroke from 0,0 to 100,0 is grey; line 4 starts at 100,0.
    const size_t done = svg.find("<g id=\"done\"");
    const size_t mark = svg.find("<g id=\"resume\"");
    ASSERT_NE(done, std::string::npos) << svg;
    ASSERT_NE(mark, std::string::npos) << svg;
    EXPECT_NE(svg.find("<path d=\"M0 0L100 0\"/>", done), std::string::npos) << svg;
    EXPECT_NE(svg.find("resume at line 4", mark), std::string::npos) << svg;
    const std::string doneGroup = svg.substr(done, svg.find("</g>", done) - done);
    EXPECT_EQ(doneGroup.find("100 100"), std::string::npos) << "line 4 is not done: " << svg;

    const Output toStdout =
        runIn(dir.path, {RESUME, "--line", "4", "-o", "rest.plo", "--preview", "-", "job.plo"});
    EXPECT_EQ(toStdout.status, 0) << toStdout.err;
    EXPECT_EQ(toStdout.out, svg);
    EXPECT_EQ(slurp(dir.path + "/rest.plo"), plain.out);
}

TEST(ResumePreview, NoPictureOfAResumeRefused) {
    harness::TempDir dir;
    dir.file("job.plo", "IN;SP1;\nPE<=;\nPU0,0;\n");
    const Output o = runIn(dir.path, {RESUME, "--line", "3", "--preview", "p.svg", "job.plo"});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"job.plo"}));
}

// The console names the line; the resume job says so.
TEST(ResumeFromTheConsole, ResumesAtTheLineInFlight) {
    harness::TempDir dir;
    const std::string job = millingJob("\n", 4);
    dir.file("job.nc", job);
    std::string console = OPENING;
    for (const char *line : {"G21", "G90", "G0 Z5", "G0 X0 Y0", "M3 S1000", "G1 Z-1 F100"}) {
        console += std::string(line) + "\nEND\n";
    }
    dir.file("job.log", console + "G1 X1 Y1\n2\n3\n");
    const Output o = runIn(dir.path, {RESUME, "--log", "job.log", "job.nc"});
    if (builderMissing(o)) {
        GTEST_SKIP() << "the G-code builder is not in this tree yet";
    }
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(
        o.err.rfind("trazolin-resume: job.log: the run stopped at line 7: sent, and its "
                    "answer not seen\n"
                    "trazolin-resume: job.nc: resumed at line 7, written to standard output\n",
                    0),
        0u)
        << o.err;
    EXPECT_EQ(o.out.rfind("# trazolin-resume: resumed at line 7 of job.nc\n", 0), 0u) << o.out;
    EXPECT_EQ(o.out.substr(o.out.size() - fromLine(job, 7).size()), fromLine(job, 7));
}

// Every line of the example jobs: resumed with the rest byte for byte and a clean checker, or
// refused at a line no later than it, with an earlier line suggested that does resume.
TEST(ResumeExamples, EveryLineResumesOrRefusesWithAnEarlierLine) {
    harness::TempDir dir;
    size_t resumed = 0, refused = 0;
    for (const char *name :
         {"square.plo", "drawing.plo", "pens.plo", "job.plo", "part.nc", "drill.nc"}) {
        const std::string job = slurp(std::string(TRAZOLIN_SOURCE_DIR) + "/examples/" + name);
        ASSERT_FALSE(job.empty()) << name;
        dir.file(name, job);
        const size_t lines = (size_t)std::count(job.begin(), job.end(), '\n');
        for (size_t n = 1; n <= lines; n++) {
            SCOPED_TRACE(std::string(name) + " line " + std::to_string(n));
            const Output o =
                runIn(dir.path, {RESUME, "--line", std::to_string(n), "-o", "out", name});
            if (builderMissing(o)) {
                GTEST_SKIP() << "the builders are not in this tree yet";
            }
            ASSERT_NE(o.status, 2) << o.err;
            if (o.status == 0) {
                resumed++;
                const std::string out = slurp(dir.path + "/out");
                const std::string rest = fromLine(job, n);
                ASSERT_GE(out.size(), rest.size());
                EXPECT_EQ(out.substr(out.size() - rest.size()), rest);
                // The job's own findings stay; the resume lines add none.
                const size_t preamble =
                    (size_t)std::count(out.begin(), out.end() - (long)rest.size(), '\n');
                const Output check = runIn(dir.path, {CHECK, "--quiet", "out"});
                std::istringstream said(check.out);
                for (std::string finding; std::getline(said, finding);) {
                    if (finding.rfind("out:", 0) == 0 && isdigit((unsigned char)finding[4])) {
                        EXPECT_GT(std::stoul(finding.substr(4)), preamble) << finding;
                    }
                }
                continue;
            }
            ASSERT_EQ(o.status, 1);
            refused++;
            const std::string at = "trazolin-resume: " + std::string(name) + ":";
            ASSERT_EQ(o.err.rfind(at, 0), 0u) << o.err;
            if (o.err.find(": nothing to resume: ") != std::string::npos) {
                continue;
            }
            EXPECT_LE(std::stoul(o.err.substr(at.size())), n) << o.err;
            const std::string earlier = "the nearest earlier line to resume at is ";
            const size_t e = o.err.find(earlier);
            if (e != std::string::npos) {
                const size_t k = std::stoul(o.err.substr(e + earlier.size()));
                EXPECT_LT(k, n) << o.err;
                EXPECT_EQ(runIn(dir.path, {RESUME, "--line", std::to_string(k), "-o", "out", name})
                              .status,
                          0)
                    << "the line suggested, " << k;
            }
        }
    }
    EXPECT_GT(resumed, 10u);
    EXPECT_GT(refused, 0u);
}

// ---- A stopped run, resumed ---------------------------------------------------------

// The rows of a transcript that trazolin sends of text: each line that is no '#' line and is
// longer than 2 bytes with its LF, as LENGTH "BYTES" with the LF written \n. The jobs here
// are printable ASCII in lines of one piece.
std::vector<std::string> sentRows(const std::string &text) {
    std::vector<std::string> rows;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        EXPECT_NE(nl, std::string::npos);
        const std::string line = text.substr(at, nl - at);
        EXPECT_LT(line.size() + 1, 98u);
        if (line[0] != '#' && line.size() + 1 > 2) {
            rows.push_back(std::to_string(line.size() + 1) + " " + line + "\\n");
        }
        at = nl + 1;
    }
    return rows;
}

TEST(ResumeEndToEnd, TheTwoRunsSendEveryLineAndOnlyTheResumeLineTwice) {
    harness::TempDir dir;
    const std::string job = millingJob("\n", 14);
    dir.file("job.nc", job);
    const std::vector<std::string> lines = sentRows(job);
    ASSERT_EQ(lines.size(), 22u) << "one piece a line, every line sent";
    // The first run, its console kept as tee keeps it, stopped with SIGINT while line 12
    // waits for its answer.
    harness::Start start;
    start.argv = {SIM, "--quiet", "--delay", "300", "--log", "t1", "--", TRAZOLIN, "{}", "job.nc"};
    start.in = harness::Input::Text;
    start.text = "\n";
    start.dir = dir.path;
    harness::Proc first(start);
    ASSERT_TRUE(first.waitOut("END\nG1 X6 Y0\n")) << first.out;
    first.signal(SIGINT);
    ASSERT_TRUE(first.finish());
    EXPECT_EQ(first.status(), 128 + SIGINT) << first.err;
    EXPECT_EQ(first.out.find("Fin de fichero"), std::string::npos);
    dir.file("job.log", first.out);

    const Output resumed =
        runIn(dir.path, {RESUME, "--log", "job.log", "job.nc"}, dir.path + "/resumed.nc");
    if (builderMissing(resumed)) {
        GTEST_SKIP() << "the G-code builder is not in this tree yet";
    }
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    const std::string rest = slurp(dir.path + "/resumed.nc");
    ASSERT_EQ(rest.rfind("# trazolin-resume: resumed at line 12 of job.nc\n", 0), 0u) << rest;

    const Output second = runIn(dir.path, {SIM, "--quiet", "--delay", "0", "--log", "t2", "--",
                                           TRAZOLIN, "{}", "resumed.nc"});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("\nFin de fichero\n"), std::string::npos);

    const std::vector<std::string> t1 = harness::pieceRows(slurp(dir.path + "/t1"));
    const std::vector<std::string> t2 = harness::pieceRows(slurp(dir.path + "/t2"));
    // The first run sent lines 1 to 12, the last unanswered.
    ASSERT_EQ(t1, std::vector<std::string>(lines.begin(), lines.begin() + 12));
    // The second sent the resume lines, then lines 12 to the end: line 12 is the only line
    // sent twice, and every line is sent.
    EXPECT_EQ(t2, sentRows(rest));
    const std::vector<std::string> tail(lines.begin() + 11, lines.end());
    ASSERT_GT(t2.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(t2.end() - (long)tail.size(), t2.end()), tail);
}

// The console kept by script, the run stopped by the operator's Ctrl-C at its terminal.
TEST(ResumeEndToEnd, ATypescriptStoppedWithCtrlC) {
    if (access("/usr/bin/script", X_OK) != 0) {
        if (getenv("CI") != nullptr && std::string(getenv("CI")) == "true") {
            FAIL() << "script not installed, and CI needs it";
        }
        GTEST_SKIP() << "script not installed";
    }
    harness::TempDir dir;
    const std::string job = millingJob("\n", 14);
    dir.file("job.nc", job);
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    harness::Start start;
    start.argv = {"/usr/bin/script",
                  "-q",
                  "-f",
                  "-c",
                  "'" + SIM + "' --quiet --delay 300 -- '" + TRAZOLIN + "' {} job.nc",
                  "job.log"};
    start.in = harness::Input::Fd;
    start.inFd = keys[0];
    start.dir = dir.path;
    harness::Proc run(start);
    close(keys[0]);
    ASSERT_EQ(write(keys[1], "\n", 1), 1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (slurp(dir.path + "/job.log").find("END\r\nG1 X6 Y0\r\n") == std::string::npos &&
           harness::msLeft(until) > 0) {
        usleep(20000);
    }
    ASSERT_EQ(write(keys[1], "\x03", 1), 1);
    EXPECT_TRUE(run.finish());
    close(keys[1]);
    const std::string console = slurp(dir.path + "/job.log");
    ASSERT_NE(console.find("END\r\nG1 X6 Y0\r\n"), std::string::npos) << console;
    const Output resumed = runIn(dir.path, {RESUME, "--log", "job.log", "job.nc"});
    if (builderMissing(resumed)) {
        GTEST_SKIP() << "the G-code builder is not in this tree yet";
    }
    ASSERT_EQ(resumed.status, 0) << resumed.err << "\nconsole:\n" << console;
    EXPECT_EQ(resumed.out.rfind("# trazolin-resume: resumed at line 12 of job.nc\n", 0), 0u)
        << resumed.out;
    EXPECT_EQ(resumed.out.substr(resumed.out.size() - fromLine(job, 12).size()), fromLine(job, 12));
}

} // namespace
