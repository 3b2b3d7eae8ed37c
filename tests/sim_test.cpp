// SPDX-License-Identifier: MIT
// trazolin-sim as operators and CI use it: as a process, with its options, its run and
// serve modes, its transcript and its summary.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "cli.h"
#include "ctlsim.h"
#include "harness.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

const std::string SIM = TRAZOLIN_SIM_BIN;
const std::string TRAZOLIN = TRAZOLIN_BIN;
const std::string SQUARE = std::string(TRAZOLIN_SOURCE_DIR) + "/examples/square.plo";

using harness::FINISH_MS;
using harness::Input;
using harness::msLeft;
using harness::Proc;

using Clock = std::chrono::steady_clock;

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A scratch directory per test.
class SimTest : public ::testing::Test {
  protected:
    harness::TempDir scratch;
    const std::string dir = scratch.path;
    std::string file(const std::string &name, const std::string &content) const {
        return scratch.file(name, content);
    }
};

// The value of one summary row, up to stop: empty when the row is missing or the value holds
// anything but chars.
std::string summaryField(const std::string &err, const std::string &row, const char *chars,
                         const char *stop) {
    size_t at = err.find("\n  " + row + " ");
    if (at == std::string::npos) {
        return "";
    }
    at = err.find_first_not_of(' ', at + row.size() + 3);
    size_t end = err.find(stop, at);
    if (at == std::string::npos || end == std::string::npos || end == at ||
        err.find_first_not_of(chars, at) != end) {
        return "";
    }
    return err.substr(at, end - at);
}

// The count of one summary row, or -1 when the row is missing.
long summaryCount(const std::string &err, const std::string &row) {
    const std::string v = summaryField(err, row, "0123456789", "\n");
    return v.empty() ? -1 : std::stol(v);
}

// The seconds of one summary row ("1.234 s", maybe followed by a note), or -1.
double summarySeconds(const std::string &err, const std::string &row) {
    const std::string v = summaryField(err, row, "0123456789.", " s");
    return v.empty() ? -1 : std::stod(v);
}

// One piece in the transcript: its line (time, length, "shown bytes", an optional mark),
// and the answer lines that followed it (time, ->, shown bytes), joined.
struct Row {
    std::string time, length, bytes, mark, answer;
    std::vector<std::string> answerTimes;
};

bool parseRow(const std::string &line, Row &row) {
    std::istringstream in(line);
    if (!(in >> row.time >> row.length)) {
        return false;
    }
    size_t open = line.find(" \""); // time and length hold no quote
    if (open == std::string::npos) {
        return false;
    }
    size_t i = open + 2;
    for (; i < line.size() && line[i] != '"'; i++) {
        i += line[i] == '\\'; // an escaped character, quote included
    }
    if (i >= line.size()) {
        return false;
    }
    row.bytes = line.substr(open + 2, i - open - 2);
    row.mark = line.substr(i + 1);
    return true;
}

// A transcript after its header: the pieces with their answers, and the numbers of the
// pieces marked unanswered at the end. False, with the line in why, at a line of no form.
struct Transcript {
    std::vector<Row> rows;
    std::vector<long> unanswered;
    std::string why;
};

bool isTime(const std::string &t) {
    return !t.empty() && t.find_first_not_of("0123456789.") == std::string::npos &&
           t.size() - t.find('.') == 4;
}

bool parseTranscript(const std::vector<std::string> &lines, Transcript &tr) {
    for (size_t n = 1; n < lines.size(); n++) {
        const std::string &line = lines[n];
        std::istringstream in(line);
        std::string time, second, third;
        long number = 0;
        in >> time >> second;
        const std::string arrow = "      -> ";
        if (second == "->" && line.size() > 9 && line.compare(9, arrow.size(), arrow) == 0 &&
            isTime(time)) {
            if (tr.rows.empty() || !tr.unanswered.empty()) {
                tr.why = "answer without a piece: " + line;
                return false;
            }
            tr.rows.back().answer += line.substr(9 + arrow.size());
            tr.rows.back().answerTimes.push_back(time);
        } else if (second == "(unanswered)" && (in >> third >> number) && third == "piece" &&
                   isTime(time)) {
            tr.unanswered.push_back(number);
        } else {
            Row row;
            if (!tr.unanswered.empty() || !parseRow(line, row)) {
                tr.why = "line of no known form: " + line;
                return false;
            }
            tr.rows.push_back(row);
        }
    }
    return true;
}

std::string lastNonEmptyLine(const std::string &text) {
    std::istringstream in(text);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            last = line;
        }
    }
    return last;
}

std::vector<std::string> linesOf(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
        lines.push_back(l);
    }
    return lines;
}

// The sender's end of the simulator's line, opened through the path it printed or linked.
class Sender {
  public:
    explicit Sender(const std::string &path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) {
            ADD_FAILURE() << "open " << path << ": " << strerror(errno);
            return;
        }
        struct termios t;
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~Sender() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool ok() const {
        return fd_ >= 0;
    }
    void send(const std::string &bytes) {
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    // Everything that arrives within ms, or up to the first n CR LF lines.
    std::string receive(int ms, int lines = 1 << 30) {
        std::string got;
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        int seen = 0;
        while (seen < lines && msLeft(until) > 0) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, std::min(msLeft(until), 50)) <= 0) {
                continue;
            }
            char c;
            while (seen < lines && read(fd_, &c, 1) == 1) {
                got += c;
                if (c == '\n') {
                    seen++;
                }
            }
        }
        return got;
    }

  private:
    int fd_ = -1;
};

// ---------------------------------------------------------------------------------------
// Answers, as a sender on the line sees them, for each set of options.

struct AnswerCase {
    const char *name;
    std::vector<std::string> options;
    std::vector<std::string> pieces;  // sent one at a time, each after its answer
    std::vector<std::string> answers; // everything the line carries back, per piece
    long completed, errors, unterminated;
};

NAMED_CASE(AnswerCase)

