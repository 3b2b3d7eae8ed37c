// SPDX-License-Identifier: MIT
#include "drawing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <tuple>
#include <utility>

namespace drawing {

namespace {

constexpr double PI = 3.14159265358979323846;
// Beyond this a coordinate is a fault of the job, not a place on any machine.
constexpr double FAR = 1e12;
// A path gets this many points at most, so that no line of the SVG is endless.
constexpr size_t PATH_POINTS = 4000;
// Repeated strokes are drawn once; the memory of what was drawn is bounded.
constexpr size_t SEEN_MAX = 1u << 20;
// The numbers of a move command that the short way through a line takes.
constexpr size_t MOVES_SHORT = 32;
// Notes kept in the picture; the report gets every one.
constexpr size_t NOTES_MAX = 40;
constexpr char ETX = 3;
// The plotter's default character height, 0.375 cm, in plotter units.
constexpr double DEFAULT_LABEL = 150;

// llround of v * 10, half away from zero, without the call into libm for every coordinate:
// t - v is exact where a double has no bits below the point beyond what t holds.
Tenths tenths(double v) {
    const double x = v * 10.0;
    if (!(std::fabs(x) < 4e18)) {
        return std::llround(x);
    }
    Tenths t = (Tenths)x;
    const double r = x - (double)t;
    if (r >= 0.5) {
        t++;
    } else if (r <= -0.5) {
        t--;
    }
    return t;
}

// Finite and near enough (NaN fails the comparison too).
bool usable(double v) {
    return std::fabs(v) < FAR;
}

// tenths(v) for a usable v, whose tenths a long long holds with room to spare.
Tenths nearTenths(double v) {
    const double x = v * 10.0;
    const Tenths t = (Tenths)x;
    const double r = x - (double)t;
    return t + (Tenths)(r >= 0.5) - (Tenths)(r <= -0.5);
}

// Writes t tenths as a decimal at o, as short as it reads back; returns the end.
char *putTenths(char *o, Tenths t) {
    uint64_t u = (uint64_t)t;
    if (t < 0) {
        *o++ = '-';
        u = 0 - u;
    }
    char b[24];
    char *const e = b + sizeof b;
    char *d = e;
    uint64_t whole = u / 10;
    do {
        *--d = (char)('0' + whole % 10);
        whole /= 10;
    } while (whole > 0);
    memcpy(o, d, (size_t)(e - d));
    o += e - d;
    if (u % 10 != 0) {
        *o++ = '.';
        *o++ = (char)('0' + u % 10);
    }
    return o;
}

// The strokes already drawn, so that a stroke drawn again adds nothing to the file: each
// whole key kept, in the order first drawn, so that no stroke is ever taken for another, and
// found through open addressing over a power of two.
struct Seen {
    struct Key {
        uint32_t layer; // from 1
        int32_t ax, ay, bx, by;
        bool operator==(const Key &o) const {
            return layer == o.layer && ax == o.ax && ay == o.ay && bx == o.bx && by == o.by;
        }
    };
    // A slot: the key's place in order plus one (0 for an empty slot), and the top of its hash,
    // so that most slots that are not the key are passed over without reading the key.
    struct Slot {
        uint32_t index;
        uint32_t tag;
    };
    std::vector<Key> order;
    std::vector<Slot> slots;
    // Where in order the stroke after the one found last is. A job that repeats a part draws
    // its strokes again in the same order, and reading order in order costs no cache miss.
    size_t next = 0;

    static uint64_t mix(uint64_t h) {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53ULL;
        h ^= h >> 33;
        return h;
    }

    static uint64_t hash(const Key &k) {
        return mix(((uint64_t)(uint32_t)k.ax << 32 | (uint32_t)k.ay) ^
                   mix(((uint64_t)(uint32_t)k.bx << 32 | (uint32_t)k.by) + k.layer));
    }

    // True when the stroke was not drawn before (and is now remembered, while there is room).
    bool first(size_t layer, Tenths ax, Tenths ay, Tenths bx, Tenths by) {
        // Each within LIMIT of 0, tested as an unsigned range.
        constexpr uint64_t LIMIT = 2000000000;
        if ((uint64_t)ax + LIMIT > 2 * LIMIT || (uint64_t)ay + LIMIT > 2 * LIMIT ||
            (uint64_t)bx + LIMIT > 2 * LIMIT || (uint64_t)by + LIMIT > 2 * LIMIT ||
            layer + 1 > 0xffffffffu) {
            return true;
        }
        const uint32_t id = (uint32_t)(layer + 1);
        if (next < order.size()) {
            const Key &o = order[next];
            if (o.layer == id && o.ax == (int32_t)ax && o.ay == (int32_t)ay &&
                o.bx == (int32_t)bx && o.by == (int32_t)by) {
                next++;
                return false;
            }
        }
        return look(id, (int32_t)ax, (int32_t)ay, (int32_t)bx, (int32_t)by);
    }

    [[gnu::noinline]] bool look(uint32_t id, int32_t ax, int32_t ay, int32_t bx, int32_t by) {
        const Key k{id, ax, ay, bx, by};
        if (slots.empty()) {
            slots.resize(1u << 12, Slot{0, 0});
        }
        const uint64_t h = hash(k);
        const uint32_t tag = (uint32_t)(h >> 32);
        const size_t mask = slots.size() - 1;
        for (size_t i = (size_t)h & mask;; i = (i + 1) & mask) {
            const Slot s = slots[i];
            if (s.index == 0) {
                next = order.size();
                if (order.size() >= SEEN_MAX) {
                    return true;
                }
                order.push_back(k);
                slots[i] = Slot{(uint32_t)order.size(), tag};
                next = order.size();
                if (order.size() * 2 > slots.size()) {
                    grow();
                }
                return true;
            }
            if (s.tag == tag && order[s.index - 1] == k) {
                next = s.index;
                return false;
            }
        }
    }

    void grow() {
        std::vector<Slot> bigger(slots.size() * 2, Slot{0, 0});
        const size_t mask = bigger.size() - 1;
        for (const Slot &s : slots) {
            if (s.index == 0) {
                continue;
            }
            size_t i = (size_t)hash(order[s.index - 1]) & mask;
            while (bigger[i].index != 0) {
                i = (i + 1) & mask;
            }
            bigger[i] = s;
        }
        slots.swap(bigger);
    }
};

// What the HP-GL reader does with a command: the few it draws or follows by name, the rest
// passed over quietly (they change nothing drawn) or taken as an unknown state.
enum class Op : uint8_t {
    Unknown,
    Quiet,
    PU,
    PD,
    PA,
    PR,
    AA,
    AR,
    CI,
    SI,
    SP,
    IN,
    DF,
    IP,
    SC,
    LB,
    Text, // BL, WD: text to the terminator, nothing drawn
    DT,
    SM,
    PE,
};

// The command of each upper-case mnemonic, at (first - 'A') * 26 + second - 'A'.
struct OpTable {
    Op op[26 * 26] = {};

