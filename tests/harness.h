// SPDX-License-Identifier: MIT
// Runs the real trazolin against the shared simulated controller on a pty.
#ifndef TRAZOLIN_TEST_HARNESS_H
#define TRAZOLIN_TEST_HARNESS_H

#include "ctlsim.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace harness {

// Where the program may print rising wait numbers, one per line ("2\n3\n...").
extern const char *const WAIT;

// Scratch directory removed at the end of the test.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    // Writes a file inside and returns its path.
    std::string file(const std::string &name, const std::string &contents) const;
};

struct Result {
    bool finished = false; // exited within the time allowed
    int status = -1;       // exit status, 128+signal if killed
    int signal = 0;        // the signal that ended it; 0 when it exited
    std::string out;       // everything the program wrote to stdout
    std::string err;       // and to stderr, which it never uses
    std::vector<std::string> pieces;
    ctlsim::Stats stats;
    // The second program, when the launch asked for one.
    bool secondFinished = false;
    int secondStatus = -1;
    std::string secondOut;
    long completedWhenSecondEnded = -1; // END and ERROR answers sent by then
};

struct Launch {
    std::vector<std::string> args; // after the program name; "{}" is the slave path
    std::string input = "\n";      // stdin; closed after it
    bool holdInput = false;        // keep stdin open (and empty) until the prompt shows
    bool nonBlockingInput = false; // stdin's pipe is O_NONBLOCK, as a shared terminal may be
    ctlsim::Options controller;    // delay 0 unless a test says otherwise
    int timeoutMs = 30000;
    // Runs the program through this command line (it gets the program and its arguments).
    std::vector<std::string> wrapper;
    int stdinFd = -1;        // the program's stdin instead of the input pipe (kept open here)
    bool pipeOutput = false; // stdout is a pipe that the harness drains, not a file
    // Written by the controller once the prompt shows, before the key is given.
    std::string beforeKey;
    // The controller hangs up as soon as the console shows this text.
    std::string hangUpOn;
    // Called as each piece reaches the controller, before it is answered, with the
    // program's pid and the console as shown so far.
    std::function<void(pid_t pid, const std::string &console)> onPiece;
    // A second program on the same line, started once the controller has this many pieces.
    std::vector<std::string> secondArgs; // "{}" is the slave path; empty for none
    long secondAfterPieces = 1;
    Launch() {
        controller.delayMs = 0;
    }
};

// Waits until fd, a terminal, holds at least n bytes to read. False after timeoutMs.
bool waitReadable(int fd, size_t n, int timeoutMs = 5000);

// Makes the program read file through a pipe on descriptor 3, with standard input at its
// end; returns the job path to give it.
std::string jobThroughPipe(Launch &r, const std::string &file);

// "It finished" bound: far beyond any honest run, only there to turn a hang into a failure.
constexpr int FINISH_MS = 60000;

// Milliseconds from now until until, 0 once it has passed.
int msLeft(std::chrono::steady_clock::time_point until);

// Standard input given to a child: /dev/null, none at all, a descriptor of the test's, or
// a pipe the text is written to.
enum class Input { DevNull, Closed, Fd, Text };
void PrintTo(Input in, std::ostream *os);

// How a Proc's child is started.
struct Start {
    std::vector<std::string> argv;
    Input in = Input::DevNull;
    int inFd = -1;    // stdin for Input::Fd, kept open by the caller
    std::string text; // stdin for Input::Text, fed as the child reads it
    int outFd = -1;   // stdout instead of a pipe read here, kept open by the caller
    int errFd = -1;   // and stderr
    std::string dir;  // working directory; empty for the test's own
};

// A child process started with ctlsim::spawn, whose stdout and stderr, unless given
// descriptors, are read through pipes; killed, if still running, when it goes.
class Proc {
  public:
    explicit Proc(const Start &start);
    explicit Proc(const std::vector<std::string> &argv, Input in = Input::DevNull, int inFd = -1,
                  int errFd = -1);
    ~Proc();
    Proc(const Proc &) = delete;
    Proc &operator=(const Proc &) = delete;

    // Reads what is there and feeds stdin, waiting up to ms for something. False once both
    // outputs ended.
    bool pump(int ms);
    // Waits until stdout, or stderr, holds needle. False on timeout or end of output.
    bool waitOut(const std::string &needle, int timeoutMs = FINISH_MS);
    bool waitErr(const std::string &needle, int timeoutMs = FINISH_MS);
    // Waits for the exit and the end of both outputs. False (and the child killed) on timeout.
    bool finish(int timeoutMs = FINISH_MS);
    void signal(int sig);
    // Exit status, 128+signal if killed; -1 before finish().
    int status() const {
        return status_;
    }

    std::string out, err;

  private:
    bool waitIn(const std::string &text, const std::string &needle, int timeoutMs);
    void feed();

    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    int inFd_ = -1; // the writing end of an Input::Text pipe, until all is written
    std::string text_;
    size_t fed_ = 0;
    int status_ = -1;
};

