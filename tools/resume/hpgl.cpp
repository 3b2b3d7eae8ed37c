// SPDX-License-Identifier: MIT
#include "hpgl.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace resume::hpgl {

namespace {

constexpr char ETX = '\x03';
constexpr char ESC = '\x1b';
constexpr double PI = 3.14159265358979323846;
// Beyond this the entry's numbers would not be exact: the position counts as lost.
constexpr double POSITION_MAX = 1e9;

bool letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

bool is(const char mn[2], const char *m) {
    return mn[0] == m[0] && mn[1] == m[1];
}

// v as an int when it is a whole number of a few digits, else otherwise.
int wholeOr(double v, int otherwise) {
    return std::fabs(v) < 1e6 && v == std::floor(v) ? (int)v : otherwise;
}

bool before(const Where &a, const Where &b) {
    return a.line < b.line || (a.line == b.line && a.column < b.column);
}

// The groups DF sets to their defaults; IN sets every group. After the DF table of the
// HP-GL/2 reference: P1 and P2, the rotation, the pen, its speed and force stay.
bool resetByDF(Group g) {
    return g != RO && g != IP && g != SP && g != VS && g != FS;
}

void kill(State &s, const Where &at, const std::string &why) {
    if (s.dead) {
        return;
    }
    s.dead = true;
    s.deadAt = at;
    snprintf(s.deadWhy, sizeof s.deadWhy, "%s", why.c_str());
}

std::string mnemonic(const State &s) {
    return std::string(s.mn, 2);
}

void lose(State &s, const Where &at, const char *why) {
    if (s.positionKnown) {
        s.positionKnown = false;
        s.lostAt = at;
        s.lostWhy = why;
    }
}

void moveTo(State &s, double x, double y, bool absolute) {
    if (absolute) {
        s.positionKnown = true;
        s.px = x;
        s.py = y;
    } else if (s.positionKnown) {
        s.px += x;
        s.py += y;
    }
    if (s.positionKnown && (std::fabs(s.px) > POSITION_MAX || std::fabs(s.py) > POSITION_MAX)) {
        lose(s, s.cmdAt, "a move beyond a billion units");
    }
}

// The number just read, as the digits give it: "+010.50" is 10.5, "-.0" is 0.
void endNumber(State &s) {
    if (!s.inNumber) {
        return;
    }
    s.inNumber = false;
    if (s.dead) {
        return;
    }
    if (!s.numberDigits) {
        kill(s, s.cmdAt, mnemonic(s) + ": a number without digits");
        return;
    }
    const char *n = s.number;
    const size_t len = s.numberLength;
    size_t i = 0;
    const bool negative = len > 0 && n[0] == '-';
    if (len > 0 && (n[0] == '-' || n[0] == '+')) {
        i = 1;
    }
    size_t intFrom = i, intTo = i;
    while (intTo < len && digit(n[intTo])) {
        intTo++;
    }
    size_t fracFrom = intTo < len && n[intTo] == '.' ? intTo + 1 : intTo;
    size_t fracTo = len;
    while (intFrom < intTo && n[intFrom] == '0') {
        intFrom++;
    }
    while (fracTo > fracFrom && n[fracTo - 1] == '0') {
        fracTo--;
    }
    // All the digits as one whole number, then one division: correctly rounded.
    double v = 0;
    for (size_t k = intFrom; k < intTo; k++) {
        v = v * 10 + (n[k] - '0');
    }
    double scale = 1;
    for (size_t k = fracFrom; k < fracTo; k++) {
        v = v * 10 + (n[k] - '0');
        scale *= 10;
    }
    v = (negative && v != 0 ? -v : v) / scale;
    const size_t index = s.count++;
    const bool list = is(s.mn, "PA") || is(s.mn, "PR") || is(s.mn, "PU") || is(s.mn, "PD");
    if (list) {
        if (index % 2 == 0) {
            s.x = v;
        } else {
            moveTo(s, s.x, v, is(s.mn, "PA") || (!s.relative && !is(s.mn, "PR")));
        }
        return;
    }
    if (index >= PARAMS_MAX) {
        kill(s, s.cmdAt, mnemonic(s) + ": more parameters than it takes");
        return;
    }
    // Its text for the entry: no sign but '-', no leading or trailing zeros, never "-0".
    char *t = s.params[index];
    size_t w = 0;
    if (v == 0) {
        t[w++] = '0';
    } else {
        if (negative) {
            t[w++] = '-';
        }
        if (intFrom == intTo) {
            t[w++] = '0';
        }
        for (size_t k = intFrom; k < intTo; k++) {
            t[w++] = n[k];
        }
        if (fracTo > fracFrom) {
            t[w++] = '.';
            for (size_t k = fracFrom; k < fracTo; k++) {
                t[w++] = n[k];
            }
        }
    }
    t[w] = 0;
    s.values[index] = v;
}

// Starts reading a number at c, a digit, '.' or a sign.
void startNumber(State &s, char c) {
    s.afterComma = false;
    s.inNumber = true;
    s.numberDigits = digit(c);
    s.numberLength = 0;
    s.number[s.numberLength++] = c;
}

void addToNumber(State &s, char c) {
    if (c == '.' && memchr(s.number, '.', s.numberLength) != nullptr) {
        kill(s, s.cmdAt, mnemonic(s) + ": a number with two decimal points");
        return;
    }
    if (s.numberLength >= NUMBER_MAX - 2) { // with a "0" before a '.', and the NUL
        kill(s, s.cmdAt,
             mnemonic(s) + ": a number longer than " + std::to_string(NUMBER_MAX - 2) +
                 " characters");
        return;
    }
    s.numberDigits = s.numberDigits || digit(c);
    s.number[s.numberLength++] = c;
}

void setGroup(State &s, Group g, const std::string &text) {
    Setting &set = s.groups[g];
    if (text.size() > TEXT_MAX) {
        kill(s, s.cmdAt, mnemonic(s) + ": longer than the entry writes on one line");
        return;
    }
    set.set = true;
    s.unsure[g] = Where();
    set.length = (uint8_t)text.size();
    memcpy(set.text, text.data(), text.size());
    set.at = s.cmdAt;
}

// The command as the entry writes it back: its mnemonic and its numbers, re-formatted.
std::string commandText(const State &s) {
    std::string t = mnemonic(s);
    for (size_t i = 0; i < s.count && i < PARAMS_MAX; i++) {
        t += (i > 0 ? "," : "") + std::string(s.params[i]);
    }
    return t;
}

// Whether IN may leave the group as it was: plotters differ on the pen, its speed and force.
bool unsureAfterIN(Group g) {
    return g == SP || g == VS || g == FS;
}

void reset(State &s, bool initialize) {
    for (int g = 0; g < GROUPS; g++) {
        if (initialize && unsureAfterIN((Group)g) && s.groups[g].set) {
            s.unsure[g] = s.cmdAt;
        }
        if (initialize || resetByDF((Group)g)) {
            s.groups[g] = Setting();
        }
    }
    s.relative = false;
    s.terminator = ETX;
    s.arcsSafe = true;
    if (initialize) {
        s.sawIN = true;
        s.sawDF = false;
        s.penDown = false;
        s.rotationKnown = true;
        s.rotation = 0;
        s.pointsKnown = true;
        s.pointsMirrored = false;
        s.isotropic = false;
    } else {
        s.sawDF = true;
    }
}

// An arc about the centre cx,cy through angle degrees, counterclockwise for a positive one.
void arc(State &s, double cx, double cy, double angle) {
    if (!s.positionKnown) {
        return;
    }
    const bool safe = s.arcsSafe && (!s.isotropic || (s.pointsKnown && !s.pointsMirrored));
    if (s.scaling != Scaling::Off && !(s.scaling == Scaling::On && safe)) {
        lose(s, s.cmdAt,
             s.scaling == Scaling::Unknown
                 ? "an arc, in units that may be scaled otherwise along x and y: the job set no "
                   "scaling after the plotter's own"
                 : "an arc in user units that SC may scale otherwise along x and y");
        return;
    }
    const double r = angle * PI / 180;
    const double dx = s.px - cx, dy = s.py - cy;
    moveTo(s, cx + dx * std::cos(r) - dy * std::sin(r), cy + dx * std::sin(r) + dy * std::cos(r),
           true);
}

// The command has ended: its effect on the state.
void finish(State &s) {
    endNumber(s);
    const State::Lex was = s.lex;
    s.lex = State::Between;
    if (s.dead || s.mn[0] == 0) {
        s.mn[0] = s.mn[1] = 0;
        return;
    }
    const char *m = s.mn;
    const std::string mn(m, 2);
    if (s.afterComma) {
        kill(s, s.cmdAt, mn + ": a parameter left empty");
    } else if (is(m, "PA") || is(m, "PR") || is(m, "PU") || is(m, "PD")) {
        if (s.count % 2 != 0) {
            kill(s, s.cmdAt, mn + ": an odd number of coordinates");
        }
    } else if (is(m, "CO")) {
        if (s.count != 0 || !s.quoted) {
            kill(s, s.cmdAt, "CO without its quoted string");
        }
    } else if (s.quoted) {
        kill(s, s.cmdAt, mn + ": a quoted string where it takes none");
    } else if (is(m, "IN") || is(m, "DF")) {
        if (s.count != 0) {
            kill(s, s.cmdAt, mn + " with parameters: their effect is not known");
        } else {
            const bool wasScaled = s.scaling != Scaling::Off;
            reset(s, is(m, "IN"));
            s.scaling = Scaling::Off;
            if (is(m, "IN")) {
                lose(s, s.cmdAt, "IN leaves the pen where the plotter puts it");
            } else if (wasScaled) {
                lose(s, s.cmdAt,
                     "DF turns scaling off: the position in plotter units is not "
                     "known");
            }
        }
    } else if (is(m, "IP")) {
        if (s.count != 0 && s.count != 2 && s.count != 4) {
            kill(s, s.cmdAt, "IP takes 0, 2 or 4 parameters");
        } else {
            setGroup(s, IP, commandText(s));
            // IP with one point moves P2 with P1; with none, both go to their defaults.
            if (s.count != 2) {
                s.pointsKnown = true;
                s.pointsMirrored =
                    s.count == 4 && (s.values[2] < s.values[0] || s.values[3] < s.values[1]);
            }
            if (s.scaling != Scaling::Off) {
                lose(s, s.cmdAt, "IP moves P1 and P2, and the user units with them");
            }
        }
    } else if (is(m, "SC")) {
        const double *v = s.values;
        const int type = s.count >= 5 ? wholeOr(v[4], -1) : 0;
        const bool typeOk = s.count < 5 || (v[4] == type && type >= 0 && type <= 2);
        if ((s.count != 0 && s.count != 4 && s.count != 5 && s.count != 7) || !typeOk ||
            (s.count == 7 && type != 1)) {
            kill(s, s.cmdAt, "SC with parameters other than those of types 0, 1 and 2");
        } else if (s.count >= 4 && type != 2 && (v[0] == v[1] || v[2] == v[3])) {
            kill(s, s.cmdAt, "SC with an empty range");
        } else if (s.count >= 4 && type == 2 && (v[1] == 0 || v[3] == 0)) {
            kill(s, s.cmdAt, "SC with a factor of 0");
        } else {
            setGroup(s, SC, commandText(s));
            const bool changes = s.count != 0 || s.scaling != Scaling::Off;
            s.scaling = s.count == 0 ? Scaling::Off : Scaling::On;
            s.isotropic = s.count != 0 && type == 1;
            s.arcsSafe = s.count == 0 || (type == 1 && v[0] < v[1] && v[2] < v[3]) ||
                         (type == 2 && v[1] == v[3] && v[1] > 0);
            if (changes) {
                lose(s, s.cmdAt, "SC changes the units the position is given in");
            }
        }
    } else if (is(m, "IW")) {
        if (s.count != 0 && s.count != 4) {
            kill(s, s.cmdAt, "IW takes 0 or 4 parameters");
        } else {
            setGroup(s, IW, commandText(s));
        }
    } else if (is(m, "RO")) {
        const int angle = s.count == 0 ? 0 : wholeOr(s.values[0], -1);
        if (s.count > 1 || (s.count == 1 && s.values[0] != angle) ||
            (angle != 0 && angle != 90 && angle != 180 && angle != 270)) {
            kill(s, s.cmdAt, "RO with an angle other than 0, 90, 180 or 270");
        } else {
            setGroup(s, RO, commandText(s));
            if (!s.rotationKnown || s.rotation != angle) {
                lose(s, s.cmdAt, "RO turns the coordinate system under the pen");
            }
            s.rotationKnown = true;
            s.rotation = angle;
        }
    } else if (is(m, "SP") || is(m, "LT") || is(m, "SL") || is(m, "CS") || is(m, "CA") ||
               is(m, "LO") || is(m, "ES")) {
        const size_t most = is(m, "LT") ? 3 : is(m, "ES") ? 2 : 1;
        const Group g = is(m, "SP")   ? SP
                        : is(m, "LT") ? LT
                        : is(m, "SL") ? SL
                        : is(m, "CS") ? CS
                        : is(m, "CA") ? CA
                        : is(m, "LO") ? LO
                                      : ES;
        if (s.count > most) {
            kill(s, s.cmdAt, mn + " takes at most " + std::to_string(most) + " parameters");
        } else {
            setGroup(s, g, commandText(s));
        }
    } else if (is(m, "VS") || is(m, "FS")) {
        if (s.count > 1) {
            kill(s, s.cmdAt, mn + " for one pen: a setting per pen is not followed");
        } else {
            setGroup(s, is(m, "VS") ? VS : FS, commandText(s));
        }
    } else if (is(m, "DI") || is(m, "DR") || is(m, "SI") || is(m, "SR")) {
        if (s.count != 0 && s.count != 2) {
            kill(s, s.cmdAt, mn + " takes 0 or 2 parameters");
        } else {
            setGroup(s, m[0] == 'D' ? DIRECTION : SIZE, commandText(s));
        }
    } else if (is(m, "SS") || is(m, "SA")) {
        if (s.count != 0) {
            kill(s, s.cmdAt, mn + " takes no parameters");
        } else {
            setGroup(s, SELECT, mn);
        }
    } else if (is(m, "DT")) {
        if (s.count > 1 || (s.count == 1 && s.values[0] != 0 && s.values[0] != 1)) {
            kill(s, s.cmdAt, "DT with a mode other than 0 or 1");
        } else if (was == State::DtChar) {
            // "DT;" restores the default terminator.
            s.terminator = ETX;
            setGroup(s, DT, "DT");
        } else {
            s.terminator = s.dtChar;
            std::string t = "DT" + std::string(1, s.dtChar);
            if (s.count == 1) {
                t += "," + std::string(s.params[0]);
            }
            setGroup(s, DT, t);
        }
    } else if (is(m, "AA") || is(m, "AR")) {
        if (s.count != 3 && s.count != 4) {
            kill(s, s.cmdAt, mn + " takes 3 or 4 parameters");
        } else if (is(m, "AA")) {
            arc(s, s.values[0], s.values[1], s.values[2]);
        } else {
            arc(s, s.px + s.values[0], s.py + s.values[1], s.values[2]);
        }
    } else if (is(m, "CI")) {
        if (s.count != 1 && s.count != 2) {
            kill(s, s.cmdAt, "CI takes 1 or 2 parameters");
        }
    }
    s.mn[0] = s.mn[1] = 0;
}

// A mnemonic has been read: the command it begins.
void begin(State &s, char a, char b) {
    s.mn[0] = upper(a);
    s.mn[1] = upper(b);
    s.cmdAt = s.firstAt;
    s.count = 0;
    s.afterComma = false;
    s.quoted = false;
    s.inNumber = false;
    s.dtChar = 0;
    s.lex = State::Params;
    const char *m = s.mn;
    static const char *const FOLLOWED[] = {"IN", "DF", "IP", "SC", "IW", "RO", "SP", "LT",
                                           "VS", "FS", "PA", "PR", "PU", "PD", "AA", "AR",
                                           "CI", "DT", "DI", "DR", "SI", "SR", "SL", "CS",
                                           "CA", "SS", "SA", "LO", "ES", "LB", "CO"};
    bool followed = false;
    for (const char *f : FOLLOWED) {
        followed = followed || is(m, f);
    }
    if (is(m, "PE")) {
        kill(s, s.cmdAt, "PE, an encoded polyline, is not followed");
    } else if (!followed) {
        kill(s, s.cmdAt, mnemonic(s) + " is not followed: its effect on the plotter is not known");
    } else if (is(m, "PA") || is(m, "PR")) {
        s.relative = is(m, "PR");
    } else if (is(m, "PU") || is(m, "PD")) {
        s.penDown = is(m, "PD");
    } else if (is(m, "LB")) {
        lose(s, s.cmdAt, "a label moves the pen by its width");
        s.lex = State::Label;
    } else if (is(m, "DT")) {
        s.lex = State::DtChar;
    }
}

void step(State &s, char c, size_t column) {
    if (s.dead) {
        return;
    }
    const Where here{s.lineNo, column};
    switch (s.lex) {
    case State::Label:
        if (c == s.terminator) {
            s.mn[0] = s.mn[1] = 0;
            s.lex = State::Between;
        }
        return;
    case State::Quote:
        if (c == '"') {
            s.lex = State::Params;
        }
        return;
    case State::DtChar:
        if (c == ';') {
            finish(s);
            return;
        }
        if (c == '\n' || c == '\r' || c == ESC || c == 0) {
            kill(s, s.cmdAt, "DT with a line end or control byte for its terminator");
            return;
        }
        s.dtChar = c;
        s.lex = State::Params;
        return;
    case State::Letter:
        if (letter(c)) {
            if (s.back == State::Params) {
                finish(s);
            }
            begin(s, s.first, c);
            return;
        }
        kill(s, s.firstAt, std::string("a letter that begins no command: ") + s.first);
        return;
    case State::Between:
    case State::Params:
        break;
    }
    if (c == ESC) {
        kill(s, here, "an escape sequence: a device control whose effect is not known");
    } else if (letter(c)) {
        endNumber(s);
        s.back = s.lex;
        s.first = c;
        s.firstAt = here;
        s.lex = State::Letter;
    } else if (s.lex == State::Between) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != ';' && c != ',') {
            kill(s, here, "a byte that is no part of HP-GL");
        }
    } else if (c == ';') {
        finish(s);
    } else if (digit(c) || c == '.') {
        if (s.inNumber) {
            addToNumber(s, c);
        } else {
            startNumber(s, c);
        }
    } else if (c == '+' || c == '-') {
        endNumber(s);
        startNumber(s, c);
    } else if (c == ',') {
        // DT's first comma follows its terminator, not a number.
        const bool dtMode = is(s.mn, "DT") && s.count == 0 && !s.afterComma;
        const bool empty = !s.inNumber && !dtMode && (s.afterComma || s.count == 0);
        endNumber(s);
        if (empty) {
            kill(s, s.cmdAt, mnemonic(s) + ": a parameter left empty");
        }
        s.afterComma = true;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        endNumber(s);
    } else if (c == '"') {
        endNumber(s);
        if (s.quoted || !is(s.mn, "CO")) {
            kill(s, s.cmdAt, mnemonic(s) + ": a quoted string where it takes none");
        }
        s.quoted = true;
        s.lex = State::Quote;
    } else {
        kill(s, here, "a byte that is no part of HP-GL");
    }
}