    constexpr void set(const char *m, Op o) {
        op[(m[0] - 'A') * 26 + (m[1] - 'A')] = o;
    }

    constexpr OpTable() {
        const char *const quiet[] = {"LT", "PW", "VS", "FS", "CO", "BP", "PS", "WU", "PC", "NP",
                                     "TR", "MC", "CT", "SR", "SL", "DI", "DR", "ES", "LO", "SS",
                                     "SA", "CS", "CA", "SD", "AD", "TD", "UL", "LA", "FT", "AC",
                                     "RF", "PG", "EC", "FR", "MG", "MT", "NR", "OE", "OH", "OP",
                                     "OS", "OI", "OA", "OC", "OD", "OF", "OG", "OK", "ON", "OT",
                                     "OW", "AS", "VA", "VN", "CV", "PT", "KY", "IM", "QL", "AP"};
        for (const char *q : quiet) {
            set(q, Op::Quiet);
        }
        set("PU", Op::PU);
        set("PD", Op::PD);
        set("PA", Op::PA);
        set("PR", Op::PR);
        set("AA", Op::AA);
        set("AR", Op::AR);
        set("CI", Op::CI);
        set("SI", Op::SI);
        set("SP", Op::SP);
        set("IN", Op::IN);
        set("DF", Op::DF);
        set("IP", Op::IP);
        set("SC", Op::SC);
        set("LB", Op::LB);
        set("BL", Op::Text);
        set("WD", Op::Text);
        set("DT", Op::DT);
        set("SM", Op::SM);
        set("PE", Op::PE);
    }
};

constexpr OpTable OPS;

struct Mnemonic {
    char a, b;
};

// What a byte is to the HP-GL reader.
enum class Byte : uint8_t { Other, Letter, Esc, Number, End, Quote };

struct ByteTable {
    Byte of[256] = {};

    constexpr ByteTable() {
        for (int c = 'A'; c <= 'Z'; c++) {
            of[c] = of[c - 'A' + 'a'] = Byte::Letter;
        }
        for (int c = '0'; c <= '9'; c++) {
            of[c] = Byte::Number;
        }
        of[(unsigned char)'+'] = of[(unsigned char)'-'] = of[(unsigned char)'.'] = Byte::Number;
        of[27] = Byte::Esc;
        of[(unsigned char)';'] = Byte::End;
        of[(unsigned char)'"'] = Byte::Quote;
    }
};

constexpr ByteTable BYTES;

Byte byteOf(char c) {
    return BYTES.of[(unsigned char)c];
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// ASCII upper case, the only case a mnemonic has; no locale.
char upper(char c) {
    return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
}

// A whole number below WHOLE_MAX is also given in tenths by readNumber, or NOT_WHOLE: as a
// coordinate it needs no rounding and is well within FAR.
constexpr uint64_t WHOLE_MAX = 100000000000;
constexpr int64_t NOT_WHOLE = INT64_MIN;

// Reads a decimal number at s[at, n): sign, digits, point, digits, the general way. Returns
// the end, or at when there is none.
size_t readDecimal(const char *s, size_t at, size_t n, double &out) {
    size_t i = at;
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        i++;
    }
    // The first 15 digits are summed as an integer, which a double holds exactly, as it holds
    // each step of the sum in doubles: the same value, without the wait on each multiply.
    uint64_t whole = 0;
    const size_t start = i;
    for (const size_t stop = std::min(n, i + 15); i < stop; i++) {
        const unsigned d = (unsigned)(unsigned char)s[i] - '0';
        if (d > 9) {
            break;
        }
        whole = whole * 10 + d;
    }
    bool digits = i > start;
    double v = (double)whole;
    while (i < n && isDigit(s[i])) {
        v = v * 10 + (s[i] - '0');
        digits = true;
        i++;
    }
    if (i < n && s[i] == '.') {
        i++;
        double f = 0.1;
        while (i < n && isDigit(s[i])) {
            v += f * (s[i] - '0');
            f /= 10;
            digits = true;
            i++;
        }
    }
    if (!digits) {
        return at;
    }
    out = neg ? -v : v;
    return i;
}

// As readDecimal, and most numbers in a job are whole and short: those are summed as an
// integer and taken as they are, the rest read the general way.
inline size_t readNumber(const char *s, size_t at, size_t n, double &out, int64_t &whole10) {
    whole10 = NOT_WHOLE;
    if (at >= n) {
        return at;
    }
    size_t i = at;
    const bool neg = s[i] == '-';
    i += neg || s[i] == '+' ? 1 : 0;
    const size_t start = i;
    uint64_t whole = 0;
    for (; i < n; i++) {
        const unsigned d = (unsigned)(unsigned char)s[i] - '0';
        if (d > 9) {
            break;
        }
        whole = whole * 10 + d;
    }
    // No digit, or more than 15 (the count less one, unsigned, is 15 or more), or a point.
    if (i - start - 1 >= 15 || (i < n && s[i] == '.')) {
        return readDecimal(s, at, n, out);
    }
    out = neg ? -(double)whole : (double)whole;
    if (whole < WHOLE_MAX) {
        whole10 = neg ? -(int64_t)whole * 10 : (int64_t)whole * 10;
    }
    return i;
}

inline size_t readNumber(const char *s, size_t at, size_t n, double &out) {
    int64_t whole10 = 0;
    return readNumber(s, at, n, out, whole10);
}

} // namespace

const char *formatName(Format f) {
    switch (f) {
    case Format::Hpgl:
        return "HP-GL";
    case Format::Gcode:
        return "G-code";
    case Format::Unknown:
        break;
    }
    return "unknown";
}

struct Builder::State {
    // Wide fields first, flags last: the state is kept without padding between them.
    Picture &pic;
    std::function<void(const Note &)> warn;

    // The line being gathered: its pieces are drawn once it is known whether it was cut.
    size_t line = 0;
    std::string bytes;
    std::vector<size_t> ends; // of each piece in bytes
    size_t notesDropped = 0;

    // Where the pen or tool is, in drawing units; the axes may be unknown (the flags below).
    double x = 0, y = 0, z = 0;
    std::string unknownWhy = "the job has not set it yet";

    // A layer's kind, pen and flags in one number, and its depth.
    struct LayerKey {
        uint64_t tag;
        Tenths z;
        bool operator==(const LayerKey &o) const {
            return tag == o.tag && z == o.z;
        }
        bool operator<(const LayerKey &o) const {
            return tag < o.tag || (tag == o.tag && z < o.z);
        }
    };
    static uint64_t layerTag(Kind k, int p, bool knownDepth, bool done) {
        return (uint64_t)k | (uint64_t)(uint32_t)p << 8 | (uint64_t)knownDepth << 40 |
               (uint64_t)done << 41;
    }
    std::map<LayerKey, size_t> layerIndex;
    LayerKey lastKey{~0ULL, 0};
    size_t lastLayer = (size_t)-1;
    // The tenths of the point (tenthsX, tenthsY), the end of the last stroke: where most
    // strokes begin.
    double tenthsX = NAN, tenthsY = NAN;
    Tenths lastQX = 0, lastQY = 0;
    Seen seen;