class AnswerTest : public SimTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, AnswersEachPieceAsItsOptionsSay) {
    const AnswerCase &c = GetParam();
    std::string log = dir + "/transcript";
    Proc sim(cat({SIM, "--delay", "0", "--log", log}, c.options));
    ASSERT_TRUE(sim.waitOut("\n")) << sim.err;
    std::string path = sim.out.substr(0, sim.out.find('\n'));
    Sender line(path);
    ASSERT_TRUE(line.ok());
    // A controller speaks only when spoken to.
    EXPECT_EQ(line.receive(200), "");
    for (size_t i = 0; i < c.pieces.size(); i++) {
        line.send(c.pieces[i]);
        int expectLines = 0;
        for (char ch : c.answers[i]) {
            expectLines += ch == '\n';
        }
        EXPECT_EQ(line.receive(FINISH_MS, expectLines), c.answers[i])
            << "answer to piece " << i + 1 << " " << text::showBytes(c.pieces[i]);
    }
    // Nothing more than the answers: no trailing chatter after the last one.
    EXPECT_EQ(line.receive(200), "");
    sim.signal(SIGTERM);
    ASSERT_TRUE(sim.finish());
    EXPECT_EQ(sim.status(), 0) << sim.err;
    EXPECT_EQ(summaryCount(sim.err, "pieces received"), (long)c.pieces.size()) << sim.err;
    EXPECT_EQ(summaryCount(sim.err, "completed (END)"), c.completed) << sim.err;
    EXPECT_EQ(summaryCount(sim.err, "errors (ERROR)"), c.errors) << sim.err;
    EXPECT_EQ(summaryCount(sim.err, "without terminator"), c.unterminated) << sim.err;
    // The transcript: a header, then each piece, marked when it had no LF, and after it the
    // answer it was given, as it went out.
    std::vector<std::string> lines = linesOf(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("# trazolin-sim on " + path + ": ", 0), 0u) << lines[0];
    Transcript tr;
    ASSERT_TRUE(parseTranscript(lines, tr)) << tr.why;
    ASSERT_EQ(tr.rows.size(), c.pieces.size()) << "transcript of " << c.name;
    EXPECT_TRUE(tr.unanswered.empty()) << "every piece was answered";
    for (size_t i = 0; i < c.pieces.size(); i++) {
        const std::string &p = c.pieces[i];
        const Row &row = tr.rows[i];
        EXPECT_EQ(row.length, std::to_string(p.size())) << lines[i + 1];
        EXPECT_EQ(row.bytes, text::showBytes(p)) << lines[i + 1];
        EXPECT_EQ(row.answer, text::showBytes(c.answers[i])) << "piece " << i + 1;
        bool marked = row.mark == " (no terminator)";
        EXPECT_EQ(marked, p.back() != '\n') << row.mark;
        EXPECT_TRUE(marked || row.mark.empty()) << row.mark;
        for (const std::string &t : row.answerTimes) {
            EXPECT_GE(std::stod(t), std::stod(row.time)) << "answered before it came";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Options, AnswerTest,
    ::testing::Values(
        AnswerCase{"plain", {}, {"PU0,0;\n", "PD1,1;\n"}, {"END\r\n", "END\r\n"}, 2, 0, 0},
        AnswerCase{"cr_lf_piece", {}, {"G1 X1\r\n"}, {"END\r\n"}, 1, 0, 0},
        AnswerCase{"unterminated_piece", {}, {"G1 X1"}, {"END\r\n"}, 1, 0, 1},
        AnswerCase{"error_on_matching_piece_only",
                   {"--error-on", "X9"},
                   {"G1 X1\n", "G1 X9 Y2\n", "G1 X2\n"},
                   {"END\r\n", "ERROR 2\r\n", "END\r\n"},
                   2,
                   1,
                   0},
        AnswerCase{"error_on_short_form", {"-e", "PD"}, {"PD1,1;\n"}, {"ERROR 1\r\n"}, 0, 1, 0},
        AnswerCase{"chatter_before_each_answer",
                   {"--chatter"},
                   {"PU0,0;\n", "PD1,1;\n"},
                   {"BUSY\r\nEND\r\n", "BUSY\r\nEND\r\n"},
                   2,
                   0,
                   0},
        AnswerCase{"chatter_and_error",
                   {"-c", "--error-on", "PD"},
                   {"PD1,1;\n"},
                   {"BUSY\r\nERROR 1\r\n"},
                   0,
                   1,
                   0}),
    harness::rowName);

TEST_F(SimTest, DelayHoldsTheAnswerBack) {
    Proc sim({SIM, "--delay", "1500"});
    ASSERT_TRUE(sim.waitOut("\n")) << sim.err;
    Sender line(sim.out.substr(0, sim.out.find('\n')));
    ASSERT_TRUE(line.ok());
    line.send("G1\n");
    // A third of the delay: an answer this early means the option was not applied.
    EXPECT_EQ(line.receive(500), "");
    EXPECT_EQ(line.receive(FINISH_MS, 1), "END\r\n");
    sim.signal(SIGTERM);
    ASSERT_TRUE(sim.finish());
    EXPECT_EQ(sim.status(), 0);
}

// ---------------------------------------------------------------------------------------
// Wire speed: with --baud a byte takes 10 bits' time to cross, each way.

struct WireCase {
    const char *name;
    std::vector<std::string> options;
    std::vector<std::string> pieces; // written at once, without waiting for answers
    std::string answers;             // everything the line carries back
    long minMs;                      // the wire and delay time no answer can beat
    long maxMs;                      // a generous bound that turns a hang into a failure
    long minGapMs = 0;               // when given: the least time from the first answer to the last
};

NAMED_CASE(WireCase)

class WireTest : public SimTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(WireTest, AnswersNoSoonerThanTheLineAllows) {
    const WireCase &c = GetParam();
    Proc sim(cat({SIM, "--delay", "0"}, c.options));
    ASSERT_TRUE(sim.waitOut("\n")) << sim.err;
    Sender line(sim.out.substr(0, sim.out.find('\n')));
    ASSERT_TRUE(line.ok());
    std::string all;
    for (const std::string &p : c.pieces) {
        all += p;
    }
    int lines = 0;
    for (char ch : c.answers) {
        lines += ch == '\n';
    }
    auto start = Clock::now();
    line.send(all);
    std::string got = line.receive(FINISH_MS, 1);
    const auto first = Clock::now();
    got += line.receive(FINISH_MS, lines - 1);
    const auto last = Clock::now();
    auto msBetween = [](Clock::time_point a, Clock::time_point b) {
        return (long)std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
    };
    const long ms = msBetween(start, last);
    // In the order the pieces came, whatever the answers' lengths.
    EXPECT_EQ(got, c.answers);
    EXPECT_GE(ms, c.minMs);
    EXPECT_LT(ms, c.maxMs);
    EXPECT_GE(msBetween(first, last), c.minGapMs) << "answers came together";
    sim.signal(SIGTERM);
    ASSERT_TRUE(sim.finish());
    EXPECT_EQ(sim.status(), 0) << sim.err;
    EXPECT_EQ(summaryCount(sim.err, "pieces received"), (long)c.pieces.size()) << sim.err;
}

// At 300 baud a byte takes 33.3 ms; at 1200, 8.3 ms. Bounds are rounded down by a millisecond.
INSTANTIATE_TEST_SUITE_P(
    Speeds, WireTest,
    ::testing::Values(
        // 10 bytes in, 5 back.
        WireCase{"ten_bytes_at_300", {"--baud", "300"}, {"G1 X1 Y1\r\n"}, "END\r\n", 499, 6000},
        // 98 bytes in, 5 back: what trazolin's longest piece costs.
        WireCase{"longest_piece_at_1200",
                 {"--baud=1200"},
                 {std::string(97, 'G') + "\n"},
                 "END\r\n",
                 857,
                 6000},
        // The delay runs after the piece has crossed, and before the answer starts back.
        WireCase{"delay_between_the_crossings",
                 {"-b", "300", "--delay", "400"},
                 {"PU;\n"},
                 "END\r\n",
                 699,
                 6000},
        // An unterminated piece ends after 30 ms of silence on the line, not on the pty.
        WireCase{"unterminated_waits_for_silence", {"--baud", "300"}, {"G1"}, "END\r\n", 262, 6000},
        // The answers queue on the line back: the third goes out after the 19 bytes before it
        // and no answer overtakes a longer one ahead of it.
        WireCase{"answers_queue_in_order",
                 {"--baud", "300", "--error-on", "X2"},
                 {"X1\n", "X2\n", "X3\n"},
                 "END\r\nERROR 2\r\nEND\r\n",
                 732,
                 8000},
        // Without --baud the line is instant: 4000 bytes would take over 4 s at 9600.
        WireCase{"instant_by_default", {}, {std::string(3999, 'G') + "\n"}, "END\r\n", 0, 2000},
        // Two pieces of one write are two pieces: each takes its own delay, one after the
        // other. The gap allows for the first answer being read late.
        WireCase{"pieces_of_one_write_answered_a_delay_apart",
                 {"--delay", "300"},
                 {"X1\n", "X2\n"},
                 "END\r\nEND\r\n",
                 599,
                 6000,
                 200},
        // 3 bytes in and 5 back take 8.3 ms at 9600 baud; with no delay the first answer
        // is not held for longer, as it would be for the default delay of 50 ms.
        WireCase{"short_piece_at_9600_in_the_wire_time",
                 {"--baud", "9600"},
                 {"G1\n"},
                 "END\r\n",
                 7,
                 45}),
    harness::rowName);

// ---------------------------------------------------------------------------------------
// Serve mode: the link, the signals that end it, and senders that come and go.

class ServeSignalTest : public SimTest, public ::testing::WithParamInterface<int> {};

TEST_P(ServeSignalTest, LinkServesAndIsRemovedWhenSignalled) {
    std::string link = dir + "/ttyCNC";
    std::string job = file("job.plo", "# two moves\nPU0,0;\nPD5,5;\n");
    Proc sim({SIM, "--delay", "0", "--link", link});
    ASSERT_TRUE(sim.waitOut("\n")) << sim.err;
    std::string path = sim.out.substr(0, sim.out.find('\n'));
    EXPECT_EQ(sim.out, path + "\n") << "serve mode prints the device path alone";
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(fs::read_symlink(link).string(), path);

    // The operator's second terminal, twice: the controller outlives each sender.
    for (int run = 0; run < 2; run++) {
        Proc sender({TRAZOLIN, link, job});
        ASSERT_TRUE(sender.finish()) << sender.out;
        EXPECT_EQ(sender.status(), 0) << sender.out;
        EXPECT_EQ(lastNonEmptyLine(sender.out), "Fin de fichero") << sender.out;
    }

    sim.signal(GetParam());
    ASSERT_TRUE(sim.finish());
    EXPECT_EQ(sim.status(), 0) << sim.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "link left behind";
    EXPECT_EQ(summaryCount(sim.err, "pieces received"), 4) << sim.err;
    EXPECT_EQ(summaryCount(sim.err, "completed (END)"), 4) << sim.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, ServeSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(sigabbrev_np(i.param));
                         });

// After Ctrl-C at a terminal the summary starts on a line of its own, not after the ^C;
// piped, or after another signal, no blank line is added.
struct FreshLineCase {
    const char *name;
    std::vector<std::string> command; // empty: serve mode
    int signal;
    bool terminal;             // stderr is a terminal
    std::string beforeSummary; // "@" stands for the serving notice
};

NAMED_CASE(FreshLineCase)

class FreshLineTest : public SimTest, public ::testing::WithParamInterface<FreshLineCase> {};

TEST_P(FreshLineTest, SummaryAfterASignal) {
    const FreshLineCase &c = GetParam();
    ctlsim::Line terminal; // raw, so that its bytes read back as written
    ASSERT_TRUE(terminal.open());
    std::vector<std::string> args = {SIM};
    if (!c.command.empty()) {
        args = cat(cat(args, {"--"}), c.command);
    }
    Proc sim(args, Input::DevNull, -1, c.terminal ? terminal.slave : -1);
    ASSERT_TRUE(sim.waitOut("\n")) << "the device path, or the command's first line";
    sim.signal(c.signal);
    ASSERT_TRUE(sim.finish());
    std::string err = sim.err;
    if (c.terminal) {
        char buf[4096];
        ssize_t n = 0;
        while ((n = read(terminal.master, buf, sizeof buf)) > 0) {
            err.append(buf, (size_t)n);
        }
    }
    terminal.close();
    std::string want = c.beforeSummary;
    if (want.find('@') != std::string::npos) {
        std::string path = sim.out.substr(0, sim.out.find('\n'));
        want.replace(want.find('@'), 1, "trazolin-sim: serving on " + path + "; Ctrl-C ends\n");
    }
    size_t at = err.find("trazolin-sim: summary\n");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.substr(0, at), want) << text::showBytes(err);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, FreshLineTest,
    ::testing::Values(FreshLineCase{"serve_sigint_terminal", {}, SIGINT, true, "@\n"},
                      FreshLineCase{"serve_sigint_pipe", {}, SIGINT, false, "@"},
                      FreshLineCase{"serve_sigterm_terminal", {}, SIGTERM, true, "@"},
                      FreshLineCase{"run_sigint_terminal",
                                    {"/bin/sh", "-c", "echo started; exec sleep 60"},
                                    SIGINT,
                                    true,
                                    "\n"},
                      FreshLineCase{"run_sigint_pipe",
                                    {"/bin/sh", "-c", "echo started; exec sleep 60"},
                                    SIGINT,
                                    false,
                                    ""}),
    harness::rowName);

