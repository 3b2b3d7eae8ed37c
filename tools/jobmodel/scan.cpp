// SPDX-License-Identifier: MIT
// The scan: reads a job file from start to end through the line buffer, takes it line by
// line as the program does, says what the line rules find through the limiter, and counts
// the job and its pace.
#include "jobmodel.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace jobmodel {

namespace {

enum class Ending { None, Lf, CrLf };

const char *endingName(Ending e) {
    return e == Ending::CrLf ? "CR LF" : "LF alone";
}

bool digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// 1 when p[0] is a byte a line may hold and need none of the rules for its bytes or its line
// end: printable ASCII, 0x20 to 0x7e, or a line end of the file's kind, an LF alone or a CR LF
// (in a CR LF file a CR and an LF that are not a pair are odd); p[1] is read. One signed compare
// tells the printable: their c + 1 is 0x21 to 0x7f, every other byte's is below 0x21 as a
// signed char. In bytes, so that a loop of it fits many to a vector register.
template <bool crLfFile> inline unsigned char fineAt(const unsigned char *p) {
    const unsigned char c = p[0];
    const unsigned char printable = (signed char)(c + 1) > 0x20;
    if (!crLfFile) {
        return printable | (c == '\n');
    }
    const unsigned char cr = c == '\r';
    return (printable | cr | (c == '\n')) & ~(cr ^ (p[1] == '\n')) & 1;
}

// The first odd byte of [p, e), or e; e[0] is readable. Most jobs hold none: a block at a time, in
// a loop the compiler turns into vector instructions, that counts the fine bytes, as many as the
// block's in a block without an odd byte. The count fits in a byte.
template <bool crLfFile> const char *findOdd(const char *p, const char *e) {
    constexpr size_t BLOCK = 240;
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    const unsigned char *const end = reinterpret_cast<const unsigned char *>(e);
    while ((size_t)(end - u) >= BLOCK) {
        unsigned char fine = 0;
        // Unrolled whole, the block's vectors need no loop of their own.
#pragma GCC unroll 16
        for (size_t i = 0; i < BLOCK; i++) {
            fine += fineAt<crLfFile>(u + i);
        }
        if (fine != BLOCK) {
            break;
        }
        u += BLOCK;
    }
    while (u < end && fineAt<crLfFile>(u) == 1) {
        u++;
    }
    return reinterpret_cast<const char *>(u);
}

// A line longer than the program's line buffer, as it goes by: its first JOB_LINE_MAX bytes
// kept, its facts gathered, and the pieces of a comment echoed as they fill.
struct LongLine {
    bool active = false;
    size_t offset = 0; // of its first byte in the file
    std::unique_ptr<char[]> head;
    Facts facts;
    unsigned char last = 0, beforeLast = 0;
    bool echoing = false;
    size_t pieceFill = 0;
    char piece[PIECE_MAX] = {};
};

class Scan {
  public:
    Scan(Events &events, const Options &options)
        : events_(events), opt_(options), pace_(options.lineMs), limiter_(events, options.all) {}

    Job run(Source source, void *context);

  private:
    void piece(const char *bytes, size_t off, size_t line, size_t n, bool sent, bool terminated);
    inline void emit(const char *bytes, size_t off, size_t n, bool sent, bool terminated);
    void emitAll(const char *s, size_t off, size_t n, bool sent, bool terminated);
    void lines(LineBuffer &in);
    const char *oddFrom(const char *p, const char *e) const;
    template <bool pieces>
    const char *plainLines(const char *&p, const char *from, const char *e, const char *odd);
    static bool plainLine(const char *s, size_t len, bool crLfFile);
    void wholeLine(const char *s, size_t len, bool terminated, bool clean);
    void lineRead(const char *s, size_t off, const Facts &f, bool terminated, bool clean);
    void stopAt(Stop stop);
    void startLong(const char *p, size_t n);
    void loneCrAt(size_t at);
    void gather(const char *p, size_t n);
    void endLong(bool terminated);
    void finish(const LineBuffer &in, const char *readError);

    Events &events_;
    const Options &opt_;
    Pace pace_;
    Limiter limiter_;
    Job job_;

    size_t line_ = 0;   // the line being read, or the last one read
    size_t offset_ = 0; // in the file, of the first byte not taken

    // The start of a line that the last read cut, carried to the next: its length, and the
    // offset in it of its first odd byte, or its length.
    size_t carried_ = 0, carriedOdd_ = 0;
    LongLine long_;

