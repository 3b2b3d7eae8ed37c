// SPDX-License-Identifier: MIT
#include "jobmodel.h"

#include "cli.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace jobmodel {

// The one list of what the checker says; the manual page shows the same table.
const RuleInfo RULES[RULE_COUNT] = {
    {Rule::Nul, Severity::Error, "NUL byte: the job stops before this line"},
    {Rule::TooLong, Severity::Error,
     "command line over 65536 bytes: the job stops before this line"},
    {Rule::ReadError, Severity::Error, "read error: the job stops at this line"},
    {Rule::NoLineEndFromPipe, Severity::Error,
     "last line without a line end from a pipe or socket: the job stops before it"},
    {Rule::CannotOpen, Severity::Error, "cannot open the job file"},
    {Rule::Pieces, Severity::Warning, "command line over 98 bytes: sent as several commands"},
    {Rule::CutInWord, Severity::Note, "cut inside a word or number"},
    {Rule::CutInComment, Severity::Note, "cut inside a comment: its rest is sent as a command"},
    {Rule::ShortNotBlank, Severity::Warning, "short line that is not blank: never sent"},
    {Rule::ShortLastLine, Severity::Warning,
     "short last line without a line end: never sent, a line end would make it a command"},
    {Rule::BlankHash, Severity::Warning, "'#' after blanks: sent as a command, not a comment"},
    {Rule::HashParameter, Severity::Warning,
     "'#' line that sets a G-code parameter: a comment here, never sent"},
    {Rule::CrWithoutLf, Severity::Warning, "CR without LF: not a line end, the line goes on"},
    {Rule::MixedEnds, Severity::Warning, "mixed LF and CR LF line ends"},
    {Rule::CrMakesCommand, Severity::Warning,
     "one byte before CR LF: sent as a command only because of the CR"},
    {Rule::CrLfThroughout, Severity::Note,
     "CR LF line ends: some controllers answer the CR before each LF as a line of its own"},
    {Rule::ByteOrderMark, Severity::Warning, "byte-order mark: dropped, neither echoed nor sent"},
    {Rule::OddBytes, Severity::Warning, "byte outside printable ASCII and TAB: sent as it is"},
    {Rule::NoTerminator, Severity::Warning, "last line without a line end: sent without one"},
    {Rule::EmptyJob, Severity::Warning, "empty job: nothing is sent"},
};

const RuleInfo &info(Rule r) {
    return RULES[static_cast<size_t>(r)];
}

std::string Diagnostic::message() const {
    const RuleInfo &i = info(rule);
    static const char *const SEVERITY[] = {"note: ", "warning: ", "error: "};
    std::string m = SEVERITY[static_cast<size_t>(i.severity)];
    m += i.text;
    if (!detail.empty()) {
        m += " (" + detail + ")";
    }
    return m;
}

Pace::Pace(long lineMs) {
    // The reply is in once the piece, the controller's time and END CR LF are over: lineMs +
    // (length + 5) bytes at 960 bytes a second after the tick of the send, in whole ticks
    // rounded up, kept exact in integers.
    const long long perTick = BYTES_PER_SECOND * TICK_MS;
    for (size_t n = 0; n <= PIECE_MAX; n++) {
        const long long due = BYTES_PER_SECOND * lineMs + 1000LL * (long long)(n + REPLY_BYTES);
        wait_[n] = (due + perTick - 1) / perTick;
        polls_[n] = (wait_[n] + POLL_TICKS - 1) / POLL_TICKS * POLL_TICKS;
    }
}

namespace {

constexpr size_t NONE = (size_t)-1;
// Bytes shown on either side of a cut: enough to tell a number or a word.
constexpr size_t CUT_CONTEXT = 6;

bool blank(unsigned char c) {
    return c == ' ' || c == '\t';
}

bool letter(unsigned char c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

bool digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// The first byte in [p, e) below 0x20 or from 0x7f up, or e. Most job lines hold none but
// their LF: 16 bytes at a time.
inline __attribute__((always_inline)) const char *findSpecial(const char *p, const char *e) {
#ifdef __SSE2__
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7f);
    for (; e - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        // Signed, the bytes from 0x80 up are below 0x20 too.
        const int m =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)));
        if (m != 0) {
            return p + __builtin_ctz((unsigned)m);
        }
    }
