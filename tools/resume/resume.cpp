// SPDX-License-Identifier: MIT
// The driver: reads the job as trazolin reads it, hands the format's follower every line that
// goes out, and builds the resume at the line asked for.
#include "resume.h"
#include "gcode.h"
#include "hpgl.h"
#include "rules.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace resume {

namespace {

// The lines of a regular file, read with pread from its start: line k is what follows the
// (k-1)th LF, a byte-order mark at the very start dropped. A line is handed out whole up to
// JOB_LINE_MAX bytes; past that only its facts are kept, since trazolin stops there anyway.
class Reader {
  public:
    explicit Reader(int fd) : fd_(fd), buf_(new char[BUF]), line_(new char[JOB_LINE_MAX]) {}

    struct Got {
        const char *bytes = nullptr; // valid until the next call
        size_t length = 0;           // the bytes kept, line end included
        uint64_t full = 0;           // the whole line's length, line end included
        uint64_t offset = 0;         // of its first byte
        bool nul = false;
        bool crLf = false;
    };

    // The next line: 1, 0 at the end of the file, -1 with errno set when reading fails.
    int next(Got &g) {
        if (!started_ && !dropMark()) {
            return -1;
        }
        g = Got();
        g.offset = offset_;
        size_t kept = 0;
        for (;;) {
            if (at_ == end_ && !fill()) {
                return -1;
            }
            if (at_ == end_) {
                break; // the file ends inside this line, or right after the last one
            }
            const char *p = buf_.get() + at_;
            const size_t avail = end_ - at_;
            const void *nl = memchr(p, '\n', avail);
            const size_t take =
                nl != nullptr ? (size_t)(static_cast<const char *>(nl) - p) + 1 : avail;
            g.nul = g.nul || memchr(p, '\0', take) != nullptr;
            if (g.full == 0 && nl != nullptr) {
                // The whole line is in the buffer: no copy.
                g.bytes = p;
                g.length = take;
            } else {
                if (g.full == 0 && kept == 0) {
                    g.bytes = line_.get();
                }
                const size_t room = JOB_LINE_MAX - kept;
                const size_t copy = take < room ? take : room;
                memcpy(line_.get() + kept, p, copy);
                kept += copy;
                g.length = kept;
            }
            const uint64_t before = g.full;
            g.full += take;
            if (take >= 2 && nl != nullptr) {
                g.crLf = p[take - 2] == '\r';
            } else if (take == 1 && nl != nullptr) {
                g.crLf = before > 0 && lastByte_ == '\r';
            }
            lastByte_ = p[take - 1];
            at_ += take;
            offset_ += take;
            if (nl != nullptr) {
                break;
            }
        }
        return g.full > 0 ? 1 : 0;
    }

  private:
    static constexpr size_t BUF = 1 << 18;

    bool fill() {
        for (;;) {
            const ssize_t n = pread(fd_, buf_.get(), BUF, (off_t)fileAt_);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return false;
            }
            at_ = 0;
            end_ = (size_t)n;
            fileAt_ += (uint64_t)n;
            return true;
        }
    }

    bool dropMark() {
        started_ = true;
        if (!fill()) {
            return false;
        }
        if (end_ >= 3 && memcmp(buf_.get(), BYTE_ORDER_MARK, 3) == 0) {
            at_ = 3;
            offset_ = 3;
        }
        return true;
    }

    int fd_;
    std::unique_ptr<char[]> buf_;
    std::unique_ptr<char[]> line_;
    size_t at_ = 0, end_ = 0;
    uint64_t fileAt_ = 0; // of the byte after the buffer's last
    uint64_t offset_ = 0; // of the next line
    char lastByte_ = 0;
    bool started_ = false;
};

// The two formats' followers, behind one face.
template <typename State> struct Follower {
    void (*start)(State &, const Options &);
    void (*follow)(State &, const Line &);
    void (*lookAt)(State &, const Line &); // shown the line before resumable(), or nullptr
    bool (*resumable)(const State &, Refusal &);
    void (*entry)(const State &, const Options &, const char *, Resume &);
};

// The n bytes at s as a '#' line may hold them: every control byte (TAB and line ends
// included), DEL and every byte of no well-formed UTF-8 sequence shown as '?', cut at a
// character's end to at most max bytes. Nothing from a file name may end the line or drive the
// operator's terminal when trazolin echoes it.
std::string shownSafely(const std::string &text, size_t max) {
    std::string shown(text.size(), '\0');
    shown.resize(showText(text.data(), text.size(), shown.data()));
    std::string out;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(shown.data());
    for (size_t i = 0; i < shown.size();) {
        const size_t length = s[i] < 0x80 ? 1 : utf8Length(s + i, shown.size() - i);
        const size_t step = length == 0 ? 1 : length;
        if (out.size() + step > max) {
            break;
        }
        out.append(s[i] == '\t' ? "?" : shown.substr(i, step));
        i += step;
    }
    return out;
}

