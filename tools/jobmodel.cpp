// SPDX-License-Identifier: MIT
#include "jobmodel.h"

#include "cli.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#ifdef __SSE2__
#include <immintrin.h>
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

#ifdef __SSE2__
// Writes the offsets of the bits of m, plus base, at out[0, popcount(m)), and maybe a few
// more past them; returns the count. Most words hold a few lines: with a popcount
// instruction, eight are written without a test a bit; without one, a bit at a time.
template <bool Popcount>
inline __attribute__((always_inline)) size_t bitOffsets(uint64_t m, uint32_t base, uint32_t *out) {
    if (!Popcount) {
        size_t count = 0;
        for (; m != 0; m &= m - 1) {
            out[count++] = base + (uint32_t)__builtin_ctzll(m);
        }
        return count;
    }
    const size_t count = (size_t)__builtin_popcountll(m);
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++) {
        // The top bit keeps ctz defined once m is spent; those offsets are past the count.
        out[k] = base + (uint32_t)__builtin_ctzll(m | 1ULL << 63);
        m &= m - 1;
    }
    for (size_t k = 8; k < count; k++) {
        out[k] = base + (uint32_t)__builtin_ctzll(m);
        m &= m - 1;
    }
    return count;
}

// The 64 bytes at w: a mask of their LFs in ends, and one of their other bytes below 0x20 or
// from 0x7f up in odd, a CR before an LF excepted when crLf; w[64] is read for that CR.
template <bool CrLf>
inline __attribute__((always_inline)) void wordMasks(const char *w, uint64_t &ends, uint64_t &odd) {
    const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7f);
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    ends = odd = 0;
    uint64_t crs = 0;
    for (int at = 0; at < 64; at += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(w + at));
        // Signed, the bytes from 0x80 up are below 0x20 too.
        odd |= (uint64_t)(unsigned)_mm_movemask_epi8(
                   _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)))
               << at;
        ends |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)) << at;
        if (CrLf) {
            crs |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)) << at;
        }
    }
    odd &= ~ends;
    if (CrLf) {
        odd &= ~(crs & (ends >> 1 | (uint64_t)(w[64] == '\n') << 63));
    }
}

// For the words 64-byte words from w0, w0[64 * words] readable: the offsets of their LFs in
// ends, and each word's mask of other bytes below 0x20 or from 0x7f up in odd. Returns the
// count of LFs; ends has room for 8 past the last.
template <bool CrLf>
size_t chunkMasks(const char *w0, size_t words, uint32_t *ends, uint64_t *odd) {
    size_t count = 0;
    for (size_t i = 0; i < words; i++) {
        uint64_t lfs = 0;
        wordMasks<CrLf>(w0 + 64 * i, lfs, odd[i]);
        count += bitOffsets<false>(lfs, (uint32_t)(64 * i), ends + count);
    }
    return count;
}

// What a line's first bytes decide, a mask a 64-byte word: its LFs, its other bytes below
// 0x20 or from 0x7f up (a CR before an LF excepted in a CR LF file), its '#' and its spaces
// (a TAB is odd already).
struct WordMasks {
    uint64_t ends, odd, hash, spaces;
};

struct WordBytes {
    __m256i lf, cr, space, del, hash;
};

__attribute__((target("avx2"))) inline WordBytes wordBytesAvx2() {
    return WordBytes{_mm256_set1_epi8('\n'), _mm256_set1_epi8('\r'), _mm256_set1_epi8(' '),
                     _mm256_set1_epi8(0x7f), _mm256_set1_epi8('#')};
}

// The masks of the 64 bytes at w; w[64] is read for a CR before an LF when crLf.
template <bool CrLf>
__attribute__((target("avx2"))) inline WordMasks wordMasksAvx2(const char *w, const WordBytes &c) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(w));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(w + 32));
    const auto bits = [](__m256i lo, __m256i hi) __attribute__((target("avx2"))) {
        return (uint64_t)(uint32_t)_mm256_movemask_epi8(lo) |
               (uint64_t)(uint32_t)_mm256_movemask_epi8(hi) << 32;
    };
    const auto is = [&](__m256i byte) __attribute__((target("avx2"))) {
        return bits(_mm256_cmpeq_epi8(a, byte), _mm256_cmpeq_epi8(b, byte));
    };
    // Signed, the bytes from 0x80 up are below 0x20 too.
    const auto odd = [&](__m256i v) __attribute__((target("avx2"))) {
        return _mm256_or_si256(_mm256_cmpgt_epi8(c.space, v), _mm256_cmpeq_epi8(v, c.del));
    };
    WordMasks m;
    m.ends = is(c.lf);
    m.odd = bits(odd(a), odd(b)) & ~m.ends;
    if (CrLf) {
        m.odd &= ~(is(c.cr) & (m.ends >> 1 | (uint64_t)(w[64] == '\n') << 63));
    }
    m.hash = is(c.hash);
    m.spaces = is(c.space);
    return m;
}

// The same with AVX2 and a popcount instruction, which most machines since 2013 have.
template <bool CrLf>
__attribute__((target("avx2,bmi,popcnt"))) size_t chunkMasksAvx2(const char *w0, size_t words,
                                                                 uint32_t *ends, uint64_t *odd) {
    const WordBytes bytes = wordBytesAvx2();
    size_t count = 0;
    for (size_t i = 0; i < words; i++) {
        const WordMasks m = wordMasksAvx2<CrLf>(w0 + 64 * i, bytes);
        odd[i] = m.odd;
        count += bitOffsets<true>(m.ends, (uint32_t)(64 * i), ends + count);
    }
    return count;
}

