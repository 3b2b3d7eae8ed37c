// SPDX-License-Identifier: MIT
#include "gcode.h"
#include "rules.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace resume::gcode {

namespace {

constexpr double MM_PER_INCH = 25.4;
// Beyond this a number would make an entry line too long to be one piece; the job's own
// numbers are read up to it, and a position summed past it refuses.
constexpr double NUMBER_LIMIT = 1e9;
constexpr const char AXIS_LETTERS[AXES + 1] = "XYZABCUVW";

// Why an axis position is unknown, in Where::code of a Cause::Axis.
enum : int {
    NEVER_GIVEN = -1,
    AFTER_CYCLE = -5,
    TOOL_LENGTH = -6,
    WORK_SYSTEM = -7,
};

enum Group {
    G_MOTION,
    G_PLANE,
    G_DISTANCE,
    G_ARC,
    G_FEED,
    G_UNITS,
    G_COMP,
    G_LENGTH,
    G_WORK,
    G_PATH,
    G_RETURN,
    G_NONMODAL,
    M_SPINDLE,
    M_TOOL,
    M_COOLANT,
    GROUPS
};

struct Word {
    bool has = false;
    double value = 0;
    size_t column = 0;
};

struct Code {
    int code = -1;
    size_t column = 0;
};

// One block, read whole before any of it is carried out.
struct Block {
    Word letter[26];
    Code group[GROUPS];
    bool mist = false, flood = false; // M7, M8 (both may stand in one block)
};

bool isCycle(int code) {
    return code >= 810 && code <= 890 && code % 10 == 0;
}

bool isProbe(int code) {
    return code >= 382 && code <= 385;
}

// The group of a G code (times ten), or -1 for one that is not followed.
int gGroup(int code) {
    switch (code) {
    case 0:
    case 10:
    case 20:
    case 30:
    case 800:
        return G_MOTION;
    case 170:
    case 180:
    case 190:
        return G_PLANE;
    case 900:
    case 910:
        return G_DISTANCE;
    case 901:
    case 911:
        return G_ARC;
    case 930:
    case 940:
    case 950:
        return G_FEED;
    case 200:
    case 210:
        return G_UNITS;
    case 400:
    case 410:
    case 420:
        return G_COMP;
    case 430:
    case 431:
    case 490:
        return G_LENGTH;
    case 540:
    case 550:
    case 560:
    case 570:
    case 580:
    case 590:
    case 591:
    case 592:
    case 593:
        return G_WORK;
    case 610:
    case 611:
    case 640:
        return G_PATH;
    case 980:
    case 990:
        return G_RETURN;
    case 40:
    case 100:
    case 280:
    case 300:
    case 530:
        return G_NONMODAL;
    default:
        return isCycle(code) || isProbe(code) ? G_MOTION : -1;
    }
}

bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads a number at s[i..n): optional sign, digits with at most one point, no exponent.
// Returns false when there is none or it is out of range (why says which).
bool readNumber(const char *s, size_t n, size_t &i, double &value, Cause &why) {
    why = Cause::BadWord;
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        i++;
    }
    const size_t from = i;
    size_t digits = 0;
    bool point = false;
    while (i < n && (isDigit(s[i]) || (s[i] == '.' && !point))) {
        point = point || s[i] == '.';
        digits += isDigit(s[i]) ? 1 : 0;
        i++;
    }
    if (digits == 0) {
        return false;
    }
    double v = 0;
    const auto r = std::from_chars(s + from, s + i, v, std::chars_format::fixed);
    if (r.ec != std::errc() || r.ptr != s + i) {
        // from_chars wants a digit before the point: ".5" is read as "0.5"
        char buffer[64];
        const size_t length = i - from;
        if (length > sizeof buffer - 1) {
            why = Cause::OutOfRange;
            return false;
        }
        buffer[0] = '0';
        memcpy(buffer + 1, s + from, length);
        const auto again =
            std::from_chars(buffer, buffer + length + 1, v, std::chars_format::fixed);
        if (again.ec != std::errc() || again.ptr != buffer + length + 1) {
            why = again.ec == std::errc::result_out_of_range ? Cause::OutOfRange : Cause::BadWord;
            return false;
        }
    }
    if (!(std::fabs(v) < NUMBER_LIMIT)) {
        why = Cause::OutOfRange;
        return false;
    }
    value = negative ? -v : v;
    return true;
}

