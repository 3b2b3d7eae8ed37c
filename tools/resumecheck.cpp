// SPDX-License-Identifier: MIT
// The machine model behind trazolin-resume's proof. It reads the job the way trazolin sends it
// and carries out each line as the controller would, from its own reading of the formats: it
// shares nothing with the builder, so that a fault in one is not repeated in the other.
#include "resumecheck.h"
#include "rules.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>

namespace resumecheck {
namespace {

std::string say(const char *format, ...) __attribute__((format(printf, 1, 2)));
// NOLINTNEXTLINE(cert-dcl50-cpp): printf's own arguments, which the compiler checks
std::string say(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// ---- The job's lines, as trazolin reads them --------------------------------------------

// One line of the file: its bytes with their LF, where it starts, and whether it fitted the
// buffer (a line longer than the program takes is only measured).
struct JobLine {
    const unsigned char *bytes = nullptr;
    size_t length = 0;
    uint64_t offset = 0;
    bool whole = true;
    unsigned char first = 0;
    bool nul = false;
};

// Streams the file with pread through a buffer of fixed size: memory does not grow with the job.
struct Reader {
    int fd = -1;
    std::unique_ptr<unsigned char[]> buf;
    size_t capacity = JOB_LINE_MAX + (size_t(1) << 16);
    size_t begin = 0, end = 0;
    uint64_t base = 0; // the file offset of buf[0]
    bool eof = false;
    int error = 0;
};

bool fill(Reader &r) {
    if (r.begin > 0) {
        memmove(r.buf.get(), r.buf.get() + r.begin, r.end - r.begin);
        r.base += r.begin;
        r.end -= r.begin;
        r.begin = 0;
    }
    while (r.end < r.capacity) {
        const ssize_t n = pread(r.fd, r.buf.get() + r.end, r.capacity - r.end,
                                static_cast<off_t>(r.base + r.end));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            r.error = errno;
            return false;
        }
        if (n == 0) {
            r.eof = true;
        }
        r.end += static_cast<size_t>(n);
        return true;
    }
    return true;
}

void openReader(Reader &r, int fd) {
    r.fd = fd;
    r.buf.reset(new unsigned char[r.capacity]);
    if (fill(r) && r.end >= 3 && memcmp(r.buf.get(), BYTE_ORDER_MARK, 3) == 0) {
        r.begin = 3;
    }
}

// 1 with the next line, 0 at the end of the file, -1 when it cannot be read.
int nextLine(Reader &r, JobLine &line) {
    for (;;) {
        const size_t have = r.end - r.begin;
        const unsigned char *at = r.buf.get() + r.begin;
        const size_t look = have < JOB_LINE_MAX ? have : JOB_LINE_MAX;
        const void *lf = memchr(at, '\n', look);
        if (lf != nullptr || (r.eof && have > 0 && have <= JOB_LINE_MAX)) {
            line.bytes = at;
            line.length = lf != nullptr
                              ? static_cast<size_t>(static_cast<const unsigned char *>(lf) - at) + 1
                              : have;
            line.offset = r.base + r.begin;
            line.whole = true;
            line.first = at[0];
            line.nul = memchr(at, '\0', line.length) != nullptr;
            r.begin += line.length;
            return 1;
        }
        if (have == 0 && r.eof) {
            return 0;
        }
        if (have >= JOB_LINE_MAX) {
            // Longer than trazolin takes: measure it to its end, keeping nothing of it.
            line.bytes = nullptr;
            line.offset = r.base + r.begin;
            line.whole = false;
            line.first = at[0];
            line.nul = false;
            line.length = 0;
            for (;;) {
                const size_t n = r.end - r.begin;
                const unsigned char *p = r.buf.get() + r.begin;
                const void *nl = memchr(p, '\n', n);
                const size_t used =
                    nl != nullptr
                        ? static_cast<size_t>(static_cast<const unsigned char *>(nl) - p) + 1
                        : n;
                line.nul = line.nul || memchr(p, '\0', used) != nullptr;
                line.length += used;
                r.begin += used;
                if (nl != nullptr || r.eof) {
                    return 1;
                }
                if (!fill(r)) {
                    return -1;
                }
            }
        }
        if (!fill(r)) {
            return -1;
        }
    }
}

bool sent(const JobLine &line) {
    return lineSent(line.first, line.length);
}

// ---- Numbers -----------------------------------------------------------------------------

bool near(double a, double b, double tolerance) {
    return std::fabs(a - b) <= tolerance;
}

// The value of a decimal number: sign, digits, a point. Up to 15 digits the quotient of two
// exact doubles is the correctly rounded value, as strtod gives it, in a fraction of the time.
bool decimal(const char *text, double &value) {
    const char *p = text;
    const bool negative = *p == '-';
    p += *p == '-' || *p == '+';
    uint64_t digits = 0;
    int count = 0, scale = 0;
    bool point = false;
    for (; *p != '\0'; p++) {
        if (*p == '.' && !point) {
            point = true;
        } else if (*p >= '0' && *p <= '9') {
            digits = digits * 10 + static_cast<uint64_t>(*p - '0');
            count += digits != 0 || point;
            scale += point;
        } else {
            return false;
        }
    }
    if (p == text + (text[0] == '-' || text[0] == '+') + point) {
        return false; // no digit
    }
    if (count > 15 || scale > 22) {
        char *stop = nullptr;
        value = strtod(text, &stop);
        return *stop == '\0';
    }
    static const double TENS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    value = static_cast<double>(digits) / TENS[scale];
    value = negative ? -value : value;
    return true;
}

// ---- G-code ------------------------------------------------------------------------------

namespace gcode {

enum { X, Y, Z, A, B, C, U, V, W, AXES };
const char AXIS_NAMES[] = "XYZABCUVW";
const double MM_PER_INCH = 25.4;

bool linear(int axis) {
    return axis != A && axis != B && axis != C;
}

struct Number {
    bool set = false;
    double value = 0;
};

// Every code is kept as ten times its number (G59.1 is 591); 0 means never set by the job.
struct State {
    double position[AXES] = {}; // millimetres, degrees for A B C
    size_t unknownSince[AXES] = {};
    double offset[AXES] = {}; // G43.1's
    double toolLengthH = 0;
    double highest = 0; // the highest Z reached, millimetres
    Number feed, speed, selected, loaded, pathP, pathQ;
    Number mist, flood; // M7 and M8 each on (1) or off (0), each set on its own
    int units = 0, distance = 0, arcDistance = 0, plane = 0, feedMode = 0, work = 0;
    int toolLength = 0; // 490, 430 or 431
    int compensation = 0, cycleReturn = 0, spindle = 0, path = 0;
    int motion = -1; // -1 never set
    bool known[AXES] = {};
    bool appeared[AXES] = {};
    bool offsetGiven[AXES] = {};
    bool highestSet = false;
};

double unitFactor(const State &s) {
    return s.units == 200 ? MM_PER_INCH : 1;
}

struct Block {
    int g[12];
    int gCount = 0;
    int m[6];
    int mCount = 0;
    bool has[26] = {};
    double value[26] = {};
    bool empty = true;
};

bool has(const Block &b, char letter) {
    return b.has[letter - 'A'];
}

double value(const Block &b, char letter) {
    return b.value[letter - 'A'];
}

// The first of letters that the block has a word of, 0 for none.
char wordAmong(const Block &b, const char *letters) {
    const char *end = letters + strlen(letters);
    const char *hit = std::find_if(letters, end, [&](char c) { return has(b, c); });
    return hit == end ? '\0' : *hit;
}

bool hasM(const Block &b, int code) {
    for (int i = 0; i < b.mCount; i++) {
        if (b.m[i] == code) {
            return true;
        }
    }
    return false;
}

// Reads one block: words, comments in parentheses or after ';', and a lone '%'.
bool parse(const unsigned char *p, size_t n, Block &b, std::string &why) {
    bool percent = false;
    size_t i = 0;
    auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < n) {
        const unsigned char c = p[i];
        if (blank(c)) {
            i++;
            continue;
        }
        if (c == '(') {
            size_t j = i + 1;
            while (j < n && p[j] != ')' && p[j] != '(') {
                j++;
            }
            if (j == n || p[j] == '(') {
                why = say("column %zu: a comment that is not closed on its line", i + 1);
                return false;
            }
            i = j + 1;
            continue;
        }
        if (c == ';') {
            break;
        }
        if (c == '%') {
            percent = true;
            i++;
            continue;
        }
        if (c == '#' || c == '[' || c == ']') {
            why = say("column %zu: a parameter or an expression, whose value the model cannot "
                      "know",
                      i + 1);
            return false;
        }
        if (c == '/' && b.empty) {
            why =
                say("column %zu: a block delete, which the controller may or may not skip", i + 1);
            return false;
        }
        const int letter = c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
        if (letter < 'A' || letter > 'Z') {
            why = say("column %zu: byte 0x%02X outside a comment", i + 1, c);
            return false;
        }
        const size_t column = i + 1;
        i++;
        while (i < n && blank(p[i])) {
            i++;
        }
        if (i < n && (p[i] == '#' || p[i] == '[')) {
            why = say("column %zu: a parameter or an expression, whose value the model cannot "
                      "know",
                      i + 1);
            return false;
        }
        char number[64];
        size_t k = 0;
        bool digits = false, point = false;
        if (i < n && (p[i] == '+' || p[i] == '-')) {
            number[k++] = static_cast<char>(p[i++]);
        }
        while (i < n && k + 1 < sizeof number &&
               ((p[i] >= '0' && p[i] <= '9') || (p[i] == '.' && !point))) {
            digits = digits || p[i] != '.';
            point = point || p[i] == '.';
            number[k++] = static_cast<char>(p[i++]);
        }
        number[k] = '\0';
        if (!digits || (i < n && ((p[i] >= '0' && p[i] <= '9') || p[i] == '.'))) {
            why = say("column %zu: %c without a number the model reads", column, letter);
            return false;
        }
        double v = 0;
        decimal(number, v);
        b.empty = false;
        if (letter == 'G' || letter == 'M') {
            const double tenths = v * 10;
            const int code = static_cast<int>(std::lround(tenths));
            if (v < 0 || std::fabs(tenths - code) > 1e-6 || (letter == 'M' && code % 10 != 0)) {
                why = say("column %zu: %c%s is not a code the model knows", column, letter, number);
                return false;
            }
            if (letter == 'G') {
                if (b.gCount == 12) {
                    why = say("column %zu: too many G codes in one block", column);
                    return false;
                }
                b.g[b.gCount++] = code;
            } else {
                if (b.mCount == 6) {
                    why = say("column %zu: too many M codes in one block", column);
                    return false;
                }
                b.m[b.mCount++] = code / 10;
            }
            continue;
        }
        if (b.has[letter - 'A']) {
            why = say("column %zu: %c twice in one block", column, letter);
            return false;
        }
        b.has[letter - 'A'] = true;
        b.value[letter - 'A'] = v;
    }
    if (percent && !b.empty) {
        why = "a '%' in a block with words";
        return false;
    }
    return true;
}

// The model's reading of each code: its modal group, 0 for the non-modal ones it follows.
enum Group {
    NONE_GROUP,
    MOTION,
    PLANE,
    DISTANCE,
    ARC_DISTANCE,
    FEED_MODE,
    UNITS,
    COMPENSATION,
    TOOL_LENGTH,
    CYCLE_RETURN,
    WORK,
    PATH,
    NON_MODAL,
    GROUPS
};

Group groupOf(int g) {
    switch (g) {
    case 0:
    case 10:
    case 20:
    case 30:
    case 382:
    case 383:
    case 384:
    case 385:
    case 800:
        return MOTION;
    case 170:
    case 180:
    case 190:
        return PLANE;
    case 900:
    case 910:
        return DISTANCE;
    case 901:
    case 911:
        return ARC_DISTANCE;
    case 930:
    case 940:
    case 950:
        return FEED_MODE;
    case 200:
    case 210:
        return UNITS;
    case 400:
    case 410:
    case 420:
        return COMPENSATION;
    case 430:
    case 431:
    case 490:
        return TOOL_LENGTH;
    case 980:
    case 990:
        return CYCLE_RETURN;
    case 540:
    case 550:
    case 560:
    case 570:
    case 580:
    case 590:
    case 591:
    case 592:
    case 593:
        return WORK;
    case 610:
    case 611:
    case 640:
        return PATH;
    case 40:
    case 100:
    case 280:
    case 300:
    case 530:
        return NON_MODAL;
    default:
        return g >= 810 && g <= 890 && g % 10 == 0 ? MOTION : NONE_GROUP;
    }
}

std::string gName(int code) {
    return code % 10 == 0 ? say("G%d", code / 10) : say("G%d.%d", code / 10, code % 10);
}

bool cycle(int motion) {
    return motion >= 810 && motion <= 890;
}

bool probe(int motion) {
    return motion >= 382 && motion <= 385;
}

// What the entry is held to while the model runs it; absent while the job itself runs.
struct Entry {
    const State *target;
    double safeZ;         // millimetres
    double tolerance;     // of a position: 1e-6 of the job's unit
    double safeTolerance; // of the safe Z, which the builder writes to 4 decimals
    bool plunged = false;
};

void forget(State &s, int axis, size_t line) {
    s.known[axis] = false;
    s.unknownSince[axis] = line;
}

// Whether the entry's state at this moment matches the job's for the spindle, coolant and
// tool; why not, when not.
std::string spindleDiffers(const State &now, const State &t);

bool run(State &s, const Block &b, size_t line, Entry *entry, std::string &why) {
    int byGroup[GROUPS];
    std::fill(std::begin(byGroup), std::end(byGroup), -1);
    for (int i = 0; i < b.gCount; i++) {
        const Group group = groupOf(b.g[i]);
        if (group == NONE_GROUP) {
            why = gName(b.g[i]) + (b.g[i] == 920 || (b.g[i] > 920 && b.g[i] < 930)
                                       ? " leaves an offset that no resume can rebuild"
                                       : " is not a code the model knows");
            return false;
        }
        if (byGroup[group] >= 0) {
            why = gName(byGroup[group]) + " and " + gName(b.g[i]) + " in one block";
            return false;
        }
        byGroup[group] = b.g[i];
    }
    bool spindleGroup = false, coolant[10] = {};
    for (int i = 0; i < b.mCount; i++) {
        const int m = b.m[i];
        const bool isSpindle = m == 3 || m == 4 || m == 5;
        const bool isCoolant = m == 7 || m == 8 || m == 9;
        if (m == 2 || m == 30) {
            why = say("M%d ends the program, and the controller's state after it is not known", m);
            return false;
        }
        if (!isSpindle && !isCoolant && m != 6 && m != 0 && m != 1) {
            why = say("M%d is not a code the model knows", m);
            return false;
        }
        if ((isSpindle && spindleGroup) ||
            (isCoolant && (coolant[m] || (m == 9 ? coolant[7] || coolant[8] : coolant[9])))) {
            why = say("two codes of one group in one block (M%d)", m);
            return false;
        }
        spindleGroup = spindleGroup || isSpindle;
        if (isCoolant) {
            coolant[m] = true;
        }
    }
    if (has(b, 'D') &&
        (entry != nullptr || (byGroup[COMPENSATION] != 410 && byGroup[COMPENSATION] != 420))) {
        why = "a D word without G41 or G42";
        return false;
    }
    if (const char c = wordAmong(b, "EO")) {
        why = say("a %c word, which the model does not follow", c);
        return false;
    }
    if (entry != nullptr) {
        static const int allowed[] = {0,   10,  20,  30,  40,  170, 180, 190, 200, 210, 400, 430,
                                      431, 490, 540, 550, 560, 570, 580, 590, 591, 592, 593, 610,
                                      611, 640, 800, 900, 901, 910, 911, 930, 940, 950, 980, 990};
        for (int i = 0; i < b.gCount; i++) {
            if (std::find(std::begin(allowed), std::end(allowed), b.g[i]) == std::end(allowed)) {
                why = gName(b.g[i]) + " has no place in an entry";
                return false;
            }
        }
        for (int i = 0; i < b.mCount; i++) {
            if (b.m[i] < 3) {
                why = say("M%d has no place in an entry", b.m[i]);
                return false;
            }
        }
        if (const char c = wordAmong(b, "IJKRL")) {
            why = say("a %c word has no place in an entry", c);
            return false;
        }
        const int arc = byGroup[MOTION];
        if (arc == 20 || arc == 30) {
            // Grbl answers an arc code without axis words with an error and goes on in the
            // motion mode it had, so a bare G2 never restores the mode it names.
            const int plane = byGroup[PLANE] >= 0 ? byGroup[PLANE] : s.plane;
            const char *inPlane = plane == 180 ? "XZ" : plane == 190 ? "YZ" : "XY";
            if (wordAmong(b, "XYZABCUVW") == '\0') {
                why = gName(arc) + " alone, without axis words: Grbl refuses it (error 26) and "
                                   "keeps the motion mode it had";
                return false;
            }
            if (wordAmong(b, inPlane) == '\0') {
                why = gName(arc) + " without an axis word in its plane: Grbl refuses it (error 32)";
                return false;
            }
            why = "an arc";
            return false;
        }
    }
    // 1. feed mode, F, S, T
    if (byGroup[FEED_MODE] >= 0) {
        s.feedMode = byGroup[FEED_MODE];
    }
    if (has(b, 'F')) {
        s.feed = {true, value(b, 'F')};
    }
    if (has(b, 'S')) {
        s.speed = {true, value(b, 'S')};
    }
    if (has(b, 'T')) {
        s.selected = {true, value(b, 'T')};
    }
    // 2. the tool change
    if (hasM(b, 6)) {
        if (entry != nullptr && (entry->plunged || !s.known[Z] ||
                                 s.position[Z] < entry->safeZ - entry->safeTolerance)) {
            why = "the tool change is not above the safe Z";
            return false;
        }
        s.loaded = s.selected.set ? s.selected : Number{true, -1};
    }
    // 3. spindle and coolant
    for (int i = 0; i < b.mCount; i++) {
        const int m = b.m[i];
        if (m == 3 || m == 4 || m == 5) {
            s.spindle = m;
        } else if (m == 7 || m == 9) {
            s.mist = {true, m == 7 ? 1.0 : 0.0};
        }
        if (m == 8 || m == 9) {
            s.flood = {true, m == 8 ? 1.0 : 0.0};
        }
    }
    // 4. dwell
    if (byGroup[NON_MODAL] == 40 && (!has(b, 'P') || value(b, 'P') < 0)) {
        why = "G4 without a dwell time P";
        return false;
    }
    // 5. plane, units, compensation, tool length
    if (byGroup[PLANE] >= 0) {
        s.plane = byGroup[PLANE];
    }
    if (byGroup[UNITS] >= 0) {
        if (s.units == 0) {
            // Numbers given in the machine's own units become unknown, but for zero.
            for (int a = 0; a < AXES; a++) {
                if (linear(a) && s.known[a] && s.position[a] != 0) {
                    forget(s, a, line);
                }
            }
            for (Number *length : {&s.pathP, &s.pathQ}) {
                if (length->set && length->value != 0) {
                    length->value = NAN; // given in units the model does not know
                }
            }
            if (s.highestSet && s.highest > 0) {
                s.highest *= MM_PER_INCH; // they may have been inches: the higher
            }
        }
        s.units = byGroup[UNITS];
    }
    if (byGroup[COMPENSATION] >= 0) {
        s.compensation = byGroup[COMPENSATION];
    }
    const double factor = unitFactor(s);
    if (byGroup[TOOL_LENGTH] >= 0) {
        const int kind = byGroup[TOOL_LENGTH];
        double h = 0;
        bool offsetGiven[AXES] = {};
        double offset[AXES] = {};
        if (kind == 430) {
            h = has(b, 'H') ? value(b, 'H') : s.loaded.set ? s.loaded.value : -2;
        } else if (kind == 431) {
            for (int a = 0; a < AXES; a++) {
                offsetGiven[a] = has(b, AXIS_NAMES[a]);
                offset[a] = offsetGiven[a] ? value(b, AXIS_NAMES[a]) * (linear(a) ? factor : 1) : 0;
            }
        }
        bool same = s.toolLength == kind && s.toolLengthH == h;
        for (int a = 0; a < AXES; a++) {
            same = same && s.offsetGiven[a] == offsetGiven[a] && s.offset[a] == offset[a];
        }
        if (!same) {
            forget(s, Z, line);
        }
        s.toolLength = kind;
        s.toolLengthH = h;
        for (int a = 0; a < AXES; a++) {
            s.offsetGiven[a] = offsetGiven[a];
            s.offset[a] = offset[a];
        }
    } else if (has(b, 'H')) {
        why = "an H word without G43";
        return false;
    }
    // 6. work system, path, distance modes, cycle return
    if (byGroup[WORK] >= 0) {
        if (s.work != byGroup[WORK]) {
            for (int a = 0; a < AXES; a++) {
                forget(s, a, line);
            }
        }
        s.work = byGroup[WORK];
    }
    if (byGroup[PATH] >= 0) {
        s.path = byGroup[PATH];
        // P and Q are lengths, held as the controller holds them: through a change of units
        s.pathP =
            s.path == 640 && has(b, 'P') ? Number{true, value(b, 'P') * unitFactor(s)} : Number{};
        s.pathQ =
            s.path == 640 && has(b, 'Q') ? Number{true, value(b, 'Q') * unitFactor(s)} : Number{};
    }
    if (byGroup[DISTANCE] >= 0) {
        s.distance = byGroup[DISTANCE];
    }
    if (byGroup[ARC_DISTANCE] >= 0) {
        s.arcDistance = byGroup[ARC_DISTANCE];
    }
    if (byGroup[CYCLE_RETURN] >= 0) {
        s.cycleReturn = byGroup[CYCLE_RETURN];
    }
    bool axisWords = false;
    for (int a = 0; a < AXES; a++) {
        if (has(b, AXIS_NAMES[a])) {
            axisWords = true;
            s.appeared[a] = true;
        }
    }
    // 7. the non-modal codes that use the axis words
    const int nonModal = byGroup[NON_MODAL];
    if (nonModal == 100 || nonModal == 280 || nonModal == 300) {
        if (nonModal == 100 && !has(b, 'L')) {
            why = "G10 without L";
            return false;
        }
        if (byGroup[MOTION] >= 0) {
            why = gName(nonModal) + " and a motion code in one block";
            return false;
        }
        for (int a = 0; a < AXES; a++) {
            forget(s, a, line);
        }
        return true;
    }
    if (byGroup[TOOL_LENGTH] == 431) {
        if (byGroup[MOTION] >= 0) {
            why = "G43.1 and a motion code in one block";
            return false;
        }
        return true; // its axis words are the offset
    }
    // 8. the motion
    if (byGroup[MOTION] >= 0) {
        s.motion = byGroup[MOTION];
    }
    if (!axisWords) {
        return true;
    }
    if (s.motion < 0 || s.motion == 800) {
        if (entry != nullptr) {
            why = s.motion < 0 ? "axis words while the motion mode is not known"
                               : "axis words while the motion mode is G80";
            return false;
        }
        // The machine's own mode may be a cycle, or none: where these axes end is not known.
        for (int a = 0; a < AXES; a++) {
            if (has(b, AXIS_NAMES[a])) {
                forget(s, a, line);
            }
        }
        return true;
    }
    const bool machine = nonModal == 530;
    if (machine && s.motion != 0 && s.motion != 10) {
        why = "G53 without G0 or G1";
        return false;
    }
    State before = s;
    const bool relative = s.distance == 910;
    for (int a = 0; a < AXES; a++) {
        if (!has(b, AXIS_NAMES[a])) {
            continue;
        }
        const double v = value(b, AXIS_NAMES[a]) * (linear(a) ? factor : 1);
        if (machine || probe(s.motion) || (cycle(s.motion) && (a == Z || relative))) {
            forget(s, a, line); // a move in machine coordinates, a probe, a hole's return level
        } else if (!relative) {
            s.position[a] = v;
            s.known[a] = true;
        } else if (s.known[a]) {
            s.position[a] += v;
        }
    }
    if (cycle(s.motion)) {
        forget(s, Z, line);
    }
    if (s.known[Z] && (!s.highestSet || s.position[Z] > s.highest)) {
        s.highestSet = true;
        s.highest = s.position[Z];
    }
    if (entry == nullptr) {
        return true;
    }
    // The entry's own moves: only rapids above the safe Z across, and the one plunge.
    if (machine || (s.motion != 0 && s.motion != 10)) {
        why = s.motion == 20 || s.motion == 30 ? "an arc" : "a move that is neither G0 nor G1";
        return false;
    }
    if (entry->plunged) {
        why = "a move after the plunge";
        return false;
    }
    if (before.distance == 0) {
        why = "a move while the distance mode is not known";
        return false;
    }
    if (before.compensation == 410 || before.compensation == 420) {
        why = "a move with cutter compensation on";
        return false;
    }
    bool across = false;
    for (int a = 0; a < AXES; a++) {
        across = across || (a != Z && has(b, AXIS_NAMES[a]));
    }
    const double low = entry->safeZ - entry->safeTolerance;
    if (across) {
        if (s.motion != 0) {
            why = "a feed move across the work";
            return false;
        }
        if (!before.known[Z] || !s.known[Z]) {
            why = "a move across while Z is not known";
            return false;
        }
        if (before.position[Z] < low || s.position[Z] < low) {
            why = say("a move across below the safe Z (Z%g, safe Z %g)", s.position[Z] / factor,
                      entry->safeZ / factor);
            return false;
        }
        return true;
    }
    if (s.motion == 0) {
        if (s.known[Z] && s.position[Z] < low &&
            (!before.known[Z] || s.position[Z] < before.position[Z] - entry->tolerance)) {
            why = say("a rapid down below the safe Z (to Z%g, safe Z %g)", s.position[Z] / factor,
                      entry->safeZ / factor);
            return false;
        }
        return true;
    }
    // The plunge.
    const State &t = *entry->target;
    entry->plunged = true;
    for (int a = 0; a < AXES; a++) {
        if (a != Z && t.known[a] &&
            (!s.known[a] || !near(s.position[a], t.position[a], entry->tolerance))) {
            why = say(
                "the plunge is not above the start point: %c is not where the resume line starts",
                AXIS_NAMES[a]);
            return false;
        }
    }
    if (!s.known[Z] || !near(s.position[Z], t.position[Z], entry->tolerance)) {
        why = "the plunge does not end at the start point's Z";
        return false;
    }
    if (before.known[Z] && s.position[Z] > before.position[Z] + entry->tolerance) {
        why = "the plunge goes up";
        return false;
    }
    if (s.feedMode != 940) {
        why = "the plunge is not fed in units per minute (G94)";
        return false;
    }
    if (!t.feed.set) {
        why = "the plunge's feed: the job set no F before the resume line";
        return false;
    }
    if (!s.feed.set || !near(s.feed.value, t.feed.value, 1e-9 * (1 + std::fabs(t.feed.value)))) {
        why = "the plunge is not fed at the job's F";
        return false;
    }
    why = spindleDiffers(s, t);
    if (!why.empty()) {
        why = "at the plunge, " + why;
        return false;
    }
    return true;
}

std::string numberText(const Number &n, const char *letter) {
    return n.set ? say("%s%g", letter, n.value) : std::string("not set");
}

std::string spindleDiffers(const State &now, const State &t) {
    if (t.spindle != 0 && now.spindle != t.spindle) {
        return say("the spindle is %s, the job had M%d",
                   now.spindle ? say("M%d", now.spindle).c_str() : "not set", t.spindle);
    }
    if (t.speed.set && (!now.speed.set || now.speed.value != t.speed.value)) {
        return "the spindle speed is " + numberText(now.speed, "S") + ", the job had " +
               numberText(t.speed, "S");
    }
    if (t.mist.set && (!now.mist.set || now.mist.value != t.mist.value)) {
        return t.mist.value != 0 ? "mist coolant (M7) is not on" : "mist coolant (M7) is not off";
    }
    if (t.flood.set && (!now.flood.set || now.flood.value != t.flood.value)) {
        return t.flood.value != 0 ? "flood coolant (M8) is not on"
                                  : "flood coolant (M8) is not off";
    }
    if (t.loaded.set && (!now.loaded.set || now.loaded.value != t.loaded.value)) {
        return "the tool in the spindle is " + numberText(now.loaded, "T") + ", the job had " +
               numberText(t.loaded, "T");
    }
    if (t.selected.set && (!now.selected.set || now.selected.value != t.selected.value)) {
        return "the selected tool is " + numberText(now.selected, "T") + ", the job had " +
               numberText(t.selected, "T");
    }
    return "";
}

std::string codeText(int code) {
    return code == 0 ? std::string("not set") : gName(code);
}

// The first component of the final state that differs from the job's, as a sentence.
// ownMotion: the resume line sets the motion mode itself, so the entry need not leave it.
std::string differs(const State &now, const State &t, double tolerance, bool ownMotion) {
    struct Modal {
        const char *name;
        int have, want;
    } const modal[] = {
        {"units", now.units, t.units},
        {"distance mode", now.distance, t.distance == 0 ? 900 : t.distance},
        {"arc distance mode", now.arcDistance, t.arcDistance},
        {"plane", now.plane, t.plane},
        {"feed mode", now.feedMode, t.feedMode},
        {"work system", now.work, t.work},
        {"tool length offset", now.toolLength, t.toolLength},
        {"cutter compensation", now.compensation, t.compensation},
        {"canned-cycle return", now.cycleReturn, t.cycleReturn},
        {"path mode", now.path, t.path},
    };
    const Modal *m = std::find_if(std::begin(modal), std::end(modal),
                                  [](const Modal &c) { return c.want != 0 && c.have != c.want; });
    if (m != std::end(modal)) {
        return say("the %s %s %s, the job had %s", m->name,
                   m->name[strlen(m->name) - 1] == 's' ? "are" : "is", codeText(m->have).c_str(),
                   codeText(m->want).c_str());
    }
    if (t.toolLength != 0) {
        bool same = now.toolLengthH == t.toolLengthH;
        for (int a = 0; a < AXES; a++) {
            same = same && now.offsetGiven[a] == t.offsetGiven[a] &&
                   near(now.offset[a], t.offset[a], tolerance);
        }
        if (!same) {
            return "the tool length offset's H or offset differs from the job's";
        }
    }
    if (t.path == 640 && (now.pathP.set != t.pathP.set || now.pathQ.set != t.pathQ.set ||
                          !near(now.pathP.value, t.pathP.value, tolerance) ||
                          !near(now.pathQ.value, t.pathQ.value, tolerance))) {
        return std::isnan(t.pathP.value) || std::isnan(t.pathQ.value)
                   ? "G64's P or Q was given before the units were set: in units not known"
                   : "G64's P or Q differs from the job's";
    }
    if (t.feed.set && (!now.feed.set ||
                       !near(now.feed.value, t.feed.value, 1e-9 * (1 + std::fabs(t.feed.value))))) {
        return "F is " + numberText(now.feed, "F") + ", the job had " + numberText(t.feed, "F");
    }
    std::string spindle = spindleDiffers(now, t);
    if (!spindle.empty()) {
        return spindle;
    }
    if (!ownMotion && t.motion >= 0 && now.motion != t.motion) {
        return "the motion mode is " +
               (now.motion < 0 ? std::string("not set") : gName(now.motion)) + ", the job had " +
               gName(t.motion);
    }
    if (!ownMotion && t.motion < 0 && now.motion != 0 && now.motion != 10) {
        return "the motion mode is not left G0 or G1";
    }
    const double factor = unitFactor(t);
    for (int a = 0; a < AXES; a++) {
        if (t.known[a] && (!now.known[a] || !near(now.position[a], t.position[a], tolerance))) {
            const double f = linear(a) ? factor : 1;
            return now.known[a] ? say("%c is at %g, the job was at %g", AXIS_NAMES[a],
                                      now.position[a] / f, t.position[a] / f)
                                : say("%c is not known, the job was at %g", AXIS_NAMES[a],
                                      t.position[a] / f);
        }
    }
    return "";
}

// The deliberately wrong start: every component the job set otherwise, every axis elsewhere.
State wrong(const State &t) {
    State s;
    s.units = t.units == 200 ? 210 : t.units == 210 ? 200 : 0;
    s.distance = t.distance == 910 ? 900 : 910;
    s.arcDistance = t.arcDistance == 901 ? 911 : t.arcDistance == 911 ? 901 : 0;
    s.plane = t.plane == 0 ? 0 : t.plane == 170 ? 180 : 170;
    s.feedMode = t.feedMode == 0 ? 0 : t.feedMode == 950 ? 940 : 950;
    s.feed = t.feed.set ? Number{true, t.feed.value * 2 + 1} : Number{};
    s.work = t.work == 0 ? 0 : t.work == 540 ? 550 : 540;
    if (t.toolLength != 0) {
        s.toolLength = 430;
        s.toolLengthH = t.toolLength == 430 ? t.toolLengthH + 1 : 99;
    }
    s.compensation = t.compensation == 0 ? 0 : t.compensation == 400 ? 410 : 400;
    s.cycleReturn = t.cycleReturn == 0 ? 0 : t.cycleReturn == 980 ? 990 : 980;
    s.selected = t.selected.set ? Number{true, t.selected.value + 1} : Number{};
    s.loaded = t.loaded.set ? Number{true, t.loaded.value + 1} : Number{};
    s.spindle = t.spindle == 0 ? 0 : t.spindle == 3 ? 4 : 3;
    s.speed = t.speed.set ? Number{true, t.speed.value + 100} : Number{};
    s.mist = t.mist.set ? Number{true, 1 - t.mist.value} : Number{};
    s.flood = t.flood.set ? Number{true, 1 - t.flood.value} : Number{};
    if (t.path != 0) {
        s.path = t.path == 640 ? 610 : 640;
        s.pathP = s.path == 640 ? Number{true, 0.5} : Number{};
    }
    s.motion = t.motion == 20 ? 30 : 20;
    const double away[AXES] = {7.5, -6.25, -3, 11, 11, 11, 11, 11, 11};
    for (int a = 0; a < AXES; a++) {
        s.known[a] = true;
        s.position[a] = t.known[a] ? t.position[a] + away[a] : 13;
    }
    return s;
}

} // namespace gcode

// ---- HP-GL -------------------------------------------------------------------------------

namespace hpgl {

const int MAX_PARAMS = 8;
const unsigned char ETX = 0x03;

enum Kind { NEVER, DEFAULT, GIVEN, UNSURE };

// A state command as the plotter holds it: never set, at its default (by IN or DF), as given
// last, or not known (set before an IN that may or may not reset it).
struct Value {
    Kind kind = NEVER;
    char mnemonic[3] = {};
    int count = 0;
    double p[MAX_PARAMS] = {};
    unsigned char terminator = ETX; // DT only
};

enum Component {
    SP,
    LT,
    VS,
    FS,
    IP,
    SC,
    IW,
    RO,
    DT,
    DIRECTION,
    SIZE,
    SL,
    CS,
    CA,
    FONT,
    LO,
    ES,
    COMPONENTS
};
const char *const NAMES[COMPONENTS] = {"SP", "LT", "VS",    "FS",    "IP",    "SC",
                                       "IW", "RO", "DT",    "DI/DR", "SI/SR", "SL",
                                       "CS", "CA", "SS/SA", "LO",    "ES"};

// What IN and DF reset, from the HP-GL/2 chapter of HP's PCL 5 reference and the HP-GL
// references of plotters that follow it. IN: everything DF resets, and IP, RO, the pen up and
// the position (unknown: the lower left of a frame the model does not know). SP, VS and FS are
// left to neither table: the references differ, so what a job set before an IN is not known.
const bool DF_RESETS[COMPONENTS] = {false, true, false, false, false, true, true, false, true,
                                    true,  true, true,  true,  true,  true, true, true};
const bool IN_UNSURE[COMPONENTS] = {true,  false, true,  true,  false, false, false, false, false,
                                    false, false, false, false, false, false, false, false};

enum At { IDLE, MNEMONIC, PARAMS, LABEL, DT_CHAR, QUOTE_OPEN, QUOTED };

struct State {
    Value v[COMPONENTS];
    double x = 0, y = 0; // in the units PA takes at the moment: user units while SC scales
    size_t unknownSince = 0;
    const char *unknownWhy = "";
    int mode = 0; // 0 never set, 1 PA, 2 PR
    bool down = false;
    bool known = true;
    unsigned char terminator = ETX;
    // The reader, between two bytes of the stream.
    At at = IDLE;
    double params[MAX_PARAMS] = {};
    double pendingX = 0;
    size_t numberLength = 0;
    int count = 0;
    int coordinates = 0;
    char mn[3] = {};
    char number[64] = {};
};

bool scaling(const State &s) {
    return s.v[SC].kind == GIVEN && s.v[SC].count >= 4;
}

double rotation(const State &s) {
    return s.v[RO].kind == GIVEN && s.v[RO].count == 1 ? s.v[RO].p[0] : 0;
}

bool sameValue(const Value &a, const Value &b) {
    if (a.kind != b.kind) {
        return false;
    }
    if (a.kind != GIVEN) {
        return true;
    }
    if (strcmp(a.mnemonic, b.mnemonic) != 0 || a.count != b.count || a.terminator != b.terminator) {
        return false;
    }
    for (int i = 0; i < a.count; i++) {
        if (!near(a.p[i], b.p[i], 1e-9 * (1 + std::fabs(a.p[i])))) {
            return false;
        }
    }
    return true;
}

void lose(State &s, size_t line, const char *why) {
    s.known = false;
    s.unknownSince = line;
    s.unknownWhy = why;
}

// Sets the frame in which PA numbers are read; a change the model cannot convert through
// loses the position until the next absolute move.
void setFrame(State &s, Component c, const Value &next, size_t line) {
    const bool scaledBefore = scaling(s);
    const double angleBefore = rotation(s);
    const bool changed = !sameValue(s.v[c], next);
    s.v[c] = next;
    if (!changed) {
        return;
    }
    if ((c == SC && (scaledBefore || scaling(s))) || (c == IP && scaling(s)) ||
        (c == RO && angleBefore != rotation(s))) {
        lose(s, line, "a change of scaling or rotation");
    }
}

void defaults(State &s, bool initialize, size_t line) {
    const bool scaledBefore = scaling(s);
    for (int c = 0; c < COMPONENTS; c++) {
        if (DF_RESETS[c] || (initialize && (c == IP || c == RO))) {
            s.v[c] = Value{};
            s.v[c].kind = DEFAULT;
        } else if (initialize && IN_UNSURE[c] && s.v[c].kind != NEVER) {
            s.v[c].kind = UNSURE;
        }
    }
    s.mode = 1;
    s.terminator = ETX;
    if (initialize) {
        s.down = false;
        lose(s, line, "IN");
    } else if (scaledBefore) {
        lose(s, line, "DF ends the scaling");
    }
}

bool letter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is(const State &s, const char *mnemonic) {
    return s.mn[0] == mnemonic[0] && s.mn[1] == mnemonic[1];
}

bool move(State &s, double x, double y, size_t line, bool entry, std::string &why) {
    (void)line;
    if (entry && s.down) {
        why = "a move with the pen down";
        return false;
    }
    if (s.mode == 2) {
        s.x += x;
        s.y += y;
    } else {
        s.x = x;
        s.y = y;
        s.known = true;
    }
    return true;
}

bool endNumber(State &s, size_t line, bool entry, std::string &why) {
    if (s.numberLength == 0) {
        return true;
    }
    s.number[s.numberLength] = '\0';
    s.numberLength = 0;
    double v = 0;
    if (!decimal(s.number, v)) {
        why = say("%s: a parameter the model does not read (%s)", s.mn, s.number);
        return false;
    }
    if (is(s, "PA") || is(s, "PR") || is(s, "PU") || is(s, "PD")) {
        if (entry && is(s, "PD")) {
            why = "PD with coordinates draws";
            return false;
        }
        if (s.coordinates++ % 2 == 0) {
            s.pendingX = v;
            return true;
        }
        return move(s, s.pendingX, v, line, entry, why);
    }
    if (s.count == MAX_PARAMS) {
        why = say("%s with more parameters than it takes", s.mn);
        return false;
    }
    s.params[s.count++] = v;
    return true;
}

Value given(const State &s) {
    Value v;
    v.kind = GIVEN;
    v.mnemonic[0] = s.mn[0];
    v.mnemonic[1] = s.mn[1];
    v.count = s.count;
    for (int i = 0; i < s.count; i++) {
        v.p[i] = s.params[i];
    }
    return v;
}

// Carries out the command whose parameters have all been read.
bool endCommand(State &s, size_t line, bool entry, std::string &why) {
    if (!endNumber(s, line, entry, why)) {
        return false;
    }
    s.at = IDLE;
    const int n = s.count;
    auto counts = [&](int a, int b) {
        if (n < a || n > b) {
            why = say("%s with %d parameters", s.mn, n);
            return false;
        }
        return true;
    };
    if (is(s, "PA") || is(s, "PR") || is(s, "PU") || is(s, "PD")) {
        if (s.coordinates % 2 != 0) {
            why = say("%s with an odd number of coordinates", s.mn);
            return false;
        }
        return true;
    }
    if (is(s, "AA") || is(s, "AR")) {
        if (!counts(3, 4)) {
            return false;
        }
        if (s.known) {
            const double cx = is(s, "AA") ? s.params[0] : s.x + s.params[0];
            const double cy = is(s, "AA") ? s.params[1] : s.y + s.params[1];
            const double turn = s.params[2] * M_PI / 180;
            const double dx = s.x - cx, dy = s.y - cy;
            s.x = cx + dx * std::cos(turn) - dy * std::sin(turn);
            s.y = cy + dx * std::sin(turn) + dy * std::cos(turn);
        }
        return true;
    }
    if (is(s, "CI")) {
        return counts(1, 2); // the pen comes back to the centre
    }
    if (is(s, "IN") || is(s, "DF")) {
        if (!counts(0, is(s, "IN") ? 1 : 0)) {
            return false;
        }
        defaults(s, is(s, "IN"), line);
        return true;
    }
    if (is(s, "CO")) {
        return true;
    }
    Value v = given(s);
    if (n == 0 && (is(s, "IP") || is(s, "SC") || is(s, "IW") || is(s, "RO"))) {
        v = Value{};
        v.kind = DEFAULT;
    }
    if (is(s, "IP")) {
        if (n != 0 && n != 2 && !counts(4, 4)) {
            return false;
        }
        setFrame(s, IP, v, line);
        return true;
    }
    if (is(s, "SC")) {
        if (n != 0 && (n < 4 || n > 7 ||
                       (n >= 5 && s.params[4] != 0 && s.params[4] != 1 && s.params[4] != 2) ||
                       (n >= 5 && s.params[4] == 2 && n != 5))) {
            why = "SC with parameters the model does not follow";
            return false;
        }
        setFrame(s, SC, v, line);
        return true;
    }
    if (is(s, "RO")) {
        if (n == 1 && s.params[0] != 0 && s.params[0] != 90 && s.params[0] != 180 &&
            s.params[0] != 270) {
            why = "RO with an angle other than 0, 90, 180 or 270";
            return false;
        }
        if (!counts(0, 1)) {
            return false;
        }
        setFrame(s, RO, v, line);
        return true;
    }
    if (is(s, "IW")) {
        if (n != 0 && !counts(4, 4)) {
            return false;
        }
        s.v[IW] = v;
        return true;
    }
    if (is(s, "DT")) {
        v.terminator = s.terminator;
        s.v[DT] = v;
        return counts(0, 1);
    }
    struct Slot {
        const char *mnemonic;
        Component c;
    } const slots[] = {{"SP", SP},        {"LT", LT},   {"VS", VS},   {"FS", FS}, {"DI", DIRECTION},
                       {"DR", DIRECTION}, {"SI", SIZE}, {"SR", SIZE}, {"SL", SL}, {"CS", CS},
                       {"CA", CA},        {"SS", FONT}, {"SA", FONT}, {"LO", LO}, {"ES", ES}};
    const Slot *slot = std::find_if(std::begin(slots), std::end(slots),
                                    [&](const Slot &c) { return is(s, c.mnemonic); });
    if (slot != std::end(slots)) {
        s.v[slot->c] = v;
        return true;
    }
    why = say("%s is not a command the model knows", s.mn);
    return false;
}

// The mnemonic has been read: what it does before its parameters.
bool beginCommand(State &s, size_t line, bool entry, std::string &why) {
    s.mn[0] = static_cast<char>(s.mn[0] & ~0x20);
    s.mn[1] = static_cast<char>(s.mn[1] & ~0x20);
    s.mn[2] = '\0';
    s.count = 0;
    s.coordinates = 0;
    s.numberLength = 0;
    static const char *const known[] = {"IN", "DF", "IP", "SC", "IW", "RO", "SP", "LT",
                                        "VS", "FS", "PA", "PR", "PU", "PD", "DT", "DI",
                                        "DR", "SI", "SR", "SL", "CS", "CA", "SS", "SA",
                                        "LO", "ES", "AA", "AR", "CI", "LB", "CO"};
    const int entryKnown = 26; // the first ones: state and pen-up moves only
    for (int i = 0; i < static_cast<int>(sizeof known / sizeof known[0]); i++) {
        if (!is(s, known[i])) {
            continue;
        }
        if (entry && i >= entryKnown) {
            why = say("%s has no place in an entry", s.mn);
            return false;
        }
        if (is(s, "PU")) {
            s.down = false;
        } else if (is(s, "PD")) {
            s.down = true;
        } else if (is(s, "PA")) {
            s.mode = 1;
        } else if (is(s, "PR")) {
            s.mode = 2;
        }
        s.at = is(s, "LB") ? LABEL : is(s, "DT") ? DT_CHAR : is(s, "CO") ? QUOTE_OPEN : PARAMS;
        if (is(s, "LB")) {
            lose(s, line, "a label, whose width moves the pen");
        }
        return true;
    }
    why = is(s, "PE") ? std::string("PE, whose encoded moves the model does not follow")
                      : say("%s is not a command the model knows", s.mn);
    return false;
}

bool feed(State &s, unsigned char c, size_t line, bool entry, std::string &why) {
    if (c == 0x1B && s.at != DT_CHAR) {
        // Device control may stand anywhere, inside a label or a string too.
        why = "an ESC sequence, which may do anything";
        return false;
    }
    switch (s.at) {
    case LABEL:
        if (c == s.terminator) {
            s.at = IDLE;
        }
        return true;
    case DT_CHAR:
        if (c == ';') {
            s.terminator = ETX;
            s.v[DT] = Value{};
            s.v[DT].kind = DEFAULT;
            s.at = IDLE;
            return true;
        }
        if (c == '\0' || c == 0x1B) {
            why = "DT with a terminator the model does not take";
            return false;
        }
        s.terminator = c;
        s.at = PARAMS;
        return true;
    case QUOTE_OPEN:
        if (blank(c)) {
            return true;
        }
        if (c == '"') {
            s.at = QUOTED;
            return true;
        }
        s.at = PARAMS;
        break;
    case QUOTED:
        if (c == '"') {
            s.at = PARAMS;
        }
        return true;
    case MNEMONIC:
        if (!letter(c)) {
            why = say("%c followed by byte 0x%02X: not a command", s.mn[0], c);
            return false;
        }
        s.mn[1] = static_cast<char>(c);
        return beginCommand(s, line, entry, why);
    default:
        break;
    }
    if (s.at == IDLE) {
        if (blank(c) || c == ';') {
            return true;
        }
        if (!letter(c)) {
            why = say("byte 0x%02X between commands", c);
            return false;
        }
        s.mn[0] = static_cast<char>(c);
        s.at = MNEMONIC;
        return true;
    }
    // PARAMS
    if ((c >= '0' && c <= '9') || c == '.') {
        if (s.numberLength + 1 >= sizeof s.number) {
            why = say("%s: a number too long to read", s.mn);
            return false;
        }
        s.number[s.numberLength++] = static_cast<char>(c);
        return true;
    }
    if (c == '+' || c == '-') {
        if (!endNumber(s, line, entry, why)) {
            return false;
        }
        s.number[s.numberLength++] = static_cast<char>(c);
        return true;
    }
    if (c == ',' || blank(c)) {
        return endNumber(s, line, entry, why);
    }
    if (c == ';') {
        return endCommand(s, line, entry, why);
    }
    if (letter(c)) {
        if (!endCommand(s, line, entry, why)) {
            return false;
        }
        s.mn[0] = static_cast<char>(c);
        s.at = MNEMONIC;
        return true;
    }
    why = say("%s: byte 0x%02X in its parameters", s.mn, c);
    return false;
}

// The tolerance of a position in the units PA takes: half a plotter unit, in user units while
// SC scales, when the scaling's factor is known.
double tolerance(const State &s, bool forY) {
    if (!scaling(s)) {
        return 0.5;
    }
    const Value &sc = s.v[SC];
    const Value &ip = s.v[IP];
    const int type = sc.count >= 5 ? static_cast<int>(sc.p[4]) : 0;
    double factor = 0;
    if (type == 2) {
        factor = forY ? sc.p[3] : sc.p[1];
    } else if (ip.kind == GIVEN && ip.count == 4) {
        const double fx = (ip.p[2] - ip.p[0]) / (sc.p[1] - sc.p[0]);
        const double fy = (ip.p[3] - ip.p[1]) / (sc.p[3] - sc.p[2]);
        factor = type == 1 ? std::min(std::fabs(fx), std::fabs(fy)) : forY ? fy : fx;
    }
    factor = std::fabs(factor);
    return factor > 0 && std::isfinite(factor) ? 0.5 / factor : 0.5e-4;
}

std::string valueText(const Value &v) {
    switch (v.kind) {
    case NEVER:
        return "not set";
    case DEFAULT:
        return "at its default";
    case UNSURE:
        return "not known";
    default:
        break;
    }
    std::string text = v.mnemonic;
    if (v.mnemonic[0] == 'D' && v.mnemonic[1] == 'T') {
        text += say("(terminator 0x%02X)", v.terminator);
    }
    for (int i = 0; i < v.count; i++) {
        text += say("%s%g", i == 0 ? "" : ",", v.p[i]);
    }
    return text;
}

std::string differs(const State &now, const State &t) {
    const int mode = t.mode == 0 ? 1 : t.mode;
    if (now.mode != mode) {
        return say("the plotting mode is %s, the job had %s",
                   now.mode == 2   ? "PR"
                   : now.mode == 1 ? "PA"
                                   : "not set",
                   mode == 2 ? "PR" : "PA");
    }
    if (now.down != t.down) {
        return t.down ? "the pen is up, the job had it down" : "the pen is down, the job had it up";
    }
    for (int c = 0; c < COMPONENTS; c++) {
        if (t.v[c].kind == UNSURE) {
            return say("%s: the job set it before an IN, and whether IN resets it is not known",
                       NAMES[c]);
        }
        if (t.v[c].kind != NEVER && !sameValue(now.v[c], t.v[c])) {
            return say("%s is %s, the job had %s%s", NAMES[c], valueText(now.v[c]).c_str(),
                       t.v[c].kind == DEFAULT ? "it " : "", valueText(t.v[c]).c_str());
        }
    }
    if (now.terminator != t.terminator) {
        return "the label terminator differs from the job's";
    }
    if (!now.known || !near(now.x, t.x, tolerance(t, false)) ||
        !near(now.y, t.y, tolerance(t, true))) {
        return now.known ? say("the pen is at %g,%g, the job was at %g,%g", now.x, now.y, t.x, t.y)
                         : say("the pen's position is not known, the job was at %g,%g", t.x, t.y);
    }
    return "";
}

State wrong(const State &t) {
    State s;
    s.mode = t.mode == 2 ? 1 : 2;
    s.down = true;
    for (int c = 0; c < COMPONENTS; c++) {
        if (t.v[c].kind == NEVER) {
            continue;
        }
        Value &v = s.v[c];
        v.kind = GIVEN;
        v.mnemonic[0] = 'Z';
        v.mnemonic[1] = 'Z';
        v.count = 4;
        for (int i = 0; i < 4; i++) {
            v.p[i] = 7 + i;
        }
        if (c == RO) {
            memcpy(v.mnemonic, "RO", 2);
            v.count = 1;
            v.p[0] = rotation(t) == 90 ? 180 : 90;
        }
        if (c == DT) {
            v.terminator = t.terminator == '@' ? '*' : '@';
            s.terminator = v.terminator;
        }
    }
    s.known = true;
    s.x = t.known ? t.x + 123 : 4321;
    s.y = t.known ? t.y - 77 : 1234;
    return s;
}

} // namespace hpgl

// ---- The proof ---------------------------------------------------------------------------

// A line's bytes as the controller gets them; G-code without its line end.
struct Text {
    const unsigned char *p;
    size_t n;
};

Text blockOf(const unsigned char *p, size_t n) {
    while (n > 0 && (p[n - 1] == '\n' || p[n - 1] == '\r')) {
        n--;
    }
    return {p, n};
}

bool runGcode(gcode::State &s, const unsigned char *p, size_t n, size_t line, gcode::Entry *entry,
              std::string &why) {
    const Text t = blockOf(p, n);
    gcode::Block b;
    if (!gcode::parse(t.p, t.n, b, why)) {
        return false;
    }
    return gcode::run(s, b, line, entry, why);
}

bool runHpgl(hpgl::State &s, const unsigned char *p, size_t n, size_t line, bool entry,
             std::string &why) {
    for (size_t i = 0; i < n; i++) {
        if (!hpgl::feed(s, p[i], line, entry, why)) {
            return false;
        }
    }
    return true;
}

// Runs the preamble from one start state, line by line, as trazolin would send it.
std::string runPreamble(const Claim &claim, gcode::State *g, hpgl::State *h, gcode::Entry *entry) {
    const std::string &text = claim.preamble;
    size_t at = 0;
    if (text.size() >= 3 && memcmp(text.data(), BYTE_ORDER_MARK, 3) == 0) {
        at = 3;
    }
    if (at == text.size()) {
        return "the preamble is empty";
    }
    if (text.back() != '\n') {
        return "the preamble's last line has no line end: the resume line would join it";
    }
    size_t number = 0;
    while (at < text.size()) {
        const size_t lf = text.find('\n', at);
        const size_t length = lf - at + 1;
        const auto *p = reinterpret_cast<const unsigned char *>(text.data()) + at;
        number++;
        std::string why;
        if (length > PIECE_MAX) {
            why = say("%zu bytes with its line end, more than one piece of %zu", length, PIECE_MAX);
        } else if (memchr(p, '\0', length) != nullptr) {
            why = "a NUL byte, which stops trazolin";
        } else if (p[0] != '#' && !lineSent(p[0], length)) {
            why = "2 bytes or fewer with its line end: never sent";
        } else if (p[0] != '#' && !(g != nullptr ? runGcode(*g, p, length, number, entry, why)
                                                 : runHpgl(*h, p, length, number, true, why))) {
            why = why.empty() ? std::string("refused") : why;
        }
        if (!why.empty()) {
            return say("preamble line %zu: ", number) + why;
        }
        at = lf + 1;
    }
    if (h != nullptr && h->at != hpgl::IDLE) {
        return "the preamble's last command is not ended with ';'";
    }
    return "";
}

// Whether the first line sent from the resume line on sets the motion mode itself, before any
// move of its own. A line the model cannot read or would not run does not: the controller may
// refuse it and go on in the mode the entry left.
bool setsMotion(Reader &r, const JobLine &first, const gcode::State &t, size_t number) {
    JobLine line = first;
    while (!line.nul && line.whole && !sent(line)) {
        if (nextLine(r, line) != 1) {
            return false;
        }
        number++;
    }
    if (line.nul || !line.whole) {
        return false;
    }
    const Text text = blockOf(line.bytes, line.length);
    gcode::Block b;
    std::string why;
    if (!gcode::parse(text.p, text.n, b, why) || std::none_of(b.g, b.g + b.gCount, [](int code) {
            return gcode::groupOf(code) == gcode::MOTION;
        })) {
        return false;
    }
    gcode::State s = t;
    return gcode::run(s, b, number, nullptr, why);
}

std::string proveGcode(const Claim &claim, const gcode::State &t, bool ownMotion) {
    using namespace gcode;
    for (int a = 0; a < AXES; a++) {
        if ((a <= Z || t.appeared[a]) && !t.known[a]) {
            return t.unknownSince[a] == 0
                       ? say("the position of %c before line %zu is not known", AXIS_NAMES[a],
                             claim.line)
                       : say("the position of %c before line %zu is not known (since line %zu)",
                             AXIS_NAMES[a], claim.line, t.unknownSince[a]);
        }
    }
    if (cycle(t.motion) || probe(t.motion)) {
        return "a canned cycle or a probe is the motion mode before line " +
               std::to_string(claim.line);
    }
    if (t.compensation == 410 || t.compensation == 420) {
        return "cutter compensation is on before line " + std::to_string(claim.line);
    }
    if (t.feedMode == 930) {
        return "inverse time feed (G93) is in force before line " + std::to_string(claim.line);
    }
    const double factor = unitFactor(t);
    Entry entry{&t, 0, 1e-6 * factor, 0.5e-4 * factor, false};
    if (claim.safeZGiven) {
        entry.safeZ = claim.safeZ * factor;
    } else if (t.highestSet) {
        entry.safeZ = t.highest;
    } else {
        return say("no safe Z: no Z was known before line %zu and none was given", claim.line);
    }
    const State starts[2] = {State{}, wrong(t)};
    const char *const names[2] = {"from power-on", "from the wrong start state"};
    for (int i = 0; i < 2; i++) {
        State s = starts[i];
        if (i == 0) {
            s.known[X] = s.known[Y] = true;
        }
        Entry e = entry;
        std::string why = runPreamble(claim, &s, nullptr, &e);
        if (why.empty()) {
            why = differs(s, t, entry.tolerance, ownMotion);
            if (!why.empty()) {
                why.insert(0, "after the preamble, ");
            }
        }
        if (!why.empty()) {
            return names[i] + (": " + why);
        }
    }
    return "";
}

std::string proveHpgl(const Claim &claim, const hpgl::State &t) {
    if (!t.known) {
        return t.unknownSince == 0
                   ? say("the pen's position before line %zu is not known", claim.line)
                   : say("the pen's position before line %zu is not known (since line %zu: %s)",
                         claim.line, t.unknownSince, t.unknownWhy);
    }
    const hpgl::State starts[2] = {hpgl::State{}, hpgl::wrong(t)};
    const char *const names[2] = {"from power-on", "from the wrong start state"};
    for (int i = 0; i < 2; i++) {
        hpgl::State s = starts[i];
        std::string why = runPreamble(claim, nullptr, &s, nullptr);
        if (why.empty()) {
            why = hpgl::differs(s, t);
            if (!why.empty()) {
                why.insert(0, "after the preamble, ");
            }
        }
        if (!why.empty()) {
            return names[i] + (": " + why);
        }
    }
    return "";
}

// The first byte the plotter gets from the resume line on, other than a blank: whether the
// command that line N-1 left open ends there. 0 for the end of the job.
int nextByte(Reader &r, const JobLine &first) {
    JobLine line = first;
    for (;;) {
        if (line.nul) {
            return 0;
        }
        if (sent(line)) {
            if (!line.whole) {
                return line.first;
            }
            for (size_t i = 0; i < line.length; i++) {
                if (!hpgl::blank(line.bytes[i])) {
                    return line.bytes[i];
                }
            }
        }
        if (nextLine(r, line) != 1) {
            return 0;
        }
    }
}

} // namespace