// The masks of a chunk of words, one WordMasks a word, read 64 bytes at a time.
__attribute__((target("avx2"))) void wordChunkAvx2(const char *w0, size_t words, WordMasks *out) {
    const WordBytes bytes = wordBytesAvx2();
    for (size_t i = 0; i < words; i++) {
        out[i] = wordMasksAvx2<false>(w0 + 64 * i, bytes);
    }
}

__attribute__((target("avx512f,avx512bw"))) void wordChunkAvx512(const char *w0, size_t words,
                                                                 WordMasks *out) {
    const __m512i lf = _mm512_set1_epi8('\n'), space = _mm512_set1_epi8(' ');
    const __m512i del = _mm512_set1_epi8(0x7f), hash = _mm512_set1_epi8('#');
    for (size_t i = 0; i < words; i++) {
        const __m512i v = _mm512_loadu_si512(reinterpret_cast<const void *>(w0 + 64 * i));
        WordMasks &m = out[i];
        m.ends = _mm512_cmpeq_epi8_mask(v, lf);
        // Signed, the bytes from 0x80 up are below 0x20 too.
        m.odd = (_mm512_cmplt_epi8_mask(v, space) | _mm512_cmpeq_epi8_mask(v, del)) & ~m.ends;
        m.hash = _mm512_cmpeq_epi8_mask(v, hash);
        m.spaces = _mm512_cmpeq_epi8_mask(v, space);
    }
}

using ChunkMasks = size_t (*)(const char *, size_t, uint32_t *, uint64_t *);
using WordChunk = void (*)(const char *, size_t, WordMasks *);

// The widest vectors this machine has, with the bit instructions that came with them: AVX2
// with BMI2 and POPCNT (Intel since 2013, AMD since 2015), and AVX-512BW.
Vectors available() {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
        return Vectors::Avx512;
    }
    return avx2 ? Vectors::Avx2 : Vectors::Sse2;
}

// The bits of a word below bit n, n from 0 to 64.
__attribute__((target("bmi2"))) inline uint64_t below(unsigned n) {
    return _bzhi_u64(~0ULL, n);
}