    // Line ends: the first and its line, and the counts of LF alone and of CR LF commands.
    Ending firstEnding_ = Ending::None;
    size_t firstEndingLine_ = 0;
    size_t lfLines_ = 0, crLfCommands_ = 0;
    bool mixedSaid_ = false;

    bool markDropped_ = false, markSaid_ = false;
    bool stopped_ = false, anyCommand_ = false, anyStop_ = false;
};

// Hands out a piece of line at file offset off.
void Scan::piece(const char *bytes, size_t off, size_t line, size_t n, bool sent, bool terminated) {
    Piece p;
    p.line = line;
    p.offset = off;
    p.length = n;
    p.sent = sent;
    p.terminated = terminated;
    p.bytes = bytes;
    events_.piece(p);
}

inline void Scan::emit(const char *bytes, size_t off, size_t n, bool sent, bool terminated) {
    if (opt_.pieces) {
        piece(bytes, off, line_, n, sent, terminated);
    }
    pace_.piece(n, sent);
    if (sent) {
        job_.piecesSent++;
        job_.bytesSent += n;
    }
}

// The pieces of s[0, n), the line's first bytes, at file offset off.
void Scan::emitAll(const char *s, size_t off, size_t n, bool sent, bool terminated) {
    for (size_t at = 0; at < n; at += PIECE_MAX) {
        const size_t k = std::min(PIECE_MAX, n - at);
        emit(s + at, off + at, k, sent, terminated && at + k == n);
    }
}

// Takes the lines in the buffer that end there; the start of one that runs past its end is
// left for the next read, or, longer than the program keeps, goes by as a long line.
void Scan::lines(LineBuffer &in) {
    const char *p = in.begin();
    const char *const e = in.end();
    if (long_.active) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', (size_t)(e - p)));
        const char *end = nl != nullptr ? nl + 1 : e;
        gather(p, (size_t)(end - p));
        offset_ += (size_t)(end - p);
        p = end;
        if (nl == nullptr) {
            in.take(p);
            return;
        }
        endLong(true);
    }
    // The carried start of a line holds no LF, and its odd bytes are known.
    const char *odd = carriedOdd_ < carried_ ? p + carriedOdd_ : oddFrom(p + carried_, e);
    const char *q = nullptr;
    for (const char *from = p + carried_;
         (q = opt_.pieces ? plainLines<true>(p, from, e, odd)
                          : plainLines<false>(p, from, e, odd)) != nullptr;
         from = p) {
        const bool clean = q < odd;
        wholeLine(p, (size_t)(q + 1 - p), true, clean);
        p = q + 1;
        if (!clean) {
            odd = oddFrom(p, e);
        }
    }
    if ((size_t)(e - p) > LineBuffer::CARRY_MAX) {
        startLong(p, (size_t)(e - p));
        p = e;
    }
    carried_ = (size_t)(e - p);
    carriedOdd_ = (size_t)(std::min(odd, e) - p);
    in.take(p);
}

// The first byte of [p, e) that may send its line through the rules, as findOdd finds it for
// the file's line end; until the first line end, any CR.
const char *Scan::oddFrom(const char *p, const char *e) const {
    if (firstEnding_ != Ending::CrLf) {
        return findOdd<false>(p, e);
    }
    // An LF first follows no CR: the byte before it, if any, ended a line or was found odd.
    return p < e && *p == '\n' ? p : findOdd<true>(p, e);
}