// What a program run by runIn printed, and its exit status.
struct Output {
    int status = -1;
    std::string out, err;
};

// Runs argv in dir, as a Proc, with stdin from /dev/null or from a pipe that input is written
// to; stdoutPath, when given, takes standard output instead of Output::out. A run that does
// not end within FINISH_MS fails the test.
Output runIn(const std::string &dir, const std::vector<std::string> &argv,
             const std::string &stdoutPath = std::string(), const std::string *input = nullptr);

// The whole of a file, empty when it cannot be read.
std::string slurp(const std::string &path);

// The names in a directory, "." and ".." left out; empty when it cannot be read.
std::set<std::string> entries(const std::string &dir);

// The length and bytes of each line of the form NUMBER LENGTH "BYTES", as the simulator's
// transcript and the checker's plan show pieces; anything after the closing quote ignored,
// other lines skipped.
std::vector<std::string> pieceRows(const std::string &text);

// A wrapper that runs the program through the shell: the commands before, then exec with the
// redirections after, e.g. throughShell("ulimit -c 0; ", "</dev/null").
std::vector<std::string> throughShell(const std::string &before, const std::string &after);

// How the program is given a job file: by its name, or as a stream that cannot be looked
// ahead in.
enum class JobSource { File, Pipe, Fifo };

// Sets r up to read file from source (a FIFO is made beside the file); returns the job path
// to give the program, or "" with a failure added when the FIFO cannot be made.
std::string jobFrom(Launch &r, const std::string &file, JobSource source);

// What a test name says of a source: nothing for a file.
std::string caseSuffix(JobSource source);
void PrintTo(JobSource source, std::ostream *os);

// Names a parameterised test after its row's name; a row paired with a variant, as
// ::testing::Combine makes them, also gets caseSuffix(variant), found where the variant is.
struct RowName {
    template <class Row> std::string operator()(const ::testing::TestParamInfo<Row> &info) const {
        return std::string(info.param.name);
    }
    template <class Row, class Variant>
    std::string operator()(const ::testing::TestParamInfo<std::tuple<Row, Variant>> &info) const {
        return std::string(std::get<0>(info.param).name) + caseSuffix(std::get<1>(info.param));
    }
};
inline constexpr RowName rowName{};

// Whether the terminal fd is in exclusive mode: 1 or 0, or -1 when it cannot be asked.
int exclusiveMode(int fd);

// The program's last line when a job ends well.
inline const std::string FIN = "\nFin de fichero\n";

// The console of a piece the program echoes: one without a line end gets one.
std::string echo(const std::string &piece);

// The console of a piece that is sent and answered END.
std::string sent(const std::string &piece);

// Path of the built program.
const std::string &program();

// For a test run as root, a wrapper that runs the program as the unprivileged user nobody;
// empty when the test already runs unprivileged. False, with why set, when nobody cannot
// run the program here.
bool asNobody(std::vector<std::string> &wrapper, std::string &why);

// Opens path read-write as an unprivileged user (nobody, in a child, when the test runs as
// root) and closes it again; returns 0 or the errno of the open.
int openUnprivileged(const std::string &path);

// The lines printed up to the line's opening, for a device that opens and a job, by the
// program started as prog.
std::string lineOpened(const std::string &device, const std::string &job,
                       const std::string &prog = program());

// The lines printed when the job file is refused after the line opened: the reason in
// parentheses, then "Error abriendo" with the job's path.
std::string jobRefused(const std::string &device, const std::string &job,
                       const std::string &reason);

// The lines printed before the first job line, for a device and a job that open, by the
// program started as prog.
std::string opening(const std::string &device, const std::string &job,
                    const std::string &prog = program());
std::string banner(const std::string &device, const std::string &job,
                   const std::string &prog = program());

// text with each DEV and JOB in it replaced by the device and the job path of the run.
std::string withPaths(std::string text, const std::string &device, const std::string &job);

// Empty when out matches expected, where each WAIT in expected stands for any number
// of wait lines counting up from 2; otherwise a description of the first difference.
std::string compareConsole(const std::string &out, const std::string &expected);

// The highest wait number printed on a line of its own, 0 when there is none.
int highestWait(const std::string &out);

// Each test gets a fresh pty pair, both sides closed in TearDown.
class EndToEnd : public ::testing::Test {
  protected:
    ctlsim::Line pty;
    TempDir dir;

    void SetUp() override;
    void TearDown() override;
    Result run(const Launch &r);
};

} // namespace harness

// Test names already say which case ran; gtest would otherwise dump the case's bytes.
#define NAMED_CASE(T)                                                                              \
    inline void PrintTo(const T &c, std::ostream *os) {                                            \
        *os << c.name;                                                                             \
    }

#define EXPECT_CONSOLE(out, expected)                                                              \
    do {                                                                                           \
        std::string why_ = harness::compareConsole((out), (expected));                             \
        EXPECT_TRUE(why_.empty()) << why_ << "\n--- console was:\n" << (out);                      \
    } while (0)

#endif
