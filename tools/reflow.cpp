// SPDX-License-Identifier: MIT
#include "reflow.h"
#include "rules.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace reflow {

namespace {

// Breaks up or rewrites the over-long lines of an HP-GL or G-code job so that they fit in
// PIECE_MAX bytes with their line end, and reports those it cannot fit. Formatter and Detector
// feed bytes to a State, which gathers each line and picks a path when it ends or outgrows the
// limit. Long HP-GL goes through Hpgl::step, which marks break points for the Packer; G-code goes
// through readBlock and gcodeLine, which moves comments to a '#' line. Hpgl's state carries over
// between lines, so bytes must come in order, with finish after the last. A Detector has no Output
// and writes nothing.
constexpr char ETX = '\x03';
constexpr char ESC = '\x1b';

// Plain ASCII ranges, so the answer does not depend on the locale, and a byte above 0x7f is not a
// letter.
bool letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

std::string bytes(size_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

std::string over() {
    return ": over " + std::to_string(PIECE_MAX) + " bytes with its line end";
}

// ---- HP-GL -------------------------------------------------------------------------------

struct Packer;

// Reads HP-GL/2 byte by byte as the plotter does, and tells the packer where a line may end.
struct Hpgl {
    enum St : unsigned char {
        Between,   // after a command, where separators are ignored
        Letter,    // one letter read: a mnemonic if another follows
        Params,    // a command's parameters
        Label,     // LB, BL or WD text, to the label terminator
        Quote,     // a quoted string
        Esc,       // ESC read
        EscDot,    // ESC . read: a device-control sequence
        EscParams, // its parameters, to ':'
        EscColon,  // after its letter: parameters, a ':' or nothing more
        Encoded,   // PE, to ';'
        DtChar,    // the character after DT
        SmChar,    // the character after SM
    };
    St st = Between;
    St ret = Between; // where Letter, Quote and Esc go back to
    // Outlives the label and the line: DT changes it for the labels that follow, and "DT;", IN or
    // DF bring back ETX.
    char terminator = ETX;
    char first = 0;         // a letter that may begin a mnemonic
    // Kept in the case it was read in, because a split list writes these two bytes again at the
    // head of the next line.
    char mn[2] = {0, 0};    // the command's mnemonic as written
    bool list = false;      // PA PR PU PD of plain numbers so far
    bool inNumber = false;  // within a number
    size_t numbers = 0;     // of the list so far
    uint64_t numberEnd = 0; // past the last number
    bool plainSep = true;   // only blanks and one comma since it
    int commas = 0;         // since it
    uint64_t listId = 0;    // where the list's mnemonic stands
    size_t foreign = 0;     // bytes that are no part of HP-GL
    size_t commands = 0;    // mnemonics read
    bool glued = false;     // after a '#' between commands

    // Inside a label, string, encoded polyline or sequence, where a CR is no separator.
    bool inText() const {
        return st != Between && st != Params && st != Letter;
    }

    // Does nothing unless a number is open, so step can call it before any separator. It also puts
    // plainSep back to true, so a branch that wants it false has to clear it after this call, not
    // before.
    void endNumber(uint64_t at) {
        if (inNumber) {
            inNumber = false;
            numberEnd = at;
            commas = 0;
            plainSep = true;
        }
    }

    void begin(char a, char b, uint64_t at);
    void startNumber(char c, uint64_t at, Packer *p);
    void step(char c, uint64_t at, Packer *p);
};

// Packs the commands of one long line into lines of at most PIECE_MAX bytes.
struct Packer {
    Output *out = nullptr;
    Stats *stats = nullptr;
    std::string eol;
    size_t cap = 0; // text of a line, without its line end
    size_t lineNo = 0;
    uint64_t lineStart = 0;
    bool labelAtStart = false; // the line starts inside a label or string
    bool failed = false;
    // cur is the line being filled. prev is a finished line held back, so that finish can still
    // join a last line that is too short to it.
    std::string cur, prev;
    bool hasPrev = false, lastBreakList = false;
    // The unit being read: the bytes from the last place a line may end.
    std::string unit;
    uint64_t unitStart = 0;
    size_t unitLen = 0;
    // How it joins the one before: as is, or in a list, by its separator or by ';', a line
    // end and the mnemonic again.
    bool joinList = false;
    std::string sep;
    char mn[2] = {0, 0};
    uint64_t listId = 0;
    // List ids are offsets in the job, so UINT64_MAX stands for no list counted yet.
    uint64_t countedList = UINT64_MAX;

    // ownEnd: the line end the last line may take, longer than lineEnd when --lf keeps the
    // CR of a line end inside a label.
    void start(size_t line, uint64_t at, const std::string &lineEnd, size_t ownEnd, bool inLabel) {
        lineNo = line;
        lineStart = unitStart = at;
        eol = lineEnd;
        // Room is kept for the longer of the two line ends, as it is not known yet which piece
        // will be the last and take the line's own one. With eol "\n" and ownEnd 2, cap is
        // PIECE_MAX - 2.
        cap = PIECE_MAX - std::max(eol.size(), ownEnd);
        labelAtStart = inLabel;
        failed = hasPrev = lastBreakList = joinList = false;
        cur.clear();
        prev.clear();
        unit.clear();
        sep.clear();
        unitLen = 0;
    }

    void add(char c) {
        // The buffer stops growing at twice the limit while unitLen counts on. A unitLen above
        // unit.size() then tells mark and place that bytes are missing and the unit can only be
        // reported.
        if (unit.size() < 2 * PIECE_MAX) {
            unit.push_back(c);
        }
        unitLen++;
    }

    void fail(size_t column, const std::string &text) {
        // Only the first fault of a line is reported. From then on mark returns at once and finish
        // writes nothing more of the line.
        if (!failed) {
            failed = true;
            stats->faults++;
            out->fault({lineNo, column, text});
        }
    }

    // The unit that does not fit on a line of its own.
    void tooLong(const std::string &u, size_t len, uint64_t at, bool pair) {
        // Offsets count from 0, columns from 1.
        const size_t column = (size_t)(at - lineStart) + 1;
        if (pair) {
            fail(column, "coordinate pair of " + bytes(len) + over());
            return;
        }
        // Finds the mnemonic to name in the message: the first two letters side by side. A letter
        // straight after '.' or ESC belongs to an escape sequence and cannot start one: in ESC
        // ".NPU" the pair "NP" is passed over and "PU" is found.
        size_t k = 0;
        while (k + 1 < u.size() && !(letter(u[k]) && letter(u[k + 1]) &&
                                     (k == 0 || (u[k - 1] != '.' && u[k - 1] != ESC)))) {
            k++;
        }
        if (at == lineStart && labelAtStart) {
            fail(column, "label or string of " + bytes(len) + " from the line before" +
                             " that cannot be split" + over());
        } else if (k + 1 < u.size()) {
            fail(column + k, "'" + u.substr(k, 2) + "' command of " + bytes(len - k) +
                                 " that cannot be split" + over());
        } else {
            fail(column, "text of " + bytes(len) + " that cannot be split" + over());
        }
    }

    // Writes prev, not cur, so the output runs one line behind. The first call for a line writes
    // nothing, since hasPrev is still false, and only moves cur into prev.
    void newLine() {
        if (hasPrev) {
            out->write(prev.data(), prev.size());
            out->write(eol.data(), eol.size());
            stats->linesOut++;
        }
        prev.swap(cur);
        cur.clear();
        hasPrev = true;
    }

    // Places the unit just read; extra: the ';' that a split after it would add.
    void place(const std::string &u, size_t len, size_t extra) {
        if (len > u.size()) {
            tooLong(u, len, unitStart, joinList);
            return;
        }
        // The first unit has no line to break away from, so it is taken as it is and either fits
        // or is a fault.
        if (cur.empty() && !hasPrev) {
            cur = u;
            if (cur.size() + extra > cap) {
                tooLong(u, len, unitStart, false);
            }
            return;
        }
        // What the unit adds if it stays on this line. For "3,4" after "PA1,2" in a list with more
        // pairs to come that is 1 for the comma, 3 for the pair and 1 for a ';' that may follow,
        // so 5.
        const size_t same = (joinList ? sep.size() : 0) + u.size() + extra;
        if (cur.size() + same <= cap) {
            if (joinList) {
                cur += sep;
            }
            cur += u;
            return;
        }
        // A list break drops the separator: "PA1,2,3,4" broken before the 3 becomes "PA1,2;" and
        // "PA3,4". The ';' is sure to fit, as the unit before was placed with extra set to 1.
        if (joinList) {
            cur += ';';
            // A list may break many times but counts once in stats.
            if (countedList != listId) {
                countedList = listId;
                stats->split++;
            }
        }
        newLine();
        lastBreakList = joinList;
        if (joinList) {
            cur.assign(mn, 2);
        }
        cur += u;
        // The new line holds nothing but this unit and perhaps its mnemonic, so no other break
        // could make it fit.
        if (cur.size() + extra > cap) {
            tooLong(u, len, unitStart, joinList);
        }
    }

    // A line may end before at, after the sepLen bytes before it; in a list those bytes are
    // the separator that ';', the line end and the mnemonic take the place of.
    void mark(bool inList, uint64_t at, size_t sepLen, const char *m, uint64_t id) {
        // After a fault the rest of the line is only read. The second test keeps cut, an unsigned
        // difference, from wrapping round.
        if (failed || at < unitStart + sepLen) {
            return;
        }
        const size_t cut = (size_t)(at - sepLen - unitStart);
        // Nothing stands before the mark, as at the first byte of a line, so there is no unit to
        // place.
        if (cut == 0) {
            return;
        }
        if (unitLen > unit.size()) {
            tooLong(unit, cut + (unitLen - unit.size()), unitStart, joinList);
            return;
        }
        // A mark may come one byte late, as for a mnemonic recognised only at its second letter.
        // The first letter is then already in unit, and rest carries it over to the new one.
        const std::string rest = unit.substr(cut + sepLen);
        const std::string s = unit.substr(cut, sepLen);
        unit.resize(cut);
        place(unit, cut, inList ? 1 : 0);
        unit = rest;
        unitLen = rest.size();
        unitStart = at;
        // These say how the unit that starts here joins the one before. They are set after place,
        // which still needs the old values for the unit just ended.
        joinList = inList;
        sep = s;
        if (inList) {
            mn[0] = m[0];
            mn[1] = m[1];
            listId = id;
        }
    }

    // The line's end: false when it could not be made to fit.
    bool finish(const std::string &ending) {
        if (!failed && unitLen > 0) {
            place(unit, unitLen, 0);
        }
        // A last line of SHORT_PIECE_MAX bytes or less goes back onto the line before if there is
        // room, which can happen because ending may be shorter than the line end cap allowed for,
        // or because no ';' is needed after all. A list break is not undone, since prev already
        // has its ';' and cur its repeated mnemonic.
        if (!failed && hasPrev && cur.size() + ending.size() <= SHORT_PIECE_MAX) {
            if (!lastBreakList && prev.size() + cur.size() + ending.size() <= PIECE_MAX) {
                prev += cur;
                cur.clear();
            } else {
                fail(0, "its last line, '" + cur + "', would be " +
                            bytes(cur.size() + ending.size()) + ": too short to be sent");
            }
        }
        if (failed) {
            return false;
        }
        if (hasPrev) {
            out->write(prev.data(), prev.size());
            // When the last line was joined to prev, prev is now the end of the line and takes its
            // own ending.
            const std::string &e = cur.empty() ? ending : eol;
            out->write(e.data(), e.size());
            stats->linesOut++;
        }
        if (!cur.empty()) {
            out->write(cur.data(), cur.size());
            out->write(ending.data(), ending.size());
            stats->linesOut++;
        }
        return true;
    }
};

// Sets up the state for the command a, b whose first letter is at offset at. Mnemonics whose next
// bytes are not ordinary parameters leave Params at once; all others, known or not, are read as
// parameters.
void Hpgl::begin(char a, char b, uint64_t at) {
    mn[0] = a;
    mn[1] = b;
    commands++;
    const char m[2] = {upper(a), upper(b)};
    auto is = [&m](const char *x) { return m[0] == x[0] && m[1] == x[1]; };
    st = Params;
    // These four take any number of X,Y pairs, so ending the command after a pair and giving it
    // again for the next draws the same path.
    list = is("PA") || is("PR") || is("PU") || is("PD");
    listId = at;
    numbers = 0;
    inNumber = false;
    plainSep = true;
    commas = 0;
    if (is("LB") || is("BL") || is("WD")) {
        st = Label;
    } else if (is("PE")) {
        st = Encoded;
    } else if (is("DT")) {
        st = DtChar;
    } else if (is("SM")) {
        st = SmChar;
    } else if (is("IN") || is("DF")) {
        terminator = ETX;
    }
}

void Hpgl::startNumber(char c, uint64_t at, Packer *p) {
    inNumber = true;
    const bool sign = c == '+' || c == '-';
    // A pair starts where an even number of at least two numbers has been read. In "PA1,2,3,4" the
    // 3 comes with numbers at 2 and sets a mark; the 4 comes with 3 and does not. A sign needs no
    // separator: in "PA1,2-3,4" the mark falls before the '-' with a separator of 0 bytes.
    if (p != nullptr && list && numbers >= 2 && numbers % 2 == 0 && plainSep &&
        (at > numberEnd || sign)) {
        p->mark(true, at, (size_t)(at - numberEnd), mn, listId);
    }
    numbers++;
}

// Reads the byte c, which stands at offset at. With p null only the state moves on, as detection
// and short lines need. With p the byte is added after any mark it causes, so it falls into the
// new unit.
void Hpgl::step(char c, uint64_t at, Packer *p) {
    // States that take c whole return; the others fall through to read it between commands
    // or among parameters.
    const St was = st;
    switch (was) {
    case Letter:
        if (letter(c)) {
            // A mnemonic ends the command before it; after a separator the mark was made.
            if (ret == Params && p != nullptr) {
                p->mark(false, at - 1, 0, mn, 0);
            }
            begin(first, c, at - 1);
            if (p != nullptr) {
                p->add(c);
            }
            return;
        }
        foreign++; // a letter alone
        // A stray letter means the parameters are not plain numbers, so the list may no longer be
        // split between pairs.
        list = list && ret != Params;
        st = ret;
        break;
    case EscParams:
        if (digit(c) || c == ';' || c == '+' || c == '-' || c == '.' || c == ':') {
            st = c == ':' ? ret : st;
            if (p != nullptr) {
                p->add(c);
            }
            return;
        }
        // c is not part of the sequence, so it is read again below in the state that the sequence
        // interrupted.
        st = ret;
        break;
    case EscColon:
        // Parameters follow at once, or a ':' alone; else the sequence was its letter.
        if (digit(c) || c == ';' || c == ':') {
            st = c == ':' ? ret : EscParams;
            if (p != nullptr) {
                p->add(c);
            }
            return;
        }
        st = ret;
        break;
    case Quote:
    case Label:
    case Encoded:
    case Esc:
    case EscDot:
    case DtChar:
    case SmChar:
        if (was == Quote) {
            st = c == '"' ? ret : st;
        } else if (was == Label) {
            // The terminator closes the command by itself, so the next mnemonic may follow without
            // a ';'.
            st = c == terminator ? Between : st;
        } else if (was == Encoded) {
            st = c == ';' ? Between : st;
        } else if (was == Esc) {
            st = c == '.' ? EscDot : ret; // ESC and any other byte go as a pair
        } else if (was == EscDot) {
            st = EscColon;
        } else if (was == DtChar) {
            terminator = c == ';' ? ETX : c;
            st = c == ';' ? Between : Params;
        } else {
            st = c == ';' ? Between : Params;
        }
        if (p != nullptr) {
            p->add(c);
        }
        return;
    case Between:
    case Params:
        break;
    }
    // This tests st and not was, because a lone letter or a finished sequence has just put st
    // back.
    if (st == Between) {
        // Separators set no mark, so they stay with the command before them: "PU;PD" gives the
        // units "PU;" and "PD".
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == ',') {
            // ignored between commands
        } else {
            // A '#' never begins a line, where it would make a comment of it: it stays with
            // the commands on both sides.
            if (c == '#') {
                glued = true;
            } else if (glued) {
                glued = false;
            } else if (p != nullptr) {
                p->mark(false, at, 0, mn, 0);
            }
            if (letter(c)) {
                first = c;
                ret = Between;
                st = Letter;
            } else if (c == ESC) {
                ret = Between;
                st = Esc;
            } else if ((unsigned char)c >= 0x20 && c != 0x7f && c != '#') {
                foreign++;
            }
        }
    } else if (c == ';') {
        endNumber(at);
        st = Between;
    } else if (letter(c)) {
        endNumber(at);
        // One letter does not tell yet whether a new command begins, so the mark waits for the
        // second.
        first = c;
        ret = Params;
        st = Letter;
    } else if (c == '"') {
        endNumber(at);
        list = false;
        ret = Params;
        st = Quote;
    } else if (c == ESC) {
        endNumber(at);
        // A sequence between two pairs has to be kept. With plainSep false, its bytes are not
        // taken for a separator that a split may drop.
        plainSep = false;
        ret = Params;
        st = Esc;
    } else if (digit(c) || c == '.') {
        if (!inNumber) {
            startNumber(c, at, p);
        }
    } else if (c == '+' || c == '-') {
        // A sign also ends the number before it: "10-5" is two numbers.
        endNumber(at);
        startNumber(c, at, p);
    } else if (c == ',' || c == ' ' || c == '\t') {
        endNumber(at);
        // A split replaces the separator as a whole, so a second comma, which it would lose, rules
        // the split out.
        plainSep = plainSep && (c != ',' || ++commas <= 1);
    } else if (c == '\r' || c == '\n') {
        endNumber(at);
        plainSep = false;
    } else {
        endNumber(at);
        list = false;
        foreign += (unsigned char)c >= 0x20 ? 1 : 0;
    }
    if (p != nullptr) {
        p->add(c);
    }
}

// ---- G-code ------------------------------------------------------------------------------

struct Comment {
    // Offsets in the block, from the '(' or ';' to one past the last byte.
    size_t begin = 0, end = 0;
    bool active = false; // read by the controller: it stays in the block
};

// Comments that controllers act on. In the RS274/NGC syntax the word may be written in any
// case and with blanks; what follows it is a comma, the ')' or, for a file name, a blank.
bool activeComment(const char *s, size_t from, size_t to) {
    static const char *const WORDS[] = {"MSG",        "DEBUG",     "PRINT",    "LOG",
                                        "LOGOPEN",    "LOGAPPEND", "LOGCLOSE", "PROBEOPEN",
                                        "PROBECLOSE", "ABORT"};
    for (const char *word : WORDS) {
        // k counts the letters matched so far. Blanks before and between them are passed over, so
        // "( m s g , hi)" matches MSG.
        size_t q = from, k = 0;
        const size_t n = strlen(word);
        while (q < to && k < n) {
            if (blank(s[q])) {
                q++;
            } else if (upper(s[q]) == word[k]) {
                q++;
                k++;
            } else {
                break;
            }
        }
        if (k < n) {
            continue;
        }
        // A letter straight after the word makes it a longer one: "MSGS" is not MSG, and "LOGOPEN"
        // fails as LOG but matches when its own turn comes.
        if (q == to || !letter(s[q])) {
            return true;
        }
        if (blank(s[q - 1])) {
            return true;
        }
    }
    return false;
}

struct Block {
    std::vector<Comment> comments;
    bool quote = false, checksum = false;
    size_t open = SIZE_MAX; // a '(' never closed
    size_t words = 0;       // G-code words, for telling the format
    bool other = false;     // anything a G-code block does not hold
};

const char *const KEYWORDS[] = {"IF",   "GOTO",   "WHILE",  "DO",        "END",   "ENDWHILE",
                                "THEN", "ELSE",   "ENDIF",  "ELSEIF",    "SUB",   "ENDSUB",
                                "CALL", "RETURN", "REPEAT", "ENDREPEAT", "BREAK", "CONTINUE"};

// The lengths must be equal, so "GO" does not pass for GOTO and the loop stays inside both
// strings.
bool keyword(const char *s, size_t n) {
    for (const char *k : KEYWORDS) {
        if (strlen(k) == n) {
            size_t i = 0;
            while (i < n && upper(s[i]) == k[i]) {
                i++;
            }
            if (i == n) {
                return true;
            }
        }
    }
    return false;
}

// Reads a G-code block: ( ... ) and ';' comments, quoted strings, a '*' checksum, and words.
void readBlock(const char *s, size_t n, Block &b) {
    // State uses one Block for all its lines, so what the last line left has to go first.
    b = Block();
    size_t q = 0;
    while (q < n) {
        const char c = s[q];
        if (c == '(') {
            // Comments do not nest: the first ')' closes one. Without a ')' the reading stops
            // here, and only the '(' is recorded.
            const void *t = memchr(s + q, ')', n - q);
            if (t == nullptr) {
                b.open = q;
                return;
            }
            const size_t e = (size_t)(static_cast<const char *>(t) - s) + 1;
            b.comments.push_back({q, e, activeComment(s, q + 1, e - 1)});
            q = e;
        } else if (c == ';') {
            b.comments.push_back({q, n, false});
            return;
        } else if (c == '"') {
            b.quote = true;
            const void *t = q + 1 < n ? memchr(s + q + 1, '"', n - q - 1) : nullptr;
            // The string is passed over whole, so a '(' or ';' inside it starts no comment. One
            // that is never closed takes the rest of the block.
            q = t == nullptr ? n : (size_t)(static_cast<const char *>(t) - s) + 1;
        } else if (c == '*') {
            b.checksum = true;
            q++;
            while (q < n && digit(s[q])) {
                q++;
            }
        } else if (c == '[') {
            // an expression, to its bracket
            int depth = 0;
            // The first turn reads the '[' itself, so depth is 1 before it is tested. In
            // "[1+[2*3]]" it goes to 1, 2, 1 and 0, and the loop stops after the last bracket.
            while (q < n) {
                depth += s[q] == '[' ? 1 : s[q] == ']' ? -1 : 0;
                q++;
                if (depth == 0) {
                    break;
                }
            }
        } else if (letter(c)) {
            size_t e = q;
            while (e < n && letter(s[e])) {
                e++;
            }
            size_t v = e;
            while (v < n && blank(s[v])) {
                v++;
            }
            const bool value = v < n && (digit(s[v]) || strchr("+-.[#<\"", s[v]) != nullptr);
            // A single letter with a value, as in "G1" or "X-2.5", is a word; a run of letters has
            // to be a keyword. "PU100" is neither, which is how most HP-GL fails to read as
            // G-code.
            if (e - q == 1 && value) {
                b.words++;
            } else if (!keyword(s + q, e - q) && !(e - q > 1 && value && keyword(s + q, e - q))) {
                b.other = true;
            }
            // Only the letters are passed here. The value is left to the next turns, which handle
            // a '[' or a '"' in their own way.
            q = e;
        } else if (digit(c) || blank(c) || c == '\r' || strchr("+-.#<>=/%$:", c) != nullptr) {
            q++;
        } else {
            b.other = true;
            q++;
        }
    }
}

bool tapeMark(const std::string &text) {
    return text == "%";
}

} // namespace