// Counts the plain lines from p on, the first of which has no LF before from, and moves p
// past them. Returns the LF of the line after them, or null when it runs past e. They are
// counted in locals, which the loop keeps in registers, and added to the job at the end; they
// are handed out as pieces too when pieces says so. A command line among them that is not
// plain, most often one in pieces, needs only the command rules, and takes them here.
template <bool pieces>
const char *Scan::plainLines(const char *&p, const char *from, const char *e, const char *odd) {
    // Only a line that ends before odd can be plain: its bytes and its line end are fine.
    const char *const fine = std::max(from, odd);
    if (stopped_ || firstEnding_ == Ending::None) {
        return static_cast<const char *>(memchr(from, '\n', (size_t)(e - from)));
    }
    const bool crLfFile = firstEnding_ == Ending::CrLf;
    const char *const start = p;
    Pace::Clock clock = pace_.clock();
    size_t counted = 0, commands = 0, bytes = 0, morePieces = 0;
    const char *q;
    // The counting of a line needs no branch but the rare one to the rules, so that the
    // search for the next line's end goes on meanwhile.
    while ((q = static_cast<const char *>(memchr(from, '\n', (size_t)(fine - from)))) != nullptr) {
        const size_t len = (size_t)(q + 1 - p);
        if (!plainLine(p, len, crLfFile)) {
            // A command line of clean bytes and the file's line end that the program takes: of
            // all lineRead does, only the command rules and the sending of its pieces are left.
            if (!lineSent((unsigned char)p[0], len) || len > JOB_LINE_MAX) {
                break;
            }
            counted++;
            commands++;
            if (commandRules(limiter_, line_ + counted, p, len, true, true)) {
                job_.linesToRewrite++;
            }
            for (size_t at = 0; at < len; at += PIECE_MAX) {
                const size_t k = std::min(PIECE_MAX, len - at);
                if (pieces) {
                    piece(p + at, offset_ + (size_t)(p - start) + at, line_ + counted, k, true,
                          at + k == len);
                }
                pace_.advance(clock, k, true);
            }
            morePieces += (len - 1) / PIECE_MAX;
            bytes += len;
            p = from = q + 1;
            continue;
        }
        const bool sent = lineSent((unsigned char)p[0], len);
        counted++;
        if (pieces) {
            piece(p, offset_ + (size_t)(p - start), line_ + counted, len, sent, true);
        }
        pace_.advance(clock, len, sent);
        commands += sent;
        bytes += sent ? len : 0;
        p = from = q + 1;
    }
    if (counted > 0) {
        line_ += counted;
        job_.lines = line_;
        offset_ += (size_t)(p - start);
        pace_.set(clock);
        job_.commandLines += commands;
        job_.linesSkipped += counted - commands;
        job_.piecesSent += commands + morePieces;
        job_.bytesSent += bytes;
        (crLfFile ? crLfCommands_ : lfLines_) += crLfFile ? commands : counted;
        anyCommand_ = anyCommand_ || commands > 0;
    }
    return q != nullptr ? q : static_cast<const char *>(memchr(fine, '\n', (size_t)(e - fine)));
}

// Whether a line s[0, len) before the first odd byte, in a file of the line end of crLfFile,
// needs none of the rules: most lines of a job are such lines, and are only counted. Its line
// end is the file's. An empty line, or one piece past the short ones, in a CR LF file past
// "x\r\n"; no blank first; not "#1", "#<", which may set a parameter. Tested all at once,
// without a branch each: s[1] is readable.
bool Scan::plainLine(const char *s, size_t len, bool crLfFile) {
    const unsigned char c = (unsigned char)s[0];
    const unsigned char c1 = (unsigned char)s[1];
    const unsigned param = (unsigned)digit(c1) | (unsigned)(c1 == '<');
    return ((unsigned)(len > PIECE_MAX) | (unsigned)(len == SHORT_PIECE_MAX + (size_t)crLfFile) |
            (unsigned)(c == ' ') | ((unsigned)(c == '#') & param)) == 0;
}

// A line held whole in s.
void Scan::wholeLine(const char *s, size_t len, bool terminated, bool clean) {
    line_++;
    lineRead(s, offset_, factsOf(s, len, terminated, clean), terminated, clean);
    offset_ += len;
}

void Scan::stopAt(Stop stop) {
    stopped_ = true;
    job_.stop = stop;
    job_.stopLine = line_;
    job_.lines = line_;
}