#endif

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
    std::vector<char> kept = std::vector<char>(JOB_LINE_MAX + READABLE_PAST);
    size_t keptLength = 0;
    Facts facts;
    size_t pieceFill = 0;
    char piece[PIECE_MAX + READABLE_PAST] = {};
    unsigned char last = 0, beforeLast = 0;
    bool pending = false, overflow = false, echoing = false;

    // The byte-order mark, looked for in the first three bytes; lines in them are pieces too,
    // with READABLE_PAST bytes past them, the first of which is read as a line's second byte.
    size_t heldLength = 0;
    unsigned char held[3 + READABLE_PAST] = {};
    bool markChecked = false, markDropped = false, markSaid = false;

    Ending firstEnding = Ending::None;
    bool mixedSaid = false;
    bool stopped = false, anyCommand = false, anyStop = false;

    // A scan of part of a file says nothing of the file as a whole, and its tick at the start
    // is not known yet: it keeps the tick and length of its first sent piece, which brings
    // the tick to a poll tick whatever it was. Lines go one at a time until then, through
    // emit.
    bool part = false, sentOne = false, readFailed = false;
    long long firstSendTick = 0;
    size_t firstSendLength = 0;

    // From a poll tick a command of 3 to 98 bytes costs polls0 polls, or one more from
    // longFrom bytes up (never, when longFrom is over 98): the wait grows a tick in 9.6 bytes,
    // and a poll is 11 ticks. words is false when that does not hold.
    unsigned long long polls0 = 0;
    size_t longFrom = 0;
    bool words = false;
    Vectors vectors = Vectors::Sse2; // the widest the options and the machine allow

    Scanner(Events &e, const Options &o)
        : events(e), opt(o), pace(o.lineMs), line(o.fromLine), offset(o.fromOffset),
          markChecked(o.fromOffset > 0) {
        const auto polls = [&](size_t n) {
            return (pace.waitTicks(n) + POLL_TICKS - 1) / POLL_TICKS;
        };
        polls0 = (unsigned long long)polls(SHORT_PIECE_MAX + 1);
        longFrom = PIECE_MAX + 1;
        words = true;
        for (size_t n = SHORT_PIECE_MAX + 1; n <= PIECE_MAX; n++) {
            const unsigned long long k = (unsigned long long)polls(n);
            if (k != polls0 && longFrom > PIECE_MAX) {
                longFrom = n;
            }
            words = words && k == polls0 + (n >= longFrom);
        }
#ifdef __SSE2__
        static const Vectors here = available();
        vectors = std::min(o.vectors, here);
        words = words && vectors >= Vectors::Avx2;
#else
        words = false;
#endif
    }

    // ---- what goes out ----------------------------------------------------------------

    void emit(const char *bytes, size_t off, size_t n, bool sent, bool terminated) {
        if (sent && !sentOne) {
            sentOne = true;
            firstSendTick = pace.tick;
            firstSendLength = n;
        }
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

    // Lines with a line end like the file's first, from p on: most lines of a job need none
    // of the rules but the counts, and are counted here without a call a line; the others
    // go through wholeLine as they come. Returns where it stopped: the start of a line that
    // runs past e, of one too long for a chunk, or the line after one that stopped the job.
    const char *plainLines(const char *p, const char *const e) {
        if (stopped || line == 0 || firstEnding == Ending::None || (part && !sentOne)) {
            return p;
        }
        return firstEnding == Ending::CrLf ? plainLinesEnding<true>(p, e)
                                           : plainLinesEnding<false>(p, e);
    }

    // The counts of a run of plain lines, kept in registers while the run lasts.
    struct Run {
        const char *from;  // where the run's file offset was taken
        size_t fromOffset; // that offset
        size_t n;          // the last line counted
        size_t commands = 0, skips = 0, bytes = 0;
        // The tick as 1 + polls * POLL_TICKS + extra: a send moves it to a poll tick, a skip
        // adds one.
        unsigned long long polls, extra;
    };

    Run startRun(const char *p) const {
        Run r;
        r.from = p;
        r.fromOffset = offset;
        r.n = line;
        const unsigned long long t = (unsigned long long)(pace.tick - 1);
        r.polls = t / POLL_TICKS;
        r.extra = t % POLL_TICKS;
        return r;
    }

    // Writes a run's counts back, as if its lines had gone through wholeLine, up to p.
    void endRun(Run &r, const char *p, bool crLf) {
        line = job.lines = r.n;
        job.linesSkipped += r.skips;
        job.commandLines += r.commands;
        job.piecesSent += r.commands;
        job.bytesSent += r.bytes;
        anyCommand = anyCommand || r.commands > 0;
        (crLf ? crLfCommands : lfLines) += crLf ? r.commands : r.commands + r.skips;
        offset = r.fromOffset + (size_t)(p - r.from);
        pace.tick = (long long)(1 + r.polls * POLL_TICKS + r.extra);
        r = startRun(p);
    }

    // Counts the line s[0, len), its line end included, when it needs none of the rules;
    // false for one that does. A plain line holds no byte below 0x20 or from 0x7f up but its
    // line end, which the caller has made sure of.
    template <bool CrLf, bool Pieces>
    inline __attribute__((always_inline)) bool plain(Run &r, const char *s, size_t len) {
        const unsigned char c = (unsigned char)s[0];
        const bool comment = c == '#';
        const bool empty = len == 1 + CrLf;
        // One piece of 3 to 98 bytes, or an empty line; no blank first; not "#1=", "#<": a
        // parameter; in a CR LF file, ending in CR LF and not "x\r\n".
        constexpr size_t least = SHORT_PIECE_MAX + 1 + CrLf;
        // Tested all at once, without a branch each: s[1] is readable, as blocks have room
        // past their end.
        const unsigned char c1 = (unsigned char)s[1];
        const unsigned param = (unsigned)digit(c1) | (unsigned)(c1 == '<');
        const unsigned bad =
            ((unsigned)!empty & ((unsigned)(len - least > PIECE_MAX - least) | (unsigned)blank(c) |
                                 ((unsigned)comment & param))) |
            (unsigned)(CrLf && (len < 2 || s[len - 2] != '\r'));
        if (__builtin_expect(bad != 0, 0)) {
            return false;
        }
        const bool skipped = comment || empty;
        r.n++;
        if (Pieces) {
            Piece pc;
            pc.line = r.n;
            pc.offset = r.fromOffset + (size_t)(s - r.from);
            pc.length = len;
            pc.sent = !skipped;
            pc.terminated = true;
            pc.bytes = s;
            events.piece(pc);
        }
        // Without branches: comments come at random among the commands.
        const unsigned long long sent = skipped ? 0 : ~0ULL;
        const unsigned long long wait = (unsigned long long)pace.waitTicks(len);
        r.polls += ((r.extra + wait + POLL_TICKS - 1) / POLL_TICKS) & sent;
        r.extra = (r.extra + 1) & ~sent;
        r.commands += 1 & sent;
        r.skips += 1 & ~sent;
        r.bytes += len & sent;
        return true;
    }

    // Counts the plain lines that end at ends[j] + 1 on, from start in w0, while they are
    // plain and before the odd byte at nextOdd. Returns the first line that is not.
    template <bool CrLf, bool Pieces>
    size_t plainRun(Run &run, const char *w0, const uint32_t *ends, size_t j, size_t count,
                    uint32_t &start, uint32_t nextOdd) {
        Run r = run;
        uint32_t at = start;
        for (; j < count; j++) {
            const uint32_t end = ends[j] + 1;
            if (end > nextOdd || !plain<CrLf, Pieces>(r, w0 + at, end - at)) {
                break;
            }
            at = end;
        }
        start = at;
        run = r;
        return j;
    }

    template <bool CrLf> const char *plainLinesEnding(const char *p, const char *const e) {
#ifdef __SSE2__
        if (!CrLf && !opt.pieces && words) {
            return plainWords(p, e);
        }
#endif
        return opt.pieces ? plainLinesOf<CrLf, true>(p, e) : plainLinesOf<CrLf, false>(p, e);
    }

#ifdef __SSE2__
    // The lines of an LF file 64 bytes at a time, for the counts alone. Each word's first line
    // is counted as plainLinesOf counts it; the others, which start and end in the word, are
    // taken for commands all at once from the masks, and the few comments and empty lines
    // among them put right after. A word whose other lines need the rules goes a line at a
    // time.
    __attribute__((target("bmi,bmi2,popcnt"))) const char *plainWords(const char *p,
                                                                      const char *const e) {
        Run r = startRun(p);
        const char *lineStart = p; // of the line the next LF ends
        bool lineOdd = false;      // it has an odd byte before the current word
        const size_t longFrom = this->longFrom;
        const unsigned long long polls0 = this->polls0;
        // The LFs of inner lines of longFrom bytes or more: those with no LF in the
        // longFrom - 1 bytes before them. Lines under 64 bytes only: the shifts cover the rest.
        unsigned shifts[8];
        size_t shiftCount = 0;
        for (size_t covered = 1; longFrom < 64 && covered < longFrom - 1;) {
            const size_t s = std::min(covered, longFrom - 1 - covered);
            shifts[shiftCount++] = (unsigned)s;
            covered += s;
        }
        const auto longLines = [&](uint64_t lfs) __attribute__((always_inline)) {
            if (longFrom >= 64) {
                return (uint64_t)0;
            }
            uint64_t near = lfs << 1;
            for (size_t i = 0; i < shiftCount; i++) {
                near |= near << shifts[i];
            }
            return lfs & ~near;
        };
        const auto assumed = [&](size_t len) __attribute__((always_inline)) {
            return polls0 + (len >= longFrom);
        };
        // Line by line, as plainLinesOf, the line from lineStart to the LF at end.
        const auto oneLine = [&](const char *end, bool odd) __attribute__((always_inline)) {
            const size_t len = (size_t)(end + 1 - lineStart);
            if (odd || !plain<false, false>(r, lineStart, len)) {
                endRun(r, lineStart, false);
                wholeLine(lineStart, len, true, !odd);
                r = startRun(end + 1);
            }
            lineStart = end + 1;
            return !stopped;
        };
        const WordChunk chunk = vectors >= Vectors::Avx512 ? wordChunkAvx512 : wordChunkAvx2;
        constexpr size_t WORDS = 64;
        WordMasks masks[WORDS];
        size_t at = 0, held = 0; // the next of the held masks, and how many
        const char *w = p;
        for (; e - w > 64; w += 64) {
            if (at == held) {
                held = std::min(WORDS, (size_t)(e - w - 1) / 64);
                chunk(w, held, masks);
                at = 0;
            }
            const WordMasks &m = masks[at++];
            if (m.ends == 0) {
                lineOdd = lineOdd || m.odd != 0;
                continue;
            }
            const unsigned first = (unsigned)__builtin_ctzll(m.ends);
            const unsigned last = 63 - (unsigned)__builtin_clzll(m.ends);
            // Most first lines are commands of one piece after a command: counted without
            // the rest of the rules.
            const size_t len1 = (size_t)(w + first + 1 - lineStart);
            const bool odd1 = lineOdd || (m.odd & below(first)) != 0;
            const unsigned char c1 = (unsigned char)*lineStart;
            if (!odd1 && len1 - (SHORT_PIECE_MAX + 1) <= PIECE_MAX - (SHORT_PIECE_MAX + 1) &&
                c1 != '#' && c1 != ' ' && r.extra == 0) {
                r.n++;
                r.commands++;
                r.bytes += len1;
                r.polls += assumed(len1);
                lineStart = w + first + 1;
            } else if (!oneLine(w + first, odd1)) {
                return lineStart;
            }
            lineOdd = (m.odd & ~below(last + 1)) != 0;
            const uint64_t inner = m.ends & (m.ends - 1);
            if (inner == 0) {
                continue;
            }
            const uint64_t region = below(last + 1) & ~below(first + 1);
            const uint64_t starts = m.ends << 1 & region;
            const uint64_t hashes = starts & m.hash;
            const uint64_t empties = starts & m.ends;
            // Odd bytes, a blank first, a line of two bytes, or "#1", "#<" (comments are few).
            // The byte after the first '#' is read either way, w[64] when there is none.
            const unsigned char afterHash =
                (unsigned char)w[__builtin_ctzll(hashes | 1ULL << 63) + 1];
            bool rules =
                ((m.odd & region) | (starts & m.spaces) | (starts & ~m.ends & m.ends >> 1)) != 0;
            rules |= (hashes != 0) & (digit(afterHash) | (afterHash == '<'));
            for (uint64_t h = hashes & (hashes - 1); h != 0 && !rules; h &= h - 1) {
                const unsigned char c = (unsigned char)w[__builtin_ctzll(h) + 1];
                rules = digit(c) || c == '<';
            }
            if (rules) {
                for (uint64_t b = inner; b != 0; b &= b - 1) {
                    const unsigned end = (unsigned)__builtin_ctzll(b);
                    if (!oneLine(w + end,
                                 (m.odd & below(end) & ~below((unsigned)(lineStart - w))) != 0)) {
                        return lineStart;
                    }
                }
                continue;
            }
            // The inner lines, skips (comments and empty lines) and commands, counted from
            // their masks. A skip line ends at the first LF from its start: adding its start to
            // the bytes that are not LFs carries up to there.
            const uint64_t skips = hashes | empties;
            const uint64_t commands = starts & ~skips;
            const uint64_t skipEnds = (~m.ends + skips) & m.ends;
            const unsigned long long k = (unsigned long long)__builtin_popcountll(inner);
            const unsigned long long ks = (unsigned long long)__builtin_popcountll(skips);
            r.n += k;
            r.commands += k - ks;
            r.skips += ks;
            r.bytes += last - first -
                       (unsigned long long)__builtin_popcountll((skipEnds - skips) | skipEnds);
            r.polls += (k - ks) * polls0 + (unsigned long long)__builtin_popcountll(
                                               longLines(m.ends) & inner & ~skipEnds);
            // A command right after skips waits from where they left the tick, not from a poll.
            const uint64_t region0 = 1ULL << (first + 1);
            uint64_t after = commands & (skipEnds << 1 | (r.extra != 0 ? region0 : 0));
            // Most words have none or one: the first is put right without a test.
            const auto putRight = [&](uint64_t bits) __attribute__((always_inline)) {
                const unsigned c = (unsigned)__builtin_ctzll(bits | 1ULL << 63);
                const uint64_t earlier = region & below(c);
                const uint64_t before = commands & earlier;
                const uint64_t since =
                    before == 0 ? ~0ULL : ~below(64 - (unsigned)__builtin_clzll(before | 1));
                const unsigned long long x =
                    (before == 0 ? r.extra : 0) +
                    (unsigned long long)__builtin_popcountll(skips & earlier & since);
                const size_t len = std::min<size_t>(
                    (size_t)__builtin_ctzll((m.ends & ~below(c)) | 1ULL << 63) + 1 - c, PIECE_MAX);
                const unsigned long long put =
                    (x + (unsigned long long)pace.waitTicks(len) + POLL_TICKS - 1) / POLL_TICKS -
                    assumed(len);
                r.polls += bits != 0 ? put : 0;
            };
            putRight(after);
            for (after &= after - 1; after != 0; after &= after - 1) {
                putRight(after);
            }
            r.extra = commands == 0 ? r.extra + ks
                                    : (unsigned long long)__builtin_popcountll(
                                          skips & ~below(64 - (unsigned)__builtin_clzll(commands)));
            lineStart = w + last + 1;
        }
        endRun(r, lineStart, false);
        return lineStart;
    }
#endif

    template <bool CrLf, bool Pieces> const char *plainLinesOf(const char *p, const char *const e) {
        Run r = startRun(p);
#ifdef __SSE2__
        // A chunk of 64-byte words at a time: the offsets of its line ends, and a mask a word
        // of the other bytes below 0x20 or from 0x7f up, the CR of a CR LF excepted in a CR LF
        // file. Each word is read with the byte after it, for a CR right before a word's LF.
        constexpr size_t WORDS = 64;
        const ChunkMasks chunkMasksFound =
            vectors >= Vectors::Avx2 ? chunkMasksAvx2<CrLf> : chunkMasks<CrLf>;
        uint32_t ends[WORDS * 64 + 8];
        uint64_t odd[WORDS];
        while (e - p > 64) {
            const char *const w0 = p;
            const size_t words = std::min(WORDS, (size_t)(e - p - 1) / 64);
            const size_t count = chunkMasksFound(w0, words, ends, odd);
            if (count == 0) {
                break; // a line longer than the chunk: the slow way
            }
            const uint32_t limit = (uint32_t)(words * 64);
            auto oddFrom = [&](uint32_t at) {
                for (size_t i = at / 64; i < words; i++) {
                    const uint64_t m = odd[i] & (i == at / 64 ? ~0ULL << (at % 64) : ~0ULL);
                    if (m != 0) {
                        return (uint32_t)(i * 64 + (size_t)__builtin_ctzll(m));
                    }
                }
                return limit;
            };
            uint32_t nextOdd = oddFrom(0);
            uint32_t start = 0;
            for (size_t j = 0;; j++) {
                j = plainRun<CrLf, Pieces>(r, w0, ends, j, count, start, nextOdd);
                if (j == count) {
                    break;
                }
                // A line that needs the rules.
                const uint32_t end = ends[j] + 1;
                const char *const s = w0 + start;
                const bool clean = end <= nextOdd;
                endRun(r, s, CrLf);
                wholeLine(s, end - start, true, clean);
                r = startRun(w0 + end);
                if (stopped) {
                    return w0 + end;
                }
                if (!clean) {
                    nextOdd = oddFrom(end);
                }
                start = end;
            }
            p = w0 + start;
        }
#endif
        // The rest, a line at a time.
        for (;;) {
            const char *q = findSpecial(p, e);
            if (q == e || (CrLf ? q + 1 == e || q[0] != '\r' || q[1] != '\n' : q[0] != '\n')) {
                break;
            }
            const size_t len = (size_t)(q - p) + (CrLf ? 2 : 1);
            if (!plain<CrLf, Pieces>(r, p, len)) {
                break;
            }
            p += len;
        }
        endRun(r, p, CrLf);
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
            readFailed = true;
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
        job.endTick = pace.tick;
        if (part) {
            return job;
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

namespace {

// Room past a block's end, where a line's first bytes may be read before its length is looked
// at, and a piece's READABLE_PAST bytes, zeroed after each read.
constexpr size_t SLACK = 64;
static_assert(SLACK >= READABLE_PAST, "a piece can be read past its end");

// One block read ahead: a thread reads the next block while the scan takes the last one, so
// that the copy out of the kernel and the scan overlap.
struct ReadAhead {
    struct Slot {
        std::unique_ptr<char[]> data;
        long n = 0;
        // Why the read failed, copied: the source's text may belong to the reader thread.
        bool failed = false;
        std::string error;
        std::exception_ptr thrown; // by the source, to be thrown again by the scan
        bool full = false;
    };
    Source source;
    void *context;
    size_t size; // of a block
    Slot slots[2];
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false; // the scan left early, by an exception

    void readAll() {
        for (size_t i = 0;; i++) {
            Slot &s = slots[i % 2];
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return !s.full || stopping; });
                if (stopping) {
                    return;
                }
            }
            // The slot is the reader's until it is full.
            long n = 0;
            try {
                const char *error = nullptr;
                n = source(context, s.data.get(), size, &error);
                s.failed = n < 0 && error != nullptr;
                s.error = s.failed ? error : "";
            } catch (...) {
                s.thrown = std::current_exception();
                n = 0;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                s.n = n;
                s.full = true;
            }
            changed.notify_all();
            if (n <= 0) {
                return;
            }
        }
    }

    Job scanAll(Scanner &sc) {
        for (size_t i = 0;; i++) {
            Slot &s = slots[i % 2];
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return s.full; });
            }
            if (s.thrown) {
                std::rethrow_exception(s.thrown);
            }
            if (s.n <= 0) {
                return sc.finish(s.failed ? s.error.c_str() : nullptr);
            }
            memset(s.data.get() + s.n, 0, SLACK);
            sc.feed(s.data.get(), (size_t)s.n);
            {
                std::lock_guard<std::mutex> lock(mutex);
                s.full = false;
            }
            changed.notify_all();
        }
    }

    // After an exception in the scan: the reader stops once its read in progress returns.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
    }
};