const char *formatName(Format f) {
    return f == Format::Hpgl ? "HP-GL" : f == Format::Gcode ? "G-code" : "unknown";
}

// ---- The line by line reading of a job --------------------------------------------------

struct State {
    Output *out = nullptr;
    Stats stats;
    uint64_t offset = 0; // of the next byte
    std::string bomBuf;
    std::string line; // the line while it is short, or a G-code line
    size_t lineNo = 0;
    uint64_t lineStart = 0;
    Hpgl hp;
    Packer pk;
    // Taken from the first line with a line end that is not a '#' line, and used where a line has
    // no line end of its own.
    std::string fileEol;
    const char *chunk = nullptr; // the bytes being fed, for a long line's line end
    size_t chunkLen = 0, chunkAt = 0;
    // telling the format
    size_t gcodeMiss = 0, hpglMiss = 0;
    size_t foreignBefore = 0;
    Block block;
    Options opt;
    // Start waits for the first byte of a line, and Undecided gathers a line that may still be
    // short. Unsent copies a '#' line, Long reads HP-GL, or both formats when detecting, GLong
    // gathers a G-code line, and Pass drops a line of unknown format.
    enum Mode { Start, Undecided, Unsent, Long, GLong, Pass } mode = Start;
    bool detecting = false;
    bool pastBom = false;
    bool labelAtStart = false;
    bool pendingCr = false;
    bool overflow = false;
    bool gcodeFits = true, gcodeWord = false;

