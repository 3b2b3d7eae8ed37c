// SPDX-License-Identifier: MIT
// The real program against a controller played on the master side of a pty.
#include "harness.h"

#include <csignal>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using harness::EndToEnd;
using harness::FIN;
using harness::JobSource;
using harness::Launch;
using harness::opening;
using harness::Result;
using harness::rowName;
using harness::sent;
using harness::WAIT;

namespace {

const std::string USAGE =
    "ERROR   Deben ser dos argumentos\nejemplo:  trazolin /dev/ttyUSB0 fichero.plo \n";

std::vector<std::string> strings(std::initializer_list<const char *> l) {
    return std::vector<std::string>(l.begin(), l.end());
}

// ---- Command line and start-up ------------------------------------------------------

struct UsageCase {
    const char *name;
    std::vector<std::string> args;
};
NAMED_CASE(UsageCase)

class Usage : public EndToEnd, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(Usage, PrintsUsageExitsTwoAndLeavesTheLineAlone) {
    speed_t before = 0;
    {
        struct termios t;
        ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
        before = cfgetospeed(&t);
    }
    Launch r;
    r.args = GetParam().args;
    Result res = run(r);
    ASSERT_TRUE(res.finished);
    EXPECT_EQ(res.out, USAGE);
    EXPECT_EQ(res.status, 2);
    EXPECT_TRUE(res.pieces.empty());
    struct termios t;
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), before) << "the line was configured";
}

INSTANTIATE_TEST_SUITE_P(ArgumentCount, Usage,
                         ::testing::Values(UsageCase{"none", {}}, UsageCase{"one", {"{}"}},
                                           UsageCase{"three", {"{}", "job.plo", "extra"}}),
                         rowName);

struct StartFailure {
    const char *name;
    const char *device; // "{}" for the pty; a name inside the scratch dir otherwise
    const char *job;    // likewise
    bool lineOpens;
    const char *message; // printed after the banner (and YES line when the line opens)
    bool denied = false; // the device's mode allows nobody, and an unprivileged user runs
};
NAMED_CASE(StartFailure)

class StartUp : public EndToEnd, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartUp, NamesWhatFailedAndExitsOne) {
    const StartFailure &c = GetParam();
    dir.file("regular", "not a terminal\n");
    dir.file("job.plo", "G1 X1\n");
    mkdir((dir.path + "/folder").c_str(), 0700);
    // Opening a socket gives ENXIO, as a device node with no device behind it does.
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = dir.path + "/socket";
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    auto where = [&](const char *p) {
        return std::string(p) == "{}" ? pty.path : dir.path + "/" + p;
    };
    std::string device = where(c.device);
    std::string job = where(c.job);
    Launch r;
    r.args = {device, job};
    if (c.denied) {
        std::string why;
        if (!harness::asNobody(r.wrapper, why)) {
            ::close(sock);
            GTEST_SKIP() << why;
        }
        ASSERT_EQ(chmod(device.c_str(), 0), 0);
    }
    Result res = run(r);
    ::close(sock);
    ASSERT_TRUE(res.finished);
    std::string expected =
        c.lineOpens ? harness::lineOpened(device, job) : harness::banner(device, job);
    EXPECT_EQ(res.out, expected + harness::withPaths(c.message, device, job));
    EXPECT_EQ(res.status, 1);
    EXPECT_TRUE(res.pieces.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, StartUp,
    ::testing::Values(StartFailure{"MissingDevice", "nothing-here", "job.plo", false,
                                   "Error RS no existe\n___Error__DEV\n"},
                      StartFailure{"DeviceIsASocket", "socket", "job.plo", false,
                                   "Error RS no existe\n___Error__DEV\n"},
                      StartFailure{"DeviceWithoutPermission", "{}", "job.plo", false,
                                   "Error RS sin permiso\n___Error__DEV\n", true},
                      // It opens, and is no terminal: the first set-up step fails.
                      StartFailure{"DeviceIsRegularFile", "regular", "job.plo", false,
                                   "(no es un puerto serie)\nError RS 1\n___Error__DEV\n"},
                      // The job file given first is writable, so it opens as the device.
                      StartFailure{"ArgumentsSwapped", "job.plo", "{}", false,
                                   "(no es un puerto serie)\nError RS 1\n___Error__DEV\n"},
                      // EISDIR, like any other reason, has no line of its own.
                      StartFailure{"DeviceIsDirectory", "folder", "job.plo", false,
                                   "___Error__DEV\n"},
                      StartFailure{"MissingJob", "{}", "nothing.plo", true,
                                   "(No such file or directory)\nError abriendo JOB\n"},
                      StartFailure{"JobIsDirectory", "{}", "folder", true,
                                   "(Is a directory)\nError abriendo JOB\n"}),
    rowName);

// ---- The operator's key ---------------------------------------------------------------

// The key is the operator's word that the machine is at 0,0: a read that failed is no key,
// while the end of the input is how a script starts a job unattended.
enum class KeyOutcome { Starts, Declines, Unreadable };

struct KeyCase {
    const char *name;
    std::string input;       // given once the prompt shows when held, at once otherwise
    const char *redirection; // of the program's stdin, replacing the input where it does
    bool holdInput;          // keep stdin open (and empty) until the prompt shows
    bool nonBlocking;        // stdin is O_NONBLOCK
    KeyOutcome outcome;
};
NAMED_CASE(KeyCase)

class OperatorKey : public EndToEnd, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(OperatorKey, StartsOnAnyReadKeyButQOrAtTheEndOfInput) {
    const KeyCase &c = GetParam();
    std::string job = dir.file("job.plo", "G1 X1\n");
    Launch r;
    r.args = {"{}", job};
    if (*c.redirection != '\0') {
        r.wrapper = harness::throughShell("", c.redirection);
    }
    r.input = c.input;
    r.holdInput = c.holdInput;
    r.nonBlockingInput = c.nonBlocking;
    Result res = run(r);
    ASSERT_TRUE(res.finished) << "a held key is sent only once the prompt shows";
    switch (c.outcome) {
    case KeyOutcome::Starts:
        EXPECT_EQ(res.status, 0);
        EXPECT_CONSOLE(res.out, opening(pty.path, job) + "G1 X1\n" + WAIT + "END\n" + FIN);
        EXPECT_EQ(res.pieces, strings({"G1 X1\n"}));
        break;
    case KeyOutcome::Declines:
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.out, opening(pty.path, job));
        EXPECT_TRUE(res.pieces.empty());
        break;
    case KeyOutcome::Unreadable:
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.out, opening(pty.path, job) + "\nError leyendo la tecla\n");
        EXPECT_TRUE(res.pieces.empty());
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, OperatorKey,
    ::testing::Values(KeyCase{"q", "q\n", "", false, false, KeyOutcome::Declines},
                      KeyCase{"UpperQ", "Q\n", "", false, false, KeyOutcome::Starts},
                      KeyCase{"Enter", "\n", "", false, false, KeyOutcome::Starts},
                      KeyCase{"Other", "x", "", false, false, KeyOutcome::Starts},
                      KeyCase{"EndOfInput", "", "", false, false, KeyOutcome::Starts}),
    rowName);

