// SPDX-License-Identifier: MIT
// The console is read a line at a time as the job's pieces come out of the checker's model,
// each piece's echo looked for where trazolin printed it, then its "#" or its answer.
#include "console.h"
#include "fdio.h"
#include "jobmodel.h"
#include "rules.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace resume::console {

namespace {

// What trazolin prints before the job: the line it waits at for the operator's key.
const char PROMPT[] = "POSICIONA EL CNC EN POSICION 0,0 Y PULSA ENTER  (q Salir)";

// No line trazolin prints is near this long; a longer one is kept in part, which is enough to
// tell that it is none of them.
constexpr size_t CONSOLE_LINE_MAX = 4096;

// The console's lines, read from its descriptor, with one line of look-ahead.
class Lines {
  public:
    explicit Lines(int fd) : fd_(fd), buf_(new char[BUF]) {}

    // The next whole line, without its LF, and, for a console kept by script, without the CR
    // the terminal put before it. False at the end of the console, a last line cut short
    // included, or when reading failed (error() then says why).
    bool next(std::string &line) {
        if (held_) {
            held_ = false;
            line = heldLine_;
            number_++;
            return true;
        }
        line.clear();
        for (;;) {
            if (at_ == end_ && !fill()) {
                return false;
            }
            const char *p = buf_.get() + at_;
            const size_t avail = end_ - at_;
            const void *nl = memchr(p, '\n', avail);
            const size_t take = nl != nullptr ? (size_t)(static_cast<const char *>(nl) - p) : avail;
            if (line.size() < CONSOLE_LINE_MAX) {
                line.append(p, std::min(take, CONSOLE_LINE_MAX - line.size()));
            }
            at_ += take;
            if (nl != nullptr) {
                at_++;
                number_++;
                if (crLf_ && !line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                return true;
            }
        }
    }
    // Gives the line back, for the next call to return.
    void unread(const std::string &line) {
        held_ = true;
        heldLine_ = line;
        number_--;
    }
    // The console's lines end in CR LF from here on.
    void crLf() {
        crLf_ = true;
    }
    // Of the line last returned and not given back, from 1.
    size_t number() const {
        return number_;
    }
    int error() const {
        return error_;
    }

  private:
    static constexpr size_t BUF = 1 << 16;

    bool fill() {
        const ssize_t n = fdio::readSome(fd_, buf_.get(), BUF);
        if (n <= 0) {
            error_ = n < 0 ? errno : 0;
            return false;
        }
        at_ = 0;
        end_ = (size_t)n;
        return true;
    }

    int fd_;
    std::unique_ptr<char[]> buf_;
    size_t at_ = 0, end_ = 0;
    size_t number_ = 0;
    bool crLf_ = false;
    bool held_ = false;
    std::string heldLine_;
    int error_ = 0;
};

bool startsWith(const std::string &s, const char *prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

bool allDigits(const std::string &s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// A reply trazolin prints: "END..." as it came, or " ERROR...  <<<<<".
bool answer(const std::string &s) {
    const std::string tail = "  <<<<<";
    return startsWith(s, "END") || (startsWith(s, " ERROR") && s.size() >= 6 + tail.size() &&
                                    s.compare(s.size() - tail.size(), tail.size(), tail) == 0);
}

// The echo of a piece, as trazolin's echo prints it without the line break it adds: shown as
// the console shows text, its LF dropped, a CR right before that kept as it is.
std::string echoOf(const char *bytes, size_t length) {
    size_t n = length;
    if (n > 0 && bytes[n - 1] == '\n') {
        n--;
    }
    const bool cr = n > 0 && bytes[n - 1] == '\r';
    std::string shown(n, '\0');
    shown.resize(showText(bytes, cr ? n - 1 : n, shown.data()));
    return cr ? shown + "\r" : shown;
}

struct Follower : jobmodel::Events {
    Lines &con;
    bool script = false;
    bool ended = false;    // the console has nothing more of the run
    bool finished = false; // it reached "Fin de fichero"
    bool done = false;     // the result is known
    bool keyEcho = false;  // script may hold the operator's key before the first echo
    size_t sentLine = 0;   // of the last piece sent
    Result result;

    explicit Follower(Lines &lines) : con(lines) {}

    void stop(Outcome o, size_t line) {
        result.outcome = o;
        result.line = line;
        done = true;
    }
    void differs(size_t line, const std::string &seen) {
        result.consoleLine = con.number();
        if (startsWith(seen, "CNC  ")) {
            result.why = "another run starts here; keep the console of one run in a file";
        }
        stop(Outcome::Mismatch, line);
    }

    // The next line of the run. False when the run's console ends: at its end, at the
    // operator's ^C or script's closing line, or at trazolin's own last words after a blank
    // line, "Fin de fichero" or "Error ...". Blank lines that script kept of the operator's
    // keys are passed over.
    bool next(std::string &line) {
        while (!ended) {
            if (!con.next(line)) {
                ended = true;
                break;
            }
            if (script && (startsWith(line, "^C") || startsWith(line, "Script done on "))) {
                ended = true;
                break;
            }
            if (!line.empty()) {
                return true;
            }
            std::string after;
            if (!con.next(after)) {
                // A blank line last: trazolin was stopped before the words after it, or after
                // the echo of an empty line, which is never sent either way.
                ended = true;
                break;
            }
            if (after == "Fin de fichero" || startsWith(after, "Error ")) {
                ended = true;
                finished = after == "Fin de fichero";
                break;
            }
            if (script && startsWith(after, "Script done on ")) {
                ended = true;
                break;
            }
            con.unread(after);
            if (!script || after == "#") {
                return true;
            }
        }
        return false;
    }

    void piece(const jobmodel::Piece &p) override {
        if (done) {
            return;
        }
        if (ended) {
            // Not echoed, so not sent: the first command piece from here on is where to go on.
            if (finished) {
                differs(p.line, "");
                result.why =
                    "the run reached \"Fin de fichero\" before job line " + std::to_string(p.line);
            } else if (p.sent) {
                stop(Outcome::Resume, p.line);
                result.sent = sentLine == p.line;
            }
            return;
        }
        const std::string echo = echoOf(p.bytes, p.length);
        std::string line;
        for (;;) {
            if (!next(line)) {
                piece(p); // the run ends before this piece's echo
                return;
            }
            if (line == echo) {
                break;
            }
            // An answer may come while nothing waits for one.
            if (!answer(line) && !keyEcho) {
                differs(p.line, line);
                return;
            }
            keyEcho = false;
        }
        keyEcho = false;
        if (!p.sent) {
            if (next(line) && line != "#") {
                differs(p.line, line);
            }
            return;
        }
        sentLine = p.line;
        while (next(line)) {
            if (answer(line)) {
                return;
            }
            if (!allDigits(line)) {
                differs(p.line, line);
                return;
            }
        }
        stop(Outcome::Resume, p.line); // the run ended while the piece waited for its answer
        result.sent = true;
    }
};

struct Feed {
    int fd = -1;
    uint64_t offset = 0;
    const Follower *follower = nullptr;
    int err = 0;
};

long feed(void *context, char *buf, size_t cap, const char **error) {
    Feed &f = *static_cast<Feed *>(context);
    if (f.follower->done) {
        return 0; // the rest of the job is not needed
    }
    for (;;) {
        const ssize_t n = pread(f.fd, buf, cap, (off_t)f.offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            f.err = errno;
            *error = strerror(errno);
            return -1;
        }
        f.offset += (uint64_t)n;
        return (long)n;
    }
}

Result readError(const char *what, int e) {
    Result r;
    r.outcome = Outcome::ReadError;
    r.why = std::string(what) + ": " + strerror(e);
    return r;
}

} // namespace

Result follow(int logFd, int jobFd) {
    Lines con(logFd);
    std::string line;
    bool prompt = false;
    while (!prompt && con.next(line)) {
        prompt = line == PROMPT || line == std::string(PROMPT) + "\r";
    }
    if (!prompt) {
        if (con.error() != 0) {
            return readError("the console", con.error());
        }
        Result r;
        r.why = "it holds no prompt of trazolin's";
        return r;
    }
    Follower f(con);
    if (line.back() == '\r') {
        // script: the terminal turned each LF into CR LF, and echoed the operator's key.
        f.script = true;
        f.keyEcho = true;
        con.crLf();
    }
    Feed fd;
    fd.fd = jobFd;
    fd.follower = &f;
    jobmodel::Options o;
    const jobmodel::Job job = jobmodel::scan(feed, &fd, f, o);
    if (fd.err != 0) {
        return readError("the job", fd.err);
    }
    if (con.error() != 0) {
        return readError("the console", con.error());
    }
    if (f.done) {
        return f.result;
    }
    if (!f.ended && f.next(line)) {
        f.differs(job.lines + 1, line);
        if (f.result.why.empty()) {
            f.result.why = "it goes on past the job's last line";
        }
        return f.result;
    }
    Result r;
    r.outcome = f.finished ? Outcome::Finished : Outcome::AllAnswered;
    return r;
}

} // namespace resume::console