    void write(const char *s, size_t n) const {
        if (out != nullptr) {
            out->write(s, n);
        }
    }
    void write(const std::string &s) const {
        write(s.data(), s.size());
    }
    // Columns start at 1; a column of 0 is passed for a fault of the line as a whole.
    void fault(size_t column, const std::string &text) {
        stats.faults++;
        if (out != nullptr) {
            out->fault({lineNo, column, text});
        }
    }

    void byte(char c);
    void lineByte(char c);
    void becomeLong();
    void endShort(bool terminated);
    void endLong(bool crlf, bool terminated);
    void endGcode(bool terminated);
    void gcodeLine(const char *s, size_t n, const std::string &ending, bool isLong);
    void detectLine(const char *s, size_t n);
    std::string endingOf(bool crlf, bool terminated, bool keepCr) const;
    void finish();
};

// The CR of a CR LF goes only with --lf, and even then stays if keepCr says it is text. A last
// line without a line end gets none.
std::string State::endingOf(bool crlf, bool terminated, bool keepCr) const {
    if (!terminated) {
        return "";
    }
    return crlf && (!opt.lf || keepCr) ? "\r\n" : "\n";
}

void State::byte(char c) {
    if (!pastBom) {
        bomBuf.push_back(c);
        // Bytes are held back as long as they could still begin the mark, so nothing is written
        // before that is settled.
        if (bomBuf.size() <= 3 && memcmp(bomBuf.data(), BYTE_ORDER_MARK, bomBuf.size()) == 0) {
            if (bomBuf.size() == 3) {
                pastBom = true;
                offset += 3;
                write(bomBuf);
            }
            return;
        }
        pastBom = true;
        // It is not the mark, so the bytes held back are read as text. chunk is hidden meanwhile,
        // because chunkAt is the place of the last of them and would be wrong for the others.
        const std::string b = bomBuf;
        const char *saved = chunk;
        chunk = nullptr;
        for (char x : b) {
            lineByte(x);
            offset++;
        }
        chunk = saved;
        return;
    }
    lineByte(c);
    offset++;
}