TEST_F(SimTest, LinkReplacedMeanwhileIsNotRemoved) {
    // Whatever sits at the path at the end is someone else's once it no longer points here.
    std::string link = dir + "/ttyCNC";
    Proc sim({SIM, "--link", link});
    ASSERT_TRUE(sim.waitOut("\n")) << sim.err;
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    sim.signal(SIGTERM);
    ASSERT_TRUE(sim.finish());
    EXPECT_EQ(sim.status(), 0);
    EXPECT_EQ(fs::read_symlink(link).string(), "/dev/null");
}

// ---------------------------------------------------------------------------------------
// Summary and transcript for known jobs, with the real sender in run mode.

struct JobCase {
    const char *name;
    std::string job; // empty: the example square
    std::vector<std::string> options;
    long pieces, completed, errors, unterminated;
};

NAMED_CASE(JobCase)

class JobSummaryTest : public SimTest, public ::testing::WithParamInterface<JobCase> {};

TEST_P(JobSummaryTest, SummaryCountsWhatTheJobSent) {
    const JobCase &c = GetParam();
    std::string job = c.job.empty() ? SQUARE : file("job.plo", c.job);
    std::string log = dir + "/transcript";
    Proc sim(cat(cat({SIM, "--delay", "0", "--log", log}, c.options), {"--", TRAZOLIN, "{}", job}));
    ASSERT_TRUE(sim.finish()) << sim.out << sim.err;
    // trazolin's own status: 3 when some line was answered ERROR.
    EXPECT_EQ(sim.status(), c.errors > 0 ? 3 : 0) << sim.err;
    EXPECT_EQ(lastNonEmptyLine(sim.out), "Fin de fichero") << sim.out;
    EXPECT_EQ(summaryCount(sim.err, "pieces received"), c.pieces) << sim.err;
    EXPECT_EQ(summaryCount(sim.err, "completed (END)"), c.completed) << sim.err;
    EXPECT_EQ(summaryCount(sim.err, "errors (ERROR)"), c.errors) << sim.err;
    EXPECT_EQ(summaryCount(sim.err, "without terminator"), c.unterminated) << sim.err;
    EXPECT_EQ(sim.err.find("sent before answer"), std::string::npos) << "trazolin waits";
    EXPECT_GE(summarySeconds(sim.err, "elapsed"), 0) << sim.err;
    if (c.pieces == 0) {
        EXPECT_NE(sim.err.find("\n  job time            - (no answer sent)\n"), std::string::npos)
            << sim.err;
    } else {
        EXPECT_NE(sim.err.find(" s (first piece to last answer)\n"), std::string::npos) << sim.err;
        EXPECT_GE(summarySeconds(sim.err, "job time"), 0) << sim.err;
        EXPECT_LE(summarySeconds(sim.err, "job time"), summarySeconds(sim.err, "elapsed"));
    }
    Transcript tr;
    ASSERT_TRUE(parseTranscript(linesOf(log), tr)) << tr.why;
    EXPECT_EQ(tr.rows.size(), (size_t)c.pieces) << "one transcript line per piece";
    for (const Row &row : tr.rows) {
        EXPECT_FALSE(row.answer.empty()) << "no answer to \"" << row.bytes << "\"";
        if (c.options.empty()) {
            EXPECT_EQ(row.answer, "END\\r\\n") << row.bytes;
        }
    }
    EXPECT_TRUE(tr.unanswered.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, JobSummaryTest,
    ::testing::Values(
        JobCase{"example_square", "", {}, 9, 9, 0, 0},
        JobCase{"example_square_errors", "", {"--error-on", "PD"}, 9, 5, 4, 0},
        JobCase{"example_square_chatter", "", {"--chatter"}, 9, 9, 0, 0},
        JobCase{"comments_and_blanks_only", "# one\n\n#two\nX\n\r\n", {}, 0, 0, 0, 0},
        JobCase{"long_line_in_three_pieces", std::string(200, 'G') + "\n", {}, 3, 3, 0, 2},
        JobCase{"last_line_without_lf", "PU0,0;\nPD1,1;", {}, 2, 2, 0, 1},
        JobCase{"cr_lf_lines", "PU0,0;\r\nPD1,1;\r\n", {}, 2, 2, 0, 0}),
    harness::rowName);

TEST_F(SimTest, TranscriptShowsBytesUnambiguously) {
    std::string job = file("job.plo", "PU0,0;\r\nA\tB \"q\" \\\n" + std::string(100, 'x') + "\n");
    std::string log = dir + "/transcript";
    Proc sim({SIM, "--delay", "0", "--log", log, "--", TRAZOLIN, "{}", job});
    ASSERT_TRUE(sim.finish());
    ASSERT_EQ(sim.status(), 0) << sim.err;
    std::vector<std::string> lines = linesOf(log);
    Transcript tr;
    ASSERT_TRUE(parseTranscript(lines, tr)) << tr.why;
    ASSERT_EQ(tr.rows.size(), 4u);
    const std::string want[][3] = {
        {"8", "PU0,0;\\r\\n", ""},
        {"10", "A\\tB \\\"q\\\" \\\\\\n", ""},
        {"98", std::string(98, 'x'), " (no terminator)"},
        {"3", "xx\\n", ""},
    };
    for (size_t i = 0; i < 4; i++) {
        const Row &row = tr.rows[i];
        // Seconds since the start, to the millisecond.
        EXPECT_TRUE(isTime(row.time)) << row.time;
        EXPECT_EQ(row.length, want[i][0]) << row.bytes;
        EXPECT_EQ(row.bytes, want[i][1]);
        EXPECT_EQ(row.mark, want[i][2]) << row.bytes;
        EXPECT_EQ(row.answer, "END\\r\\n") << row.bytes;
    }
}

// Output that cannot be written, the transcript's or the simulator's own, is said once and
// fails the run, which goes on.
struct WriteFailCase {
    const char *name;
    std::vector<std::string> args; // a leading "@" is replaced by the scratch directory
    bool serve;                    // ended by a signal once the failure was reported
    int status;
    std::string message; // the line stderr must hold, once
    long completed;      // -1: no summary
};

NAMED_CASE(WriteFailCase)

class WriteFailTest : public SimTest, public ::testing::WithParamInterface<WriteFailCase> {};

TEST_P(WriteFailTest, ReportedOnceAndFailsTheRun) {
    const WriteFailCase &c = GetParam();
    std::vector<std::string> args;
    for (const std::string &a : c.args) {
        args.push_back(a.rfind('@', 0) == 0 ? dir + a.substr(1) : a);
    }
    Proc sim(args);
    if (c.serve) {
        ASSERT_TRUE(sim.waitErr(c.message)) << sim.err;
        sim.signal(SIGTERM);
    }
    ASSERT_TRUE(sim.finish()) << sim.err;
    EXPECT_EQ(sim.status(), c.status) << sim.err;
    size_t at = sim.err.find(c.message);
    ASSERT_NE(at, std::string::npos) << sim.err;
    EXPECT_EQ(sim.err.find(c.message, at + 1), std::string::npos) << "said twice: " << sim.err;
    EXPECT_EQ(summaryCount(sim.err, "completed (END)"), c.completed) << sim.err;
}

// Under a file size limit of 512 bytes, with SIGXFSZ ignored, the header goes in and a later
// line fails.
const std::string LIMITED = "trap '' XFSZ; ulimit -f 1; exec \"$@\"";

INSTANTIATE_TEST_SUITE_P(
    Outputs, WriteFailTest,
    ::testing::Values(
        WriteFailCase{"full_device",
                      {SIM, "--log", "/dev/full", "--", TRAZOLIN, "{}", SQUARE},
                      false,
                      1,
                      "trazolin-sim: --log /dev/full: write error: No space left on device\n",
                      9},
        WriteFailCase{"full_after_the_header",
                      {"/bin/sh", "-c", LIMITED, "sh", SIM, "--delay", "0", "--log", "@/transcript",
                       "--", TRAZOLIN, "{}", SQUARE},
                      false,
                      1,
                      "/transcript: write error: File too large\n",
                      9},
        WriteFailCase{"command_status_kept",
                      {SIM, "--log", "/dev/full", "--", "/bin/sh", "-c", "exit 3"},
                      false,
                      3,
                      "trazolin-sim: --log /dev/full: write error: No space left on device\n",
                      0},
        WriteFailCase{"serve_mode",
                      {SIM, "--log", "/dev/full"},
                      true,
                      1,
                      "trazolin-sim: --log /dev/full: write error: No space left on device\n",
                      0},
        WriteFailCase{"help",
                      {"/bin/sh", "-c", "exec \"$0\" --help >/dev/full", SIM},
                      false,
                      1,
                      "trazolin-sim: write error: No space left on device\n",
                      -1},
        WriteFailCase{"version",
                      {"/bin/sh", "-c", "exec \"$0\" --version >/dev/full", SIM},
                      false,
                      1,
                      "trazolin-sim: write error: No space left on device\n",
                      -1},
        WriteFailCase{"serve_mode_device_path",
                      {"/bin/sh", "-c", "exec \"$0\" >/dev/full", SIM},
                      true,
                      1,
                      "trazolin-sim: write error: No space left on device\n",
                      0}),
    harness::rowName);

TEST_F(SimTest, LogDashWritesTheTranscriptToStderr) {
    Proc sim({SIM, "--delay", "0", "--log", "-", "--", TRAZOLIN, "{}", SQUARE});
    ASSERT_TRUE(sim.finish());
    EXPECT_EQ(sim.status(), 0);
    size_t piece = sim.err.find("  11 \"PD400,400;\\n\"\n");
    ASSERT_NE(piece, std::string::npos) << sim.err;
    size_t next = sim.err.find('\n', piece) + 1;
    const std::string answer = "      -> END\\r\\n\n";
    EXPECT_EQ(sim.err.compare(next + 9, answer.size(), answer), 0) << sim.err.substr(next);
    EXPECT_EQ(sim.out.find("-> END"), std::string::npos) << "transcript mixed into stdout";
}

TEST_F(SimTest, TranscriptOfARunStoppedMidAnswer) {
    // The first answer goes out after 5 s; the second piece is stopped before its own does.
    std::string log = dir + "/transcript";
    Proc sim({SIM, "--delay", "5000", "--log", log, "--", TRAZOLIN, "{}", SQUARE});
    auto until = Clock::now() + std::chrono::milliseconds(FINISH_MS);
    while (harness::slurp(log).find("\"SP1;\\n\"\n") == std::string::npos && msLeft(until) > 0) {
        sim.pump(20);
    }
    sim.signal(SIGTERM);
    ASSERT_TRUE(sim.finish());
    EXPECT_EQ(sim.status(), 128 + SIGTERM) << "trazolin was ended by the signal passed on";
    Transcript tr;
    ASSERT_TRUE(parseTranscript(linesOf(log), tr)) << tr.why;
    ASSERT_EQ(tr.rows.size(), 2u) << harness::slurp(log);
    EXPECT_EQ(tr.rows[0].bytes, "IN;\\n");
    EXPECT_EQ(tr.rows[0].answer, "END\\r\\n");
    ASSERT_EQ(tr.rows[0].answerTimes.size(), 1u);
    // Logged when it was written, not when its piece came.
    EXPECT_GE(std::stod(tr.rows[0].answerTimes[0]) - std::stod(tr.rows[0].time), 5.0);
    EXPECT_EQ(tr.rows[1].bytes, "SP1;\\n");
    EXPECT_EQ(tr.rows[1].answer, "") << "an answer logged that never went out";
    EXPECT_EQ(tr.unanswered, std::vector<long>{2});
    EXPECT_EQ(summaryCount(sim.err, "pieces received"), 2) << sim.err;
    EXPECT_EQ(summaryCount(sim.err, "completed (END)"), 1) << sim.err;
}

TEST_F(SimTest, QuietDropsTheSummaryOnly) {
    Proc sim({SIM, "--quiet", "--", TRAZOLIN, "{}", SQUARE});
    ASSERT_TRUE(sim.finish());
    EXPECT_EQ(sim.status(), 0);
    EXPECT_EQ(sim.err, "");
    EXPECT_EQ(lastNonEmptyLine(sim.out), "Fin de fichero");
}

// The command gets the descriptors the simulator was given and no more: a transcript left
// open in it would move the numbers that trazolin's job file is watched by.
TEST_F(SimTest, CommandInheritsNeitherTheTranscriptNorThePty) {
    const std::vector<std::string> list = {"--", "/bin/sh", "-c", "ls /proc/$$/fd"};
    Proc plain(cat({SIM, "--quiet"}, list));
    ASSERT_TRUE(plain.finish());
    Proc logged(cat({SIM, "--quiet", "--log", dir + "/transcript"}, list));
    ASSERT_TRUE(logged.finish());
    EXPECT_EQ(logged.status(), 0) << logged.err;
    EXPECT_NE(plain.out, "");
    EXPECT_EQ(logged.out, plain.out);
}

// The summary's two times: the whole run, and the job from its first piece to its last answer.
struct TimeCase {
    const char *name;
    int delayMs;
    int promptMs;       // how long the operator waits at the prompt; -1: unattended
    double minJob;      // seconds the job's pieces cannot beat: 9 pieces of the example
    double minAtPrompt; // seconds of elapsed that are not the job's
};

NAMED_CASE(TimeCase)

class SummaryTimeTest : public SimTest, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(SummaryTimeTest, JobTimeLeavesThePromptOut) {
    const TimeCase &c = GetParam();
    ctlsim::Line terminal; // the operator's terminal, holding the command's stdin
    ASSERT_TRUE(terminal.open());
    std::vector<std::string> args = {SIM,  "--delay", std::to_string(c.delayMs), "--", TRAZOLIN,
                                     "{}", SQUARE};
    Proc sim(args, c.promptMs < 0 ? Input::DevNull : Input::Fd, terminal.slave);
    if (c.promptMs >= 0) {
        ASSERT_TRUE(sim.waitOut("(q Salir)\n")) << sim.out;
        usleep((useconds_t)c.promptMs * 1000);
        ASSERT_EQ(write(terminal.master, "\n", 1), 1);
    }
    ASSERT_TRUE(sim.finish()) << sim.out;
    terminal.close();
    EXPECT_EQ(sim.status(), 0) << sim.err;
    double elapsed = summarySeconds(sim.err, "elapsed");
    double job = summarySeconds(sim.err, "job time");
    EXPECT_GE(job, c.minJob) << sim.err;
    EXPECT_GE(elapsed - job, c.minAtPrompt) << sim.err;
}

INSTANTIATE_TEST_SUITE_P(Runs, SummaryTimeTest,
                         ::testing::Values(TimeCase{"unattended_with_delay", 200, -1, 9 * 0.2, 0},
                                           TimeCase{"a_second_at_the_prompt", 0, 1000, 0, 1.0},
                                           TimeCase{"prompt_and_delay", 100, 1000, 9 * 0.1, 1.0}),
                         harness::rowName);

// ---------------------------------------------------------------------------------------
// Run mode: the command's own exit status, and {} replaced.

struct StatusCase {
    const char *name;
    std::vector<std::string> args; // after the simulator's name
    int status;
};

NAMED_CASE(StatusCase)

class RunStatusTest : public SimTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(RunStatusTest, ExitsWithTheCommandsStatus) {
    Proc sim(cat({SIM}, GetParam().args));
    ASSERT_TRUE(sim.finish()) << sim.err;
    EXPECT_EQ(sim.status(), GetParam().status) << sim.out << sim.err;
    EXPECT_NE(sim.err.find("pieces received"), std::string::npos) << sim.err;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RunStatusTest,
    ::testing::Values(
        StatusCase{"zero", {"--", "/bin/sh", "-c", "exit 0"}, 0},
        StatusCase{"three", {"--", "/bin/sh", "-c", "exit 3"}, 3},
        StatusCase{"two_fifty_five", {"--", "/bin/sh", "-c", "exit 255"}, 255},
        StatusCase{"killed_by_signal", {"--", "/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        StatusCase{"without_double_dash", {"-d", "0", "/bin/sh", "-c", "exit 4"}, 4},
        StatusCase{"found_on_path", {"--", "sh", "-c", "exit 5"}, 5},
        StatusCase{
            "braces_become_the_device", {"--", "/bin/sh", "-c", "test -c \"$1\"", "sh", "{}"}, 0},
        StatusCase{
            "braces_within_an_argument",
            {"--", "/bin/sh", "-c", "case $1 in x/dev/pts/*y) exit 0;; esac; exit 1", "sh", "x{}y"},
            0},
        StatusCase{"every_braces_replaced",
                   {"--", "/bin/sh", "-c", "test \"$1\" = \"$2$2\"", "sh", "{}{}", "{}"},
                   0},
        StatusCase{"trazolin_usage_error", {"--", TRAZOLIN, "{}"}, 2},
        StatusCase{"trazolin_missing_job", {"--", TRAZOLIN, "{}", "/nonexistent/job.plo"}, 1}),
    harness::rowName);

TEST_F(SimTest, SignalIsPassedToTheCommand) {
    Proc sim({SIM, "--", "/bin/sh", "-c", "echo started; exec sleep 60"});
    ASSERT_TRUE(sim.waitOut("started\n"));
    sim.signal(SIGTERM);
    ASSERT_TRUE(sim.finish());
    EXPECT_EQ(sim.status(), 128 + SIGTERM);
    EXPECT_NE(sim.err.find("pieces received"), std::string::npos) << sim.err;
}

// ---------------------------------------------------------------------------------------
// Bad input: a clear message, the right status, nothing printed to stdout, nothing left.

struct BadCase {
    const char *name;
    std::vector<std::string> args; // "@" is replaced by the scratch directory
    int status;
    std::string message;      // part of what stderr must say
    std::string mustNotExist; // relative to the scratch directory; empty for none
};

NAMED_CASE(BadCase)

class BadInputTest : public SimTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadInputTest, RefusedClearly) {
    const BadCase &c = GetParam();
    std::string existing = file("existing", "keep me\n");
    ASSERT_EQ(symlink("/nonexistent/target", (dir + "/dangling").c_str()), 0);
    std::vector<std::string> args = {SIM};
    for (std::string a : c.args) {
        if (a.find('@') != std::string::npos) {
            a.replace(a.find('@'), 1, dir);
        }
        args.push_back(a);
    }
    Proc sim(args);
    ASSERT_TRUE(sim.finish());
    EXPECT_EQ(sim.status(), c.status) << sim.err;
    EXPECT_NE(sim.err.find(c.message), std::string::npos) << sim.err;
    EXPECT_EQ(sim.err.find("summary"), std::string::npos) << "no run, so no summary";
    EXPECT_EQ(sim.out, "");
    if (!c.mustNotExist.empty()) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/" + c.mustNotExist)))
            << c.mustNotExist << " left behind";
    }
    std::ifstream in(existing);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "keep me\n") << "an existing file was touched";
    EXPECT_EQ(fs::read_symlink(dir + "/dangling").string(), "/nonexistent/target");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, BadInputTest,
    ::testing::Values(
        BadCase{"unknown_long_option", {"--bogus"}, 2, "unknown option '--bogus'", ""},
        BadCase{"unknown_short_option", {"-x"}, 2, "unknown option '-x'", ""},
        BadCase{"delay_without_value", {"--delay"}, 2, "option '--delay' needs an argument", ""},
        BadCase{"delay_not_a_number", {"--delay", "abc"}, 2, "bad number for --delay: 'abc'", ""},
        BadCase{"delay_with_unit", {"--delay", "10ms"}, 2, "bad number for --delay", ""},
        BadCase{"delay_negative", {"--delay", "-5"}, 2, "bad number for --delay", ""},
        BadCase{"delay_empty", {"--delay", ""}, 2, "bad number for --delay", ""},
        BadCase{"delay_huge", {"--delay", "99999999999999999999"}, 2, "bad number", ""},
        BadCase{"delay_beyond_limit", {"--delay=600001"}, 2, "bad number", ""},
        BadCase{"baud_zero", {"--baud", "0"}, 2, "bad number for --baud: '0'", ""},
        BadCase{"baud_below_limit", {"--baud", "49"}, 2, "bad number for --baud", ""},
        BadCase{"baud_beyond_limit", {"--baud=4000001"}, 2, "bad number for --baud", ""},
        BadCase{"baud_with_unit", {"-b", "9600bps"}, 2, "bad number for --baud", ""},
        BadCase{"baud_negative", {"--baud", "-9600"}, 2, "bad number for --baud", ""},
        BadCase{"baud_fraction", {"--baud", "9600.5"}, 2, "bad number for --baud", ""},
        BadCase{"baud_empty", {"--baud", ""}, 2, "bad number for --baud", ""},
        BadCase{"baud_without_value", {"--baud"}, 2, "option '--baud' needs an argument", ""},
        BadCase{"error_on_empty", {"--error-on", ""}, 2, "non-empty", ""},
        BadCase{"link_exists", {"--link", "@/existing"}, 2, "exists already", ""},
        BadCase{"link_is_dangling_symlink", {"--link", "@/dangling"}, 2, "exists already", ""},
        BadCase{"link_in_missing_dir", {"--link", "@/no/such/tty"}, 2, "--link", ""},
        BadCase{"log_unwritable", {"--log", "@/no/such/log"}, 2, "--log", ""},
        BadCase{
            "log_fails_after_link", {"--link", "@/tty", "--log", "@/no/log"}, 2, "--log", "tty"},
        // The transcript would truncate the job, or the command, before the run.
        BadCase{"log_is_the_job",
                {"--log", "@/existing", "--", TRAZOLIN, "{}", "@/existing"},
                2,
                "/existing: the same file as the command's argument '",
                ""},
        BadCase{"log_is_the_job_by_another_path",
                {"--log", "@/existing", "--", TRAZOLIN, "{}", "@/./existing"},
                2,
                "/existing: the same file as the command's argument '",
                ""},
        BadCase{
            "log_is_the_command", {"--log", "@/existing", "--", "@/existing"}, 2, "same file", ""},
        BadCase{"log_is_an_argument_after_a_link",
                {"--link", "@/tty", "--log", "@/existing", "--", "/bin/cat", "@/existing"},
                2,
                "same file",
                "tty"},
        BadCase{"command_missing",
                {"--", "/nonexistent/cmd"},
                127,
                "cannot start '/nonexistent/cmd'",
                ""},
        BadCase{"command_not_on_path", {"--", "no-such-command-here"}, 127, "cannot start", ""},
        BadCase{"command_not_executable", {"--", "@/existing"}, 127, "cannot start", ""},
        BadCase{"command_fails_after_link",
                {"--link", "@/tty", "--", "/nonexistent/cmd"},
                127,
                "cannot start",
                "tty"},
        BadCase{"command_fails_after_log",
                {"--log", "@/new.log", "--", "/nonexistent/cmd"},
                127,
                "cannot start",
                "new.log"}),
    harness::rowName);