Where at(Cause cause, size_t line, size_t column, int code = 0) {
    Where w;
    w.cause = cause;
    w.line = line;
    w.column = column;
    w.code = code;
    return w;
}

// Reads line into b. False with bad filled at the first word that leaves the state unknown.
bool parse(const Line &line, Block &b, Where &bad) {
    const char *s = line.bytes;
    const size_t n = line.length;
    const size_t ln = line.number;
    bool words = false;
    size_t i = 0;
    while (i < n) {
        const char c = s[i];
        const size_t column = i + 1;
        if (c == ' ' || c == '\t') {
            i++;
        } else if (c == ';') {
            break;
        } else if (c == '(') {
            size_t k = i + 1;
            while (k < n && s[k] != ')' && s[k] != '(') {
                k++;
            }
            if (k == n || s[k] == '(') {
                bad = at(Cause::BadWord, ln, k == n ? column : k + 1);
                return false;
            }
            i = k + 1;
        } else if (c == '%' && !words) {
            // a tape mark carries nothing, but only alone on its line
            size_t k = i + 1;
            while (k < n && (s[k] == ' ' || s[k] == '\t')) {
                k++;
            }
            if (k < n) {
                bad = at(Cause::BadWord, ln, column);
                return false;
            }
            i = k;
        } else if (c == '/' && !words) {
            bad = at(Cause::BlockDelete, ln, column);
            return false;
        } else if (c == '#' || c == '[' || c == ']') {
            bad = at(Cause::Macro, ln, column);
            return false;
        } else if (isLetter(c)) {
            const char upper = c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c;
            if (upper == 'O') {
                bad = at(Cause::Subprogram, ln, column, 'O');
                return false;
            }
            // E (an extruder) and D (a compensation radius, used only while compensation
            // is in force, which refuses anyway) are not followed
            if (upper == 'E' || upper == 'D') {
                bad = at(Cause::UnknownLetter, ln, column, upper);
                return false;
            }
            i++;
            while (i < n && (s[i] == ' ' || s[i] == '\t')) {
                i++;
            }
            if (i < n && (s[i] == '#' || s[i] == '[')) {
                bad = at(Cause::Macro, ln, i + 1);
                return false;
            }
            double v = 0;
            Cause why = Cause::BadWord;
            if (!readNumber(s, n, i, v, why)) {
                bad = at(why, ln, column);
                return false;
            }
            if (i < n && (isDigit(s[i]) || s[i] == '.')) { // a second point: "1.2.3"
                bad = at(Cause::BadWord, ln, column);
                return false;
            }
            words = true;
            if (upper == 'N') {
                continue; // a line number: nothing to follow
            }
            if (upper == 'G' || upper == 'M') {
                const bool g = upper == 'G';
                const double scaled = g ? v * 10 : v;
                const long code = std::lround(scaled);
                if (v < 0 || std::fabs(scaled - static_cast<double>(code)) > 1e-6) {
                    bad = at(Cause::UnknownCode, ln, column, g ? -1 : -2);
                    return false;
                }
                const int ci = static_cast<int>(code);
                int group = -1;
                if (g) {
                    if (ci == 920) {
                        bad = at(Cause::Offset, ln, column, ci);
                        return false;
                    }
                    group = gGroup(ci);
                } else if (ci == 98 || ci == 99) {
                    bad = at(Cause::Subprogram, ln, column, ci);
                    return false;
                } else if (ci == 3 || ci == 4 || ci == 5) {
                    group = M_SPINDLE;
                } else if (ci == 6) {
                    group = M_TOOL;
                } else if (ci == 7 || ci == 8 || ci == 9) {
                    const bool clash =
                        ci == 9 ? b.mist || b.flood
                                : b.group[M_COOLANT].code == 9 || (ci == 7 ? b.mist : b.flood);
                    if (clash) {
                        bad = at(Cause::Repeated, ln, column, 'M');
                        return false;
                    }
                    b.mist = b.mist || ci == 7;
                    b.flood = b.flood || ci == 8;
                    if (b.group[M_COOLANT].code < 0 || ci == 9) {
                        b.group[M_COOLANT].code = ci;
                        b.group[M_COOLANT].column = column;
                    }
                    continue;
                }
                if (group < 0) {
                    bad = at(Cause::UnknownCode, ln, column, g ? ci : -1000 - ci);
                    return false;
                }
                if (b.group[group].code >= 0) {
                    bad = at(Cause::Repeated, ln, column, upper);
                    return false;
                }
                b.group[group].code = ci;
                b.group[group].column = column;
                continue;
            }
            Word &w = b.letter[upper - 'A'];
            if (w.has) {
                bad = at(Cause::Repeated, ln, column, upper);
                return false;
            }
            // a tool, an offset number, a feed and a speed are never negative; the numbers of
            // tools and offsets are whole
            const bool whole = upper == 'T' || upper == 'H';
            if (((whole || upper == 'F' || upper == 'S') && v < 0) ||
                (whole && v != std::floor(v))) {
                bad = at(Cause::BadWord, ln, column);
                return false;
            }
            w.has = true;
            w.value = v;
            w.column = column;
        } else {
            bad = at(Cause::BadWord, ln, column);
            return false;
        }
    }
    return true;
}