void State::lineByte(char c) {
    switch (mode) {
    case Start:
        lineNo++;
        stats.linesIn++;
        lineStart = offset;
        // Taken before the first byte is read, while hp still has the state that the line before
        // left.
        labelAtStart = hp.inText();
        line.clear();
        overflow = false;
        pendingCr = false;
        // hp is not shown a '#' line, so a label left open before it simply goes on after it.
        if (c == '#') {
            mode = Unsent;
            lineByte(c);
            return;
        }
        mode = Undecided;
        lineByte(c);
        return;
    case Unsent:
    case Pass:
        if (pendingCr) {
            // A CR before the line end goes with --lf; any other stays.
            pendingCr = false;
            if (c != '\n' || !opt.lf) {
                write(mode == Unsent ? "\r" : "", mode == Unsent ? 1 : 0);
            }
        }
        if (c == '\r') {
            pendingCr = true;
            return;
        }
        if (!detecting && mode == Unsent) {
            write(&c, 1);
        }
        if (c == '\n') {
            if (mode == Unsent || detecting) {
                stats.linesOut++;
            }
            mode = Start;
        }
        return;
    case Undecided:
        // It takes one byte more than a full buffer to make the line long: a line of exactly
        // PIECE_MAX bytes with its line end is still short.
        if (line.size() == PIECE_MAX) {
            becomeLong();
            lineByte(c);
            return;
        }
        line.push_back(c);
        if (c == '\n') {
            endShort(true);
        }
        return;
    case Long:
        if (pendingCr) {
            pendingCr = false;
            if (c == '\n') {
                endLong(true, true);
                return;
            }
            // No LF followed, so the CR held back is text; it stands one byte before the current
            // one.
            hp.step('\r', offset - 1, detecting ? nullptr : &pk);
        }
        if (c == '\r') {
            pendingCr = true;
        } else if (c == '\n') {
            endLong(false, true);
        } else {
            hp.step(c, offset, detecting ? nullptr : &pk);
            // hp needs no buffer, but readBlock takes a line whole, so the bytes are kept for it
            // up to its limit.
            if (detecting && line.size() < GCODE_LINE_MAX) {
                line.push_back(c);
            } else if (detecting) {
                overflow = true;
            }
        }
        return;
    case GLong:
        if (line.size() < GCODE_LINE_MAX) {
            line.push_back(c);
        } else {
            overflow = true;
        }
        if (c == '\n') {
            endGcode(true);
        }
        return;
    }
}

