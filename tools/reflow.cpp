// SPDX-License-Identifier: MIT
#include "reflow.h"

#include <cstring>
#include <vector>

namespace reflow {

namespace {

constexpr char ETX = '\x03';

// One line of the job file as the program reads it.
struct Line {
    size_t number = 0;
    size_t begin = 0; // the first byte, past a byte-order mark on line 1
    size_t end = 0;   // the end of its text, before its line end
    size_t next = 0;  // past its line end
    bool terminated = false;
    bool crlf = false;
};

// Walks the lines of a file.
struct Lines {
    const std::string &file;
    size_t pos;
    size_t number = 0;

    explicit Lines(const std::string &f)
        : file(f), pos(f.compare(0, 3, "\xef\xbb\xbf") == 0 ? 3 : 0) {}

    bool next(Line &l) {
        if (pos >= file.size()) {
            return false;
        }
        l.number = ++number;
        l.begin = pos;
        const void *nl = memchr(file.data() + pos, '\n', file.size() - pos);
        l.terminated = nl != nullptr;
        l.next =
            l.terminated ? (size_t)(static_cast<const char *>(nl) - file.data()) + 1 : file.size();
        l.end = l.terminated ? l.next - 1 : l.next;
        l.crlf = l.terminated && l.end > l.begin && file[l.end - 1] == '\r';
        if (l.crlf) {
            l.end--;
        }
        pos = l.next;
        return true;
    }
};

// Whether the program sends the line: not a comment, not short.
bool sent(const std::string &file, const Line &l) {
    return file[l.begin] != '#' && l.next - l.begin > SHORT_PIECE_MAX;
}

bool letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// ---- HP-GL -------------------------------------------------------------------------------

// Between commands the plotter ignores these.
bool separator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == ';';
}

bool mnemonicAt(const char *s, size_t n, size_t q) {
    return q + 1 < n && letter(s[q]) && letter(s[q + 1]);
}

bool is(const char *s, size_t at, const char *m) {
    return upper(s[at]) == m[0] && upper(s[at + 1]) == m[1];
}

// Coordinate lists: splitting them between pairs draws the same path.
bool coordinates(const char *s, size_t at) {
    return is(s, at, "PA") || is(s, at, "PR") || is(s, at, "PU") || is(s, at, "PD");
}

enum class Kind {
    Command,
    Coordinates,
    Continued, // the rest of a label that an earlier line began
    Foreign,   // bytes that start no command; they stay with the command after them
};

struct Item {
    Kind kind = Kind::Command;
    size_t begin = 0;     // its bytes, the first item with the line's leading separators
    size_t start = 0;     // its first byte of its own (the mnemonic)
    size_t params = 0;    // its parameters, or label text
    size_t paramsEnd = 0; // without the separators after them
    size_t end = 0;       // past its terminator and the separators after it
};

// Reads HP-GL command by command. The label terminator, and a label that a line leaves
// open, carry over to the next line that is sent.
struct Hpgl {
    char terminator = ETX;
    bool inLabel = false;
    std::vector<Item> items;

    void line(const char *s, size_t n) {
        items.clear();
        size_t p = 0;
        if (inLabel) {
            Item it;
            it.kind = Kind::Continued;
            it.paramsEnd = labelEnd(s, n, 0);
            it.end = skipSeparators(s, n, it.paramsEnd);
            items.push_back(it);
            p = it.end;
        } else {
            p = skipSeparators(s, n, 0);
        }
        while (p < n) {
            Item it;
            it.begin = items.empty() ? 0 : p;
            it.start = p;
            if (mnemonicAt(s, n, p)) {
                command(s, n, p, it);
                it.end = skipSeparators(s, n, it.end);
            } else {
                it.kind = Kind::Foreign;
                size_t q = p;
                while (q < n && !mnemonicAt(s, n, q)) {
                    q++;
                }
                it.params = p;
                it.paramsEnd = q;
                while (it.paramsEnd > p && separator(s[it.paramsEnd - 1])) {
                    it.paramsEnd--;
                }
                it.end = q;
            }
            items.push_back(it);
            p = it.end;
        }
    }

    static size_t skipSeparators(const char *s, size_t n, size_t q) {
        while (q < n && separator(s[q])) {
            q++;
        }
        return q;
    }