#endif
    for (; p < e; p++) {
        const unsigned char c = (unsigned char)*p;
        if (c < 0x20 || c >= 0x7f) {
            break;
        }
    }
    return p;
}

const char *const CONTROL_NAMES[32] = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
    "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US",
};

// The length of the well-formed UTF-8 sequence at s[0, n), by the console's rule, or 0; its
// code point in cp.
size_t utf8At(const unsigned char *s, size_t n, unsigned &cp) {
    const size_t len = utf8Length(s, n);
    if (len > 0) {
        cp = s[0] & (0xff >> (len + 1));
        for (size_t i = 1; i < len; i++) {
            cp = cp << 6 | (s[i] & 0x3f);
        }
    }
    return len;
}

// A byte outside printable ASCII, by name: "ESC 0x1b", "DEL 0x7f", a UTF-8 sequence as its
// character with its bytes, "é 0xc3 0xa9", and any other byte as "0x9b". A character that
// would drive a terminal (U+0080 to U+009F) or show nothing (U+FEFF) is named by its number.
std::string byteName(const unsigned char *s, size_t n) {
    char b[64];
    const unsigned char c = s[0];
    if (c < 0x20 || c == 0x7f) {
        snprintf(b, sizeof b, "%s 0x%02x", c == 0x7f ? "DEL" : CONTROL_NAMES[c], c);
        return b;
    }
    unsigned cp = 0;
    const size_t len = utf8At(s, n, cp);
    if (len == 0) {
        snprintf(b, sizeof b, "0x%02x", c);
        return b;
    }
    std::string hex;
    for (size_t i = 0; i < len; i++) {
        snprintf(b, sizeof b, "%s0x%02x", i > 0 ? " " : "", s[i]);
        hex += b;
    }
    if (cp <= 0x9f || cp == 0xfeff) {
        snprintf(b, sizeof b, "U+%04X", cp);
        return b + (" " + hex);
    }
    return std::string(reinterpret_cast<const char *>(s), len) + " " + hex;
}

// A G-code block rather than HP-GL: it starts with a word such as G1, N10 or, or with a
// comment, where an HP-GL command starts with two letters.
bool looksLikeGcode(const unsigned char *s, size_t n) {
    size_t i = 0;
    while (i < n && blank(s[i])) {
        i++;
    }
    if (i < n && (s[i] == '(' || s[i] == ';')) {
        return true;
    }
    return i + 1 < n && letter(s[i]) &&
           (digit(s[i + 1]) || s[i + 1] == '-' || s[i + 1] == '+' || s[i + 1] == '.');
}

// "#1=5", "#<depth> = 2.5": the form of a G-code parameter assignment.
bool setsParameter(const unsigned char *s, size_t n) {
    size_t i = 1;
    if (i < n && digit(s[i])) {
        while (i < n && digit(s[i])) {
            i++;
        }
    } else if (i < n && s[i] == '<') {
        while (i < n && s[i] != '>' && s[i] != '\n') {
            i++;
        }
        if (i == n || s[i] != '>' || i == 2) {
            return false;
        }
        i++;
    } else {
        return false;
    }
    while (i < n && blank(s[i])) {
        i++;
    }
    return i < n && s[i] == '=';
}

// The facts of a line that a scan gathers as its bytes go by, for a line too long to be kept.
struct Facts {
    size_t length = 0;
    size_t nul = NONE;      // offset of the first NUL
    size_t loneCrs = 0;     // CRs not followed by the LF that ends the line
    size_t firstLoneCr = 0; // offset of the first of them
    bool crLf = false;      // the line ends with CR LF
};