// Reads the file from source in blocks of size and scans it.
Job readAll(Scanner &sc, Source source, void *context, size_t size) {
    // Not zeroed: only what a read writes there is looked at, and zeroing a block would
    // cost a small job as much as checking it.
    const std::unique_ptr<char[]> block(new char[size + SLACK]);
    const char *error = nullptr;
    for (;;) {
        const long n = source(context, block.get(), size, &error);
        if (n <= 0) {
            if (n == 0) {
                error = nullptr;
            }
            break;
        }
        memset(block.get() + n, 0, SLACK);
        sc.feed(block.get(), (size_t)n);
    }
    return sc.finish(error);
}

} // namespace

Job scan(Source source, void *context, Events &events, const Options &options) {
    Scanner sc(events, options);
    const size_t size = std::max<size_t>(options.blockSize, 1);
    if (options.readAhead) {
        ReadAhead ra;
        ra.source = source;
        ra.context = context;
        ra.size = size;
        ra.slots[0].data.reset(new char[size + SLACK]);
        ra.slots[1].data.reset(new char[size + SLACK]);
        std::thread reader;
        try {
            reader = std::thread([&ra] { ra.readAll(); });
        } catch (const std::exception &) {
            // No thread to be had: the blocks are read in turn.
        }
        if (reader.joinable()) {
            try {
                Job job = ra.scanAll(sc);
                reader.join();
                return job;
            } catch (...) {
                // What a caller's events or source throw reaches the caller, as without the
                // thread.
                ra.stop();
                reader.join();
                throw;
            }
        }
    }
    return readAll(sc, source, context, size);
}