// Every message names the program as it was started, and usage faults say where to look.
enum class Invoked { ByPath, ByOtherName };

struct NameCase {
    const char *name;
    std::vector<std::string> args;
    std::string message; // the first line, after the name
    bool usage;          // followed by the pointer to --help
};

NAMED_CASE(NameCase)

void PrintTo(Invoked how, std::ostream *os) {
    *os << (how == Invoked::ByPath ? "by path" : "by other name");
}

// What harness::rowName adds to a case's name for how the simulator was started.
std::string caseSuffix(Invoked how) {
    return how == Invoked::ByPath ? "_by_path" : "_by_other_name";
}

class NameTest : public SimTest,
                 public ::testing::WithParamInterface<std::tuple<NameCase, Invoked>> {};

TEST_P(NameTest, MessagesNameTheProgramAsStarted) {
    const NameCase &c = std::get<0>(GetParam());
    std::string program = SIM;
    std::string name = "trazolin-sim";
    if (std::get<1>(GetParam()) == Invoked::ByOtherName) {
        program = dir + "/cnc-sim";
        name = "cnc-sim";
        ASSERT_EQ(symlink(SIM.c_str(), program.c_str()), 0);
    }
    Proc sim(cat({program}, c.args));
    ASSERT_TRUE(sim.finish());
    EXPECT_NE(sim.status(), 0);
    std::string want = name + ": " + c.message + "\n";
    if (c.usage) {
        want += "Try '" + name + " --help' for more information.\n";
    }
    EXPECT_EQ(sim.err.substr(0, want.size()), want) << sim.err;
    EXPECT_EQ(sim.err.find(program), std::string::npos) << sim.err;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, NameTest,
    ::testing::Combine(
        ::testing::Values(
            NameCase{"unknown_long_option", {"--bogus"}, "unknown option '--bogus'", true},
            NameCase{
                "unknown_long_option_with_value", {"--bogus=3"}, "unknown option '--bogus'", true},
            NameCase{"unknown_short_option", {"-x"}, "unknown option '-x'", true},
            NameCase{"unknown_short_option_in_a_group", {"-qx"}, "unknown option '-x'", true},
            NameCase{"long_option_without_value",
                     {"--delay"},
                     "option '--delay' needs an argument",
                     true},
            NameCase{"short_option_without_value", {"-o"}, "option '-o' needs an argument", true},
            NameCase{"ambiguous_long_option", {"--l", "x"}, "unknown option '--l'", true},
            NameCase{"flag_with_a_value",
                     {"--quiet=yes"},
                     "option '--quiet' doesn't allow an argument",
                     true},
            NameCase{"bad_number",
                     {"--baud", "fast"},
                     "bad number for --baud: 'fast' (50 to 4000000)",
                     true},
            NameCase{"bad_delay",
                     {"--delay", "1s"},
                     "bad number for --delay: '1s' (0 to 600000 milliseconds)",
                     true},
            NameCase{
                "empty_error_text", {"--error-on", ""}, "--error-on needs a non-empty TEXT", true},
            NameCase{"command_not_started",
                     {"--", "/nonexistent/cmd"},
                     "cannot start '/nonexistent/cmd': No such file or directory",
                     false}),
        ::testing::Values(Invoked::ByPath, Invoked::ByOtherName)),
    harness::rowName);