// x in at most 4 decimals, trailing zeros trimmed, never "-0".
std::string number(double x) {
    const long long q = std::llround(x * 10000);
    const unsigned long long a = q < 0 ? (unsigned long long)-q : (unsigned long long)q;
    std::string t = (q < 0 ? "-" : "") + std::to_string(a / 10000);
    unsigned long long frac = a % 10000;
    if (frac != 0) {
        char d[8];
        snprintf(d, sizeof d, "%04llu", frac);
        std::string f = d;
        while (f.back() == '0') {
            f.pop_back();
        }
        t += "." + f;
    }
    return t;
}

const char *const GROUP_NAMES[GROUPS] = {"RO", "IP", "SC", "IW", "SP", "LT", "VS", "FS", "DT",
                                         "DI", "SI", "SL", "CS", "CA", "SS", "LO", "ES"};

} // namespace

void start(State &state, const Options &options) {
    state = State();
    state.resumeLine = options.line;
}

void follow(State &state, const Line &line) {
    state.lineNo = line.number;
    // A line of a piece's length goes out without its line end (trazolin does not send a
    // piece of a line end alone), and then a number runs on into the next line's digits.
    if (state.numberAtLineEnd && line.length > 0 &&
        (digit(line.bytes[0]) || line.bytes[0] == '.')) {
        kill(state, Where{line.number, 1},
             "a number that goes on over a line end: whether the line end is sent decides it");
    }
    for (size_t i = 0; i < line.length && !state.dead; i++) {
        step(state, line.bytes[i], i + 1);
    }
    state.numberAtLineEnd = state.inNumber;
    // The line end the plotter reads after the line: a separator, or text in a label.
    step(state, '\n', line.length + 1);
}