namespace {

// Reads n bytes at offset into buf, fewer at the end of the file or where a read fails, which
// sets *error. Returns their count.
size_t readFully(SourceAt source, void *context, char *buf, size_t n, size_t offset,
                 const char **error) {
    size_t got = 0;
    while (got < n) {
        const long r = source(context, buf + got, n - got, offset + got, error);
        if (r <= 0) {
            if (r == 0) {
                *error = nullptr;
            }
            break;
        }
        got += (size_t)r;
    }
    return got;
}

// The count of LFs in p[0, n), 16 bytes at a time.
size_t countLineEnds(const char *p, size_t n) {
    size_t count = 0;
    size_t i = 0;
#ifdef __SSE2__
    const __m128i lf = _mm_set1_epi8('\n');
    while (n - i >= 16) {
        // Each byte lane counts to at most 255 before the lanes are summed.
        __m128i lanes = _mm_setzero_si128();
        const size_t end = i + std::min<size_t>((n - i) / 16, 255) * 16;
        for (; i < end; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, lf));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        count += (size_t)_mm_cvtsi128_si32(sums) + (size_t)_mm_extract_epi16(sums, 4);
    }
#endif
    for (; i < n; i++) {
        count += p[i] == '\n';
    }
    return count;
}

// A thread left a scan in blocks by an exception: the others leave too.
struct Abandoned {};

} // namespace