void State::becomeLong() {
    if (detecting) {
        // Both readers read on; HP-GL byte by byte, G-code up to its longest line.
        mode = Long;
        // The bytes gathered so far are read again in the new mode. offset is moved to each byte's
        // own place for the call, because hp works by offsets, and then put back.
        const std::string head = line;
        line.clear();
        uint64_t at = lineStart;
        for (char x : head) {
            const uint64_t o = offset;
            offset = at++;
            lineByte(x);
            offset = o;
        }
        return;
    }
    if (opt.format == Format::Gcode) {
        // line already holds the start of the block and just goes on growing, so nothing is read
        // again.
        mode = GLong;
        return;
    }
    if (opt.format == Format::Unknown) {
        // Nothing will be written: the rest of the line is passed over.
        stats.needFormat++;
        if (out != nullptr) {
            out->fault({lineNo, 0, "cannot tell HP-GL from G-code: give --format"});
        }
        line.clear();
        mode = Pass;
        return;
    }
    // The line's own line end, for the lines it becomes.
    int end = 0;
    // The packer writes its first pieces long before the end of the line is read, so the line end
    // is looked up ahead: first in the bytes being fed, then through out from the end of those
    // bytes on. In end, 2 is CR LF, 1 is LF and 0 is none found.
    const void *nl = chunk != nullptr ? memchr(chunk + chunkAt, '\n', chunkLen - chunkAt) : nullptr;
    if (nl != nullptr) {
        const size_t j = (size_t)(static_cast<const char *>(nl) - chunk);
        // If the LF is the very next byte, the one before it is the last byte gathered.
        const char before = j > chunkAt ? chunk[j - 1] : line.back();
        end = before == '\r' ? 2 : 1;
    } else if (out != nullptr) {
        const char last =
            chunk != nullptr && chunkLen > chunkAt ? chunk[chunkLen - 1] : line.back();
        end = out->lineEnd(offset + (chunk != nullptr ? chunkLen - chunkAt : 0), last);
    }
    const std::string eol = opt.lf ? "\n" : end == 2 ? "\r\n" : end == 1 ? "\n" : fileEol;
    pk.out = out;
    pk.stats = &stats;
    pk.start(lineNo, lineStart, eol.empty() ? "\n" : eol, end == 2 ? 2 : 1, labelAtStart);
    mode = Long;
    const std::string head = line;
    line.clear();
    uint64_t at = lineStart;
    for (char x : head) {
        const uint64_t o = offset;
        offset = at++;
        lineByte(x);
        offset = o;
    }
}