    // HP-GL state.
    std::string pending; // the bytes of a command not yet ended
    size_t searched = 0; // of pending, for the end of that command
    size_t pendingLine = 0;
    double p1x = 0, p1y = 0, p2x = 0, p2y = 0;
    std::vector<double> sc;                // the parameters of the SC in force
    double ax = 1, bx = 0, ay = 1, by = 0; // plotter = a * user + b, per axis
    std::vector<double> nums;
    double labelHeight = DEFAULT_LABEL;
    int pen = -1;

    // G-code state.
    std::vector<int> gWords, mWords; // of the block being read
    int plane = 17;
    int motion = -1; // G code times 10, -1 for none
    int units = 0;   // 20 or 21 once set: the drawing's units
    double factor = 1;
    double tool = -1;

    bool kx = false, ky = false, kz = false;
    bool unknownNoted = false;
    bool pendingCut = false;
    bool down = false, absolute = true;
    char terminator = ETX;
    bool p12Known = false;
    bool scaling = false;
    bool scaleKnown = true; // the user units map to plotter units in a known way
    bool unscaled = true;   // and they are plotter units
    bool relative = false, arcAbsolute = false;
    bool toolKnown = false;
    bool zNoted = false;
    bool past = false; // the command being drawn is of a line before the resume line
    bool resumeMarked = false;
    size_t resumeLine = 0; // 0: the job is drawn as a whole

    State(Picture &p, std::function<void(const Note &)> w) : pic(p), warn(std::move(w)) {}

    [[gnu::noinline]] void note(size_t at, std::string text) {
        Note n{at, std::move(text)};
        if (warn) {
            warn(n);
        }
        if (pic.notes.size() < NOTES_MAX) {
            pic.notes.push_back(std::move(n));
        } else {
            notesDropped++;
        }
    }

    void grow(Tenths qx, Tenths qy) {
        pic.minX = std::min(pic.minX, qx);
        pic.maxX = std::max(pic.maxX, qx);
        pic.minY = std::min(pic.minY, qy);
        pic.maxY = std::max(pic.maxY, qy);
    }

    bool knownXY() const {
        return kx && ky;
    }

    [[gnu::noinline]] void forget(size_t at, const std::string &why, bool say) {
        kx = ky = false;
        unknownWhy = why;
        unknownNoted = say;
        if (say) {
            note(at, why + ": moves are not drawn until a move to an absolute position");
        }
    }

    // A command of line at is about to be drawn: before the resume line, its strokes are done;
    // the first at or after it starts where the job resumes.
    [[gnu::noinline]] void enter(size_t at) {
        past = at < resumeLine;
        if (!past && !resumeMarked) {
            markResume();
        }
    }

    void markResume() {
        resumeMarked = true;
        if (!knownXY()) {
            note(resumeLine, "the job resumes here, at a position the drawing does not know");
            return;
        }
        pic.resumed = true;
        pic.resumeAt.x = x;
        pic.resumeAt.y = y;
        pic.resumeAt.line = resumeLine;
        pic.resumeAt.text = "resume at line " + std::to_string(resumeLine);
        grow(tenths(x), tenths(y));
    }

    // Says once, where a move needs it, that the position is not known.
    [[gnu::noinline]] void needPosition(size_t at) {
        if (!unknownNoted) {
            unknownNoted = true;
            note(at, "the position is unknown (" + unknownWhy +
                         "): moves are not drawn until a move to an absolute position");
        }
    }

    size_t layer(Kind k, int p, Tenths depth, bool knownDepth) {
        const LayerKey key{layerTag(k, p, knownDepth, past), depth};
        // Most strokes are of the layer of the stroke before.
        if (key == lastKey) {
            return lastLayer;
        }
        return findLayer(key, k, p, knownDepth);
    }

    [[gnu::noinline]] size_t findLayer(LayerKey key, Kind k, int p, bool knownDepth) {
        lastKey = key;
        const auto it = layerIndex.find(key);
        if (it != layerIndex.end()) {
            lastLayer = it->second;
            return it->second;
        }
        lastLayer = pic.layers.size();
        Layer l;
        l.kind = k;
        l.pen = p;
        l.z = key.z;
        l.knownZ = knownDepth;
        l.done = past;
        pic.layers.push_back(l);
        layerIndex.emplace(key, pic.layers.size() - 1);
        return pic.layers.size() - 1;
    }

    void mark(std::vector<Mark> &marks, size_t at, std::string text) {
        Mark m;
        m.x = x;
        m.y = y;
        m.line = at;
        m.text = std::move(text);
        grow(tenths(x), tenths(y));
        marks.push_back(std::move(m));
    }

    [[gnu::always_inline]] void segment(size_t li, double x1, double y1, double x2, double y2) {
        if (!(x1 == tenthsX && y1 == tenthsY)) {
            segmentFrom(li, x1, y1, x2, y2);
            return;
        }
        stroke(li, lastQX, lastQY, x2, y2);
    }

    // A stroke that does not begin where the last one ended.
    [[gnu::noinline]] void segmentFrom(size_t li, double x1, double y1, double x2, double y2) {
        if (!usable(x1) || !usable(y1)) {
            return;
        }
        stroke(li, nearTenths(x1), nearTenths(y1), x2, y2);
    }

    // The stroke from the tenths (qax, qay) to (x2, y2).
    [[gnu::always_inline]] void stroke(size_t li, Tenths qax, Tenths qay, double x2, double y2) {
        if (!usable(x2) || !usable(y2)) {
            return;
        }
        strokeTenths(li, qax, qay, nearTenths(x2), nearTenths(y2), x2, y2);
    }

    // The stroke from the tenths (qax, qay) to (qbx, qby), the tenths of (x2, y2).
    [[gnu::always_inline]] void strokeTenths(size_t li, Tenths qax, Tenths qay, Tenths qbx,
                                             Tenths qby, double x2, double y2) {
        tenthsX = x2;
        tenthsY = y2;
        lastQX = qbx;
        lastQY = qby;
        if (qax == qbx && qay == qby) {
            return;
        }
        // A stroke is the same both ways: it is looked up from its lesser end, chosen without a
        // branch (a compiler makes one of ?: here), since which end that is cannot be foreseen.
        const bool forward = (qax < qbx) | ((qax == qbx) & (qay < qby));
        const uint64_t pick = 0 - (uint64_t)forward; // all ones when a is the lesser end
        const auto choose = [pick](Tenths a, Tenths b) {
            return (Tenths)(((uint64_t)a & pick) | ((uint64_t)b & ~pick));
        };
        const Tenths lx = choose(qax, qbx), ly = choose(qay, qby);
        const Tenths hx = choose(qbx, qax), hy = choose(qby, qay);
        if (seen.first(li, lx, ly, hx, hy)) {
            place(pic.layers[li], qax, qay, qbx, qby);
        }
    }