TEST_F(SimTest, HelpNamesEveryOption) {
    Proc sim({SIM, "--help"});
    ASSERT_TRUE(sim.finish());
    EXPECT_EQ(sim.status(), 0);
    EXPECT_EQ(sim.err, "");
    for (const char *opt : {"--delay", "--baud", "--error-on", "--chatter", "--link", "--log",
                            "--quiet", "--help", "{}", "SIGINT", "SIGTERM", "SIGHUP"}) {
        EXPECT_NE(sim.out.find(opt), std::string::npos) << opt;
    }
}

// ---------------------------------------------------------------------------------------
// The README's demo, unattended and at a terminal.

class DemoTest : public SimTest, public ::testing::WithParamInterface<Input> {};

TEST_P(DemoTest, UnattendedDemoEndsWithFinDeFichero) {
    Proc sim({SIM, "--", TRAZOLIN, "{}", SQUARE}, GetParam());
    ASSERT_TRUE(sim.finish()) << sim.out;
    EXPECT_EQ(sim.status(), 0) << sim.err;
    EXPECT_NE(sim.out.find("POSICIONA EL CNC"), std::string::npos) << sim.out;
    EXPECT_EQ(lastNonEmptyLine(sim.out), "Fin de fichero") << sim.out;
    EXPECT_EQ(summaryCount(sim.err, "completed (END)"), 9) << sim.err;
}