INSTANTIATE_TEST_SUITE_P(
    Sources, OperatorKey,
    ::testing::Values(
        // EISDIR
        KeyCase{"Directory", "q\n", "< /", false, false, KeyOutcome::Unreadable},
        // EBADF, as nohup leaves a terminal
        KeyCase{"OpenedWriteOnly", "q\n", "0>/dev/null", false, false, KeyOutcome::Unreadable},
        // Closed: /dev/null takes its number, and its end of input must still be no key.
        KeyCase{"Closed", "\n", "<&-", false, false, KeyOutcome::Unreadable},
        KeyCase{"EndOfInput", "q\n", "< /dev/null", false, false, KeyOutcome::Starts},
        // EAGAIN is no key yet: the program waits for the q that comes after the prompt.
        KeyCase{"NonBlockingWaitsForTheKey", "q\n", "", true, true, KeyOutcome::Declines},
        // Into a file, the prompt must already be there while the program waits for the key.
        KeyCase{"PromptReachesAFileBeforeTheKeyIsRead", "\n", "", true, false, KeyOutcome::Starts}),
    rowName);
// Started with standard streams closed, the line must not take one of their numbers:
// console text would then go to the machine. Without standard input there is no key, and
// nothing at all goes out.
struct ClosedCase {
    const char *name;
    const char *redirections;
    bool sends;
};
NAMED_CASE(ClosedCase)

class ClosedStreams : public EndToEnd, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedStreams, NeverReachTheLine) {
    std::string job = dir.file("job.plo", "# move\nG1 X1\n");
    Launch r;
    r.args = {"{}", job};
    r.wrapper = harness::throughShell("", GetParam().redirections);
    Result res = run(r);
    ASSERT_TRUE(res.finished);
    EXPECT_EQ(res.status, GetParam().sends ? 0 : 1);
    EXPECT_EQ(res.pieces, GetParam().sends ? strings({"G1 X1\n"}) : strings({}));
}

INSTANTIATE_TEST_SUITE_P(Streams, ClosedStreams,
                         ::testing::Values(ClosedCase{"Stdout", ">&-", true},
                                           ClosedCase{"StdoutAndStderr", ">&- 2>&-", true},
                                           ClosedCase{"StdinAndStdout", "<&- >&-", false},
                                           ClosedCase{"AllThree", "<&- >&- 2>&-", false}),
                         rowName);

// ---- Job-file lines: what is sent and what is skipped --------------------------------

struct JobCase {
    const char *name;
    std::string job;
    std::vector<std::string> sent;
    std::string console; // after the prompt; JOB and DEV stand for the paths
    int status = 0;
    long hangUpAtPiece = 0; // the controller hangs up when this piece comes; 0: all get END
};
NAMED_CASE(JobCase)

class JobLines : public EndToEnd,
                 public ::testing::WithParamInterface<std::tuple<JobCase, JobSource>> {};