    // Adds the stroke from a to b to the layer's paths.
    [[gnu::noinline]] void place(Layer &l, Tenths qax, Tenths qay, Tenths qbx, Tenths qby) {
        // " M-123456789012.3 -123456789012.3L-123456789012.3 -123456789012.3": room to spare.
        char b[96];
        char *o = b;
        if (l.open && l.lastX == qax && l.lastY == qay && l.points < PATH_POINTS) {
            *o++ = ' ';
        } else {
            if (!l.open || l.points >= PATH_POINTS) {
                l.paths.emplace_back();
                l.points = 0;
            } else {
                *o++ = ' ';
            }
            *o++ = 'M';
            o = putTenths(o, qax);
            *o++ = ' ';
            o = putTenths(o, qay);
            *o++ = 'L';
            l.points++;
            grow(qax, qay);
        }
        o = putTenths(o, qbx);
        *o++ = ' ';
        o = putTenths(o, qby);
        l.paths.back().append(b, (size_t)(o - b));
        l.points++;
        l.open = true;
        l.lastX = qbx;
        l.lastY = qby;
        grow(qbx, qby);
    }

    // --- HP-GL ---------------------------------------------------------------------------

    void rescale(size_t at) {
        scaleBy(at);
        unscaled = scaleKnown && ax == 1 && bx == 0 && ay == 1 && by == 0;
    }

    [[gnu::noinline]] void scaleBy(size_t at) {
        scaleKnown = true;
        ax = ay = 1;
        bx = by = 0;
        if (!scaling) {
            return;
        }
        if (!p12Known) {
            scaleKnown = false;
            note(at, "SC without IP: P1 and P2 are the plotter's own, which the job does not "
                     "give; user units are not drawn until IP");
            return;
        }
        const double type = sc.size() >= 5 ? sc[4] : 0;
        if (type == 2) {
            ax = sc[1];
            bx = p1x - sc[0] * sc[1];
            ay = sc[3];
            by = p1y - sc[2] * sc[3];
            return;
        }
        const double ux = sc[1] - sc[0], uy = sc[3] - sc[2];
        if (ux == 0 || uy == 0) {
            scaleKnown = false;
            note(at, "SC with an empty range: user units are not drawn");
            return;
        }
        ax = (p2x - p1x) / ux;
        ay = (p2y - p1y) / uy;
        double ox = 0, oy = 0;
        if (type == 1) {
            // One factor for both axes; the area left over is placed by left and bottom.
            const double f = std::min(std::fabs(ax), std::fabs(ay));
            const double left = sc.size() >= 7 ? sc[5] : 50, bottom = sc.size() >= 7 ? sc[6] : 50;
            ox = (std::fabs(p2x - p1x) - f * std::fabs(ux)) * left / 100 * (p2x >= p1x ? 1 : -1);
            oy = (std::fabs(p2y - p1y) - f * std::fabs(uy)) * bottom / 100 * (p2y >= p1y ? 1 : -1);
            ax = ax < 0 ? -f : f;
            ay = ay < 0 ? -f : f;
        }
        bx = p1x + ox - sc[0] * ax;
        by = p1y + oy - sc[2] * ay;
    }

    static Kind hpglKind(bool cut, bool drawn) {
        if (drawn) {
            return cut ? Kind::CutDraw : Kind::Draw;
        }
        return cut ? Kind::CutMove : Kind::Move;
    }

    // The pen down on a selected pen draws; SP0 puts the pen away.
    bool drawing() const {
        return down && pen != 0;
    }

    void strokeTo(double nx, double ny, bool drawn, bool cut) {
        const Kind k = hpglKind(cut, drawn);
        const size_t li = layer(k, drawn ? pen : 0, 0, true);
        segment(li, x, y, nx, ny);
        x = nx;
        y = ny;
    }

    // A move to a user-unit point (absolute) or by a user-unit step: true with the point in
    // (nx, ny) when it is a stroke from a known position, false when there is none.
    bool moveTarget(size_t at, double u, double v, bool rel, double &nx, double &ny) {
        if (!scaleKnown) {
            forget(at, "user units are unknown", false);
            unknownNoted = true;
            return false;
        }
        if (rel) {
            if (!knownXY()) {
                needPosition(at);
                return false;
            }
            nx = x + u * ax;
            ny = y + v * ay;
        } else {
            nx = ax * u + bx;
            ny = ay * v + by;
        }
        if (!knownXY()) {
            if (drawing()) {
                needPosition(at);
            }
            x = nx;
            y = ny;
            kx = ky = true;
            unknownNoted = false;
            return false;
        }
        return true;
    }

    // The points of an arc around the user-unit centre (cx, cy) through sweep degrees from
    // the current position, chord the largest step in degrees.
    [[gnu::noinline]] void hpglArc(double cx, double cy, double sweep, double chord, bool cut) {
        const double ux = (x - bx) / ax, uy = (y - by) / ay;
        const double r = std::hypot(ux - cx, uy - cy);
        const double a0 = std::atan2(uy - cy, ux - cx);
        chord = std::fabs(chord);
        if (!(chord >= 0.5)) {
            chord = 5;
        }
        chord = std::min(chord, 180.0);
        const size_t steps = std::max<size_t>(1, (size_t)std::ceil(std::fabs(sweep) / chord));
        const bool drawn = drawing();
        for (size_t i = 1; i <= steps && steps < 100000; i++) {
            const double a = a0 + sweep * PI / 180 * (double)i / (double)steps;
            strokeTo(ax * (cx + r * std::cos(a)) + bx, ay * (cy + r * std::sin(a)) + by, drawn,
                     cut);
        }
    }

    [[gnu::noinline]] void hpglCommand(size_t at, Op op, Mnemonic m, const char *params, size_t n,
                                       bool cut) {
        nums.clear();
        for (size_t i = 0; i < n;) {
            double v = 0;
            const size_t e = readNumber(params, i, n, v);
            if (e == i) {
                i++;
            } else {
                nums.push_back(v);
                i = e;
            }
        }
        hpglDo(at, op, m, params, n, cut);
    }