INSTANTIATE_TEST_SUITE_P(Stdin, DemoTest, ::testing::Values(Input::DevNull, Input::Closed),
                         [](const ::testing::TestParamInfo<Input> &i) {
                             return std::string(i.param == Input::Closed ? "closed" : "dev_null");
                         });

struct KeyCase {
    const char *name;
    std::string key;
    long pieces;
    bool finished; // "Fin de fichero" expected
};

NAMED_CASE(KeyCase)

class TerminalDemoTest : public SimTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(TerminalDemoTest, OperatorAnswersThePromptThroughTheSimulator) {
    ctlsim::Line terminal; // the operator's terminal, holding the command's stdin
    ASSERT_TRUE(terminal.open());
    Proc sim({SIM, "--delay", "0", "--", TRAZOLIN, "{}", SQUARE}, Input::Fd, terminal.slave);
    ASSERT_TRUE(sim.waitOut("(q Salir)\n")) << sim.out;
    // The job waits for the operator, even with the controller ready.
    EXPECT_EQ(sim.out.find("IN;"), std::string::npos) << sim.out;
    ASSERT_EQ(write(terminal.master, GetParam().key.data(), GetParam().key.size()),
              (ssize_t)GetParam().key.size());
    ASSERT_TRUE(sim.finish()) << sim.out;
    terminal.close();
    EXPECT_EQ(sim.status(), 0) << sim.err;
    EXPECT_EQ(lastNonEmptyLine(sim.out) == "Fin de fichero", GetParam().finished) << sim.out;
    EXPECT_EQ(summaryCount(sim.err, "pieces received"), GetParam().pieces) << sim.err;
}

INSTANTIATE_TEST_SUITE_P(Keys, TerminalDemoTest,
                         ::testing::Values(KeyCase{"enter_starts", "\n", 9, true},
                                           KeyCase{"q_quits", "q\n", 0, false},
                                           KeyCase{"upper_q_starts", "Q\n", 9, true}),
                         harness::rowName);

} // namespace