// A line has been read: s holds it whole, or is null for a long line, whose first
// JOB_LINE_MAX bytes are in its head and whose comment pieces are already out.
void Scan::lineRead(const char *s, size_t off, const Facts &f, bool terminated, bool clean) {
    const char *head = s != nullptr ? s : long_.head.get();
    const size_t len = f.length;
    const bool comment = head[0] == '#';
    const bool skipped = !lineSent((unsigned char)head[0], len);
    if (line_ == 1 && markDropped_) {
        markSaid_ = true;
        limiter_.say(1, Rule::ByteOrderMark);
    }
    Stop stop = Stop::None;
    // A NUL anywhere wins over the length: the program reads a command line over the limit
    // to its end, to tell the two apart. Only a command line has a limit.
    if (f.nul != NONE) {
        stop = Stop::Nul;
        limiter_.say(line_, Rule::Nul, "column " + std::to_string(f.nul + 1));
    } else if (!comment && len > JOB_LINE_MAX) {
        stop = Stop::TooLong;
        job_.linesToRewrite++;
        limiter_.say(line_, Rule::TooLong,
                     std::to_string(len) + " bytes; trazolin-fmt rewrites the line");
    } else if (!terminated && opt_.streamed) {
        stop = Stop::NoLineEnd;
    }
    if (f.loneCrs > 0 && limiter_.admit(line_, Rule::CrWithoutLf)) {
        std::string d = "column " + std::to_string(f.firstLoneCr + 1);
        if (f.loneCrs > 1) {
            d += ", " + std::to_string(f.loneCrs) + " such CRs";
        }
        limiter_.show(line_, Rule::CrWithoutLf, d);
    }
    if (terminated) {
        const Ending e = f.crLf ? Ending::CrLf : Ending::Lf;
        lfLines_ += e == Ending::Lf;
        crLfCommands_ += e == Ending::CrLf && !skipped;
        if (firstEnding_ == Ending::None) {
            firstEnding_ = e;
            firstEndingLine_ = line_;
        } else if (e != firstEnding_ && !mixedSaid_) {
            mixedSaid_ = true;
            limiter_.say(line_, Rule::MixedEnds,
                         std::string("this line ends in ") + endingName(e) + ", line " +
                             std::to_string(firstEndingLine_) + " in " + endingName(firstEnding_));
        }
    }
    if (stop == Stop::NoLineEnd) {
        limiter_.say(line_, Rule::NoLineEndFromPipe);
    }
    if (stop != Stop::None) {
        anyStop_ = true;
        if (!stopped_) {
            // A comment is read and echoed a piece at a time: the whole pieces before the
            // NUL, or before the end that is not sent, are out.
            if (comment && s != nullptr) {
                const size_t at = std::min(f.nul, len);
                emitAll(s, off, at / PIECE_MAX * PIECE_MAX, false, false);
            }
            stopAt(stop);
        }
        return;
    }
    if (comment) {
        if (setsParameter(reinterpret_cast<const unsigned char *>(head),
                          std::min(len, JOB_LINE_MAX))) {
            limiter_.say(line_, Rule::HashParameter);
        }
    } else if (skipped) {
        shortLineRules(limiter_, line_, s, len, terminated);
    } else {
        anyCommand_ = true;
        if (commandRules(limiter_, line_, s, len, terminated, clean)) {
            job_.linesToRewrite++;
        }
    }
    if (stopped_) {
        return;
    }
    job_.lines = line_;
    (skipped ? job_.linesSkipped : job_.commandLines)++;
    if (s != nullptr) {
        emitAll(s, off, len, !skipped, terminated);
    } else if (long_.echoing && long_.pieceFill > 0) {
        emit(long_.piece, off + len - long_.pieceFill, long_.pieceFill, false, terminated);
    }
}

// The start of a long line, p[0, n), over JOB_LINE_MAX bytes.
void Scan::startLong(const char *p, size_t n) {
    line_++;
    LongLine &l = long_;
    l.active = true;
    l.offset = offset_;
    if (!l.head) {
        l.head.reset(new char[JOB_LINE_MAX]);
    }
    memcpy(l.head.get(), p, JOB_LINE_MAX);
    l.facts = Facts();
    l.last = l.beforeLast = 0;
    l.echoing = !stopped_ && p[0] == '#';
    l.pieceFill = 0;
    gather(p, n);
    offset_ += n;
}

void Scan::loneCrAt(size_t at) {
    Facts &f = long_.facts;
    f.firstLoneCr = f.loneCrs++ == 0 ? at : f.firstLoneCr;
}

// The next n bytes of a long line.
void Scan::gather(const char *p, size_t n) {
    LongLine &l = long_;
    Facts &f = l.facts;
    if (n == 0) {
        return;
    }
    if (l.last == '\r' && p[0] != '\n' && f.length > 0) {
        loneCrAt(f.length - 1);
    }
    for (const char *cr = static_cast<const char *>(memchr(p, '\r', n)); cr != nullptr;
         cr = static_cast<const char *>(memchr(cr + 1, '\r', n - (size_t)(cr + 1 - p)))) {
        if (cr + 1 < p + n && cr[1] != '\n') {
            loneCrAt(f.length + (size_t)(cr - p));
        }
    }
    size_t echo = n;
    if (f.nul == NONE) {
        const void *z = memchr(p, '\0', n);
        if (z != nullptr) {
            echo = (size_t)(static_cast<const char *>(z) - p);
            f.nul = f.length + echo;
        }
    } else {
        echo = 0;
    }
    for (size_t at = 0; l.echoing && at < echo;) {
        const size_t k = std::min(PIECE_MAX - l.pieceFill, echo - at);
        memcpy(l.piece + l.pieceFill, p + at, k);
        l.pieceFill += k;
        at += k;
        if (l.pieceFill == PIECE_MAX) {
            emit(l.piece, l.offset + f.length + at - PIECE_MAX, PIECE_MAX, false,
                 l.piece[PIECE_MAX - 1] == '\n');
            l.pieceFill = 0;
        }
    }
    l.beforeLast = n >= 2 ? (unsigned char)p[n - 2] : l.last;
    l.last = (unsigned char)p[n - 1];
    f.length += n;
}