    // PU, PD, PA or PR, its numbers in v[0, n).
    // The tenths of whole numbers, where known, are in w.
    void hpglMoves(size_t at, Op op, const double *v, size_t n, bool cut,
                   const int64_t *w = nullptr) {
        if (resumeLine != 0) {
            enter(at);
        }
        if (op == Op::PU) {
            down = false;
        } else if (op == Op::PD) {
            down = true;
        } else {
            absolute = op == Op::PA;
        }
        size_t li = (size_t)-1; // the layer of the strokes, found at the first
        // Absolute, unscaled: a whole number's point is its own, its tenths known already.
        const bool own = w != nullptr && absolute && unscaled;
        for (size_t i = 0; i + 1 < n; i += 2) {
            double nx = 0, ny = 0;
            if (!moveTarget(at, v[i], v[i + 1], !absolute, nx, ny)) {
                continue;
            }
            if (li == (size_t)-1) {
                li = layer(hpglKind(cut, drawing()), drawing() ? pen : 0, 0, true);
            }
            if (own && w[i] != NOT_WHOLE && w[i + 1] != NOT_WHOLE && x == tenthsX && y == tenthsY) {
                strokeTenths(li, lastQX, lastQY, w[i], w[i + 1], nx, ny);
            } else {
                segment(li, x, y, nx, ny);
            }
            x = nx;
            y = ny;
        }
    }

    // Carries out a command whose numbers are in nums.
    [[gnu::noinline]] void hpglDo(size_t at, Op op, Mnemonic m, const char *params, size_t n,
                                  bool cut) {
        if (resumeLine != 0) {
            enter(at);
        }
        switch (op) {
        case Op::PU:
        case Op::PD:
        case Op::PA:
        case Op::PR:
            hpglMoves(at, op, nums.data(), nums.size(), cut);
            break;
        case Op::AA:
        case Op::AR: {
            if (nums.size() < 3) {
                return;
            }
            if (!scaleKnown || !knownXY()) {
                needPosition(at);
                return;
            }
            double cx = nums[0], cy = nums[1];
            if (op == Op::AR) {
                cx += (x - bx) / ax;
                cy += (y - by) / ay;
            }
            hpglArc(cx, cy, nums[2], nums.size() > 3 ? nums[3] : 5, cut);
            break;
        }
        case Op::CI: {
            if (nums.empty()) {
                return;
            }
            if (!scaleKnown || !knownXY()) {
                needPosition(at);
                return;
            }
            // The plotter lifts the pen to the circle, draws it with the pen down, and comes
            // back to the centre with the pen as it was.
            const double cxp = x, cyp = y;
            const double ux = (x - bx) / ax, uy = (y - by) / ay;
            const double r = nums[0];
            strokeTo(ax * (ux + r) + bx, cyp, false, cut);
            const bool wasDown = down;
            const int wasPen = pen;
            down = true;
            if (pen == 0) {
                down = false;
            }
            hpglArc(ux, uy, 360, nums.size() > 1 ? nums[1] : 5, cut);
            down = wasDown;
            pen = wasPen;
            strokeTo(cxp, cyp, false, cut);
            break;
        }
        case Op::SI:
            // Centimetres; the plotter unit is a fortieth of a millimetre.
            labelHeight = nums.size() >= 2 && nums[1] > 0 ? nums[1] * 400 : DEFAULT_LABEL;
            break;
        case Op::SP:
            pen = nums.empty() ? 0 : (int)nums[0];
            break;
        case Op::IN:
        case Op::DF:
            down = op == Op::IN ? false : down;
            absolute = true;
            terminator = ETX;
            scaling = false;
            labelHeight = DEFAULT_LABEL;
            if (op == Op::IN) {
                p12Known = false;
                forget(at, "after IN, at line " + std::to_string(at), false);
            }
            rescale(at);
            break;
        case Op::IP:
            if (nums.size() >= 4) {
                p1x = nums[0];
                p1y = nums[1];
                p2x = nums[2];
                p2y = nums[3];
                p12Known = true;
            } else if (nums.size() >= 2 && p12Known) {
                p2x += nums[0] - p1x;
                p2y += nums[1] - p1y;
                p1x = nums[0];
                p1y = nums[1];
            } else {
                p12Known = false;
            }
            rescale(at);
            break;
        case Op::SC:
            scaling = nums.size() >= 4;
            sc = nums;
            rescale(at);
            break;
        case Op::LB:
            if (!knownXY()) {
                needPosition(at);
                return;
            }
            mark(pic.labels, at, std::string(params, n));
            pic.labels.back().size = labelHeight;
            // Room for the text in the frame: about half a character height a character.
            grow(tenths(x + 0.6 * labelHeight * (double)n), tenths(y + labelHeight));
            // The pen ends past the label, by an amount that depends on the character size.
            kx = ky = false;
            unknownWhy = "after the label at line " + std::to_string(at);
            unknownNoted = false;
            break;
        case Op::PE:
            forget(at, "PE (encoded polyline) is not drawn: the position after it is unknown",
                   true);
            break;
        case Op::Quiet:
        case Op::Text:
        case Op::DT:
        case Op::SM:
            break;
        case Op::Unknown:
            forget(at,
                   "HP-GL command " + std::string{m.a, m.b} +
                       " is not drawn: the position after it is unknown",
                   true);
            break;
        }
    }

    // Reads the HP-GL commands in s[0, n), the first searched for its end from searchedFrom on.
    struct Scanned {
        size_t done;   // bytes consumed for good
        size_t resume; // how far the command left after them was searched
    };