    // Past the terminator of a label that runs from q; the line's end leaves it open.
    size_t labelEnd(const char *s, size_t n, size_t q) {
        const void *t = q < n ? memchr(s + q, terminator, n - q) : nullptr;
        inLabel = t == nullptr;
        return t == nullptr ? n : (size_t)(static_cast<const char *>(t) - s) + 1;
    }

    void command(const char *s, size_t n, size_t p, Item &it) {
        size_t q = p + 2;
        it.params = q;
        if (is(s, p, "LB") || is(s, p, "BL") || is(s, p, "WD")) {
            it.paramsEnd = it.end = labelEnd(s, n, q);
            return;
        }
        if (is(s, p, "PE")) {
            // Encoded coordinates may hold letters; only ';' ends them.
            const void *t = q < n ? memchr(s + q, ';', n - q) : nullptr;
            it.paramsEnd = t == nullptr ? n : (size_t)(static_cast<const char *>(t) - s);
            it.end = t == nullptr ? n : it.paramsEnd + 1;
            return;
        }
        if (is(s, p, "DT")) {
            terminator = q < n && s[q] != ';' ? s[q++] : ETX;
        } else if (is(s, p, "SM")) {
            q += q < n && s[q] != ';' ? 1 : 0; // the symbol, which may be a letter
        } else if (is(s, p, "IN") || is(s, p, "DF")) {
            terminator = ETX;
        }
        const size_t own = q;
        it.kind = coordinates(s, p) ? Kind::Coordinates : Kind::Command;
        it.paramsEnd = it.end = n;
        while (q < n) {
            if (s[q] == '"') {
                const void *t = q + 1 < n ? memchr(s + q + 1, '"', n - q - 1) : nullptr;
                q = t == nullptr ? n : (size_t)(static_cast<const char *>(t) - s) + 1;
            } else if (s[q] == ';') {
                it.paramsEnd = q;
                it.end = q + 1;
                break;
            } else if (mnemonicAt(s, n, q)) {
                it.paramsEnd = it.end = q;
                break;
            } else {
                q++;
            }
        }
        while (it.paramsEnd > own && separator(s[it.paramsEnd - 1])) {
            it.paramsEnd--;
        }
    }
};

bool fieldSeparator(char c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\r';
}

// Only a list of numbers is split: a quoted string among them could hold anything.
bool plainNumbers(const char *s, const Item &it) {
    for (size_t q = it.params; q < it.paramsEnd; q++) {
        if (!fieldSeparator(s[q]) && strchr("0123456789+-.", s[q]) == nullptr) {
            return false;
        }
    }
    return true;
}

// The coordinate pairs of a list, as byte ranges from the first number to the second; an
// odd number at the end makes a pair of its own.
void pairs(const char *s, size_t from, size_t to, std::vector<std::pair<size_t, size_t>> &out) {
    out.clear();
    size_t q = from;
    bool second = false;
    while (q < to) {
        while (q < to && fieldSeparator(s[q])) {
            q++;
        }
        if (q == to) {
            break;
        }
        const size_t b = q;
        while (q < to && !fieldSeparator(s[q])) {
            q++;
        }
        if (second) {
            out.back().second = q;
        } else {
            out.emplace_back(b, q);
        }
        second = !second;
    }
}

// The commands of one item as the proof compares them: mnemonic and parameters, with a
// coordinate list as one command per pair. Each is appended to out and ended by an LF, which
// no line's text holds; returns how many.
size_t hpglCommands(const char *s, const Item &it, std::string &out,
                    std::vector<std::pair<size_t, size_t>> &scratch) {
    switch (it.kind) {
    case Kind::Continued:
        out += '\x1f';
        out.append(s, it.paramsEnd);
        out += '\n';
        return 1;
    case Kind::Foreign:
        out += "?\x1f";
        out.append(s + it.params, it.paramsEnd - it.params);
        out += '\n';
        return 1;
    case Kind::Command:
        out += {upper(s[it.start]), upper(s[it.start + 1]), '\x1f'};
        out.append(s + it.params, it.paramsEnd - it.params);
        out += '\n';
        return 1;
    case Kind::Coordinates:
        break;
    }
    const char m[] = {upper(s[it.start]), upper(s[it.start + 1]), '\x1f'};
    pairs(s, it.params, it.paramsEnd, scratch);
    if (scratch.empty()) {
        out.append(m, 3);
        out += '\n';
        return 1;
    }
    for (const auto &p : scratch) {
        out.append(m, 3);
        for (size_t q = p.first; q < p.second; q++) {
            // The pair's own separator, whichever it was, reads as one comma.
            if (!fieldSeparator(s[q])) {
                out.push_back(s[q]);
            } else if (out.back() != ',') {
                out.push_back(',');
            }
        }
        out += '\n';
    }
    return scratch.size();
}

// Lines being written, each but the last ended by eol.
struct Writer {
    std::string &out;
    const std::string &eol;
    size_t cap;            // longest text of a line, its line end left out
    size_t cur = 0;        // text of the current line so far
    size_t lines = 1;      // lines begun
    size_t lastBreak = 0;  // where the last line end went, when lines > 1
    size_t prevLength = 0; // text of the line before the current one