void State::endShort(bool terminated) {
    mode = Start;
    const size_t len = line.size();
    const bool crlf = terminated && len >= 2 && line[len - 2] == '\r';
    const size_t text = len - (terminated ? 1 : 0) - (crlf ? 1 : 0);
    if (fileEol.empty() && terminated) {
        fileEol = endingOf(crlf, true, false);
    }
    const std::string t = line.substr(0, text);
    if (opt.dropTapeMarks && tapeMark(t)) {
        stats.removed++;
        return;
    }
    // Such a line is copied with at most its CR dropped, and hp does not read it.
    if (!lineSent((unsigned char)line[0], len)) {
        write(line.data(), opt.lf && crlf ? text : len);
        write(opt.lf && crlf ? "\n" : "", opt.lf && crlf ? 1 : 0);
        stats.linesOut++;
        return;
    }
    bool keepCr = false;
    // hp changes nothing in a short line but has to read it, because an open label, a new
    // terminator or a list carries over to the next line.
    if (detecting || opt.format == Format::Hpgl) {
        for (size_t i = 0; i < text; i++) {
            hp.step(line[i], lineStart + i, nullptr);
        }
        // Asked between the text and the line end, since a CR or LF can itself be the terminator
        // and close the label.
        keepCr = hp.inText();
        for (size_t i = text; i < len; i++) {
            hp.step(line[i], lineStart + i, nullptr);
        }
    }
    if (detecting) {
        detectLine(line.data(), text);
        return;
    }
    const std::string ending = endingOf(crlf, terminated, keepCr);
    // Dropping the CR costs a byte, which can push a line under the limit: "%" is 3 bytes with CR
    // LF but 2 with LF.
    if (opt.lf && crlf && !keepCr && text + 1 <= SHORT_PIECE_MAX) {
        fault(0, "with LF alone the line is " + bytes(text + 1) + ": too short to be sent" +
                     (tapeMark(t) ? "; --drop-tape-marks removes such '%' lines" : ""));
        return;
    }
    if (opt.format == Format::Gcode && opt.stripComments) {
        gcodeLine(line.data(), text, ending, false);
        return;
    }
    write(line.data(), text);
    write(ending);
    stats.linesOut++;
}