TEST_P(JobLines, SendsExactlyTheCommandBytes) {
    const JobCase &c = std::get<0>(GetParam());
    const std::string file = dir.file("job.plo", c.job);
    Launch r;
    const std::string job = harness::jobFrom(r, file, std::get<1>(GetParam()));
    r.args = {"{}", job};
    r.timeoutMs = 60000;
    if (c.hangUpAtPiece > 0) {
        r.controller.responder = [&c](const std::string &, long index) {
            if (index == c.hangUpAtPiece) {
                return std::vector<ctlsim::Step>{{0, "", true}};
            }
            return std::vector<ctlsim::Step>{{0, "END\r\n", false}};
        };
    }
    Result res = run(r);
    ASSERT_TRUE(res.finished);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.pieces, c.sent);
    EXPECT_EQ(res.stats.overlapped, 0) << "a line was sent before the last was answered";
    EXPECT_CONSOLE(res.out, opening(pty.path, job) + harness::withPaths(c.console, pty.path, job));
}

const std::string L98(98, 'a');
const std::string B98(98, 'b');

INSTANTIATE_TEST_SUITE_P(
    Kinds, JobLines,
    ::testing::Combine(
        ::testing::Values(
            JobCase{"Empty", "", {}, FIN},
            JobCase{"CommentsAndBlanks",
                    "# a comment\n\n#\nx\n\r\n",
                    {},
                    "# a comment\n#\n\n#\n#\n#\nx\n#\n\r\n#\n" + FIN},
            JobCase{"TwoCharsAndLfIsSent", "ab\n", {"ab\n"}, sent("ab\n") + FIN},
            JobCase{"OneCharAndLfIsSkipped", "a\n", {}, "a\n#\n" + FIN},
            JobCase{"OneCharAndCrLfIsSentWithTheCr", "a\r\n", {"a\r\n"}, sent("a\r\n") + FIN},
            JobCase{"BlankThenHashIsSent", " #x\n", {" #x\n"}, sent(" #x\n") + FIN},
            JobCase{"FinalLineWithoutTerminator",
                    "G1 X1\nG02",
                    {"G1 X1\n", "G02"},
                    sent("G1 X1\n") + sent("G02") + FIN},
            JobCase{"ShortFinalLineWithoutTerminator", "ab", {}, "ab\n#\n" + FIN},
            JobCase{"LoneCrInsideALine", "G1\rX2\n", {"G1\rX2\n"}, sent("G1?X2\n") + FIN},
            JobCase{"LongLineInPieces",
                    L98 + B98 + "cccc\n",
                    {L98, B98, "cccc\n"},
                    sent(L98) + sent(B98) + sent("cccc\n") + FIN},
            // Every piece takes the handling of the line it belongs to.
            JobCase{"LongCommandEndsInAShortPiece",
                    L98 + "z\n",
                    {L98, "z\n"},
                    sent(L98) + sent("z\n") + FIN},
            JobCase{
                "LongCommandEndsInABareLf", L98 + "\n", {L98, "\n"}, sent(L98) + sent("\n") + FIN},
            JobCase{"LongCommandPieceStartingWithHash",
                    L98 + "#not a comment\n",
                    {L98, "#not a comment\n"},
                    sent(L98) + sent("#not a comment\n") + FIN},
            JobCase{"LongCommentIsNeverSent",
                    "#" + std::string(97, 'c') + "G1 X5 Y5\nG1\n",
                    {"G1\n"},
                    "#" + std::string(97, 'c') + "\n#\nG1 X5 Y5\n#\n" + sent("G1\n") + FIN},
            // The console shows what was sent, and nothing in it drives the terminal.
            JobCase{"ControlBytesInACommand",
                    "IN;\x1b.Y;LB hi\x03\x7f\n",
                    {"IN;\x1b.Y;LB hi\x03\x7f\n"},
                    sent("IN;?.Y;LB hi??\n") + FIN},
            JobCase{"TabAndCrLfStay", "G1\tX1\r\n", {"G1\tX1\r\n"}, sent("G1\tX1\r\n") + FIN},
            JobCase{"OnlyTheCrBeforeTheLineEndStays",
                    "G1 X1\r\r\n",
                    {"G1 X1\r\r\n"},
                    sent("G1 X1?\r\n") + FIN},
            JobCase{"C1ControlsInAComment",
                    "# \xc2\x9b"
                    "2J \x9b"
                    "2J \xc2\x85\n",
                    {},
                    "# ?2J ?2J ?\n#\n" + FIN},
            JobCase{"Utf8TextStaysBadBytesDoNot",
                    "LB caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc3 \xe2\x82x \xff\x03\n",
                    {"LB caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc3 \xe2\x82x \xff\x03\n"},
                    sent("LB caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 ? ??x ??\n") + FIN},
            // No piece holds the character whole, so neither shows it.
            JobCase{"CharacterCutByAPieceBoundary",
                    std::string(97, 'a') + "\xc3\xb1" + "b\n",
                    {std::string(97, 'a') + "\xc3", "\xb1"
                                                    "b\n"},
                    sent(std::string(97, 'a') + "?") + sent("?b\n") + FIN},
            JobCase{"CrLfCutByAPieceBoundary",
                    std::string(97, 'a') + "\r\n",
                    {std::string(97, 'a') + "\r", "\n"},
                    sent(std::string(97, 'a') + "\r") + sent("\n") + FIN}),
        ::testing::Values(JobSource::File)),
    rowName);