    void add(const char *s, size_t n) {
        out.append(s, n);
        cur += n;
    }
    void newLine() {
        lastBreak = out.size();
        out += eol;
        prevLength = cur;
        cur = 0;
        lines++;
    }
};

struct Fault {
    size_t column = 0;
    std::string text;
};

std::string bytes(size_t n) {
    return std::to_string(n) + " bytes";
}

std::string mnemonicOf(const char *s, const Item &it) {
    if (it.kind == Kind::Continued) {
        return "label";
    }
    if (it.kind == Kind::Foreign) {
        return "text";
    }
    return "'" + std::string(s + it.start, 2) + "' command";
}

// Packs the items of a long line into lines of whole commands; a coordinate list too long
// for a line of its own goes out as several commands of the same mnemonic.
bool packHpgl(const char *s, const std::vector<Item> &items, Writer &w, size_t &split,
              Fault &fault) {
    std::vector<std::pair<size_t, size_t>> ps;
    const std::string over = ": over " + std::to_string(PIECE_MAX) + " bytes with its line end";
    for (size_t i = 0; i < items.size();) {
        size_t j = i;
        // Foreign bytes stay with the command after them, or at the end of the line with the
        // one before; a '#' never begins a line, where it would make a comment of it.
        while (j + 1 < items.size() &&
               (items[j].kind == Kind::Foreign || s[items[j + 1].start] == '#' ||
                (items[j + 1].kind == Kind::Foreign && j + 2 == items.size()))) {
            j++;
        }
        size_t m = i;
        while (m < j && items[m].kind == Kind::Foreign) {
            m++;
        }
        const Item &main = items[m];
        const size_t ub = items[i].begin, ue = items[j].end, len = ue - ub;
        const size_t column = (main.kind == Kind::Continued ? 0 : main.start) + 1;
        i = j + 1;
        if (w.cur + len <= w.cap) {
            w.add(s + ub, len);
            continue;
        }
        if (len <= w.cap) {
            w.newLine();
            w.add(s + ub, len);
            continue;
        }
        if (main.kind == Kind::Coordinates) {
            pairs(s, main.params, main.paramsEnd, ps);
        }
        if (main.kind != Kind::Coordinates || !plainNumbers(s, main) || ps.size() < 2) {
            fault = {column, mnemonicOf(s, main) + " of " + bytes(ue - column + 1) +
                                 " that cannot be split" + over};
            return false;
        }
        const size_t tail = ue - ps.back().second;
        size_t chunks = 0;
        for (size_t a = 0; a < ps.size();) {
            const size_t head = a == 0 ? ps[0].first - ub : 2;
            const size_t room = w.cap - w.cur;
            size_t b = ps.size();
            for (size_t k = a; k < ps.size(); k++) {
                const size_t l =
                    head + ps[k].second - ps[a].first + (k + 1 == ps.size() ? tail : 1);
                if (l > room) {
                    break;
                }
                b = k;
            }
            if (b == ps.size()) {
                if (w.cur > 0) {
                    w.newLine();
                    continue;
                }
                fault = {ps[a].first + 1,
                         "coordinate pair of " + bytes(ps[a].second - ps[a].first) + over};
                return false;
            }
            if (a == 0) {
                w.add(s + ub, head);
            } else {
                w.add(s + main.start, 2);
            }
            w.add(s + ps[a].first, ps[b].second - ps[a].first);
            if (b + 1 == ps.size()) {
                w.add(s + ps.back().second, tail);
            } else {
                w.add(";", 1);
            }
            chunks++;
            a = b + 1;
        }
        split += chunks > 1 ? 1 : 0;
    }
    return true;
}

// ---- G-code ------------------------------------------------------------------------------

struct Comment {
    size_t begin = 0, end = 0;
    bool active = false; // read by the controller: it stays in the block
};

// Comments that some controllers act on, such as (MSG, text): moved out of the block, they
// would never reach the controller.
bool activeComment(const char *s, size_t from, size_t to) {
    static const char *const WORDS[] = {"MSG",        "DEBUG",     "PRINT",    "LOG",
                                        "LOGOPEN",    "LOGAPPEND", "LOGCLOSE", "PROBEOPEN",
                                        "PROBECLOSE", "ABORT"};
    size_t q = from;
    while (q < to && blank(s[q])) {
        q++;
    }
    const size_t w = q;
    while (q < to && letter(s[q])) {
        q++;
    }
    size_t after = q;
    while (after < to && blank(s[after])) {
        after++;
    }
    if (q == w || after == to || (s[after] != ',' && s[after] != ')')) {
        return false;
    }
    for (const char *word : WORDS) {
        if (strlen(word) == q - w) {
            bool same = true;
            for (size_t k = 0; k < q - w; k++) {
                same = same && upper(s[w + k]) == word[k];
            }
            if (same) {
                return true;
            }
        }
    }
    return false;
}

// The comments of a block: ( ... ) anywhere, ';' to the end. False, with the column of the
// '(' , when one is never closed, unless lenient, which takes it to the end.
bool gcodeComments(const char *s, size_t n, std::vector<Comment> &out, size_t &open, bool lenient) {
    out.clear();
    for (size_t q = 0; q < n; q++) {
        if (s[q] == ';') {
            out.push_back({q, n, false});
            break;
        }
        if (s[q] != '(') {
            continue;
        }
        const void *t = memchr(s + q, ')', n - q);
        if (t == nullptr && !lenient) {
            open = q;
            return false;
        }
        const size_t e = t == nullptr ? n : (size_t)(static_cast<const char *>(t) - s) + 1;
        out.push_back({q, e, activeComment(s, q + 1, e)});
        q = e - 1;
    }
    return true;
}

// The block without the comments that move and without blanks, as the proof compares it; a
// CR is a blank to a G-code reader.
std::string canonicalBlock(const char *s, size_t n, const std::vector<Comment> &cs) {
    std::string b;
    size_t q = 0;
    for (const Comment &c : cs) {
        if (c.active) {
            continue;
        }
        for (; q < c.begin; q++) {
            if (!blank(s[q]) && s[q] != '\r') {
                b.push_back(s[q]);
            }
        }
        q = c.end;
    }
    for (; q < n; q++) {
        if (!blank(s[q]) && s[q] != '\r') {
            b.push_back(s[q]);
        }
    }
    return b;
}

// Moves the comments of one block to a '#' line before it and drops its trailing blanks.
bool rewriteGcode(const char *s, size_t n, size_t finalEol, Writer &w, size_t &moved,
                  Fault &fault) {
    std::vector<Comment> cs;
    size_t open = 0;
    if (!gcodeComments(s, n, cs, open, false)) {
        fault = {open + 1, "comment not closed"};
        return false;
    }
    std::string block, comments;
    size_t q = 0;
    for (const Comment &c : cs) {
        if (c.active) {
            continue;
        }
        block.append(s + q, c.begin - q);
        q = c.end;
        if (!comments.empty()) {
            comments.push_back(' ');
        }
        comments.append(s + c.begin, c.end - c.begin);
        moved++;
    }
    block.append(s + q, n - q);
    while (!block.empty() && blank(block.back())) {
        block.pop_back();
    }
    if (!block.empty() && block.size() + finalEol > PIECE_MAX) {
        fault = {0, "block of " + bytes(block.size() + finalEol) +
                        (comments.empty() ? "" : " without its comments") + ": over " +
                        std::to_string(PIECE_MAX) + " bytes with its line end"};
        return false;
    }
    if (!block.empty() && block[0] == '#') {
        fault = {0, "block begins with '#' without its comments: it would never be sent"};
        return false;
    }
    if (!block.empty() && block.size() + finalEol <= SHORT_PIECE_MAX) {
        fault = {0, "block of " + bytes(block.size() + finalEol) +
                        " without its comments: too short to be sent"};
        return false;
    }
    if (!comments.empty()) {
        w.add("#", 1);
        w.add(comments.data(), comments.size());
        if (!block.empty()) {
            w.newLine();
        }
    }
    w.add(block.data(), block.size());
    return true;
}

// The line end a rewritten line's own lines take.
std::string lineEnd(const Line &l, bool lf) {
    return l.crlf && !lf ? "\r\n" : "\n";
}

// What a file sends, for the proof: entries each ended by an LF, and the line of each.
struct Sequence {
    std::string text;
    std::vector<size_t> lines;