// The same facts of a line held whole in s.
Facts factsOf(const char *s, size_t len, bool terminated) {
    Facts f;
    f.length = len;
    const void *z = memchr(s, '\0', len);
    f.nul = z == nullptr ? NONE : (size_t)(static_cast<const char *>(z) - s);
    for (const char *cr = static_cast<const char *>(memchr(s, '\r', len)); cr != nullptr;
         cr = static_cast<const char *>(memchr(cr + 1, '\r', len - (size_t)(cr + 1 - s)))) {
        const size_t i = (size_t)(cr - s);
        if (i + 1 == len ? !terminated : s[i + 1] != '\n') {
            f.firstLoneCr = f.loneCrs++ == 0 ? i : f.firstLoneCr;
        }
    }
    f.crLf = terminated && len >= 2 && s[len - 2] == '\r';
    return f;
}

enum class Ending { None, Lf, CrLf };

const char *endingName(Ending e) {
    return e == Ending::CrLf ? "CR LF" : "LF alone";
}

struct Scanner {
    Events &events;
    const Options &opt;
    Pace pace;
    Job job;

    size_t line = 0;   // the line being read, or the last one read
    size_t offset = 0; // in the file, of the next byte handed to take()

    // Line ends: the first, and the counts of LF alone and of CR LF commands.
    size_t firstEndingLine = 0;
    size_t lfLines = 0, crLfCommands = 0;

    // Diagnostics per rule: how many, and the lines of those not shown.
    size_t said[RULE_COUNT] = {};
    size_t hidden[RULE_COUNT] = {};
    size_t firstHidden[RULE_COUNT] = {};
    size_t lastHidden[RULE_COUNT] = {};

    // A line that runs past the end of a block: kept whole while it fits the program's line
    // buffer, and past that (a comment, or a line that stops the job) only its facts, the
    // pieces of a comment going out as they are read.
    size_t lineOffset = 0;
    std::vector<char> kept = std::vector<char>(JOB_LINE_MAX);
    size_t keptLength = 0;
    Facts facts;
    size_t pieceFill = 0;
    char piece[PIECE_MAX] = {};
    unsigned char last = 0, beforeLast = 0;
    bool pending = false, overflow = false, echoing = false;

    // The byte-order mark, looked for in the first three bytes.
    size_t heldLength = 0;
    unsigned char held[3] = {0, 0, 0};
    bool markChecked = false, markDropped = false, markSaid = false;

    Ending firstEnding = Ending::None;
    bool mixedSaid = false;
    bool stopped = false, anyCommand = false, anyStop = false;

    Scanner(Events &e, const Options &o) : events(e), opt(o), pace(o.lineMs) {}

    // ---- what goes out ----------------------------------------------------------------

    void emit(const char *bytes, size_t off, size_t n, bool sent, bool terminated) {
        Piece p;
        p.line = line;
        p.offset = off;
        p.length = n;
        p.sent = sent;
        p.terminated = terminated;
        p.bytes = bytes;
        if (opt.pieces) {
            events.piece(p);
        }
        pace.piece(n, sent);
        if (sent) {
            job.piecesSent++;
            job.bytesSent += n;
        }
    }

    // The pieces of s[0, n), the line's first bytes, at file offset off.
    void emitAll(const char *s, size_t off, size_t n, bool sent, bool terminated) {
        for (size_t at = 0; at < n; at += PIECE_MAX) {
            const size_t k = std::min(PIECE_MAX, n - at);
            emit(s + at, off + at, k, sent, terminated && at + k == n);
        }
    }

    // Counts a finding of rule at line n; true when it is to be shown.
    bool admit(size_t n, Rule rule) {
        const size_t r = static_cast<size_t>(rule);
        if (info(rule).severity != Severity::Note) {
            job.findings++;
        }
        if (opt.all || n == 0 || ++said[r] <= SHOWN_PER_RULE) {
            return true;
        }
        firstHidden[r] = hidden[r]++ == 0 ? n : firstHidden[r];
        lastHidden[r] = n;
        return false;
    }

    void show(size_t n, Rule rule, std::string detail = std::string()) {
        Diagnostic d;
        d.line = n;
        d.rule = rule;
        d.detail = std::move(detail);
        events.diagnostic(d);
    }