// An ERROR reply is highlighted and the job goes on to its end, which then says that some
// line failed: status 3. A stop for another reason still wins with 1.
struct AnswerCase {
    const char *name;
    std::string job;
    std::string idle; // from the controller before the key, while nothing waits
    std::vector<std::string> sent;
    std::string console; // after the prompt
    int status;
};
NAMED_CASE(AnswerCase)

class Answers : public EndToEnd, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, AnErrorAnsweredMakesTheEndStatusThree) {
    const AnswerCase &c = GetParam();
    std::string job = dir.file("job.plo", c.job);
    Launch r;
    r.args = {"{}", job};
    r.controller.errorOn = "BAD";
    r.beforeKey = c.idle;
    Result res = run(r);
    ASSERT_TRUE(res.finished);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.pieces, c.sent);
    EXPECT_CONSOLE(res.out, opening(pty.path, job) + harness::withPaths(c.console, pty.path, job));
}

// The simulated controller's ERROR reply names the piece it answers.
std::string failed(int piece) {
    return WAIT + (" ERROR " + std::to_string(piece) + "  <<<<<\n");
}

INSTANTIATE_TEST_SUITE_P(
    Errors, Answers,
    ::testing::Values(AnswerCase{"None",
                                 "G1 X1\nG1 X3\n",
                                 {},
                                 {"G1 X1\n", "G1 X3\n"},
                                 sent("G1 X1\n") + sent("G1 X3\n") + FIN,
                                 0},
                      AnswerCase{"OneInTheMiddle",
                                 "G1 X1\nBAD X\nG1 X3\n",
                                 {},
                                 {"G1 X1\n", "BAD X\n", "G1 X3\n"},
                                 sent("G1 X1\n") + "BAD X\n" + failed(2) + sent("G1 X3\n") + FIN,
                                 3},
                      AnswerCase{"OnTheLastLine",
                                 "G1 X1\nBAD X\n",
                                 {},
                                 {"G1 X1\n", "BAD X\n"},
                                 sent("G1 X1\n") + "BAD X\n" + failed(2) + FIN,
                                 3},
                      // An ERROR that comes while no line waits answers nothing this job sent.
                      AnswerCase{"WhileIdleAnswersNoLine",
                                 "G1 X1\n",
                                 "ERROR 9\r\n",
                                 {"G1 X1\n"},
                                 " ERROR 9  <<<<<\n" + sent("G1 X1\n") + FIN,
                                 0},
                      AnswerCase{"ThenAStopForAnotherReason",
                                 std::string("BAD X\nG1 \0X2\n", 13),
                                 {},
                                 {"BAD X\n"},
                                 "BAD X\n" + failed(1) + "\nError leyendo JOB\n",
                                 1}),
    rowName);

// A slow answer: the wait numbers rise while the line is outstanding, and a quiet controller
// is not a lost one, so the program keeps waiting until answered.
struct SlowCase {
    const char *name;
    int delayMs;
    const char *risesThrough; // must show on the console; "" for no such check
    int highestWait;          // ticks of at least 10 ms allow no more
};
NAMED_CASE(SlowCase)

class SlowAnswer : public EndToEnd, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(SlowAnswer, IsWaitedForWithRisingNumbers) {
    const SlowCase &c = GetParam();
    std::string job = dir.file("job.plo", "G1 X1\n");
    Launch r;
    r.args = {"{}", job};
    r.controller.delayMs = c.delayMs;
    Result res = run(r);
    ASSERT_TRUE(res.finished);
    EXPECT_EQ(res.status, 0);
    EXPECT_CONSOLE(res.out, opening(pty.path, job) + sent("G1 X1\n") + FIN);
    if (*c.risesThrough != '\0') {
        EXPECT_NE(res.out.find(c.risesThrough), std::string::npos);
    }
    EXPECT_LE(harness::highestWait(res.out), c.highestWait) << "ticks shorter than 10 ms";
}

INSTANTIATE_TEST_SUITE_P(
    Delays, SlowAnswer,
    ::testing::Values(
        // About five numbers in two seconds; three is a bound no loaded machine should miss.
        // Ticks of at least 10 ms allow one number per 410 ms, plus the first at once and the
        // time until the reply is polled: ticks cut short would show many more.
        SlowCase{"WaitCounterRisesWhileALineIsOutstanding", 2000, "\n2\n3\n4\n", 8},
        SlowCase{"QuietLineIsNotMistakenForALostOne", 1500, "", 7}),
    rowName);