// An axis never known before takes the word that moved it as its cause: the report names it.
void forget(State &s, int axis, const Where &why) {
    if (s.known[axis] || s.unknownSince[axis].code == NEVER_GIVEN) {
        s.known[axis] = false;
        s.unknownSince[axis] = why;
    }
}

void forgetAll(State &s, const Where &why) {
    for (int a = 0; a < AXES; a++) {
        forget(s, a, why);
    }
}

void setModal(Modal &m, int code, size_t line, size_t column) {
    m.code = code;
    m.where = at(Cause::None, line, column, code);
}

void changeUnits(State &s, int code, size_t line, size_t column) {
    if (s.units.code == code) {
        return;
    }
    if (s.units.code < 0) {
        // Numbers given before were in the machine's own units, whatever they were: only a
        // zero means the same in both. Neither they nor the highest Z can be carried over.
        bool given = s.zReached;
        for (int a = 0; a < AXES; a++) {
            given = given || (s.known[a] && s.position[a] != 0);
        }
        if (given && s.frozen.cause == Cause::None) {
            s.frozen = at(Cause::UnitsLate, line, column, code);
        }
    } else {
        const double f = code == 200 ? 1 / MM_PER_INCH : MM_PER_INCH;
        for (int a = 0; a < AXES; a++) {
            // A, B and C turn, in degrees whatever the units
            s.position[a] *= a == AX_A || a == AX_B || a == AX_C ? 1 : f;
        }
        s.zHighest *= f;
    }
    // Tolerances and offsets given in other units: written back as given they would mean
    // another length, converted another number than the job's.
    bool dynamic = false;
    for (int a = 0; a < AXES; a++) {
        dynamic = dynamic || s.dynamicGiven[a];
    }
    if ((s.pathP || s.pathQ) && s.pathUnits.cause == Cause::None) {
        s.pathUnits = at(Cause::ValueUnits, line, column, 640);
    }
    if (s.toolLength.code == 431 && dynamic && s.dynamicUnits.cause == Cause::None) {
        s.dynamicUnits = at(Cause::ValueUnits, line, column, 431);
    }
    setModal(s.units, code, line, column);
}

