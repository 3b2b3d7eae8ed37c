// SPDX-License-Identifier: MIT
// A simulated CNC controller on a pseudo-terminal, shared by trazolin-sim and the tests.
#ifndef TRAZOLIN_CTLSIM_H
#define TRAZOLIN_CTLSIM_H

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ctlsim {

// The line the controller serves: a pty pair it opens, or a connected socket it adopts.
// Of a pty the controller plays the master; the slave path is given to the sender. The
// slave is held open and raw, so that nothing is echoed back before the sender has
// configured the line, and the master keeps working between senders.
struct Line {
    int master = -1;
    int slave = -1;
    std::string path;

    // Opens the pair. Returns false with errno set, leaving nothing open.
    bool open();
    // Takes over fd, an already connected line end such as a unix socket, as the master,
    // with no slave; path names it in messages. Makes fd non-blocking and close-on-exec.
    void adopt(int fd, const std::string &name);
    // Closes the master only: the sender sees its line hang up.
    void closeMaster();
    // Closes both sides.
    void close();
};

// One thing the controller sends, afterMs after the previous step (or after the piece).
struct Step {
    int afterMs = 0;
    std::string bytes;
    bool hangUp = false; // close the master instead of sending
};

// What the controller has seen and answered.
struct Stats {
    long pieces = 0;       // pieces received
    long completed = 0;    // answered END
    long errors = 0;       // answered ERROR
    long unterminated = 0; // pieces that arrived without an LF
    long overlapped = 0;   // pieces that arrived while an earlier one was unanswered
};

struct Options {
    int delayMs = 50;     // time taken per piece
    std::string errorOn;  // pieces containing this are answered ERROR
    bool chatter = false; // send a line that neither completes nor fails first
    int quietMs = 30;     // an unterminated piece ends after this much silence
    FILE *log = nullptr;  // transcript: each piece as it arrives, each answer as it goes out
    // Line speed in baud, 10 bits a byte, both ways; 0 passes bytes at once.
    long baud = 0;
    // Keeps every piece for pieces(); a long run of the simulator keeps none.
    bool keepPieces = true;
    // Replaces the answer the options would give; called once per piece (index from 1).
    std::function<std::vector<Step>(const std::string &piece, long index)> responder;
};

// The answer the options give to a piece.
std::vector<Step> defaultAnswer(const Options &opt, const std::string &piece, long index);

class Controller {
  public:
    Controller(Line &line, Options opt);

    // Waits up to maxWaitMs for bytes or a due answer and handles what came.
    // Returns false once the master can no longer be used (closed, or failing).
    bool step(int maxWaitMs);

    const Stats &stats() const {
        return stats_;
    }
    // Every piece received, when the options keep them.
    const std::vector<std::string> &pieces() const {
        return pieces_;
    }
    // Bytes that arrived since the last complete piece.
    const std::string &pending() const {
        return partial_;
    }
    double elapsedSeconds() const;
    // Seconds from the first byte of the first piece to the last answer written; -1 before.
    double jobSeconds() const;
    // Ends the transcript with a line for each piece whose answer has not all gone out.
    void finish();
    // The errno of the first failed write to the transcript, 0 while none failed. The
    // transcript ends there: a gap in it would read as a silent line.
    int logError() const {
        return logErrno_;
    }

  private:
    using Clock = std::chrono::steady_clock;
    struct Due {
        Clock::time_point at; // when its bytes have crossed the line
        Step step;
        bool last;  // the completing answer of its piece
        long piece; // counted from 1
    };
    // Bytes on their way from the sender, back to back on the line: the last one has crossed
    // at lastAt, each one before it a byte's wire time earlier.
    struct Burst {
        std::string bytes;
        Clock::time_point lastAt;
    };

    Clock::duration wireTime(size_t bytes) const;
    void arrive(const char *p, size_t n, Clock::time_point now);
    Clock::time_point crossedAt(const Burst &b, size_t i) const;
    Clock::time_point nextPieceEnd() const;
    void takeArrived(Clock::time_point now);
    void endPiece(bool terminated, Clock::time_point at);
    void sendDue();
    double secondsAt(Clock::time_point t) const;
    // Writes a line to the transcript, if there is one, at once: the time, then rest.
    void note(double seconds, const std::string &rest);

    Line &line_;
    Options opt_;
    Stats stats_;
    std::vector<std::string> pieces_;
    std::set<long> unanswered_; // pieces, from 1, whose whole answer has not been written
    std::string partial_;
    Clock::time_point partialAt_;
    std::deque<Due> due_;
    std::deque<Burst> inbound_;
    Clock::time_point inboundFree_;  // the line from the sender is busy until then
    Clock::time_point outboundFree_; // and the line back to it
    long outstanding_ = 0;
    Clock::time_point start_;
    Clock::time_point firstByte_, lastAnswer_;
    bool heard_ = false; // a byte has arrived
    bool spoke_ = false; // an answer has gone out since
    bool finished_ = false;
    int logErrno_ = 0;
};

// Starts argv[0] with the given stdin, stdout and stderr (-1 keeps the caller's). Returns the
// pid, or -1 with errno set when the program could not be started (exec failure included).
pid_t spawn(const std::vector<std::string> &argv, int stdinFd, int stdoutFd, int stderrFd = -1);

// Replaces every "{}" within the arguments by the slave path.
std::vector<std::string> substitute(const std::vector<std::string> &argv, const std::string &path);

// Decodes a wait status into an exit status (128+signal for a signal).
int exitStatus(int waitStatus);

} // namespace ctlsim

#endif