// ---- A NUL byte in the job -------------------------------------------------------------

// Nothing can be looked ahead in a pipe: the line has to be read whole before it is sent.
INSTANTIATE_TEST_SUITE_P(
    Nul, JobLines,
    ::testing::Combine(
        ::testing::Values(
            JobCase{"InAShortLine",
                    std::string("G1 X1\nG1 \0X2\nG1 X3\n", 20),
                    {"G1 X1\n"},
                    sent("G1 X1\n") + "\nError leyendo JOB\n",
                    1},
            JobCase{"InTheSecondPieceOfALongLine",
                    "G1 X1\n" + L98 + std::string("x\0y\n", 4),
                    {"G1 X1\n"},
                    sent("G1 X1\n") + "\nError leyendo JOB\n",
                    1},
            JobCase{"InAComment", std::string("#\0\nG1\n", 6), {}, "\nError leyendo JOB\n", 1},
            // A comment is echoed a piece at a time.
            JobCase{"InTheSecondPieceOfAComment",
                    "#" + L98.substr(1) + std::string("c\0\nG1\n", 6),
                    {},
                    "#" + L98.substr(1) + "\n#\n" + "\nError leyendo JOB\n",
                    1}),
        ::testing::Values(JobSource::File, JobSource::Pipe)),
    rowName);

// ---- Long lines -------------------------------------------------------------------------

// The console of a line that is echoed and skipped, piece by piece.
std::string skipped(const std::string &line) {
    std::string out;
    for (size_t at = 0; at < line.size(); at += 98) {
        out += harness::echo(line.substr(at, 98)) + "#\n";
    }
    return out;
}

std::string sentAll(const std::vector<std::string> &pieces) {
    std::string s;
    for (const std::string &p : pieces) {
        s += sent(p);
    }
    return s;
}

const std::string COMMENT70K = "#" + std::string(69999, 'c') + "\n";
const std::string UNDER_LIMIT = std::string(65534, 'a') + "\n"; // 65535 with its LF
const std::string AT_LIMIT = std::string(65535, 'a') + "\n";    // 65536 with its LF
const std::string OVER_LIMIT = std::string(65536, 'a') + "\n";  // one more
const std::string OVER_NO_LF = std::string(65537, 'a');
const std::vector<std::string> FIRST3 = {AT_LIMIT.substr(0, 98), AT_LIMIT.substr(98, 98),
                                         AT_LIMIT.substr(196, 98)};

// Comments have no limit; commands stop before any of them is sent.
INSTANTIATE_TEST_SUITE_P(
    Limits, JobLines,
    ::testing::Combine(
        ::testing::Values(JobCase{"CommentOf70000",
                                  COMMENT70K + "G1\n",
                                  {"G1\n"},
                                  skipped(COMMENT70K) + sent("G1\n") + FIN,
                                  0},
                          // At the limit the line goes out; the controller hangs up at its fourth
                          // piece, rather than after 669 round trips.
                          JobCase{"CommandAtTheLimit",
                                  AT_LIMIT,
                                  {FIRST3[0], FIRST3[1], FIRST3[2], AT_LIMIT.substr(294, 98)},
                                  sentAll(FIRST3) + AT_LIMIT.substr(294, 98) + "\n" + WAIT +
                                      "\nError linea perdida DEV\n",
                                  1,
                                  4},
                          JobCase{"CommandJustUnderTheLimit",
                                  UNDER_LIMIT,
                                  {FIRST3[0], FIRST3[1], FIRST3[2], UNDER_LIMIT.substr(294, 98)},
                                  sentAll(FIRST3) + UNDER_LIMIT.substr(294, 98) + "\n" + WAIT +
                                      "\nError linea perdida DEV\n",
                                  1,
                                  4},
                          JobCase{"CommandOverTheLimit",
                                  "G1 X1\n" + OVER_LIMIT + "G1 X2\n",
                                  {"G1 X1\n"},
                                  sent("G1 X1\n") + "\nError linea demasiado larga JOB\n",
                                  1},
                          JobCase{"LastCommandOverTheLimitWithoutLf",
                                  "G1 X1\n" + OVER_NO_LF,
                                  {"G1 X1\n"},
                                  sent("G1 X1\n") + "\nError linea demasiado larga JOB\n",
                                  1},
                          JobCase{"NulInAnOverLongCommand",
                                  "G1 X1\n" + std::string(66000, 'a') + std::string(1, '\0') + "\n",
                                  {"G1 X1\n"},
                                  sent("G1 X1\n") + "\nError leyendo JOB\n",
                                  1},
                          // The pieces before the one holding the NUL stay echoed; nothing of it is
                          // sent.
                          JobCase{
                              "NulLateInALongComment",
                              "#" + std::string(65599, 'c') + std::string(1, '\0') + "\nG1\n",
                              {},
                              skipped("#" + std::string(65599, 'c')).substr(0, (65600 / 98) * 101) +
                                  "\nError leyendo JOB\n",
                              1}),
        ::testing::Values(JobSource::File)),
    rowName);