    void say(size_t n, Rule rule, std::string detail = std::string()) {
        if (admit(n, rule)) {
            show(n, rule, std::move(detail));
        }
    }

    // ---- the rules of a whole line ----------------------------------------------------

    // Where the pieces of a command line s[0, len) are cut, said in notes: a cut between two
    // letters or digits splits a word or number, and a cut in a G-code comment sends its rest
    // as a command.
    void sayCuts(const unsigned char *s, size_t len) {
        const bool gcode = looksLikeGcode(s, len);
        size_t text = len; // without the line end
        while (text > 0 && (s[text - 1] == '\n' || s[text - 1] == '\r')) {
            text--;
        }
        size_t count[2] = {0, 0}, first[2] = {0, 0};
        bool paren = false, semicolon = false;
        size_t i = 0;
        for (size_t cut = PIECE_MAX; cut < text; cut += PIECE_MAX) {
            for (; gcode && i < cut && !semicolon; i++) {
                paren = s[i] == '(' ? true : s[i] == ')' ? false : paren;
                semicolon = !paren && s[i] == ';';
            }
            int kind = -1;
            if (paren || semicolon) {
                kind = 1;
            } else if ((letter(s[cut - 1]) || digit(s[cut - 1])) &&
                       (letter(s[cut]) || digit(s[cut]))) {
                kind = 0;
            }
            if (kind >= 0) {
                first[kind] = count[kind]++ == 0 ? cut : first[kind];
            }
        }
        for (int kind = 0; kind < 2; kind++) {
            if (count[kind] == 0) {
                continue;
            }
            const size_t cut = first[kind];
            const size_t from = cut >= CUT_CONTEXT ? cut - CUT_CONTEXT : 0;
            const size_t to = std::min(text, cut + CUT_CONTEXT);
            const std::string before(reinterpret_cast<const char *>(s) + from, cut - from);
            const std::string after(reinterpret_cast<const char *>(s) + cut, to - cut);
            char b[96];
            snprintf(b, sizeof b,
                     count[kind] == 1 ? "%zu cut, at column %zu: "
                                      : "%zu cuts, the first at column %zu: ",
                     count[kind], cut + 1);
            show(line, kind == 0 ? Rule::CutInWord : Rule::CutInComment,
                 b + ("\"" + cli::showBytes(before) + "|" + cli::showBytes(after) + "\""));
        }
    }

    void commandRules(const char *bytes, size_t len, bool terminated, bool clean) {
        const unsigned char *s = reinterpret_cast<const unsigned char *>(bytes);
        if (len > PIECE_MAX) {
            job.linesToRewrite++;
            if (admit(line, Rule::Pieces)) {
                char b[96];
                snprintf(b, sizeof b, "%zu bytes, %zu pieces; trazolin-fmt rewrites the line", len,
                         (len + PIECE_MAX - 1) / PIECE_MAX);
                show(line, Rule::Pieces, b);
                sayCuts(s, len);
            }
        }
        if (blank(s[0])) {
            size_t i = 0;
            while (i < len && blank(s[i])) {
                i++;
            }
            if (i < len && s[i] == '#') {
                say(line, Rule::BlankHash);
            }
        }
        if (!clean) {
            const size_t text = terminated ? len - 1 : len;
            size_t odd = 0, firstOdd = 0;
            for (size_t j = 0; j < text; j++) {
                const unsigned char c = s[j];
                // CRs are line ends, said by CrWithoutLf when they end nothing.
                if ((c < 0x20 || c >= 0x7f) && c != '\t' && c != '\r') {
                    firstOdd = odd++ == 0 ? j : firstOdd;
                }
            }
            if (odd > 0 && admit(line, Rule::OddBytes)) {
                std::string d = byteName(s + firstOdd, text - firstOdd) + " at column " +
                                std::to_string(firstOdd + 1);
                if (odd > 1) {
                    d += ", " + std::to_string(odd) + " such bytes";
                }
                show(line, Rule::OddBytes, d);
            }
        }
        if (len == SHORT_PIECE_MAX + 1 && s[1] == '\r' && s[2] == '\n') {
            say(line, Rule::CrMakesCommand);
        }
        if (!terminated) {
            say(line, Rule::NoTerminator);
        }
    }