// Appends '#' lines that hold text, each of at most max bytes before eol, broken at blanks
// where a blank is near enough.
void commentLines(const std::string &text, size_t max, const char *eol, std::string &out) {
    const std::string prefix = "# ";
    std::string rest = shownSafely(text, text.size());
    do {
        std::string line = shownSafely(rest, max - prefix.size());
        if (line.size() < rest.size()) {
            const size_t blank = line.rfind(' ');
            if (blank != std::string::npos && blank > line.size() / 2) {
                line.resize(blank);
            }
        }
        rest.erase(0, line.size());
        rest.erase(0, rest.find_first_not_of(' ') == std::string::npos
                          ? rest.size()
                          : rest.find_first_not_of(' '));
        out += prefix + line + eol;
    } while (!rest.empty());
}

// Why nothing is left to resume at line n.
bool nothingLeft(size_t n, const std::string &more, Refusal &why) {
    why = Refusal();
    why.line = n;
    why.nothing = true;
    why.why = "line " + std::to_string(n) + " is past the last line sent" + more;
    return false;
}

// A sent line as the followers get it: without its LF and a CR right before that.
Line lineOf(const Reader::Got &g, size_t number) {
    size_t length = (size_t)g.full;
    if (g.bytes[length - 1] == '\n') {
        length--;
        if (length > 0 && g.bytes[length - 1] == '\r') {
            length--;
        }
    }
    return Line{g.bytes, length, number};
}

template <typename State>
bool run(const Follower<State> &f, int fd, const Options &options, Resume &out, Refusal &why) {
    why = Refusal();
    out = Resume();
    State state;
    f.start(state, options);
    Reader reader(fd);
    Reader::Got g;
    size_t number = 0;
    bool lastCrLf = false; // of the line before
    bool atN = false;      // line N has been reached
    bool eolCrLf = false;  // the resume lines end in CR LF
    size_t earlier = 0;    // the last sent line before N where a resume could start
    for (;;) {
        const int r = reader.next(g);
        if (r < 0) {
            const int e = errno;
            why = Refusal();
            errno = e;
            return false;
        }
        if (r == 0) {
            return nothingLeft(options.line, "", why);
        }
        number++;
        const bool sent = lineSent((unsigned char)g.bytes[0], (size_t)g.full);
        // trazolin stops the job at a line that holds a NUL or a command line too long for
        // it: nothing from there on is sent. Here, nothing was sent from line N on either.
        if (g.nul || (sent && g.full > JOB_LINE_MAX)) {
            return nothingLeft(options.line,
                               ": trazolin stops the job at line " + std::to_string(number) +
                                   (g.nul ? ", which holds a NUL byte" : ", which is too long"),
                               why);
        }
        if (number == options.line) {
            // Lines from here to the next one sent hold nothing the machine gets: the resume
            // is built there, with what line N starts at and the line end before it.
            atN = true;
            eolCrLf = number == 1 ? g.crLf : lastCrLf;
            out.restOffset = g.offset;
        }
        if (atN) {
            if (!sent) {
                continue;
            }
            if (f.lookAt != nullptr) {
                f.lookAt(state, lineOf(g, number));
            }
            Refusal no;
            if (!f.resumable(state, no)) {
                why = no;
                why.earlier = earlier;
                return false;
            }
            const char *eol = eolCrLf ? "\r\n" : "\n";
            // Every line written fits one piece, its line end included.
            const size_t max = PIECE_MAX - strlen(eol);
            Resume entry;
            f.entry(state, options, eol, entry);
            out.preamble += "# " +
                            shownSafely("trazolin-resume: resumed at line " +
                                            std::to_string(options.line) + " of " + options.jobName,
                                        max - 2) +
                            eol;
            // The first note says what was rebuilt, and the header line says so once.
            const char *rebuilt = "state rebuilt: ";
            for (size_t i = 0; i < entry.notes.size(); i++) {
                const bool said = entry.notes[i].rfind(rebuilt, 0) == 0;
                commentLines((i == 0 && !said ? rebuilt : "") + entry.notes[i], max, eol,
                             out.preamble);
            }
            out.preamble += entry.preamble;
            out.notes = entry.notes;
            return true;
        }
        lastCrLf = g.crLf;
        if (!sent) {
            continue;
        }
        const Line line = lineOf(g, number);
        if (f.lookAt != nullptr) {
            f.lookAt(state, line); // so that the nearest earlier line named resumes too
        }
        Refusal no;
        if (f.resumable(state, no)) {
            earlier = number;
        }
        f.follow(state, line);
    }
}

} // namespace

bool build(int fd, const Options &options, Resume &out, Refusal &why) {
    if (options.format == Format::Gcode) {
        const Follower<gcode::State> f{gcode::start, gcode::follow, gcode::lookAt, gcode::resumable,
                                       gcode::entry};
        return run(f, fd, options, out, why);
    }
    const Follower<hpgl::State> f{hpgl::start, hpgl::follow, nullptr, hpgl::resumable, hpgl::entry};
    return run(f, fd, options, out, why);
}

} // namespace resume