// ---- A byte-order mark ------------------------------------------------------------------

const std::string MARK = "\xEF\xBB\xBF";

// It is dropped only at the very start.
INSTANTIATE_TEST_SUITE_P(
    Mark, JobLines,
    ::testing::Combine(
        ::testing::Values(
            JobCase{"BeforeAComment",
                    MARK + "# header\nG1 X1\n",
                    {"G1 X1\n"},
                    "# header\n#\n" + sent("G1 X1\n") + FIN},
            JobCase{"BeforeACommand", MARK + "G1 X1\n", {"G1 X1\n"}, sent("G1 X1\n") + FIN},
            JobCase{"BeforeAShortLine", MARK + "a\n", {}, "a\n#\n" + FIN},
            JobCase{"Alone", MARK, {}, FIN},
            JobCase{"InTheMiddleOfALine",
                    "G1 " + MARK + "X1\n",
                    {"G1 " + MARK + "X1\n"},
                    sent("G1 " + MARK + "X1\n") + FIN},
            JobCase{"AtTheStartOfALaterLine",
                    "G1 X1\n" + MARK + "# x\n",
                    {"G1 X1\n", MARK + "# x\n"},
                    sent("G1 X1\n") + sent(MARK + "# x\n") + FIN},
            JobCase{"TwoMarks", MARK + MARK + "#\n", {MARK + "#\n"}, sent(MARK + "#\n") + FIN},
            JobCase{"PartOfAMark", "\xEF\xBBG1\n", {"\xEF\xBBG1\n"}, sent("??G1\n") + FIN}),
        ::testing::Values(JobSource::File, JobSource::Pipe)),
    rowName);

// A file that opens but fails every read (EIO): its end was never reached.
TEST_F(EndToEnd, ReadErrorIsNotTheEndOfTheJob) {
    const std::string job = "/proc/self/mem";
    Launch r;
    r.args = {"{}", job};
    Result res = run(r);
    ASSERT_TRUE(res.finished);
    EXPECT_EQ(res.status, 1);
    EXPECT_TRUE(res.pieces.empty());
    EXPECT_EQ(res.out, opening(pty.path, job) + "\nError leyendo " + job + "\n");
}

// ---- Replies from the controller -------------------------------------------------------

struct ReplyCase {
    const char *name;
    std::vector<ctlsim::Step> answer; // to the first line; later lines get END
    std::string printed;              // console between the echo's waits and the next line
};
NAMED_CASE(ReplyCase)

class Replies : public EndToEnd, public ::testing::WithParamInterface<ReplyCase> {};

// Streams that do not complete the line are followed by END, so every case ends.
TEST_P(Replies, CompleteOrAreIgnored) {
    const ReplyCase &c = GetParam();
    std::string job = dir.file("job.plo", "G1 X1\nG1 X2\n");
    Launch r;
    r.args = {"{}", job};
    r.controller.responder = [&c](const std::string &, long index) {
        return index == 1 ? c.answer : std::vector<ctlsim::Step>{{0, "END\r\n", false}};
    };
    Result res = run(r);
    ASSERT_TRUE(res.finished);
    // A line answered ERROR ends the job with status 3.
    EXPECT_EQ(res.status, c.printed.find("  <<<<<") != std::string::npos ? 3 : 0);
    EXPECT_EQ(res.pieces, strings({"G1 X1\n", "G1 X2\n"}));
    EXPECT_EQ(res.stats.overlapped, 0);
    EXPECT_CONSOLE(res.out,
                   opening(pty.path, job) + "G1 X1\n" + WAIT + c.printed + sent("G1 X2\n") + FIN);
}

const std::string LONG_TAIL(150, 'x');
const std::string END_REPLY = "END\r\n";
// A later END, for streams that must not release the line by themselves.
ctlsim::Step thenEnd{400, END_REPLY, false};