void execute(State &s, const Block &b, size_t ln) {
    const Word *w = b.letter;
    const Code *g = b.group;
    // 1. feed mode, F, S and T
    if (g[G_FEED].code >= 0) {
        setModal(s.feedMode, g[G_FEED].code, ln, g[G_FEED].column);
    }
    if (w['F' - 'A'].has) {
        s.feedGiven = true;
        s.feed = w['F' - 'A'].value;
    }
    if (w['S' - 'A'].has) {
        s.speedGiven = true;
        s.speed = w['S' - 'A'].value;
    }
    if (w['T' - 'A'].has) {
        s.selectedGiven = true;
        s.selected = static_cast<long>(w['T' - 'A'].value);
    }
    // 2. the tool change
    if (g[M_TOOL].code >= 0) {
        if (s.selectedGiven) {
            s.changed = true;
            s.loaded = s.selected;
            s.noTool = Where();
        } else if (s.noTool.cause == Cause::None) {
            s.noTool = at(Cause::NoTool, ln, g[M_TOOL].column, 6);
        }
    }
    // 3. spindle and coolant
    if (g[M_SPINDLE].code >= 0) {
        setModal(s.spindle, g[M_SPINDLE].code, ln, g[M_SPINDLE].column);
    }
    if (g[M_COOLANT].code == 9) {
        s.mist = 0;
        s.flood = 0;
    }
    s.mist = b.mist ? 1 : s.mist;
    s.flood = b.flood ? 1 : s.flood;
    // 4. a dwell changes nothing; 5. plane, units, cutter compensation, tool length
    if (g[G_PLANE].code >= 0) {
        setModal(s.plane, g[G_PLANE].code, ln, g[G_PLANE].column);
    }
    if (g[G_UNITS].code >= 0) {
        changeUnits(s, g[G_UNITS].code, ln, g[G_UNITS].column);
    }
    if (g[G_COMP].code >= 0) {
        setModal(s.compensation, g[G_COMP].code, ln, g[G_COMP].column);
    }
    bool axisWordsTaken = false; // the block's axis words are offsets or a via point
    if (g[G_LENGTH].code >= 0) {
        const int code = g[G_LENGTH].code;
        const bool h = code == 430 && w['H' - 'A'].has;
        const long hv = h ? std::lround(w['H' - 'A'].value) : 0;
        // G43 without H takes the tool in the spindle at that moment: always a change
        const bool same =
            s.toolLength.code == code &&
            (code == 490 || (code == 430 && h && s.toolLengthH && hv == s.toolLengthHValue));
        if (!same) {
            forget(s, AX_Z, at(Cause::Axis, ln, g[G_LENGTH].column, TOOL_LENGTH));
        }
        setModal(s.toolLength, code, ln, g[G_LENGTH].column);
        s.toolLengthH = h;
        s.toolLengthHValue = hv;
        s.lengthTool = s.changed ? s.loaded : -1;
        s.dynamicUnits = Where();
        if (code == 431) {
            axisWordsTaken = true;
            for (int a = 0; a < AXES; a++) {
                const Word &aw = w[AXIS_LETTERS[a] - 'A'];
                s.dynamicGiven[a] = aw.has;
                s.dynamic[a] = aw.has ? aw.value : 0;
            }
        }
    }
    // 6. work system, path control, distance modes
    if (g[G_WORK].code >= 0) {
        if (s.workSystem.code != g[G_WORK].code) {
            forgetAll(s, at(Cause::Axis, ln, g[G_WORK].column, WORK_SYSTEM));
        }
        setModal(s.workSystem, g[G_WORK].code, ln, g[G_WORK].column);
    }
    if (g[G_PATH].code >= 0) {
        setModal(s.path, g[G_PATH].code, ln, g[G_PATH].column);
        const bool blend = g[G_PATH].code == 640;
        s.pathUnits = Where();
        s.pathP = blend && w['P' - 'A'].has;
        s.pathPValue = s.pathP ? w['P' - 'A'].value : 0;
        s.pathQ = blend && w['Q' - 'A'].has;
        s.pathQValue = s.pathQ ? w['Q' - 'A'].value : 0;
    }
    if (g[G_DISTANCE].code >= 0) {
        setModal(s.distance, g[G_DISTANCE].code, ln, g[G_DISTANCE].column);
    }
    if (g[G_ARC].code >= 0) {
        setModal(s.arcDistance, g[G_ARC].code, ln, g[G_ARC].column);
    }
    if (g[G_RETURN].code >= 0) {
        setModal(s.returnMode, g[G_RETURN].code, ln, g[G_RETURN].column);
    }
    // 7. moves home and offsets: the axes end where this builder cannot say
    const int other = g[G_NONMODAL].code;
    if (other == 280 || other == 300 || other == 100) {
        forgetAll(s, at(Cause::Axis, ln, g[G_NONMODAL].column, other));
        axisWordsTaken = true;
    }
    // 8. the motion last
    if (g[G_MOTION].code >= 0) {
        setModal(s.motion, g[G_MOTION].code, ln, g[G_MOTION].column);
    }
    s.cycled = s.cycled || isCycle(s.motion.code);
    for (int a = 0; a < AXES; a++) {
        const Word &aw = w[AXIS_LETTERS[a] - 'A'];
        if (!aw.has) {
            continue;
        }
        s.appeared[a] = true;
        if (axisWordsTaken) {
            continue;
        }
        const int motion = s.motion.code;
        if (other == 530) {
            forget(s, a, at(Cause::Axis, ln, g[G_NONMODAL].column, 530));
        } else if (isProbe(motion)) {
            forget(s, a, at(Cause::Axis, ln, s.motion.where.column, motion));
        } else if (isCycle(motion)) {
            forget(s, a, at(Cause::Axis, ln, aw.column, AFTER_CYCLE));
            forget(s, AX_Z, at(Cause::Axis, ln, aw.column, AFTER_CYCLE));
        } else if (motion < 0 || motion == 800) {
            // the machine's own mode might be a cycle: what the block did is not known
            if (s.frozen.cause == Cause::None) {
                s.frozen = at(Cause::NoMotion, ln, aw.column);
            }
        } else if (s.distance.code == 900) {
            s.known[a] = true;
            s.position[a] = aw.value;
        } else if (s.distance.code == 910) {
            s.position[a] += aw.value; // meaningless while unknown, and never read then
        } else if (s.frozen.cause == Cause::None) {
            // absolute or relative as the machine has it: where any axis is, is not known
            s.frozen = at(Cause::DistanceUnset, ln, aw.column);
        }
    }
    if (s.known[AX_Z] && (!s.zReached || s.position[AX_Z] > s.zHighest)) {
        s.zReached = true;
        s.zHighest = s.position[AX_Z];
    }
}