// The blocks of a file and whose turn it is. A thread takes the next block, counts its LFs,
// and passes the count of LFs before the next block on as soon as it has it: the first line
// that starts in a block is numbered from that. It then scans the block's lines, reading on
// past its end to the end of the last, and finishes the block in its turn.
struct Blocks {
    SourceAt source = nullptr;
    void *context = nullptr;
    size_t size = 0, block = 0, blocks = 0;
    const Options *options = nullptr;

    std::mutex mutex;
    std::condition_variable changed;
    size_t taken = 0;      // blocks taken by a thread
    size_t counted = 0;    // blocks whose LFs are counted, from the first
    size_t endsBefore = 0; // LFs in the blocks counted
    size_t finished = 0;   // blocks finished, from the first
    std::exception_ptr thrown;
    bool abandoned = false;

    // A thread's block: its bytes from the one before it on, and where its scan reads.
    struct Part {
        Blocks *blocks = nullptr;
        std::unique_ptr<char[]> bytes;
        bool failed = false;
        std::string error;
        size_t at = 0, end = 0; // bytes[at, end) are still to be read
        size_t next = 0;        // then the file from next, to an LF
        bool done = false;
    };

    static long read(void *context, char *buf, size_t cap, const char **error) {
        Part &p = *static_cast<Part *>(context);
        if (p.at < p.end) {
            const size_t n = std::min(cap, p.end - p.at);
            memcpy(buf, p.bytes.get() + p.at, n);
            p.at += n;
            return (long)n;
        }
        if (p.failed) {
            *error = p.error.c_str();
            return -1;
        }
        if (p.done) {
            return 0;
        }
        const long n = p.blocks->source(p.blocks->context, buf, cap, p.next, error);
        if (n < 0) {
            return -1;
        }
        const void *lf = memchr(buf, '\n', (size_t)n);
        const long k = lf != nullptr ? static_cast<const char *>(lf) + 1 - buf : n;
        p.done = lf != nullptr || n == 0;
        p.next += (size_t)k;
        return k;
    }