void State::endLong(bool crlf, bool terminated) {
    mode = Start;
    const bool keepCr = hp.inText();
    // The packer does not get the line end as bytes, since finish adds it, but hp still has to
    // read it. keepCr is taken first, as these steps may close the label.
    if (crlf) {
        hp.step('\r', offset - 1, nullptr);
    }
    if (terminated) {
        hp.step('\n', offset, nullptr);
    }
    if (fileEol.empty() && terminated) {
        fileEol = endingOf(crlf, true, false);
    }
    if (detecting) {
        if (overflow) {
            gcodeFits = false;
            gcodeMiss = gcodeMiss == 0 ? lineNo : gcodeMiss;
        } else {
            detectLine(line.data(), line.size());
        }
        return;
    }
    if (pk.finish(endingOf(crlf, terminated, keepCr))) {
        stats.rewritten++;
    }
}

void State::endGcode(bool terminated) {
    mode = Start;
    if (overflow) {
        fault(0, "line of over " + bytes(GCODE_LINE_MAX) + ": too long to be read");
        return;
    }
    const size_t len = line.size();
    const bool crlf = terminated && len >= 2 && line[len - 2] == '\r';
    const size_t text = len - (terminated ? 1 : 0) - (crlf ? 1 : 0);
    if (fileEol.empty() && terminated) {
        fileEol = endingOf(crlf, true, false);
    }
    gcodeLine(line.data(), text, endingOf(crlf, terminated, false), true);
}

// Moves comments the controller does not act on to a '#' line before the block. A short line that
// cannot be rewritten is copied as it is; a long one has to be rewritten, so there the same
// obstacle is a fault.
void State::gcodeLine(const char *s, size_t n, const std::string &ending, bool isLong) {
    readBlock(s, n, block);
    const Block &b = block;
    if (b.open != SIZE_MAX) {
        if (isLong) {
            fault(b.open + 1, "comment not closed");
            return;
        }
        // not rewritten: the line is copied as it is
    }
    size_t movable = 0;
    std::string kept;
    for (const Comment &c : b.comments) {
        movable += c.active ? 0 : 1;
        if (c.active && kept.empty()) {
            // The message quotes the first comment that has to stay, cut to 24 bytes.
            const size_t shown = std::min<size_t>(c.end - c.begin, 24);
            kept = "'" + std::string(s + c.begin, shown) + (c.end - c.begin > shown ? "...'" : "'");
        }
    }
    if (!isLong && (b.open != SIZE_MAX || b.quote || b.checksum || movable == 0)) {
        write(s, n);
        write(ending);
        stats.linesOut++;
        return;
    }
    if (b.quote || b.checksum) {
        fault(0, "block of " + bytes(n + ending.size()) + over() + "; it holds " +
                     (b.quote ? "a quoted string" : "a '*' checksum") +
                     ", which a rewrite would change, so it is never rewritten");
        return;
    }
    // Comments that move go to comments, and all else to blockText. "G1 X5 (cut) F200 ; edge"
    // gives the comments "(cut) ; edge" and the block "G1 X5  F200", with both blanks around the
    // first comment kept and the one at the end trimmed below.
    std::string blockText, comments;
    size_t q = 0;
    for (const Comment &c : b.comments) {
        if (c.active) {
            continue;
        }
        blockText.append(s + q, c.begin - q);
        q = c.end;
        if (!comments.empty()) {
            comments.push_back(' ');
        }
        comments.append(s + c.begin, c.end - c.begin);
    }
    blockText.append(s + q, n - q);
    while (!blockText.empty() && (blank(blockText.back()) || blockText.back() == '\r')) {
        blockText.pop_back();
    }
    const size_t e = ending.empty() ? 0 : ending.size();
    // Only the block is measured. The comment line starts with '#' and is not sent, so it may be
    // of any length.
    if (!blockText.empty() && blockText.size() + e > PIECE_MAX) {
        fault(0, "block of " + bytes(blockText.size() + e) +
                     (comments.empty() ? "" : " without its comments") + over() +
                     (kept.empty() ? ""
                                   : "; its comment " + kept +
                                         " stays in the block, as the controller acts on it"));
        return;
    }
    // Taking out a comment can bring a '#' to the front: "(set)#1=5" would leave "#1=5", which
    // reads as a comment line.
    if (!blockText.empty() && blockText[0] == '#') {
        fault(0, "block begins with '#' without its comments: it would never be sent");
        return;
    }
    if (!blockText.empty() && blockText.size() + e <= SHORT_PIECE_MAX) {
        fault(0, "block of " + bytes(blockText.size() + e) +
                     " without its comments: too short to be sent");
        return;
    }
    // The comment line needs a line end even when the block is the last line and has none. The
    // block itself still goes out without one.
    const std::string eol = !ending.empty() ? ending : fileEol.empty() ? "\n" : fileEol;
    if (!comments.empty()) {
        write("#", 1);
        write(comments);
        stats.moved += movable;
        // A line of nothing but comments becomes a single '#' line, which takes ending itself.
        if (!blockText.empty()) {
            write(eol);
            stats.linesOut++;
        }
    }
    write(blockText);
    write(ending);
    stats.linesOut++;
    stats.rewritten += isLong || movable > 0 ? 1 : 0;
}