    Scanned hpglScan(const char *s, size_t n, size_t searchedFrom, bool last) {
        size_t i = 0;
        size_t done = 0;
        size_t resume = 0;
        while (i < n) {
            const Byte c = byteOf(s[i]);
            if (c == Byte::Esc) {
                // A device-control sequence: ESC . and a character, its parameters to ':'.
                size_t j = i + 1;
                if (j < n && s[j] == '.') {
                    j += 2;
                    size_t k = j;
                    while (k < n && (isDigit(s[k]) || s[k] == ';')) {
                        k++;
                    }
                    if (k < n && s[k] == ':') {
                        j = k + 1;
                    } else if (k == n && !last) {
                        break;
                    }
                } else {
                    j++;
                }
                i = done = std::min(j, n);
                continue;
            }
            if (c != Byte::Letter) {
                i = done = i + 1;
                continue;
            }
            if (i + 1 >= n) {
                if (!last) {
                    break;
                }
                i = done = n;
                continue;
            }
            if (byteOf(s[i + 1]) != Byte::Letter) {
                i = done = i + 1;
                continue;
            }
            const Mnemonic m{upper(s[i]), upper(s[i + 1])};
            const Op op = OPS.op[(m.a - 'A') * 26 + (m.b - 'A')];
            size_t p = i + 2;
            if (op == Op::LB || op == Op::Text) {
                const size_t from = std::min(n, i == 0 ? std::max(p, searchedFrom) : p);
                const char *t = static_cast<const char *>(memchr(s + from, terminator, n - from));
                if (t == nullptr && !last) {
                    resume = n;
                    break;
                }
                const size_t end = t == nullptr ? n : (size_t)(t - s);
                hpglCommand(pendingLine, op, m, s + p, end - p, pendingCut);
                i = done = t == nullptr ? n : end + 1;
                continue;
            }
            if (op == Op::DT) {
                if (p >= n && !last) {
                    break;
                }
                terminator = p >= n || s[p] == ';' ? ETX : s[p];
                p = p < n ? p + 1 : p;
                while (p < n && (isDigit(s[p]) || s[p] == ',' || isBlank(s[p]))) {
                    p++;
                }
                if (p < n && s[p] == ';') {
                    p++;
                }
                i = done = p;
                continue;
            }
            if (op == Op::SM) {
                if (p >= n && !last) {
                    break;
                }
                i = done = std::min(n, p + 1);
                continue;
            }
            const bool encoded = op == Op::PE;
            size_t e = i == 0 ? std::max(p, searchedFrom) : p;
            size_t safe = n; // where a search can go on from: not inside a quoted string
            bool ended = false;
            // The numbers are read on the way to the end, as hpglCommand reads them, where the
            // search starts at the parameters and meets no quoted string.
            bool read = !encoded && e == p;
            nums.clear();
            while (e < n) {
                const Byte d = byteOf(s[e]);
                if (d == Byte::End) {
                    ended = true;
                    break;
                }
                if (d == Byte::Number) {
                    if (read) {
                        double v = 0;
                        const size_t f = readNumber(s, e, n, v);
                        if (f != e) {
                            nums.push_back(v);
                            e = f;
                            continue;
                        }
                    }
                } else if (d == Byte::Quote) {
                    read = false;
                    const char *q =
                        e + 1 < n ? static_cast<const char *>(memchr(s + e + 1, '"', n - e - 1))
                                  : nullptr;
                    if (q == nullptr) {
                        safe = e;
                        e = n;
                        break;
                    }
                    e = (size_t)(q - s) + 1;
                    continue;
                } else if (!encoded && (d == Byte::Letter || d == Byte::Esc)) {
                    ended = true;
                    break;
                }
                e++;
            }
            if (!ended && !last) {
                resume = safe;
                break;
            }
            if (read && op >= Op::PU && op <= Op::PR) {
                hpglMoves(pendingLine, op, nums.data(), nums.size(), pendingCut);
            } else if (read) {
                hpglDo(pendingLine, op, m, s + p, e - p, pendingCut);
            } else {
                hpglCommand(pendingLine, op, m, s + p, e - p, pendingCut);
            }
            i = done = (e < n && s[e] == ';') ? e + 1 : e;
        }
        return Scanned{done, resume};
    }

    // Most lines are moves and their numbers, each command ended: they are carried out here
    // as hpglScan carries them out, along a shorter way. Returns where the first command that
    // needs more begins, for hpglScan to go on from there.
    size_t hpglMovesOnly(const char *s, size_t n) {
        size_t i = 0;
        while (i < n) {
            const Byte c = byteOf(s[i]);
            if (c != Byte::Letter) {
                if (c == Byte::Esc) {
                    return i;
                }
                i++;
                continue;
            }
            if (i + 1 >= n || byteOf(s[i + 1]) != Byte::Letter) {
                return i;
            }
            const Op op = OPS.op[(upper(s[i]) - 'A') * 26 + (upper(s[i + 1]) - 'A')];
            if (op < Op::PU || op > Op::PR) {
                return i;
            }
            double v[MOVES_SHORT];
            int64_t w[MOVES_SHORT]; // the tenths of whole numbers, or NOT_WHOLE
            size_t count = 0;
            size_t e = i + 2;
            Byte d = Byte::Other;
            while (e < n) {
                // Most parameters are whole numbers without a sign: summed here, where the
                // digits are met, and only the rest go to readNumber.
                unsigned digit = (unsigned)(unsigned char)s[e] - '0';
                if (digit <= 9) {
                    uint64_t whole = 0;
                    size_t f = e;
                    do {
                        whole = whole * 10 + digit;
                        f++;
                    } while (f < n && (digit = (unsigned)(unsigned char)s[f] - '0') <= 9);
                    if (f - e <= 15 && (f == n || s[f] != '.')) {
                        v[count] = (double)whole;
                        w[count] = whole < WHOLE_MAX ? (int64_t)whole * 10 : NOT_WHOLE;
                        e = f;
                        if (++count == MOVES_SHORT) {
                            return i;
                        }
                        continue;
                    }
                }
                d = byteOf(s[e]);
                if (d == Byte::Number) {
                    const size_t f = readNumber(s, e, n, v[count], w[count]);
                    if (f != e) {
                        e = f;
                        if (++count == MOVES_SHORT) {
                            return i;
                        }
                        continue;
                    }
                } else if (d != Byte::Other) {
                    break;
                }
                e++;
            }
            // A command that runs past the line, holds a quote or many numbers takes the long
            // way.
            if (e >= n || d == Byte::Quote) {
                return i;
            }
            hpglMoves(pendingLine, op, v, count, pendingCut, w);
            i = d == Byte::End ? e + 1 : e;
        }
        return n;
    }

    // Keeps in pending what was not consumed: of pending itself, or of the bytes scanned.
    void hpglKeep(const char *scanned, size_t n, size_t done, size_t resume) {
        if (scanned == nullptr) {
            pending.erase(0, done);
        } else if (done == n) {
            pending.clear();
        } else {
            pending.assign(scanned + done, n - done);
        }
        // A command that goes on over many lines is searched once, not again from its start
        // with each line.
        searched = resume > done ? resume - done : 0;
        if (pending.empty()) {
            pendingCut = false;
        }
    }

    // Reads the HP-GL commands in pending; a command not yet ended stays there, unless the job
    // ends.
    void hpglRun(bool last) {
        const Scanned r = hpglScan(pending.data(), pending.size(), searched, last);
        hpglKeep(nullptr, 0, r.done, r.resume);
    }

    void hpglLine(size_t at, const char *b, size_t n, bool cut) {
        if (pending.empty()) {
            // Most lines end their commands: read from the line itself, not a copy.
            pendingLine = at;
            pendingCut = cut;
            const size_t from = hpglMovesOnly(b, n);
            if (from == n) {
                pending.clear();
                searched = 0;
                pendingCut = false;
            } else {
                Scanned r = hpglScan(b + from, n - from, 0, false);
                hpglKeep(b, n, from + r.done, from + r.resume);
            }
        } else {
            pending.append(b, n);
            pendingCut = pendingCut || cut;
            hpglRun(false);
        }
        if (pending.empty()) {
            pendingLine = at;
        } else if (pending.size() < n) {
            // What is left began on this line.
            pendingLine = at;
            pendingCut = cut;
        }
    }

    // --- G-code --------------------------------------------------------------------------

    struct Word {
        bool given = false;
        bool known = false; // false: a parameter or expression the drawing cannot evaluate
        double v = 0;
    };