    // A line has been read: s holds it whole, or is null for a line over the program's buffer,
    // whose first JOB_LINE_MAX bytes are in kept and whose comment pieces are already out.
    void lineRead(const char *s, size_t off, const Facts &f, bool terminated, bool clean) {
        const char *head = s != nullptr ? s : kept.data();
        const size_t len = f.length;
        const bool comment = head[0] == '#';
        const bool skipped = comment || len <= SHORT_PIECE_MAX;
        if (line == 1 && markDropped) {
            markSaid = true;
            say(1, Rule::ByteOrderMark);
        }
        Stop stop = Stop::None;
        // A NUL anywhere wins over the length: the program reads a command line over the
        // limit to its end, to tell the two apart. Only a command line has a limit.
        if (f.nul != NONE) {
            stop = Stop::Nul;
            say(line, Rule::Nul, "column " + std::to_string(f.nul + 1));
        } else if (!comment && len > JOB_LINE_MAX) {
            stop = Stop::TooLong;
            job.linesToRewrite++;
            say(line, Rule::TooLong,
                std::to_string(len) + " bytes; trazolin-fmt rewrites the line");
        } else if (!terminated && !opt.regular) {
            stop = Stop::ReadError;
        }
        if (f.loneCrs > 0 && admit(line, Rule::CrWithoutLf)) {
            std::string d = "column " + std::to_string(f.firstLoneCr + 1);
            if (f.loneCrs > 1) {
                d += ", " + std::to_string(f.loneCrs) + " such CRs";
            }
            show(line, Rule::CrWithoutLf, d);
        }
        if (terminated) {
            const Ending e = f.crLf ? Ending::CrLf : Ending::Lf;
            lfLines += e == Ending::Lf;
            crLfCommands += e == Ending::CrLf && !skipped;
            if (firstEnding == Ending::None) {
                firstEnding = e;
                firstEndingLine = line;
            } else if (e != firstEnding && !mixedSaid) {
                mixedSaid = true;
                say(line, Rule::MixedEnds,
                    std::string("this line ends in ") + endingName(e) + ", line " +
                        std::to_string(firstEndingLine) + " in " + endingName(firstEnding));
            }
        }
        if (stop == Stop::ReadError) {
            say(line, Rule::NoLineEndFromPipe);
        }
        if (stop != Stop::None) {
            anyStop = true;
            if (!stopped) {
                // A comment is read and echoed a piece at a time: the whole pieces before the
                // NUL, or before the end that is not sent, are out.
                if (comment && s != nullptr) {
                    const size_t at = std::min(f.nul, len);
                    emitAll(s, off, at / PIECE_MAX * PIECE_MAX, false, false);
                }
                stopped = true;
                job.stop = stop;
                job.stopLine = line;
                job.lines = line;
            }
            return;
        }
        if (skipped) {
            if (comment) {
                if (setsParameter(reinterpret_cast<const unsigned char *>(head),
                                  std::min(len, JOB_LINE_MAX))) {
                    say(line, Rule::HashParameter);
                }
            } else if (std::any_of(s, s + len, [](char c) {
                           return !blank((unsigned char)c) && c != '\r' && c != '\n';
                       })) {
                say(line, !terminated && len == SHORT_PIECE_MAX ? Rule::ShortLastLine
                                                                : Rule::ShortNotBlank);
            }
        } else {
            anyCommand = true;
            commandRules(s, len, terminated, clean);
        }
        if (stopped) {
            return;
        }
        job.lines = line;
        (skipped ? job.linesSkipped : job.commandLines)++;
        if (s != nullptr) {
            emitAll(s, off, len, !skipped, terminated);
        } else if (echoing && pieceFill > 0) {
            emit(piece, off + len - pieceFill, pieceFill, false, terminated);
        }
    }