    // Waits under lock until ready holds; throws when another thread left.
    template <typename Ready> void waitFor(std::unique_lock<std::mutex> &lock, Ready ready) {
        changed.wait(lock, [&] { return abandoned || ready(); });
        if (abandoned) {
            throw Abandoned();
        }
    }

    void awaitTurn(BlockWork &w) {
        if (w.turn_) {
            return;
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            waitFor(lock, [&] { return finished == w.index_; });
        }
        w.turn_ = true;
        w.turnBegins();
    }

    void work(BlockWork &w) {
        try {
            Part p;
            p.blocks = this;
            p.bytes.reset(new char[block + 1]);
            w.blocks_ = this;
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    w.index_ = taken++;
                }
                if (w.index_ >= blocks) {
                    return;
                }
                one(w, p);
            }
        } catch (const Abandoned &) {
            // another thread's exception is thrown again
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                thrown = thrown ? thrown : std::current_exception();
                abandoned = true;
            }
            changed.notify_all();
        }
    }

    void one(BlockWork &w, Part &p) {
        // The byte before the block says whether a line starts at its first.
        const size_t from = w.index_ * block;
        const size_t before = from > 0 ? 1 : 0;
        const char *error = nullptr;
        const size_t got = readFully(source, context, p.bytes.get(),
                                     std::min(block, size - from) + before, from - before, &error);
        const size_t ends = got > before ? countLineEnds(p.bytes.get() + before, got - before) : 0;
        size_t lines = 0;
        {
            std::unique_lock<std::mutex> lock(mutex);
            waitFor(lock, [&] { return counted == w.index_; });
            lines = endsBefore;
            endsBefore += ends;
            counted++;
        }
        changed.notify_all();
        size_t start = before;
        if (before > 0 && got > before && p.bytes[0] != '\n') {
            const void *lf = memchr(p.bytes.get() + before, '\n', got - before);
            start =
                lf == nullptr ? got : (size_t)(static_cast<const char *>(lf) + 1 - p.bytes.get());
            lines++;
        }
        // Where a read failed, the lines before are scanned and the one read stops the job.
        p.failed = error != nullptr;
        p.error = p.failed ? error : "";
        p.at = std::min(start, got);
        p.end = got;
        p.next = from - before + got;
        // A line that starts at the end of the block is the next block's.
        p.done = start >= got || p.bytes[got - 1] == '\n';
        Options o = *options;
        o.fromLine = lines;
        o.fromOffset = std::max(from, from - before + p.at);
        o.readAhead = false;
        w.turn_ = false;
        w.scan(read, &p, o);
        awaitTurn(w);
        w.blockDone();
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished++;
        }
        changed.notify_all();
    }
};

void BlockWork::awaitTurn() {
    blocks_->awaitTurn(*this);
}

void inBlocks(SourceAt source, void *context, size_t size, size_t blockSize, const Options &options,
              BlockWork *const *works, size_t threads) {
    if (threads == 0) {
        return;
    }
    Blocks b;
    b.source = source;
    b.context = context;
    b.size = size;
    b.block = std::max<size_t>(blockSize, 1);
    b.blocks = (size + b.block - 1) / b.block;
    b.options = &options;
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < threads; i++) {
        try {
            helpers.emplace_back([&b, w = works[i]] { b.work(*w); });
        } catch (const std::exception &) {
            break; // no thread, or no memory for one: the threads there are take every block
        }
    }
    b.work(*works[0]);
    for (std::thread &t : helpers) {
        t.join();
    }
    if (b.thrown) {
        std::rethrow_exception(b.thrown);
    }
}

namespace {

// A file read at offsets, read in turn.
struct InTurn {
    SourceAt source;
    void *context;
    size_t at;
};

long readInTurn(void *context, char *buf, size_t cap, const char **error) {
    InTurn &t = *static_cast<InTurn *>(context);
    const long n = t.source(t.context, buf, cap, t.at, error);
    t.at += n > 0 ? (size_t)n : 0;
    return n;
}

// What the blocks of a scan in parallel found, put together as a scan of the whole file
// would have: a Scanner that reads nothing keeps the counts, collapses the diagnostics and
// says what is said of the file as a whole at the end.
struct Merge {
    Scanner whole;
    Ending ending = Ending::None; // of the file's first line
    bool ended = false;           // a read failed: nothing after it is read
    bool piecesShown = false;     // the last line in pieces was shown, and so are its cuts

    Merge(Events &e, const Options &o) : whole(e, o) {}