    void add(const char *s, size_t n, size_t line) {
        text.append(s, n);
        text += '\n';
        lines.push_back(line);
    }
};

void commandsOf(const std::string &file, Format f, Sequence &blocks, Sequence &comments) {
    Lines lines(file);
    Line l;
    Hpgl h;
    std::vector<std::pair<size_t, size_t>> scratch;
    std::vector<Comment> cs;
    std::string b;
    size_t open = 0;
    while (lines.next(l)) {
        const char *s = file.data() + l.begin;
        // A CR before the line end belongs to the line end once --lf made it CR LF.
        size_t n = l.end - l.begin;
        while (n > 0 && s[n - 1] == '\r') {
            n--;
        }
        const bool sends = sent(file, l);
        if (f == Format::Unknown && sends) {
            // Nothing was rewritten: the lines sent must be the same, line ends aside.
            blocks.add(s, n, l.number);
        } else if (f == Format::Hpgl && sends) {
            h.line(s, n);
            for (const Item &it : h.items) {
                blocks.lines.resize(blocks.lines.size() + hpglCommands(s, it, blocks.text, scratch),
                                    l.number);
            }
        } else if (f == Format::Gcode && (sends || s[0] == '#')) {
            const char *base = sends ? s : s + 1;
            gcodeComments(base, sends ? n : n - 1, cs, open, true);
            if (sends) {
                b = canonicalBlock(s, n, cs);
                if (!b.empty()) {
                    blocks.add(b.data(), b.size(), l.number);
                }
            }
            for (const Comment &m : cs) {
                if (!m.active || !sends) {
                    comments.add(base + m.begin, m.end - m.begin, l.number);
                }
            }
        }
    }
}

std::string shown(const std::string &s, size_t from, size_t to) {
    std::string t;
    for (size_t q = from; q < to && q < from + 40; q++) {
        const unsigned char ch = (unsigned char)s[q];
        t.push_back(ch == 0x1f ? ' ' : (ch < 0x20 || ch >= 0x7f ? '?' : (char)ch));
    }
    return "'" + t + (to - from > 40 ? "...'" : "'");
}

// Empty when a and b are the same, else where they part.
std::string compare(const Sequence &a, const Sequence &b, const char *what, bool withLines) {
    if (a.text == b.text) {
        return "";
    }
    size_t i = 0, at = 0;
    for (;;) {
        const size_t ea = a.text.find('\n', at), eb = b.text.find('\n', at);
        if (ea != eb || ea == std::string::npos ||
            a.text.compare(at, ea - at, b.text, at, ea - at) != 0) {
            break;
        }
        at = ea + 1;
        i++;
    }
    std::string why = std::string("the ") + what + " differ";
    if (at < a.text.size()) {
        why += ": the job's " + shown(a.text, at, a.text.find('\n', at));
        if (withLines) {
            why += " of line " + std::to_string(a.lines[i]);
        }
    } else {
        why += ": the job has no more";
    }
    if (at < b.text.size()) {
        why += ", the result's " + shown(b.text, at, b.text.find('\n', at));
        if (withLines) {
            why += " of line " + std::to_string(b.lines[i]);
        }
    } else {
        why += ", the result has none";
    }
    return why;
}

} // namespace