std::string gName(int code) {
    std::string r = "G" + std::to_string(code / 10);
    if (code % 10 != 0) {
        r += "." + std::to_string(code % 10);
    }
    return r;
}

std::string lineNo(size_t n) {
    return std::to_string(n);
}

size_t resumeLine(const State &s) {
    return s.resumeLine != 0 ? s.resumeLine : s.lastLine + 1;
}

std::string axisWhy(const State &s, int axis) {
    const Where &w = s.unknownSince[axis];
    const std::string name(1, AXIS_LETTERS[axis]);
    std::string r = "the position of " + name + " is not known";
    switch (w.code) {
    case NEVER_GIVEN:
        return r + ": no absolute " + name + " before line " + lineNo(resumeLine(s));
    case AFTER_CYCLE:
        return r + " after a canned cycle";
    case TOOL_LENGTH:
        return r + " after a change of tool length offset";
    case WORK_SYSTEM:
        return r + " after a change of work system";
    case 100:
        return r + " after G10 set offsets";
    case 530:
        return r + " after a G53 move";
    default:
        return r + " after " + gName(w.code);
    }
}

std::string causeWhy(const State &s, const Where &w) {
    switch (w.cause) {
    case Cause::BadWord:
        return "a word that cannot be read";
    case Cause::Macro:
        return "macro variables and expressions are not followed";
    case Cause::Subprogram:
        return w.code == 'O' ? "O-words (subprograms) are not followed"
                             : "subprogram call M" + std::to_string(w.code) + " is not followed";
    case Cause::UnknownCode:
        if (w.code == -1 || w.code == -2) {
            return w.code == -1 ? "a G code that is not known" : "an M code that is not known";
        }
        return (w.code <= -1000 ? "M" + std::to_string(-1000 - w.code) : gName(w.code)) +
               ": its effect on the machine is not followed";
    case Cause::UnknownLetter:
        return std::string("the word ") + static_cast<char>(w.code) + " is not followed";
    case Cause::BlockDelete:
        return "block delete '/': the switch on the machine is not known";
    case Cause::Offset:
        return "G92 sets an offset that the resume cannot set again";
    case Cause::Repeated:
        return w.code == 'G' || w.code == 'M'
                   ? std::string("two ") + static_cast<char>(w.code) +
                         " codes of one group in a block"
                   : std::string("two ") + static_cast<char>(w.code) + " words in a block";
    case Cause::OutOfRange:
        return "a number too large to write back";
    case Cause::Cycle:
        return "canned cycle " + gName(w.code) + " in force";
    case Cause::Probe:
        return "probing " + gName(w.code) + " in force";
    case Cause::Compensation:
        return "cutter compensation " + gName(w.code) + " in force";
    case Cause::InverseTime:
        return "inverse time feed G93 in force: the plunge cannot be fed in it";
    case Cause::NoTool:
        return "M6 with no tool selected: the tool is not known";
    case Cause::UnitsLate:
        return gName(w.code) + " after positions given in the machine's own units";
    case Cause::DistanceUnset:
        return "a move before G90 or G91 was set";
    case Cause::NoMotion:
        return "axis words with no motion mode in force";
    case Cause::ValueUnits:
        return std::string(w.code == 640 ? "G64 P or Q" : "G43.1") +
               " was given in other units than those in force";
    case Cause::OtherTool:
        return "G43 without H took the offset of a tool changed since";
    case Cause::Axis:
    case Cause::None:
        break;
    }
    (void)s;
    return "";
}

bool before(const Where &a, const Where &b) {
    return a.line < b.line || (a.line == b.line && a.column < b.column);
}

double safeZOf(const State &s) {
    return s.safeZGiven ? s.safeZ : s.zHighest;
}