bool resumable(const State &s, Refusal &why) {
    Where at;
    std::string text;
    auto cause = [&](const Where &w, const std::string &t) {
        if (at.line == 0 || before(w, at)) {
            at = w;
            text = t;
        }
    };
    if (s.dead) {
        cause(s.deadAt, s.deadWhy);
    }
    if (!s.positionKnown) {
        cause(s.lostAt, std::string(s.lostWhy) +
                            "; the position is known again after PA, PU or PD with absolute "
                            "coordinates");
    }
    const Setting *g = s.groups;
    if (g[RO].set && g[IP].set && before(g[IP].at, g[RO].at)) {
        cause(g[RO].at, "RO after IP: how the turn moves P1 and P2 is not followed");
    }
    for (Group k : {SP, VS, FS}) {
        if (s.unsure[k].line != 0) {
            cause(s.unsure[k], std::string(GROUP_NAMES[k]) +
                                   " was set before this IN, and whether IN resets it is not "
                                   "known: give it again after IN");
        }
    }
    if (g[SC].set && g[IP].set && before(g[SC].at, g[IP].at) && g[SC].length > 2) {
        cause(g[IP].at, "IP after SC: whether the scaling follows P1 and P2 is not followed");
    }
    if (g[IW].set) {
        for (Group later : {RO, IP, SC}) {
            if (g[later].set && before(g[IW].at, g[later].at)) {
                cause(g[later].at, std::string(GROUP_NAMES[later]) +
                                       " after IW: where the window then lies is not followed");
            }
        }
    }
    if (!s.dead && s.lex != State::Between) {
        const size_t n = s.resumeLine > s.lineNo ? s.resumeLine : s.lineNo + 1;
        // A letter alone at a line end was refused already: a mnemonic is not split.
        const Where open = s.cmdAt;
        std::string what = s.lex == State::Label   ? "the label of LB"
                           : s.lex == State::Quote ? "the string of CO"
                                                   : mnemonic(s);
        cause(Where{n, 1}, "line " + std::to_string(n) + " starts inside a command: " + what +
                               " at line " + std::to_string(open.line) + ", column " +
                               std::to_string(open.column) + " goes on");
    }
    if (at.line == 0) {
        return true;
    }
    why.line = at.line;
    why.column = at.column;
    why.why = text;
    return false;
}