void Scan::endLong(bool terminated) {
    LongLine &l = long_;
    l.active = false;
    if (!terminated && l.last == '\r') {
        loneCrAt(l.facts.length - 1);
    }
    l.facts.crLf = terminated && l.beforeLast == '\r';
    lineRead(nullptr, l.offset, l.facts, terminated, false);
}

// The end of the file, or a failed read: the line it cut, and what is said of the file as a
// whole.
void Scan::finish(const LineBuffer &in, const char *readError) {
    const char *rest = in.begin();
    const size_t restLength = (size_t)(in.end() - rest);
    const bool pending = long_.active || restLength > 0;
    if (pending && readError == nullptr) {
        if (long_.active) {
            endLong(false);
        } else {
            wholeLine(rest, restLength, false, false);
        }
    }
    if (markDropped_ && !markSaid_) {
        markSaid_ = true;
        limiter_.say(1, Rule::ByteOrderMark);
    }
    if (readError != nullptr) {
        if (!long_.active) {
            line_++; // the line being read, cut or not started
            // Of a comment the read cut, the whole pieces are out.
            if (restLength > 0 && !stopped_ && rest[0] == '#') {
                const void *z = memchr(rest, '\0', restLength);
                const size_t at =
                    z == nullptr ? restLength : (size_t)(static_cast<const char *>(z) - rest);
                emitAll(rest, offset_, at / PIECE_MAX * PIECE_MAX, false, false);
            }
        }
        limiter_.say(line_, Rule::ReadError, readError);
        if (!stopped_) {
            stopAt(Stop::ReadError);
        }
    }
    job_.endTick = pace_.tick();
    limiter_.sayHidden();
    if (readError == nullptr && !anyCommand_ && !anyStop_) {
        limiter_.say(0, Rule::EmptyJob, line_ == 0 ? "the file has no lines" : "no command line");
    }
    if (crLfCommands_ > 0 && lfLines_ == 0) {
        limiter_.say(0, Rule::CrLfThroughout);
    }
    job_.findings = limiter_.findings();
}

Job Scan::run(Source source, void *context) {
    LineBuffer in(source, context, opt_.readSize);
    // The byte-order mark is looked for in the first three bytes.
    long got = 1;
    while (in.end() - in.begin() < 3 && (got = in.fill()) > 0) {
    }
    if (in.end() - in.begin() >= 3 && memcmp(in.begin(), BYTE_ORDER_MARK, 3) == 0) {
        in.take(in.begin() + 3);
        markDropped_ = true;
        offset_ = 3;
    }
    for (;;) {
        lines(in);
        if (got <= 0 || (got = in.fill()) <= 0) {
            break;
        }
    }
    finish(in, got < 0 ? in.error() : nullptr);
    return job_;
}

// The bytes of a file in memory, and the reason a read after them fails, if it does.
struct Memory {
    const std::string &file;
    size_t at;
    const char *error;
};

long fromMemory(void *context, char *buf, size_t cap, const char **error) {
    Memory &m = *static_cast<Memory *>(context);
    const size_t n = std::min(cap, m.file.size() - m.at);
    if (n == 0 && m.error != nullptr) {
        *error = m.error;
        return -1;
    }
    m.file.copy(buf, n, m.at);
    m.at += n;
    return (long)n;
}

} // namespace

Job scan(Source source, void *context, Events &events, const Options &options) {
    Scan s(events, options);
    return s.run(source, context);
}

Job analyze(const std::string &file, Events &events, const Options &options,
            const char *readError) {
    Memory m{file, 0, readError};
    return scan(fromMemory, &m, events, options);
}

Job analyze(const std::string &file, const Options &options, const char *readError) {
    Events none;
    return analyze(file, none, options, readError);
}

long long endTick(const std::string &file, long lineMs) {
    Options o;
    o.lineMs = lineMs;
    return analyze(file, o).endTick;
}

} // namespace jobmodel