INSTANTIATE_TEST_SUITE_P(
    Streams, Replies,
    ::testing::Values(
        ReplyCase{"End", {{0, "END\r\n"}}, "END\n"},
        ReplyCase{"EndWithMoreText", {{0, "END OK 12\r\n"}}, "END OK 12\n"},
        ReplyCase{"ErrorWithCode", {{0, "ERROR 5\r\n"}}, " ERROR 5  <<<<<\n"},
        ReplyCase{"BareError", {{0, "ERROR\r\n"}}, " ERROR  <<<<<\n"},
        ReplyCase{"EndWithBareLf", {{0, "END\n"}}, "END\n"},
        ReplyCase{"SplitOverPolls", {{0, "EN"}, {300, "D\r\n"}}, "END\n"},
        ReplyCase{"SplitBetweenCrAndLf", {{0, "END\r"}, {300, "\n"}}, "END\n"},
        ReplyCase{"TwoRepliesInOnePoll", {{0, "ok\r\nEND\r\n"}}, "END\n"},
        ReplyCase{"LowerCaseIgnored", {{0, "end\r\n"}, thenEnd}, "END\n"},
        ReplyCase{"LeadingBlankIgnored", {{0, " END\r\n"}, thenEnd}, "END\n"},
        ReplyCase{"OtherTextIgnored", {{0, "ok\r\n"}, thenEnd}, "END\n"},
        ReplyCase{"LoneLfIgnored", {{0, "\n"}, thenEnd}, "END\n"},
        ReplyCase{"BareCrLfIgnored", {{0, "\r\n"}, thenEnd}, "END\n"},
        ReplyCase{"TwoLettersIgnored", {{0, "EN\r\n"}, thenEnd}, "END\n"},
        ReplyCase{"ShortOfErrorIgnored", {{0, "ERRO 1\r\n"}, thenEnd}, "END\n"},
        ReplyCase{"LowerCaseErrorIgnored", {{0, "error 1\r\n"}, thenEnd}, "END\n"},
        ReplyCase{"OverLongEndIsCutAndCompletes",
                  {{0, "END" + LONG_TAIL + "\r\n"}},
                  "END" + std::string(76, 'x') + "\n"},
        ReplyCase{"OverLongErrorIsCut",
                  {{0, "ERROR" + LONG_TAIL + "\r\n"}},
                  " ERROR" + std::string(74, 'x') + "  <<<<<\n"},
        ReplyCase{"OverLongJunkDoesNotDisturbTheNextReply",
                  {{0, std::string(300, 'j') + "\r\n" + "END\r\n"}},
                  "END\n"},
        // Only the one CR before the LF is part of the line end.
        ReplyCase{"EndWithTwoCrs", {{0, "END\r\r\n"}}, "END?\n"},
        // Control bytes would drive the operator's terminal: they show as "?".
        ReplyCase{"EscBelCrNulInEnd",
                  {{0, std::string("END \x1b[2J\x07x\ry\0z\r\n", 16)}},
                  "END ?[2J?x?y?z\n"},
        ReplyCase{"TitleSequenceInError",
                  {{0, "ERROR\x1b]0;pwned\x07 5\r\n"}},
                  " ERROR?]0;pwned? 5  <<<<<\n"},
        ReplyCase{"DelAndOtherControlBytes", {{0, "END\x7f\x01\x1f\x08\r\n"}}, "END????\n"},
        ReplyCase{"TabAndUtf8Stay", {{0, "END\tok \xc3\xb1 \xff\r\n"}}, "END\tok \xc3\xb1 ?\n"},
        // The reply is shown once it is whole, however it arrived.
        ReplyCase{
            "CharacterSplitOverPolls", {{0, "END \xc3"}, {300, "\xb1\r\n"}}, "END \xc3\xb1\n"},
        ReplyCase{"CharacterCutByTheLimit",
                  {{0, "END" + std::string(75, 'y') + "\xc3\xb1\r\n"}},
                  "END" + std::string(75, 'y') + "?\n"},
        // Classified as received: a NUL inside the word is no END.
        ReplyCase{"NulInsideTheWord", {{0, std::string("EN\0D\r\n", 6)}, thenEnd}, "END\n"},
        ReplyCase{"ExactlyAtTheLimit",
                  {{0, "END" + std::string(76, 'y') + "\r\n"}},
                  "END" + std::string(76, 'y') + "\n"}),
    rowName);

// What a reply shows of each byte value and of UTF-8 around the C1 controls, all in one job:
// the controller answers line i with "END" and the bytes of row i.
struct ShownCase {
    std::string bytes;
    std::string shown;
};

std::vector<ShownCase> shownTable() {
    std::vector<ShownCase> rows = {
        // C1 controls as UTF-8, CSI among them, show as one "?" each.
        {" \xc2\x80", " ?"},
        {" \xc2\x9b[2J", " ?[2J"},
        {" \xc2\x9f", " ?"},
        // Text around them, and at the edges of UTF-8, shows as it is.
        {" \xc2\xa0 \xc3\xb1 \xdf\xbf", " \xc2\xa0 \xc3\xb1 \xdf\xbf"},
        {" \xe0\xa0\x80 \xe2\x82\xac \xed\x9f\xbf \xef\xbf\xbd",
         " \xe0\xa0\x80 \xe2\x82\xac \xed\x9f\xbf \xef\xbf\xbd"},
        {" \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", " \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf"},
        // Bytes of no well-formed sequence show as one "?" each: overlong forms, surrogates,
        // past U+10FFFF, cut short, or a continuation byte on its own.
        {" \xc0\x80 \xc1\xbf \xe0\x9f\xbf", " ?? ?? ???"},
        {" \xed\xa0\x80 \xf0\x8f\xbf\xbf \xf4\x90\x80\x80", " ??? ???? ????"},
        {" \xe2\x82x \xf0\x9f\x98 \xc3", " ??x ??? ?"},
        {" \x9b \xbf\xbf \xf5\x80 \xff", " ? ?? ?? ?"},
    };
    // Every byte value but LF, which ends the reply, in rows of 32, each after a blank so
    // that no two of them form a sequence.
    for (int from = 0; from < 256; from += 32) {
        ShownCase row;
        for (int b = from; b < from + 32; b++) {
            if (b == '\n') {
                continue;
            }
            const bool control = b < 0x20 ? b != '\t' : b >= 0x7f;
            row.bytes += std::string(" ") + (char)b;
            row.shown += std::string(" ") + (control ? '?' : (char)b);
        }
        rows.push_back(row);
    }
    return rows;
}