    // Lines of printable bytes with a line end like the file's first, from p on: most lines
    // of a job, which need none of the rules but the counts, counted here without a call a
    // line. Returns where the first other line starts, or where the block ends inside one.
    const char *plainLines(const char *p, const char *const e) {
        if (stopped || line == 0 || firstEnding == Ending::None) {
            return p;
        }
        const bool crLf = firstEnding == Ending::CrLf;
        const size_t endLength = crLf ? 2 : 1;
        const char *const from = p;
        size_t n = line, commands = 0, skips = 0, bytes = 0;
        long long tick = pace.tick;
        // After a send the tick is a poll tick, from which a piece costs a whole number of
        // polls: an addition, not a division.
        bool atPoll = (tick - 1) % POLL_TICKS == 0;
        // The line s[0, len), its line end included, when it has no byte below 0x20 or from
        // 0x7f up but its line end: counted, or false for one that needs the rules.
        auto plain = [&](const char *s, size_t len) __attribute__((always_inline)) {
            const unsigned char c = (unsigned char)s[0];
            if (len > PIECE_MAX || len <= SHORT_PIECE_MAX || blank(c)) {
                return false;
            }
            const bool comment = c == '#';
            if (comment ? digit((unsigned char)s[1]) || s[1] == '<'
                        : crLf && len == SHORT_PIECE_MAX + 1) {
                return false;
            }
            n++;
            if (opt.pieces) {
                Piece pc;
                pc.line = n;
                pc.offset = offset + (size_t)(s - from);
                pc.length = len;
                pc.sent = !comment;
                pc.terminated = true;
                pc.bytes = s;
                events.piece(pc);
            }
            if (comment) {
                skips++;
                tick++;
                atPoll = false;
            } else {
                commands++;
                bytes += len;
                tick = atPoll ? tick + pace.polls(len) : pace.answered(tick, len);
                atPoll = true;
            }
            return true;
        };
#ifdef __SSE2__
        // 64 bytes at a time: a mask of the line ends and one of the other bytes below 0x20
        // or from 0x7f up, the CR of a CR LF excepted in a CR LF file.
        const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7f);
        const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
        for (const char *w = p; e - w > 64; w += 64) {
            uint64_t ends = 0, odd = 0, crs = 0;
#define TRAZOLIN_MASKS(at)                                                                         \
    do {                                                                                           \
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(w + (at)));            \
        odd |= (uint64_t)(unsigned)_mm_movemask_epi8(                                              \
                   _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)))                 \
               << (at);                                                                            \
        ends |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)) << (at);              \
        crs |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)) << (at);               \
    } while (0)
            TRAZOLIN_MASKS(0);
            TRAZOLIN_MASKS(16);
            TRAZOLIN_MASKS(32);
            TRAZOLIN_MASKS(48);
#undef TRAZOLIN_MASKS
            odd &= ~ends;
            if (crLf) {
                odd &= ~(crs & (ends >> 1 | (uint64_t)(w[64] == '\n') << 63));
            }
            // The bits from the current line's start on.
            uint64_t here = p > w ? ~0ULL << (p - w) : ~0ULL;
            for (;;) {
                const uint64_t end = ends & here;
                const uint64_t before = end == 0 ? ~0ULL : (end & -end) - 1;
                if ((odd & here & before) != 0) {
                    goto done; // a byte of this line needs the rules
                }
                if (end == 0) {
                    break; // the line goes on in the next 64 bytes
                }
                const char *next = w + __builtin_ctzll(end) + 1;
                // A line of one or two bytes needs the rules, and may not have a byte before
                // its LF in this block.
                const size_t len = (size_t)(next - p);
                if (len <= SHORT_PIECE_MAX || (crLf && next[-2] != '\r') || !plain(p, len)) {
                    goto done;
                }
                p = next;
                if (p == w + 64) {
                    break;
                }
                here = ~0ULL << (p - w);
            }
        }
#endif
        for (;;) {
            const char *q = findSpecial(p, e);
            if (q == e || (crLf ? q + 1 == e || q[0] != '\r' || q[1] != '\n' : q[0] != '\n')) {
                break;
            }
            if (!plain(p, (size_t)(q - p) + endLength)) {
                break;
            }
            p = q + endLength;
        }
#ifdef __SSE2__
    done:
#endif
        if (p != from) {
            line = job.lines = n;
            job.linesSkipped += skips;
            job.commandLines += commands;
            job.piecesSent += commands;
            job.bytesSent += bytes;
            anyCommand = anyCommand || commands > 0;
            (crLf ? crLfCommands : lfLines) += crLf ? commands : commands + skips;
            offset += (size_t)(p - from);
            pace.tick = tick;
        }
        return p;
    }

    // A line held whole in s, starting a block or inside one.
    void wholeLine(const char *s, size_t len, bool terminated, bool clean) {
        line++;
        Facts f;
        if (clean) {
            f.length = len;
            f.crLf = len >= 2 && s[len - 2] == '\r';
        } else {
            f = factsOf(s, len, terminated);
        }
        lineRead(s, offset, f, terminated, clean);
        offset += len;
    }

    // ---- a line over the program's buffer, its facts gathered as it goes by ------------

    void loneCrAt(size_t at) {
        facts.firstLoneCr = facts.loneCrs++ == 0 ? at : facts.firstLoneCr;
    }

    void gather(const char *p, size_t n) {
        if (n == 0) {
            return;
        }
        if (last == '\r' && p[0] != '\n' && facts.length > 0) {
            loneCrAt(facts.length - 1);
        }
        for (const char *cr = static_cast<const char *>(memchr(p, '\r', n)); cr != nullptr;
             cr = static_cast<const char *>(memchr(cr + 1, '\r', n - (size_t)(cr + 1 - p)))) {
            if (cr + 1 < p + n && cr[1] != '\n') {
                loneCrAt(facts.length + (size_t)(cr - p));
            }
        }
        size_t echo = n;
        if (facts.nul == NONE) {
            const void *z = memchr(p, '\0', n);
            if (z != nullptr) {
                echo = (size_t)(static_cast<const char *>(z) - p);
                facts.nul = facts.length + echo;
            }
        } else {
            echo = 0;
        }
        for (size_t at = 0; echoing && at < echo;) {
            const size_t k = std::min(PIECE_MAX - pieceFill, echo - at);
            memcpy(piece + pieceFill, p + at, k);
            pieceFill += k;
            at += k;
            if (pieceFill == PIECE_MAX) {
                emit(piece, lineOffset + facts.length + at - PIECE_MAX, PIECE_MAX, false,
                     piece[PIECE_MAX - 1] == '\n');
                pieceFill = 0;
            }
        }
        beforeLast = n >= 2 ? (unsigned char)p[n - 2] : last;
        last = (unsigned char)p[n - 1];
        facts.length += n;
    }

    void keep(const char *p, size_t n) {
        if (!overflow && keptLength + n <= JOB_LINE_MAX) {
            memcpy(kept.data() + keptLength, p, n);
            keptLength += n;
            return;
        }
        if (!overflow) {
            const size_t fill = JOB_LINE_MAX - keptLength;
            memcpy(kept.data() + keptLength, p, fill);
            keptLength = JOB_LINE_MAX;
            p += fill;
            n -= fill;
            overflow = true;
            facts = Facts();
            last = beforeLast = 0;
            echoing = !stopped && kept[0] == '#';
            pieceFill = 0;
            gather(kept.data(), keptLength);
        }
        gather(p, n);
    }

    void lineEnds(bool terminated) {
        pending = false;
        if (!overflow) {
            const Facts f = factsOf(kept.data(), keptLength, terminated);
            lineRead(kept.data(), lineOffset, f, terminated, false);
            return;
        }
        if (!terminated && last == '\r') {
            loneCrAt(facts.length - 1);
        }
        facts.crLf = terminated && beforeLast == '\r';
        lineRead(nullptr, lineOffset, facts, terminated, false);
    }

    // ---- blocks ------------------------------------------------------------------------

    void take(const char *p, size_t n) {
        const char *const e = p + n;
        while (p < e) {
            if (!pending && (p = plainLines(p, e)) == e) {
                break;
            }
            if (pending) {
                const char *nl = static_cast<const char *>(memchr(p, '\n', (size_t)(e - p)));
                const char *end = nl != nullptr ? nl + 1 : e;
                keep(p, (size_t)(end - p));
                offset += (size_t)(end - p);
                p = end;
                if (nl != nullptr) {
                    lineEnds(true);
                }
                continue;
            }
            const char *q = findSpecial(p, e);
            if (q < e && *q == '\n') {
                wholeLine(p, (size_t)(q + 1 - p), true, true);
                p = q + 1;
                continue;
            }
            if (q + 1 < e && q[0] == '\r' && q[1] == '\n') {
                wholeLine(p, (size_t)(q + 2 - p), true, true);
                p = q + 2;
                continue;
            }
            const char *nl = static_cast<const char *>(memchr(q, '\n', (size_t)(e - q)));
            if (nl != nullptr) {
                wholeLine(p, (size_t)(nl + 1 - p), true, false);
                p = nl + 1;
                continue;
            }
            line++;
            pending = true;
            lineOffset = offset;
            keptLength = 0;
            overflow = false;
            keep(p, (size_t)(e - p));
            offset += (size_t)(e - p);
            p = e;
        }
    }

    void feed(const char *p, size_t n) {
        static const unsigned char MARK[3] = {0xef, 0xbb, 0xbf};
        while (!markChecked && n > 0) {
            const unsigned char c = (unsigned char)*p++;
            n--;
            held[heldLength++] = c;
            if (c != MARK[heldLength - 1]) {
                markChecked = true;
                take(reinterpret_cast<const char *>(held), heldLength);
            } else if (heldLength == 3) {
                markChecked = markDropped = true;
                offset = 3;
            }
        }
        if (n > 0) {
            take(p, n);
        }
    }

    Job &finish(const char *readError) {
        if (!markChecked) {
            markChecked = true;
            take(reinterpret_cast<const char *>(held), heldLength);
        }
        if (pending && readError == nullptr) {
            lineEnds(false);
        }
        if (markDropped && !markSaid) {
            markSaid = true;
            say(1, Rule::ByteOrderMark);
        }
        if (readError != nullptr) {
            if (pending) {
                // The line was cut by the failing read; of a comment, its whole pieces are out.
                if (!stopped && !overflow && kept[0] == '#') {
                    const void *z = memchr(kept.data(), '\0', keptLength);
                    const size_t at = z == nullptr
                                          ? keptLength
                                          : (size_t)(static_cast<const char *>(z) - kept.data());
                    emitAll(kept.data(), lineOffset, at / PIECE_MAX * PIECE_MAX, false, false);
                }
            } else {
                line++; // the read failed at the start of a line
            }
            say(line, Rule::ReadError, readError);
            if (!stopped) {
                stopped = true;
                job.stop = Stop::ReadError;
                job.stopLine = line;
                job.lines = line;
            }
        }
        for (size_t r = 0; r < RULE_COUNT; r++) {
            if (hidden[r] == 0) {
                continue;
            }
            char b[128];
            if (hidden[r] == 1) {
                snprintf(b, sizeof b, "1 more line; --all shows it");
            } else {
                snprintf(b, sizeof b, "%zu more lines, from line %zu to line %zu; --all shows them",
                         hidden[r], firstHidden[r], lastHidden[r]);
            }
            show(firstHidden[r], static_cast<Rule>(r), b);
        }
        if (readError == nullptr && !anyCommand && !anyStop) {
            say(0, Rule::EmptyJob, line == 0 ? "the file has no lines" : "no command line");
        }
        if (crLfCommands > 0 && lfLines == 0) {
            say(0, Rule::CrLfThroughout);
        }
        job.endTick = pace.tick;
        return job;
    }
};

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
    Scanner sc(events, options);
    std::vector<char> block(std::max<size_t>(options.blockSize, 1));
    const char *error = nullptr;
    for (;;) {
        const long n = source(context, block.data(), block.size(), &error);
        if (n <= 0) {
            if (n == 0) {
                error = nullptr;
            }
            break;
        }
        sc.feed(block.data(), (size_t)n);
    }
    return sc.finish(error);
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