    void deliver(const Diagnostic &d) {
        if (ended) {
            return;
        }
        switch (d.rule) {
        case Rule::CutInWord:
        case Rule::CutInComment:
            if (piecesShown) {
                whole.events.diagnostic(d);
            }
            return;
        case Rule::MixedEnds:
            if (whole.mixedSaid) {
                return;
            }
            whole.mixedSaid = true;
            break;
        default:
            break;
        }
        const bool shown = whole.admit(d.line, d.rule);
        piecesShown = d.rule == Rule::Pieces ? shown : piecesShown;
        if (shown) {
            whole.events.diagnostic(d);
        }
    }

    // A block's scan, once its diagnostics are delivered.
    void add(const Scanner &b) {
        if (ended) {
            return;
        }
        Job &j = whole.job;
        // Past a stop, lines are still read for what they say.
        j.linesToRewrite += b.job.linesToRewrite;
        whole.lfLines += b.lfLines;
        whole.crLfCommands += b.crLfCommands;
        whole.anyCommand = whole.anyCommand || b.anyCommand;
        whole.anyStop = whole.anyStop || b.anyStop;
        whole.line = std::max(whole.line, b.line);
        // Those of a rule past the first few of a block are past the first few of the file.
        for (size_t r = 0; r < RULE_COUNT; r++) {
            if (b.hidden[r] == 0) {
                continue;
            }
            whole.firstHidden[r] = whole.hidden[r] == 0 ? b.firstHidden[r] : whole.firstHidden[r];
            whole.lastHidden[r] = b.lastHidden[r];
            whole.hidden[r] += b.hidden[r];
            whole.said[r] += b.hidden[r];
            if (info(static_cast<Rule>(r)).severity != Severity::Note) {
                j.findings += b.hidden[r];
            }
        }
        if (!whole.stopped) {
            j.lines = std::max(j.lines, b.job.lines);
            j.commandLines += b.job.commandLines;
            j.linesSkipped += b.job.linesSkipped;
            j.piecesSent += b.job.piecesSent;
            j.bytesSent += b.job.bytesSent;
            // The block's ticks were counted from 1, a poll tick: from its first send on
            // they are the file's, moved by a whole number of polls.
            Pace &pace = whole.pace;
            if (b.sentOne) {
                const long long at = pace.tick + b.firstSendTick - 1;
                pace.tick = pace.answered(at, b.firstSendLength) + b.pace.tick -
                            pace.answered(b.firstSendTick, b.firstSendLength);
            } else {
                pace.tick += b.pace.tick - 1;
            }
            if (b.job.stop != Stop::None) {
                whole.stopped = true;
                j.stop = b.job.stop;
                j.stopLine = b.job.stopLine;
                j.lines = b.job.lines;
            }
        }
        if (b.readFailed) {
            ended = true;
            whole.anyStop = true; // no empty job is said after a failed read
        }
    }
};

// One thread's part of a scan in parallel: the diagnostics of its block are held until its
// turn, up to a limit past which it waits for it.
struct CountWork : BlockWork {
    static constexpr size_t HELD_MAX = 512;

    struct Collect : Events {
        CountWork &w;
        explicit Collect(CountWork &c) : w(c) {}
        void diagnostic(const Diagnostic &d) override {
            w.take(d);
        }
    };

    Merge &merge;
    std::vector<Diagnostic> held;
    std::unique_ptr<Scanner> last; // the block's scan

    explicit CountWork(Merge &m) : merge(m) {}

    void take(const Diagnostic &d) {
        if (!hasTurn() && held.size() < HELD_MAX) {
            held.push_back(d);
            return;
        }
        awaitTurn();
        merge.deliver(d);
    }

    void scan(Source source, void *context, const Options &options) override {
        Collect collect(*this);
        last.reset(new Scanner(collect, options));
        Scanner &sc = *last;
        if (options.fromOffset > 0) {
            sc.firstEnding = merge.ending;
            sc.firstEndingLine = 1;
        }
        sc.part = true;
        readAll(sc, source, context, std::max<size_t>(options.blockSize, 1));
    }

    void turnBegins() override {
        for (const Diagnostic &d : held) {
            merge.deliver(d);
        }
        held.clear();
    }

    void blockDone() override {
        merge.add(*last);
    }
};

} // namespace

Job scanInParallel(SourceAt source, void *context, size_t size, Events &events,
                   const Options &options, size_t threads) {
    const size_t block = std::max<size_t>(options.blockSize, 1);
    // The blocks after the first number their lines and tell mixed line ends by the first
    // line's end, which must be in the first block.
    const std::unique_ptr<char[]> first(new char[block]);
    const char *error = nullptr;
    const size_t n = readFully(source, context, first.get(), std::min(block, size), 0, &error);
    const void *lf = memchr(first.get(), '\n', n);
    if (lf == nullptr || threads == 0) {
        InTurn t{source, context, 0};
        return scan(readInTurn, &t, events, options);
    }
    const size_t at = (size_t)(static_cast<const char *>(lf) - first.get());
    Merge merge(events, options);
    merge.ending = factsOf(first.get(), at + 1, true).crLf ? Ending::CrLf : Ending::Lf;
    Options o = options;
    o.pieces = false;
    std::vector<std::unique_ptr<CountWork>> works;
    std::vector<BlockWork *> list;
    for (size_t i = 0; i < threads; i++) {
        works.emplace_back(new CountWork(merge));
        list.push_back(works.back().get());
    }
    inBlocks(source, context, size, block, o, list.data(), threads);
    return merge.whole.finish(nullptr);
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