TEST_F(EndToEnd, RepliesShowNothingThatDrivesTheTerminal) {
    const std::vector<ShownCase> rows = shownTable();
    std::string lines;
    for (size_t i = 0; i < rows.size(); i++) {
        lines += "G1 X" + std::to_string(i) + "\n";
    }
    std::string job = dir.file("job.plo", lines);
    Launch r;
    r.args = {"{}", job};
    r.controller.responder = [&rows](const std::string &, long index) {
        return std::vector<ctlsim::Step>{
            {0, "END" + rows[(size_t)index - 1].bytes + "\r\n", false}};
    };
    Result res = run(r);
    ASSERT_TRUE(res.finished);
    EXPECT_EQ(res.status, 0);
    std::string console = opening(pty.path, job);
    for (size_t i = 0; i < rows.size(); i++) {
        console += "G1 X" + std::to_string(i) + "\n" + WAIT + "END" + rows[i].shown + "\n";
    }
    EXPECT_CONSOLE(res.out, console + FIN);
}

// Unasked-for lines, steadily, while lines are outstanding and while idle.
TEST_F(EndToEnd, SteadyChatterIsIgnored) {
    std::string job = dir.file("job.plo", "G1 X1\n# idle here\nG1 X2\nG1 X3\n");
    Launch r;
    r.args = {"{}", job};
    r.controller.responder = [](const std::string &, long) {
        std::vector<ctlsim::Step> steps;
        for (int i = 0; i < 8; i++) {
            steps.push_back({25, "POS 1,2\r\nbusy\r\n", false});
        }
        steps.push_back({0, "END\r\n", false});
        for (int i = 0; i < 8; i++) {
            steps.push_back({25, "POS 3,4\r\n", false});
        }
        return steps;
    };
    Result res = run(r);
    ASSERT_TRUE(res.finished);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.pieces, strings({"G1 X1\n", "G1 X2\n", "G1 X3\n"}));
    EXPECT_CONSOLE(res.out, opening(pty.path, job) + sent("G1 X1\n") + "# idle here\n#\n" +
                                sent("G1 X2\n") + sent("G1 X3\n") + FIN);
}

// ---- The line goes away ----------------------------------------------------------------

// The controller hangs up while a line waits for its answer. Started as a session leader
// without a controlling terminal, the program must not take the line as one: its hang-up
// would then kill it with SIGHUP.
struct LostCase {
    const char *name;
    std::vector<std::string> wrapper;
    std::string job;
    long hangUpAtPiece; // earlier pieces are answered END at once
    int afterMs;
    std::vector<std::string> sent;
    std::string console; // after the prompt; DEV stands for the line
};
NAMED_CASE(LostCase)

class LineLost : public EndToEnd, public ::testing::WithParamInterface<LostCase> {};

TEST_P(LineLost, WhileWaitingStopsTheJob) {
    const LostCase &c = GetParam();
    if (!c.wrapper.empty() && access(c.wrapper[0].c_str(), X_OK) != 0) {
        GTEST_SKIP() << c.wrapper[0] << " is needed";
    }
    std::string job = dir.file("job.plo", c.job);
    Launch r;
    r.args = {"{}", job};
    r.wrapper = c.wrapper;
    r.controller.responder = [&c](const std::string &, long index) {
        if (index == c.hangUpAtPiece) {
            return std::vector<ctlsim::Step>{{c.afterMs, "", true}};
        }
        return std::vector<ctlsim::Step>{{0, "END\r\n", false}};
    };
    Result res = run(r);
    ASSERT_TRUE(res.finished) << "the program did not notice the hang-up";
    EXPECT_EQ(res.status, 1) << "128 + " << SIGHUP << " is death by SIGHUP";
    EXPECT_EQ(res.pieces, c.sent);
    EXPECT_CONSOLE(res.out, opening(pty.path, job) + harness::withPaths(c.console, pty.path, job));
}

INSTANTIATE_TEST_SUITE_P(
    HangUps, LineLost,
    ::testing::Values(LostCase{"AtTheSecondLine",
                               {},
                               "G1 X1\nG1 X2\nG1 X3\n",
                               2,
                               600,
                               {"G1 X1\n", "G1 X2\n"},
                               sent("G1 X1\n") + "G1 X2\n" + WAIT + "\nError linea perdida DEV\n"},
                      LostCase{"OfASessionLeadersLine",
                               {"/usr/bin/setsid"},
                               "G1 X1\nG1 X2\n",
                               1,
                               300,
                               {"G1 X1\n"},
                               std::string("G1 X1\n") + WAIT + "\nError linea perdida DEV\n"}),
    rowName);

} // namespace