bool needed(const State &s, int axis) {
    return axis >= 0 && axis < AXES && (axis <= AX_Z || s.appeared[axis]);
}

// G43.1 with its offsets: one command, never split over lines.
std::string dynamicLine(const State &s) {
    std::string l = "G43.1";
    for (int a = 0; a < AXES; a++) {
        if (s.dynamicGiven[a]) {
            l += std::string(" ") + AXIS_LETTERS[a] + number(s.dynamic[a]);
        }
    }
    return l;
}

bool plunges(const State &s) {
    return s.position[AX_Z] < safeZOf(s);
}

} // namespace

std::string number(double v) {
    const double r4 = std::round(v * 1e4) / 1e4;
    const bool four = std::fabs(r4 - v) <= 1e-9;
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, four ? r4 : v,
                                 std::chars_format::fixed, four ? 4 : 6);
    std::string t(buffer, r.ec == std::errc() ? r.ptr : buffer);
    if (t.find('.') != std::string::npos) {
        while (t.back() == '0') {
            t.pop_back();
        }
        if (t.back() == '.') {
            t.pop_back();
        }
    }
    return t == "-0" ? "0" : t;
}

void start(State &state, const Options &options) {
    state = State();
    state.resumeLine = options.line;
    state.safeZGiven = options.safeZGiven;
    state.safeZ = options.safeZ;
    for (int a = AX_Z; a < AXES; a++) {
        state.known[a] = false;
        state.unknownSince[a] = at(Cause::Axis, 0, 0, NEVER_GIVEN);
    }
}

void lookAt(State &state, const Line &line) {
    state.looked = line.number;
    state.lookedMotion = false;
    state.lookedAxes = false;
    state.lookedUnread = false;
    const bool arc = state.motion.code == 20 || state.motion.code == 30;
    if (state.frozen.cause != Cause::None || (!arc && line.number < state.resumeLine)) {
        return; // refused anyway, or asked only for the nearest earlier line, where it is moot
    }
    Block block;
    Where bad;
    if (!parse(line, block, bad)) {
        // taken as giving no motion word: the mode is restored, an arc mode refused
        state.lookedUnread = true;
        return;
    }
    state.lookedMotion = block.group[G_MOTION].code >= 0;
    for (int a = 0; a < AXES; a++) {
        state.lookedAxes = state.lookedAxes || block.letter[AXIS_LETTERS[a] - 'A'].has;
    }
}

void follow(State &state, const Line &line) {
    state.lastLine = line.number;
    state.looked = 0;
    state.lookedMotion = false;
    state.lookedAxes = false;
    state.lookedUnread = false;
    if (state.frozen.cause != Cause::None) {
        return; // what follows an unknown effect cannot be known either
    }
    Block block;
    Where bad;
    if (!parse(line, block, bad)) {
        state.frozen = bad;
        return;
    }
    execute(state, block, line.number);
}