    void gcodeBlock(size_t at, const char *s, size_t n, bool cut) {
        if (resumeLine != 0) {
            enter(at);
        }
        Word X, Y, Z, I, J, R, T;
        std::vector<int> &g = gWords, &mc = mWords;
        g.clear();
        mc.clear();
        bool setsOrigin = false, home = false, machine = false, offsets = false, probe = false;
        size_t i = 0;
        while (i < n && isBlank(s[i])) {
            i++;
        }
        if (i < n && s[i] == '%') {
            return;
        }
        while (i < n) {
            const char c = s[i];
            if (c == '(') {
                const char *close = static_cast<const char *>(memchr(s + i, ')', n - i));
                i = close == nullptr ? n : (size_t)(close - s) + 1;
                continue;
            }
            if (c == ';' || c == '*') {
                break;
            }
            if (!isLetter(c)) {
                i++;
                continue;
            }
            const char L = upper(c);
            size_t j = i + 1;
            while (j < n && (s[j] == ' ' || s[j] == '\t')) {
                j++;
            }
            double v = 0;
            const size_t e = readNumber(s, j, n, v);
            Word w;
            w.given = true;
            if (e == j) {
                if (j < n && (s[j] == '#' || s[j] == '[')) {
                    w.known = false;
                    i = j + 1;
                    while (i < n && !isLetter(s[i]) && s[i] != '(' && s[i] != ';') {
                        i++;
                    }
                } else {
                    i++;
                    continue;
                }
            } else {
                w.known = true;
                w.v = v;
                i = e;
            }
            switch (L) {
            case 'X':
                X = w;
                break;
            case 'Y':
                Y = w;
                break;
            case 'Z':
                Z = w;
                break;
            case 'I':
                I = w;
                break;
            case 'J':
                J = w;
                break;
            case 'R':
                R = w;
                break;
            case 'T':
                T = w;
                break;
            case 'G':
                g.push_back(w.known ? (int)std::lround(w.v * 10) : -1);
                break;
            case 'M':
                mc.push_back(w.known ? (int)std::lround(w.v) : -1);
                break;
            default:
                break;
            }
            if (L == 'M' && w.known && (mc.back() == 117 || mc.back() == 118)) {
                break; // the rest is a message
            }
        }
        if (T.given) {
            tool = T.v;
            toolKnown = T.known;
        }
        for (int code : mc) {
            if (code == 6) {
                if (!knownXY()) {
                    needPosition(at);
                } else {
                    std::string t = "tool change";
                    if (toolKnown && tool >= 0) {
                        t = "T" + std::to_string((long long)std::llround(tool));
                    }
                    mark(pic.tools, at, t);
                }
            }
        }
        for (int code : g) {
            switch (code) {
            case 200:
            case 210: {
                const int u = code / 10;
                if (units == 0) {
                    units = u;
                }
                factor = u == units ? 1 : (u == 20 ? 25.4 : 1 / 25.4);
                break;
            }
            case 170:
            case 180:
            case 190:
                plane = code / 10;
                break;
            case 900:
                relative = false;
                break;
            case 910:
                relative = true;
                break;
            case 901:
                arcAbsolute = true;
                break;
            case 911:
                arcAbsolute = false;
                break;
            case 920:
                setsOrigin = true;
                break;
            case 280:
            case 300:
                home = true;
                break;
            case 530:
                machine = true;
                break;
            case 100:
                offsets = true;
                break;
            case 0:
            case 10:
            case 20:
            case 30:
                motion = code;
                break;
            case 800:
                motion = -1;
                break;
            default:
                if (code >= 540 && code <= 593) {
                    forget(at,
                           "G" + std::to_string(code / 10) +
                               (code % 10 != 0 ? "." + std::to_string(code % 10) : "") +
                               " selects a work offset the job does not give",
                           true);
                    kz = false;
                } else if (code >= 381 && code <= 389) {
                    probe = true;
                } else if (code >= 810 && code <= 890) {
                    motion = code;
                } else if (code < 0) {
                    note(at, "a G word whose number the drawing cannot evaluate");
                }
                break;
            }
        }
        const bool axes = X.given || Y.given || Z.given;
        if (setsOrigin) {
            note(at, "G92 sets new coordinates here: the drawing goes on in them");
            if (X.given) {
                x = X.v * factor;
                kx = X.known;
            }
            if (Y.given) {
                y = Y.v * factor;
                ky = Y.known;
            }
            if (Z.given) {
                z = Z.v * factor;
                kz = Z.known;
            }
            unknownNoted = false;
            return;
        }
        if (home || machine || probe || offsets) {
            const char *what = home      ? "G28/G30 goes home, to a position the job does not give"
                               : machine ? "G53 moves in machine coordinates, which the job "
                                           "does not give"
                               : probe   ? "a probe move ends where the probe touches"
                                         : "G10 changes offsets the job does not give";
            forget(at, what, true);
            kz = false;
            return;
        }
        if (!axes || motion < 0) {
            if (axes && motion < 0) {
                note(at, "axis words without a motion mode: not drawn");
            }
            return;
        }
        const bool wasX = kx, wasY = ky;
        const double x0 = x, y0 = y;
        auto target = [&](const Word &w, double &pos, bool &known) {
            if (!w.given) {
                return;
            }
            if (!w.known) {
                known = false;
                return;
            }
            if (relative) {
                pos += w.v * factor;
            } else {
                pos = w.v * factor;
                known = true;
            }
        };
        // A canned cycle's Z is the bottom of the hole; the tool comes back up after it.
        const bool cycle = motion >= 810;
        const double zBefore = z;
        const bool kzBefore = kz;
        target(X, x, kx);
        target(Y, y, ky);
        target(Z, z, kz);
        if (!X.given && !Y.given) {
            // A move of Z alone: a plunge, nothing to show from above.
            return;
        }
        const bool feed = motion == 10 || motion == 20 || motion == 30;
        if (!wasX || !wasY || !kx || !ky) {
            // A rapid from or to nowhere known is left out quietly: the machine is wherever
            // the operator left it. A cut there is worth a note.
            if ((feed || cycle) && !unknownNoted) {
                unknownNoted = true;
                const std::string axis = !kx ? "X" : !ky ? "Y" : !wasX ? "X" : "Y";
                note(at, axis + " has no position (" + unknownWhy +
                             "): feed moves are not drawn until X and Y are known");
            }
            if (kx && ky) {
                unknownNoted = false;
                if (cycle) {
                    mark(pic.holes, at, kz ? "" : "?");
                }
            }
            return;
        }
        if (!kz && (feed || cycle) && !zNoted) {
            zNoted = true;
            note(at, "Z has no position (" +
                         std::string(Z.given && !Z.known ? "a value the drawing cannot "
                                                           "evaluate"
                                                         : "not given yet") +
                         "): feed moves and holes are drawn at an unknown depth");
        }
        if (kz) {
            zNoted = false;
        }
        const Kind k =
            feed ? (cut ? Kind::CutDraw : Kind::Draw) : (cut ? Kind::CutMove : Kind::Move);
        const size_t li = layer(k, 0, feed && kz ? tenths(z) : 0, !feed || kz);
        if (motion == 20 || motion == 30) {
            if (plane != 17) {
                note(at, "an arc outside the XY plane: not drawn");
                return;
            }
            double cx = 0, cy = 0;
            if (R.given && !I.given && !J.given) {
                if (!R.known) {
                    note(at, "an arc whose radius the drawing cannot evaluate: not drawn");
                    return;
                }
                const double r = R.v * factor;
                const double dx = x - x0, dy = y - y0;
                const double d = std::hypot(dx, dy);
                if (d == 0 || std::fabs(r) * 2 < d * (1 - 1e-9)) {
                    note(at, "an arc whose radius does not reach its end: not drawn");
                    return;
                }
                const double h = std::sqrt(std::max(0.0, r * r - d * d / 4));
                const double side = (motion == 30 ? 1 : -1) * (r > 0 ? 1 : -1);
                cx = (x0 + x) / 2 + side * h * -dy / d;
                cy = (y0 + y) / 2 + side * h * dx / d;
            } else {
                if ((I.given && !I.known) || (J.given && !J.known)) {
                    note(at, "an arc whose centre the drawing cannot evaluate: not drawn");
                    return;
                }
                const double i0 = I.given ? I.v * factor : (arcAbsolute ? x0 : 0);
                const double j0 = J.given ? J.v * factor : (arcAbsolute ? y0 : 0);
                cx = arcAbsolute ? i0 : x0 + i0;
                cy = arcAbsolute ? j0 : y0 + j0;
            }
            const double r0 = std::hypot(x0 - cx, y0 - cy), r1 = std::hypot(x - cx, y - cy);
            const double a0 = std::atan2(y0 - cy, x0 - cx);
            double sweep = std::atan2(y - cy, x - cx) - a0;
            if (motion == 20) {
                while (sweep >= -1e-12) {
                    sweep -= 2 * PI;
                }
                while (sweep < -2 * PI - 1e-12) {
                    sweep += 2 * PI;
                }
            } else {
                while (sweep <= 1e-12) {
                    sweep += 2 * PI;
                }
                while (sweep > 2 * PI + 1e-12) {
                    sweep -= 2 * PI;
                }
            }
            // Chords of at most 5 degrees, and closer where a large radius would bend away
            // from them by more than a twentieth of a unit.
            double step = 5 * PI / 180;
            const double rmax = std::max(r0, r1);
            if (rmax > 0.05) {
                step = std::min(step, 2 * std::acos(1 - 0.05 / rmax));
            }
            const size_t steps = std::min<size_t>(
                100000, std::max<size_t>(1, (size_t)std::ceil(std::fabs(sweep) / step)));
            double px = x0, py = y0;
            for (size_t s1 = 1; s1 <= steps; s1++) {
                const double t = (double)s1 / (double)steps;
                const double a = a0 + sweep * t;
                const double r = r0 + (r1 - r0) * t;
                const double nx = s1 == steps ? x : cx + r * std::cos(a);
                const double ny = s1 == steps ? y : cy + r * std::sin(a);
                segment(li, px, py, nx, ny);
                px = nx;
                py = ny;
            }
            return;
        }
        segment(li, x0, y0, x, y);
        if (cycle) {
            mark(pic.holes, at, kz ? "" : "?");
            // The tool is back above the hole when the cycle ends.
            z = zBefore;
            kz = kzBefore;
        }
    }