void entry(const State &s, const Options &, const char *eol, Resume &out) {
    std::string set, left;
    auto line = [&](const std::string &command) { out.preamble += command + ";" + eol; };
    auto add = [](std::string &list, const std::string &name) {
        list += (list.empty() ? "" : " ") + name;
    };
    if (s.sawIN) {
        line("IN");
        add(set, "IN");
    }
    if (s.sawDF) {
        line("DF");
        add(set, "DF");
    }
    for (int g = 0; g < GROUPS; g++) {
        const Setting &k = s.groups[g];
        if (k.set) {
            line(std::string(k.text, k.length));
            add(set, std::string(k.text, 2));
        } else if (!s.sawIN && !(s.sawDF && resetByDF((Group)g))) {
            add(left, GROUP_NAMES[g]);
        }
    }
    const std::string at = number(s.px) + "," + number(s.py);
    line("PU");
    line("PA" + at);
    if (s.penDown) {
        line("PD");
    }
    if (s.relative) {
        line("PR");
    }
    out.notes.push_back("state rebuilt: " +
                        (set.empty() ? std::string("nothing the job set") : set));
    out.notes.push_back(std::string("pen ") + (s.penDown ? "down" : "up") + " at " + at + " in " +
                        (s.relative ? "PR" : "PA") + " mode");
    if (!left.empty()) {
        out.notes.push_back("left as the plotter has them: " + left);
    }
}

} // namespace resume::hpgl