const char *formatName(Format f) {
    return f == Format::Hpgl ? "HP-GL" : f == Format::Gcode ? "G-code" : "unknown";
}

Format detect(const std::string &file) {
    Lines lines(file);
    Line l;
    while (lines.next(l)) {
        if (!sent(file, l)) {
            continue;
        }
        size_t q = l.begin;
        while (q < l.end && blank(file[q])) {
            q++;
        }
        if (q == l.end) {
            continue;
        }
        const char a = file[q], b = q + 1 < l.end ? file[q + 1] : '\0';
        if (a == '\x1b' || (letter(a) && letter(b))) {
            return Format::Hpgl;
        }
        if (a == '(' || a == ';' || a == '%' ||
            (letter(a) && b != '\0' && ((b >= '0' && b <= '9') || strchr("+-.[#", b) != nullptr))) {
            return Format::Gcode;
        }
    }
    return Format::Unknown;
}

Result run(const std::string &file, const Options &opt) {
    Result r;
    r.format = opt.format != Format::Unknown ? opt.format : detect(file);
    std::string &out = r.out;
    out.reserve(file.size() + file.size() / 32);
    Lines lines(file);
    Line l;
    std::string fileEol;
    {
        Lines probe(file);
        while (probe.next(l)) {
            if (l.terminated) {
                fileEol = lineEnd(l, opt.lf);
                break;
            }
        }
        if (fileEol.empty()) {
            fileEol = "\n";
        }
    }
    out.append(file, 0, lines.pos); // a byte-order mark stays where it was
    Hpgl h;
    std::vector<Comment> cs;
    size_t open = 0;
    while (lines.next(l)) {
        r.linesIn++;
        const char *s = file.data() + l.begin;
        const size_t n = l.end - l.begin;
        const bool sends = sent(file, l);
        if (sends && r.format == Format::Hpgl) {
            h.line(s, n);
        }
        bool rewrite = sends && l.next - l.begin > PIECE_MAX;
        if (sends && !rewrite && opt.stripComments && r.format == Format::Gcode) {
            gcodeComments(s, n, cs, open, true);
            for (const Comment &c : cs) {
                rewrite = rewrite || !c.active;
            }
        }
        const std::string ending = l.terminated ? lineEnd(l, opt.lf) : std::string();
        if (!rewrite && sends && opt.lf && l.crlf && l.next - l.begin - 1 <= SHORT_PIECE_MAX) {
            r.faultLine = l.number;
            r.fault = "with LF alone the line is " + bytes(l.next - l.begin - 1) +
                      ": too short to be sent";
            return r;
        }
        if (!rewrite) {
            out.append(s, n);
            out.append(opt.lf && l.crlf ? std::string("\n") : file.substr(l.end, l.next - l.end));
            r.linesOut++;
            continue;
        }
        if (r.format == Format::Unknown) {
            r.faultLine = l.number;
            r.fault = "cannot tell HP-GL from G-code: give --format";
            return r;
        }
        const std::string eol = l.terminated ? ending : fileEol;
        Writer w{out, eol, PIECE_MAX - eol.size()};
        Fault fault;
        const bool done = r.format == Format::Hpgl
                              ? packHpgl(s, h.items, w, r.split, fault)
                              : rewriteGcode(s, n, ending.size(), w, r.moved, fault);
        if (!done) {
            r.faultLine = l.number;
            r.faultColumn = fault.column;
            r.fault = fault.text;
            return r;
        }
        // A last line too short to be sent, such as a lone end byte, joins the one before
        // if it can. (A G-code block never joins its comment line.)
        if (r.format == Format::Hpgl && w.cur + ending.size() <= SHORT_PIECE_MAX && w.lines > 1 &&
            w.prevLength + w.cur + ending.size() <= PIECE_MAX) {
            out.erase(w.lastBreak, eol.size());
            w.lines--;
        }
        out += ending;
        r.linesOut += w.lines;
        r.rewritten++;
    }
    r.ok = true;
    return r;
}

std::string prove(const std::string &in, const std::string &out, Format f,
                  const jobmodel::Job &result) {
    if (result.stop != jobmodel::Stop::None) {
        return "the job stops at line " + std::to_string(result.stopLine) + " of the result" +
               (result.stop == jobmodel::Stop::Nul ? ", which holds a NUL byte" : "");
    }
    if (result.piecesSent != result.commandLines) {
        Lines lines(out);
        Line l;
        while (lines.next(l)) {
            if (sent(out, l) && l.next - l.begin > PIECE_MAX) {
                return "line " + std::to_string(l.number) + " of the result is cut into pieces";
            }
        }
        return "a line of the result is cut into pieces";
    }
    Sequence blocks, comments, resultBlocks, resultComments;
    commandsOf(in, f, blocks, comments);
    commandsOf(out, f, resultBlocks, resultComments);
    std::string why =
        compare(blocks, resultBlocks, f == Format::Hpgl ? "commands" : "blocks", true);
    if (why.empty() && f == Format::Gcode) {
        why = compare(comments, resultComments, "comments", false);
    }
    return why;
}

} // namespace reflow