std::string prove(int fd, const Claim &claim) {
    if (claim.line == 0) {
        return "the resume line is 0";
    }
    Reader r;
    openReader(r, fd);
    gcode::State g;
    g.known[gcode::X] = g.known[gcode::Y] = true; // the operator sets 0,0 before the run
    hpgl::State h;
    JobLine line;
    size_t number = 0;
    for (;;) {
        const int got = nextLine(r, line);
        if (got < 0 || r.error != 0) {
            return std::string("cannot read the job: ") + strerror(r.error);
        }
        if (got == 0) {
            return say("line %zu is past the end of the job (%zu lines)", claim.line, number);
        }
        number++;
        if (number == claim.line) {
            break;
        }
        if (line.nul) {
            return say("line %zu holds a NUL byte, which stops trazolin", number);
        }
        if (!sent(line)) {
            continue;
        }
        if (!line.whole) {
            return say("line %zu is longer than trazolin takes (%zu bytes)", number, JOB_LINE_MAX);
        }
        std::string why;
        if (claim.gcode ? !runGcode(g, line.bytes, line.length, number, nullptr, why)
                        : !runHpgl(h, line.bytes, line.length, number, false, why)) {
            return say("line %zu: ", number) + why;
        }
    }
    if (line.offset != claim.restOffset) {
        return say("the rest starts at byte %llu, but line %zu starts at byte %llu",
                   static_cast<unsigned long long>(claim.restOffset), claim.line,
                   static_cast<unsigned long long>(line.offset));
    }
    if (claim.gcode) {
        const bool ownMotion = setsMotion(r, line, g, number);
        if (r.error != 0) {
            return std::string("cannot read the job: ") + strerror(r.error);
        }
        return proveGcode(claim, g, ownMotion);
    }
    if (h.at != hpgl::IDLE) {
        const int next = nextByte(r, line);
        if (r.error != 0) {
            return std::string("cannot read the job: ") + strerror(r.error);
        }
        std::string why;
        if (h.at != hpgl::PARAMS ||
            (next != 0 && !hpgl::letter(static_cast<unsigned char>(next))) ||
            !hpgl::endCommand(h, claim.line - 1, false, why)) {
            return why.empty() ? say("line %zu starts inside a command", claim.line)
                               : say("line %zu: ", claim.line - 1) + why;
        }
    }
    return proveHpgl(claim, h);
}

} // namespace resumecheck