void State::detectLine(const char *s, size_t n) {
    // hp.foreign counts over the whole job, so a rise since the last line shows that this line
    // added to it. Only the first such line is kept for the message.
    if (hp.foreign > foreignBefore && hpglMiss == 0) {
        hpglMiss = lineNo;
    }
    foreignBefore = hp.foreign;
    readBlock(s, n, block);
    gcodeWord = gcodeWord || block.words > 0;
    if (block.other || block.open != SIZE_MAX) {
        gcodeFits = false;
        gcodeMiss = gcodeMiss == 0 ? lineNo : gcodeMiss;
    }
}

void State::finish() {
    // The job ended while its first bytes could still begin the mark, so they are text and are
    // read now. An empty job leaves nothing to read.
    if (!pastBom) {
        pastBom = true;
        const std::string b = bomBuf;
        if (b.size() == 3 && memcmp(b.data(), BYTE_ORDER_MARK, 3) == 0) {
            write(b);
        } else {
            chunk = nullptr;
            for (char x : b) {
                lineByte(x);
                offset++;
            }
        }
    }
    switch (mode) {
    case Start:
        break;
    case Unsent:
    case Pass:
        if (pendingCr) {
            write("\r", 1);
        }
        break;
    case Undecided:
        endShort(false);
        break;
    case Long:
        // A CR at the very end of the job has no LF to belong to, so it is text of the last line.
        if (pendingCr) {
            pendingCr = false;
            hp.step('\r', offset - 1, detecting ? nullptr : &pk);
        }
        endLong(false, false);
        break;
    case GLong:
        endGcode(false);
        break;
    }
    // The end functions set mode back to Start and do their own counting, so this is left for a
    // '#' line without a line end.
    if (mode == Unsent) {
        stats.linesOut++;
    }
}

// Only a pointer to out is kept, so out has to live until finish has run.
Formatter::Formatter(const Options &options, Output &out) : state_(new State) {
    state_->opt = options;
    state_->out = &out;
}

Formatter::~Formatter() = default;

void Formatter::feed(const char *s, size_t n) {
    State &st = *state_;
    st.chunk = s;
    st.chunkLen = n;
    for (size_t i = 0; i < n; i++) {
        // Set before the byte is read, because becomeLong searches for the line end from this
        // place on.
        st.chunkAt = i;
        st.byte(s[i]);
    }
    // The bytes need not outlive the call, so the pointer to them is dropped.
    st.chunk = nullptr;
}

void Formatter::finish() {
    state_->finish();
}

const Stats &Formatter::stats() const {
    return state_->stats;
}

Detector::Detector() : state_(new State) {
    state_->detecting = true;
}

Detector::~Detector() = default;

// No chunk is set: when detecting, becomeLong returns before it looks for a line end.
void Detector::feed(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++) {
        state_->byte(s[i]);
    }
}

Format Detector::finish(std::string &why) {
    State &st = *state_;
    st.finish();
    // detectLine does not run for a line that overflowed, so foreign bytes in a last line of that
    // kind are picked up here.
    if (st.hpglMiss == 0 && st.hp.foreign > st.foreignBefore) {
        st.hpglMiss = st.lineNo;
    }
    // HP-GL needs a mnemonic and no foreign byte; G-code needs a word and no line that readBlock
    // cannot place. "G1 X10" fails as HP-GL by its lone letters, and "PU100;" fails as G-code by
    // its run of letters. If both or neither hold, the format stays unknown and why says which.
    const bool hpgl = st.hpglMiss == 0 && st.hp.commands > 0;
    const bool gcode = st.gcodeFits && st.gcodeWord;
    if (hpgl != gcode) {
        return hpgl ? Format::Hpgl : Format::Gcode;
    }
    if (hpgl) {
        why = "it reads as HP-GL and as G-code";
    } else {
        why = "it reads as neither HP-GL";
        why += st.hpglMiss > 0 ? " (line " + std::to_string(st.hpglMiss) + ")" : "";
        why += " nor G-code";
        why += st.gcodeMiss > 0 ? " (line " + std::to_string(st.gcodeMiss) + ")" : "";
    }
    return Format::Unknown;
}

} // namespace reflow