bool resumable(const State &s, Refusal &why) {
    const size_t n = resumeLine(s);
    Where first;
    std::string text;
    const auto consider = [&](const Where &w, const std::string &t) {
        if (first.cause == Cause::None || before(w, first)) {
            first = w;
            text = t;
        }
    };
    if (s.frozen.cause != Cause::None) {
        consider(s.frozen, causeWhy(s, s.frozen));
    }
    const int motion = s.motion.code;
    if (isCycle(motion) || isProbe(motion)) {
        const Where w = at(isCycle(motion) ? Cause::Cycle : Cause::Probe, s.motion.where.line,
                           s.motion.where.column, motion);
        consider(w, causeWhy(s, w));
    }
    if (s.compensation.code == 410 || s.compensation.code == 420) {
        const Where w = at(Cause::Compensation, s.compensation.where.line,
                           s.compensation.where.column, s.compensation.code);
        consider(w, causeWhy(s, w));
    }
    if (s.feedMode.code == 930) {
        const Where w = at(Cause::InverseTime, s.feedMode.where.line, s.feedMode.where.column, 930);
        consider(w, causeWhy(s, w));
    }
    if (s.noTool.cause != Cause::None) {
        consider(s.noTool, causeWhy(s, s.noTool));
    }
    if (s.pathUnits.cause != Cause::None) {
        consider(s.pathUnits, causeWhy(s, s.pathUnits));
    }
    if (s.dynamicUnits.cause != Cause::None) {
        consider(s.dynamicUnits, causeWhy(s, s.dynamicUnits));
    }
    if (s.toolLength.code == 431 && dynamicLine(s).size() > PIECE_MAX - 2) {
        const Where w = at(Cause::OutOfRange, s.toolLength.where.line, s.toolLength.where.column);
        consider(w, "G43.1 with offsets too long to write back in one piece");
    }
    // the entry's G43 would take the offset of the tool it loads, not of the one then in
    if (s.toolLength.code == 430 && !s.toolLengthH && s.lengthTool != (s.changed ? s.loaded : -1)) {
        const Where w = at(Cause::OtherTool, s.toolLength.where.line, s.toolLength.where.column);
        consider(w, causeWhy(s, w));
    }
    const Where atN = at(Cause::Axis, n, 1);
    for (int a = 0; a < AXES; a++) {
        if (!needed(s, a) || s.known[a]) {
            continue;
        }
        const Where &w = s.unknownSince[a];
        if (a == AX_Z && !s.safeZGiven && !s.zReached) {
            consider(atN, "no safe Z known before line " + lineNo(n) + "; give --safe-z");
        } else {
            consider(w.code == NEVER_GIVEN ? atN : w, axisWhy(s, a));
        }
    }
    // G2 or G3 alone is an error to Grbl (no axis words), and a controller that goes on after
    // it would cut the next line's arc as a line: only a line with its own motion word resumes.
    if ((motion == 20 || motion == 30) && !s.lookedMotion) {
        const size_t arcLine = s.looked != 0 ? s.looked : n;
        const std::string g = gName(motion);
        std::string what = " gives no motion word while the arc mode " + g + " is in force";
        if (s.lookedUnread) {
            what = " cannot be read for a motion word of its own in the arc mode " + g;
        } else if (s.lookedAxes) {
            what = " moves in the arc mode " + g + " without a G word of its own";
        }
        consider(at(Cause::Axis, arcLine, 1),
                 "line " + lineNo(arcLine) + what + "; some controllers refuse a bare " + g);
    }
    if (first.cause == Cause::None) {
        bool large = !(std::fabs(safeZOf(s)) < NUMBER_LIMIT) ||
                     !(std::fabs(s.feed) < NUMBER_LIMIT) || !(std::fabs(s.speed) < NUMBER_LIMIT);
        for (int a = 0; a < AXES; a++) {
            large = large || (needed(s, a) && !(std::fabs(s.position[a]) < NUMBER_LIMIT));
        }
        if (large) {
            consider(atN, "a position or a value too large to write");
        } else if (plunges(s) && !s.feedGiven) {
            consider(atN, "no feed rate F known before line " + lineNo(n) + " for the plunge");
        }
    }
    if (first.cause == Cause::None) {
        return true;
    }
    why.line = first.line;
    why.column = first.column;
    why.why = text;
    return false;
}