    // --- lines ---------------------------------------------------------------------------

    static Format detect(const char *s, size_t n) {
        for (size_t i = 0; i < n; i++) {
            const char c = s[i];
            if (isBlank(c) || c == ';') {
                continue;
            }
            if (c == 27) {
                return Format::Hpgl;
            }
            if (c == '%' || c == '(' || c == '/') {
                return Format::Gcode;
            }
            if (!isLetter(c)) {
                return Format::Unknown;
            }
            if (i + 1 < n && isLetter(s[i + 1])) {
                return Format::Hpgl;
            }
            return Format::Gcode;
        }
        return Format::Unknown;
    }

    // Draws the line in b[0, n), pieces of it ending at ends[0, count).
    void drawLine(const char *b, size_t n, const size_t *pieceEnds, size_t count) {
        const bool cut = count > 1;
        if (pic.format == Format::Unknown) {
            pic.format = detect(b, n);
        }
        if (pic.format == Format::Hpgl) {
            hpglLine(line, b, n, cut);
        } else if (pic.format == Format::Gcode) {
            size_t from = 0;
            for (size_t k = 0; k < count; k++) {
                gcodeBlock(line, b + from, pieceEnds[k] - from, cut);
                from = pieceEnds[k];
            }
        }
    }

    void flushLine() {
        if (ends.empty()) {
            return;
        }
        drawLine(bytes.data(), bytes.size(), ends.data(), ends.size());
        bytes.clear();
        ends.clear();
    }
};

Builder::Builder(std::function<void(const Note &)> warn)
    : s_(std::make_unique<State>(picture, std::move(warn))) {}

Builder::~Builder() = default;

void Builder::resumeAt(size_t line) {
    s_->resumeLine = line;
}

void Builder::piece(const jobmodel::Piece &p) {
    if (!p.sent) {
        return;
    }
    State &s = *s_;
    if (p.line != s.line) {
        s.flushLine();
        s.line = p.line;
        if (p.terminated) {
            // A whole line in one piece, not cut: drawn from the piece, not a copy.
            s.drawLine(p.bytes, p.length, &p.length, 1);
            return;
        }
    }
    s.bytes.append(p.bytes, p.length);
    s.ends.push_back(s.bytes.size());
}

void Builder::finish(const jobmodel::Job &job) {
    State &s = *s_;
    s.flushLine();
    if (picture.format == Format::Hpgl && !s.pending.empty()) {
        s.hpglRun(true);
    }
    if (job.stop != jobmodel::Stop::None) {
        picture.stopped = true;
        picture.stopAt.line = job.stopLine;
        picture.stopAt.text = "the job stops at line " + std::to_string(job.stopLine);
        if (s.knownXY()) {
            picture.stopAt.x = s.x;
            picture.stopAt.y = s.y;
            s.grow(tenths(s.x), tenths(s.y));
        } else {
            picture.stopped = false;
            s.note(job.stopLine, "the job stops here, at a position the drawing does not know");
        }
    }
    if (s.resumeLine != 0 && !s.resumeMarked) {
        // The job ends before the resume line: all of it is done, and it resumes at its end.
        s.markResume();
    }
    if (s.notesDropped > 0) {
        picture.notes.push_back(
            Note{0, std::to_string(s.notesDropped) + " more notes: see the report"});
    }
}

} // namespace drawing