void entry(const State &s, const Options &options, const char *eol, Resume &out) {
    std::string &p = out.preamble;
    const auto put = [&](const std::string &l) {
        p += l;
        p += eol;
    };
    std::string rebuilt, left;
    const auto note = [](std::string &list, const std::string &item) {
        list += (list.empty() ? "" : ", ") + item;
    };
    const double safe = safeZOf(s);
    const size_t fits = PIECE_MAX - std::strlen(eol); // each line one piece, its end included

    // 1. the modes, in the units the positions are in
    const auto modal = [&](const Modal &m, const char *what) {
        if (m.code >= 0) {
            put(gName(m.code));
            note(rebuilt, std::string(what) + " " + gName(m.code));
        } else {
            note(left, what);
        }
    };
    // Cancelled first: a machine with compensation on refuses plane and tool changes.
    if (s.compensation.code == 400) {
        put("G40");
        note(rebuilt, "cutter compensation G40");
    } else {
        note(left, "cutter compensation");
    }
    modal(s.units, "units");
    modal(s.plane, "plane");
    modal(s.arcDistance, "arc distance");
    modal(s.workSystem, "work system");
    std::string length;
    if (s.toolLength.code == 430) {
        length = s.toolLengthH ? "G43 H" + std::to_string(s.toolLengthHValue) : "G43";
    } else if (s.toolLength.code == 431) {
        length = dynamicLine(s);
    } else if (s.toolLength.code == 490) {
        length = "G49";
    }
    if (length.empty()) {
        note(left, "tool length offset");
    } else {
        note(rebuilt, "tool length " + length);
        if (!s.changed) {
            put(length);
        }
    }
    if (s.path.code >= 0) {
        std::string l = gName(s.path.code);
        l += s.pathP ? " P" + number(s.pathPValue) : "";
        l += s.pathQ ? " Q" + number(s.pathQValue) : "";
        put(l);
        note(rebuilt, "path " + l);
    } else {
        note(left, "path mode");
    }
    if (s.returnMode.code >= 0) {
        put(gName(s.returnMode.code));
        note(rebuilt, "return mode " + gName(s.returnMode.code));
    } else if (s.cycled) {
        note(left, "return mode");
    }
    put("G94");

    // 2. up to the safe Z, absolute
    put("G90");
    put("G0 Z" + number(safe));
    // 3. across, every axis the job moved, a piece's worth a line
    std::string across = "G0";
    std::string at;
    for (int a = 0; a < AXES; a++) {
        if (a == AX_Z || !needed(s, a)) {
            continue;
        }
        const std::string word = std::string(1, AXIS_LETTERS[a]) + number(s.position[a]);
        if (across.size() + 1 + word.size() > fits) {
            put(across);
            across = "G0";
        }
        across += " " + word;
        at += (at.empty() ? "" : " ") + word;
    }
    put(across);

    // 4. the tool, by hand, and the length offset that goes with it
    if (s.changed) {
        // nothing turning or spraying while the operator changes the tool; step 5 restores them
        if (s.spindle.code >= 0) {
            put("M5");
        }
        if (s.mist >= 0 || s.flood >= 0) {
            put("M9");
        }
        put("# the tool change to T" + std::to_string(s.loaded) + " needs the operator");
        put("T" + std::to_string(s.loaded) + " M6");
        note(rebuilt, "tool T" + std::to_string(s.loaded));
        if (!length.empty()) {
            put(length);
            put("G0 Z" + number(safe)); // the new offset moves what Z means
        }
    } else {
        note(left, "tool");
    }
    if (s.selectedGiven && (!s.changed || s.selected != s.loaded)) {
        put("T" + std::to_string(s.selected));
        note(rebuilt, "next tool T" + std::to_string(s.selected));
    }

    // 5. spindle and coolant, and time for the spindle to come up to speed
    std::string spindle = s.speedGiven ? "S" + number(s.speed) : "";
    if (s.spindle.code >= 0) {
        spindle += (spindle.empty() ? "M" : " M") + std::to_string(s.spindle.code);
    }
    if (spindle.empty()) {
        note(left, "spindle");
    } else {
        put(spindle);
        note(rebuilt, "spindle " + spindle);
    }
    std::string coolant;
    if (s.mist == 0 || s.flood == 0) {
        put("M9");
        coolant = "M9";
    }
    if (s.mist == 1) {
        put("M7");
        coolant += coolant.empty() ? "M7" : " M7";
    }
    if (s.flood == 1) {
        put("M8");
        coolant += coolant.empty() ? "M8" : " M8";
    }
    if (coolant.empty()) {
        note(left, "coolant");
    } else {
        note(rebuilt, "coolant " + coolant);
    }
    if ((s.spindle.code == 3 || s.spindle.code == 4) && options.dwellSeconds > 0) {
        put("G4 P" + number(options.dwellSeconds));
    }

    // 6. down to the start point, at the job's feed
    const std::string z = number(s.position[AX_Z]);
    const bool fed = plunges(s);
    put(fed ? "G1 Z" + z + " F" + number(s.feed) : "G0 Z" + z);

    // 7. the job's own feed, distance mode and motion mode, last
    if (s.feedGiven) {
        if (!fed) {
            put("F" + number(s.feed));
        }
        note(rebuilt, "feed F" + number(s.feed));
    } else {
        note(left, "feed");
    }
    if (s.distance.code == 910) {
        put("G91");
        note(rebuilt, "distance G91");
    }
    if (s.feedMode.code == 950) {
        put("G95");
        note(rebuilt, "feed mode G95");
    }
    // a line N with its own motion word sets the mode itself
    if (s.motion.code >= 0 && !s.lookedMotion) {
        put(gName(s.motion.code));
        note(rebuilt, "motion " + gName(s.motion.code));
    }
    note(rebuilt, "start " + at + " Z" + z);
    note(rebuilt, std::string("safe Z ") + number(safe));
    out.notes.push_back("state rebuilt: " + rebuilt);
    if (!left.empty()) {
        out.notes.push_back("left as the machine has them: " + left);
    }
}

} // namespace resume::gcode
