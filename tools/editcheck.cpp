// SPDX-License-Identifier: MIT
#include "editcheck.h"
#include "reflow.h"
#include "rules.h"

#include <cstring>
#include <vector>

namespace editcheck {

namespace {

// Compares a job with its rewritten result and keeps the first difference that no permitted edit
// explains. Check buffers the two streams in Walk's queues in and out, and pump consumes both from
// the front. HP-GL goes token by token: lineStart picks copyStep or hpglStep for a line, and edit
// is tried only where the next token differs. The other syntaxes go through lineStep, a whole line
// at a time. lineStart and lineStep consume nothing while too little has come and are run again
// later; finish comes last and ends the waiting.
constexpr char ETX = '\x03';
constexpr char ESC = '\x1b';
// Bytes looked ahead in the job: the longest device-control sequence taken whole.
constexpr size_t LOOK = 64;

bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char up(char c) {
    return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Bytes still to be walked, with their end once it has come.
struct Queue {
    std::string b;
    size_t h = 0;
    bool ended = false;
    size_t avail() const {
        return b.size() - h;
    }
    // Past the end this gives '\0', so looking ahead needs no bounds test. A NUL in the data reads
    // the same, so where that matters avail() has to be asked too.
    char at(size_t k) const {
        return k < avail() ? b[h + k] : '\0';
    }
    bool has(size_t k) const {
        return avail() >= k || ended;
    }
    mutable size_t seen = 0; // no LF in b before it past h: a long line is searched once
    void take(size_t k) {
        h += k;
        // Erasing only once more than half of b is spent keeps the copying below the bytes taken:
        // with h at 70000 of 100000, 30000 bytes are moved. seen is an offset into b, so it has to
        // shift with h.
        if (h > 65536 && h * 2 > b.size()) {
            b.erase(0, h);
            seen = seen > h ? seen - h : 0;
            h = 0;
        }
    }
    // The length of the line ahead, its LF included; 0 when it has not all come.
    size_t line() const {
        const size_t nl = b.find('\n', seen > h ? seen : h);
        if (nl != std::string::npos) {
            return nl - h + 1;
        }
        // All of b has now been searched, so the next call looks only at what is appended. Bytes
        // after the last LF count as a line only once the stream has ended.
        seen = b.size();
        return ended ? avail() : 0;
    }
};

} // namespace

struct Walk {
    Options opt;
    Queue in, out;
    std::string failure;
    bool bomDone = false;
    // the job's line
    size_t inLine = 1;
    // inSent is lineSent's answer for the job's line, taken at its start and still needed at its
    // end. copying is set for a line that is not sent, whose bytes are compared without being read
    // as HP-GL.
    bool atLineStart = true, copying = false, inSent = false;
    // the result's line
    size_t outLine = 1, outLen = 0;
    char outFirst = 0;
    bool outNew = false; // begun by a line end the formatter put in
    // HP-GL, as far as the edits need it
    enum Mode { Between, Cmd, Label, Quote, Encoded, DtChar, SmChar } m = Between;
    // The byte that closes a label. It outlives the command that set it: DT replaces it, and IN
    // and DF put ETX back.
    char term = ETX;
    // A list is split only while all three hold: the command takes coordinate pairs and has had no
    // other letter, '#' or string; nothing but separators followed the last number; and no escape
    // sequence, line end or second comma did.
    bool list = false, lastWasNumber = false, clean = true;
    size_t nums = 0;
    // Kept in the job's own case, since the mnemonic repeated after a split must be the same two
    // bytes.
    char mn[2] = {0, 0};

    void fail(const std::string &why) {
        // Only the first failure is kept, as pump stops there. Both line numbers are given because
        // inserted and dropped lines make them drift apart.
        if (failure.empty()) {
            failure = why + " (line " + std::to_string(inLine) + " of the job, line " +
                      std::to_string(outLine) + " of the result)";
        }
    }

    void outByte(char c) {
        // The first byte and the length are all that lineSent asks for, so the result's line
        // itself need not be kept.
        if (outLen == 0) {
            outFirst = c;
        }
        outLen++;
    }

    // The result's line ended where the job's did.
    void bothEnd() {
        // A result line that is not sent is accepted only where the job's line was not sent either
        // and no inserted line end began it; comments and blank lines pass this way.
        if (!lineSent((unsigned char)outFirst, outLen) && (outNew || inSent)) {
            fail("a line that trazolin would not send");
        }
        inLine++;
        outLine++;
        outLen = 0;
        outNew = false;
        atLineStart = true;
    }

    // The result's line ended at a line end the formatter put in.
    void inserted() {
        // Stricter than bothEnd: the line closed here ends at a break the job does not have, so it
        // must be one that is sent, whatever the job's line was.
        if (!lineSent((unsigned char)outFirst, outLen)) {
            fail("a new line that trazolin would not send");
        }
        outLine++;
        outLen = 0;
        outNew = true;
    }

    // Takes k bytes that are the same in both.
    void same(size_t k) {
        for (size_t i = 0; i < k; i++) {
            const char c = in.at(0);
            in.take(1);
            out.take(1);
            outByte(c);
            if (c == '\n') {
                bothEnd();
            }
        }
    }

    bool matches(size_t k) const {
        if (out.avail() < k) {
            return false;
        }
        for (size_t i = 0; i < k; i++) {
            if (in.at(i) != out.at(i)) {
                return false;
            }
        }
        return true;
    }

    // The line end the formatter puts in, at the result's next bytes: its length, or 0.
    size_t eolAhead(size_t from) const {
        // Under --lf only a bare LF counts as an inserted line end; otherwise CR LF does too.
        if (!opt.lf && out.at(from) == '\r' && out.at(from + 1) == '\n') {
            return 2;
        }
        return out.at(from) == '\n' ? 1 : 0;
    }

    // A line the job sends? Decided at its start; false while too little has come.
    bool lineStart() {
        const size_t n = in.line();
        if (n == 0 && in.avail() < 3) {
            return false;
        }
        // With no LF in sight the line has at least 3 bytes, and lineSent is asked as for 3, so a
        // long line need not be held whole to be judged.
        const size_t len = n == 0 ? 3 : n;
        inSent = lineSent((unsigned char)in.b[in.h], len);
        const bool tape =
            opt.dropTapeMarks && n > 0 &&
            ((n == 1 && in.at(0) == '%') || (n == 2 && in.at(0) == '%' && in.at(1) == '\n') ||
             (n == 3 && in.at(0) == '%' && in.at(1) == '\r' && in.at(2) == '\n'));
        if (tape) {
            // The mark is taken from the job alone, so only inLine moves, and atLineStart stays
            // true for the line after it.
            in.take(n);
            inLine++;
            return true;
        }
        atLineStart = false;
        copying = !inSent;
        return true;
    }

    bool ready() const {
        return in.has(LOOK) && out.has(8);
    }

    // A line not sent is copied as it is, but for the CR that --lf takes.
    void copyStep() {
        const char c = in.at(0);
        // The avail test tells a NUL in the job from the '\0' that at() gives past the end of the
        // result.
        if (c == out.at(0) && out.avail() > 0) {
            same(1);
            copying = c != '\n';
        } else if (opt.lf && c == '\r' && in.at(1) == '\n' && out.at(0) == '\n') {
            // Only the CR goes; the LF is still ahead in both and is matched by the next step.
            in.take(1);
        } else {
            fail("a line that is not sent was changed");
        }
    }

    // The length of the device-control sequence or ESC pair ahead.
    size_t escape() const {
        if (in.at(1) != '.') {
            return in.avail() >= 2 ? 2 : in.avail();
        }
        // For ESC.@1000;0: the loop below runs k from 3 to 9 and the ':' makes it 10 bytes. ESC.B
        // has no parameters and is 3.
        size_t k = 3; // ESC . and its letter
        if (in.at(k) == ':') {
            return k + 1;
        }
        if (!(isDigit(in.at(k)) || in.at(k) == ';')) {
            return k;
        }
        // strchr also finds the NUL that ends its own list, hence the separate '\0' test, without
        // which a NUL would pass for a parameter byte.
        while (k < in.avail() && k < LOOK &&
               (isDigit(in.at(k)) || strchr(";+-.", in.at(k)) != nullptr) && in.at(k) != '\0') {
            k++;
        }
        return in.at(k) == ':' ? k + 1 : k;
    }

    bool numberStart(size_t k) const {
        const char c = in.at(k);
        return (isDigit(c) || c == '.' || c == '+' || c == '-') && c != '\0';
    }

    // Starts a command: clears what edit knows of the last list and picks the mode that decides
    // where this command ends. It has to run before same(2), while both letters are still ahead.
    void mnemonic() {
        mn[0] = in.at(0);
        mn[1] = in.at(1);
        const char a = up(mn[0]), b = up(mn[1]);
        auto is = [a, b](const char *x) { return a == x[0] && b == x[1]; };
        m = Cmd;
        nums = 0;
        lastWasNumber = false;
        clean = true;
        list = is("PA") || is("PR") || is("PU") || is("PD");
        if (is("LB") || is("BL") || is("WD")) {
            m = Label;
        } else if (is("PE")) {
            m = Encoded;
        } else if (is("DT")) {
            m = DtChar;
        } else if (is("SM")) {
            m = SmChar;
        } else if (is("IN") || is("DF")) {
            term = ETX;
        }
    }

    // One piece of HP-GL that no edit may fall inside, or an edit before it.
    void hpglStep() {
        const char c = in.at(0);
        // In these modes a byte matters only as the one that closes the mode. A difference is
        // refused here without asking edit, which is why --lf cannot take a CR out of a label.
        if (m == Label || m == Quote || m == Encoded || m == DtChar || m == SmChar) {
            if (out.avail() == 0 || out.at(0) != c) {
                fail(m == Label   ? "a label was changed"
                     : m == Quote ? "a quoted string was changed"
                                  : "a command was changed");
                return;
            }
            const Mode was = m;
            same(1);
            if ((was == Label && c == term) || (was == Encoded && c == ';') ||
                (was == DtChar && c == ';') || (was == SmChar && c == ';')) {
                m = Between;
            } else if (was == DtChar) {
                // After DT*; a label such as LBab* ends at the '*'. The mode goes back to Cmd so
                // that the ';' still closes the DT command.
                term = c;
                m = Cmd;
            } else if ((was == Quote && c == '"') || was == SmChar) {
                m = Cmd;
            }
            return;
        }
        // The token ahead.
        size_t k = 1;
        enum { Other, Mnemonic, Number, Escape } kind = Other;
        if (c == ESC) {
            kind = Escape;
            k = escape();
        } else if (isLetter(c) && isLetter(in.at(1))) {
            kind = Mnemonic;
            k = 2;
        } else if (m == Cmd && numberStart(0)) {
            kind = Number;
            // A sign is taken only as the first byte, so 10-5 is two numbers, 10 and -5. The whole
            // number is one token, so a line end put inside it cannot match.
            while (k < in.avail() && (isDigit(in.at(k)) || in.at(k) == '.')) {
                k++;
            }
        }
        if (matches(k)) {
            if (kind == Mnemonic) {
                mnemonic();
                same(2);
                return;
            }
            const bool wasNumber = lastWasNumber;
            lastWasNumber = false;
            if (kind == Number) {
                nums++;
                lastWasNumber = true;
                clean = true;
            } else if (m == Cmd && (kind == Escape || c == '\r' || c == '\n')) {
                clean = false; // no split where a sequence or a line end stands
            } else if (m == Cmd && c == ';') {
                m = Between;
            } else if (m == Cmd && c == '"') {
                m = Quote;
                list = false;
            } else if (m == Cmd && (c == ',' || c == ' ' || c == '\t')) {
                lastWasNumber = wasNumber; // still right after the number, for the edit
                // A second comma after the same number leaves an empty place in the list; no split
                // is taken there until the next number sets clean again.
                clean = clean && !(c == ',' && commaSeen);
                commaSeen = commaSeen || c == ',';
            } else if (m == Cmd) {
                list = list && !isLetter(c);
                list = list && c != '#';
            }
            if (kind == Number) {
                commaSeen = false;
            }
            same(k);
            return;
        }
        // Nothing has been consumed yet, and the state is still that left by the last matching
        // token, which edit relies on.
        edit();
    }
    bool commaSeen = false;

    void edit() {
        // --lf: the CR of a line end between commands goes. (No line end is put in before
        // the job's own.)
        if (opt.lf && in.at(0) == '\r' && in.at(1) == '\n' && out.at(0) == '\n') {
            // The LF is left for the next step, which ends both lines together.
            in.take(1);
            return;
        }
        // A list split between pairs: the separator after the number became ';', a line
        // end and the mnemonic.
        if (m == Cmd && list && nums >= 2 && nums % 2 == 0 && clean && out.at(0) == ';') {
            // Take PA1,2,3,4; against PA1,2; LF PA3,4; as an example. After the 2, nums is 2, the
            // job goes on with ,3 and the result with ';', so e is 1 and the mnemonic is looked
            // for at offset 2. The comma is taken from the job, the ';', LF and PA from the
            // result, and both go on at the 3.
            const size_t e = eolAhead(1);
            if (e > 0 && out.at(1 + e) == mn[0] && out.at(2 + e) == mn[1] && out.avail() >= 3 + e) {
                size_t s = 0, commas = 0;
                while (s < in.avail() && (in.at(s) == ',' || in.at(s) == ' ' || in.at(s) == '\t')) {
                    commas += in.at(s) == ',' ? 1 : 0;
                    s++;
                }
                const bool signed_ = in.at(s) == '+' || in.at(s) == '-';
                // With no separator to skip, the next number must bring its own sign, as in 10-5.
                // A digit there means that the separator was already matched in both, so it was
                // not replaced.
                if (lastWasNumber && commas <= 1 && numberStart(s) && (s > 0 || signed_) &&
                    s < LOOK) {
                    in.take(s);
                    outByte(';');
                    for (size_t i = 0; i < e; i++) {
                        outByte(out.at(1 + i));
                    }
                    out.take(1 + e);
                    inserted();
                    outByte(mn[0]);
                    outByte(mn[1]);
                    out.take(2);
                    // Another split needs a number first. nums is not reset: it counts on from an
                    // even value, so the pairs stay aligned.
                    lastWasNumber = false;
                    return;
                }
            }
        }
        // A line end between two commands.
        const size_t e = eolAhead(0);
        // Two letters also start a command where no ';' closed the last one, so PU1,2PD3,4 may be
        // broken before PD.
        if (e > 0 && (m == Between || (m == Cmd && isLetter(in.at(0)) && isLetter(in.at(1))))) {
            for (size_t i = 0; i < e; i++) {
                outByte(out.at(i));
            }
            out.take(e);
            inserted();
            return;
        }
        fail("the result differs from the job where no edit may be");
    }

    // ---- G-code and plain text, a line at a time ----------------------------------------

    struct Cut {
        size_t b, e;
    };

    static bool activeWord(const std::string &t, size_t from, size_t to) {
        // blanks do not count, nor case; a blank or anything but a letter after the word
        static const char *const W[] = {"MSG",        "DEBUG",     "PRINT",    "LOG",
                                        "LOGOPEN",    "LOGAPPEND", "LOGCLOSE", "PROBEOPEN",
                                        "PROBECLOSE", "ABORT"};
        // (MSG,hi) and (m s g) match and stay in their block. (LOGGER) does not: LOG is followed
        // by another letter, and the longer words fail at the second G.
        for (const char *w : W) {
            size_t q = from, k = 0;
            const size_t n = strlen(w);
            for (; q < to && k < n; q++) {
                if (t[q] == ' ' || t[q] == '\t') {
                    continue;
                }
                if (up(t[q]) != w[k]) {
                    break;
                }
                k++;
            }
            if (k == n && (q == to || !isLetter(t[q]) || t[q - 1] == ' ' || t[q - 1] == '\t')) {
                return true;
            }
        }
        return false;
    }

    // The comments a G-code line may have moved, or false when none may move.
    static bool movable(const std::string &t, std::vector<Cut> &cuts) {
        cuts.clear();
        for (size_t q = 0; q < t.size(); q++) {
            if (t[q] == '"' || t[q] == '*') {
                return false;
            }
            if (t[q] == ';') {
                cuts.push_back({q, t.size()});
                break;
            }
            if (t[q] == '(') {
                // The first ')' closes the comment, as parentheses do not nest. q then jumps to
                // it, so a quote or '*' inside a comment does not forbid the move.
                const size_t e = t.find(')', q);
                if (e == std::string::npos) {
                    return false;
                }
                if (!activeWord(t, q + 1, e)) {
                    cuts.push_back({q, e + 1});
                }
                q = e;
            }
        }
        return true;
    }

    static void splitEnding(const std::string &l, std::string &text, std::string &ending) {
        // A CR belongs to the ending only right before the LF. A last line without an LF has an
        // empty ending and keeps its CR in text.
        size_t n = l.size();
        if (n > 0 && l[n - 1] == '\n') {
            n--;
            if (n > 0 && l[n - 1] == '\r') {
                n--;
            }
        }
        text = l.substr(0, n);
        ending = l.substr(n);
    }

    void lineStep() {
        const size_t n = in.line();
        if (n == 0) {
            return; // not yet
        }
        const std::string l = in.b.substr(in.h, n);
        std::string text, ending;
        splitEnding(l, text, ending);
        if (opt.dropTapeMarks && text == "%") {
            in.take(n);
            inLine++;
            return;
        }
        const size_t o1 = out.line();
        if (o1 == 0 && !out.ended) {
            return;
        }
        const std::string first = out.b.substr(out.h, o1);
        const std::string lfEnding = opt.lf && ending == "\r\n" ? "\n" : ending;
        // Taking the CR shortens the line: x CR LF is 3 bytes and x LF is 2, which can change
        // whether it is sent, so both forms must get the same answer.
        auto sendsSame = [&l](const std::string &r) {
            return lineSent((unsigned char)l[0], l.size()) ==
                   lineSent((unsigned char)r[0], r.size());
        };
        if (first == l || (first == text + lfEnding && sendsSame(first))) {
            takeLines(n, o1, 1);
            return;
        }
        if (opt.syntax != Syntax::Gcode) {
            fail("a line was changed");
            return;
        }
        std::vector<Cut> cuts;
        if (!movable(text, cuts)) {
            fail("a G-code block with a string, a checksum or an open comment was changed");
            return;
        }
        std::string block, comments;
        size_t q = 0;
        // G1 X1 (a) Y2 ;b gives the comments (a) ;b and the block G1 X1  Y2, where the blanks on
        // both sides of (a) remain and only those at the end are trimmed.
        for (const Cut &c : cuts) {
            block += text.substr(q, c.b - q);
            comments += (comments.empty() ? "" : " ") + text.substr(c.b, c.e - c.b);
            q = c.e;
        }
        block += text.substr(q);
        while (!block.empty() && (block.back() == ' ' || block.back() == '\t')) {
            block.pop_back();
        }
        if (cuts.empty()) {
            // only the trailing blanks went
            if (first == block + lfEnding && !block.empty() &&
                lineSent((unsigned char)first[0], first.size())) {
                takeLines(n, o1, 1);
                return;
            }
            fail("a G-code block was changed");
            return;
        }
        std::string firstText, firstEnd;
        splitEnding(first, firstText, firstEnd);
        if (firstText != "#" + comments || (opt.lf && firstEnd == "\r\n")) {
            fail("a '#' line that is not the block's comments");
            return;
        }
        // The line held nothing but comments, so the '#' line replaces it alone and must carry its
        // line end, or none if it had none.
        if (block.empty()) {
            if (firstEnd != lfEnding) {
                fail("a comment line with another line end");
                return;
            }
            takeLines(n, o1, 1);
            return;
        }
        if (firstEnd.empty()) {
            fail("a G-code block was lost");
            return;
        }
        // Queue::line() sees only the line at the front, so the end of the second one is searched
        // for here, past the o1 bytes of the first.
        const size_t from = out.h + o1;
        const size_t nl = out.b.find('\n', from);
        const size_t o2 = nl != std::string::npos ? nl + 1 - from
                          : out.ended             ? out.b.size() - from
                                                  : 0;
        if (o2 == 0 && !out.ended) {
            // Neither queue has been touched, so the whole step is simply repeated once more of
            // the result has come.
            return;
        }
        const std::string second = out.b.substr(out.h + o1, o2);
        if (second != block + lfEnding || !lineSent((unsigned char)second[0], second.size())) {
            fail("a G-code block is not the job's without its comments");
            return;
        }
        takeLines(n, o1 + o2, 2);
    }

    void takeLines(size_t n, size_t o, size_t lines) {
        in.take(n);
        out.take(o);
        inLine++;
        outLine += lines;
    }

    void pump() {
        while (failure.empty()) {
            if (!bomDone) {
                if (!in.has(3) || !out.has(3)) {
                    return;
                }
                const bool bom =
                    in.avail() >= 3 && memcmp(in.b.data() + in.h, BYTE_ORDER_MARK, 3) == 0;
                if (bom) {
                    if (!matches(3)) {
                        fail("the byte-order mark was changed");
                        return;
                    }
                    // Taken without outByte, so the mark counts neither as the line's first byte
                    // nor in its length.
                    in.take(3);
                    out.take(3);
                }
                bomDone = true;
                continue;
            }
            if (in.avail() == 0) {
                // Until the job has ended, surplus result bytes only wait for their counterpart.
                if (in.ended && out.avail() > 0) {
                    fail("the result has more than the job");
                }
                return;
            }
            if (opt.syntax != Syntax::Hpgl) {
                // The sum of h and the size tells whether take was called: it grows by the bytes
                // taken, or falls when take also erases the spent part. If neither queue moved,
                // looping again would never end.
                const size_t before = in.h + in.b.size();
                const size_t outBefore = out.h + out.b.size();
                lineStep();
                if (in.h + in.b.size() == before && out.h + out.b.size() == outBefore &&
                    failure.empty()) {
                    return; // waiting for more
                }
                continue;
            }
            if (!ready()) {
                return;
            }
            if (atLineStart) {
                if (!lineStart()) {
                    return;
                }
                continue;
            }
            // Reached only once the result has ended, as ready() waits for its bytes before that.
            // It comes after lineStart so that a dropped tape mark at the job's end needs no
            // result bytes.
            if (out.avail() == 0) {
                fail("the result ends before the job");
                return;
            }
            if (copying) {
                copyStep();
            } else {
                hpglStep();
            }
        }
    }
};

Check::Check(const Options &options) : walk_(new Walk) {
    walk_->opt = options;
}

// Defined here, where Walk is complete: the header only declares it, and unique_ptr cannot delete
// an incomplete type.
Check::~Check() = default;

void Check::job(const char *s, size_t n) {
    Walk &w = *walk_;
    if (!w.failure.empty()) {
        return; // nothing more to learn, and nothing to hold
    }
    w.in.b.append(s, n);
    // Small chunks gather before a walk; what is left below this limit is taken by a later call or
    // by finish.
    if (w.in.avail() > 2 * LOOK) {
        w.pump();
    }
    // A G-code line is compared whole; one that long the formatter never rewrites.
    if (w.opt.syntax != Syntax::Hpgl && w.in.avail() > 2 * reflow::GCODE_LINE_MAX &&
        w.in.line() == 0) {
        // A line that only waits for the result has its LF and is not refused here, however much
        // has gathered.
        w.fail("a line too long to be checked");
    }
}

void Check::result(const char *s, size_t n) {
    Walk &w = *walk_;
    if (!w.failure.empty()) {
        return;
    }
    w.out.b.append(s, n);
    if (w.out.avail() > 4096) {
        w.pump();
    }
}

std::string Check::finish() {
    Walk &w = *walk_;
    if (!w.failure.empty()) {
        return w.failure;
    }
    // With both queues ended, has() no longer waits and line() returns a last line without an LF,
    // so this pump can reach the end.
    w.in.ended = w.out.ended = true;
    w.pump();
    if (w.failure.empty() && w.out.avail() > 0) {
        w.fail("the result has more than the job");
    }
    if (w.failure.empty() && w.in.avail() > 0) {
        w.fail("the result ends before the job");
    }
    // A last line without an LF never reaches bothEnd, so the same test is made here. outLen stays
    // 0 outside HP-GL, where lineStep has checked the lines itself.
    if (w.failure.empty() && w.outLen > 0 && !lineSent((unsigned char)w.outFirst, w.outLen) &&
        (w.outNew || w.inSent)) {
        w.fail("a last line that trazolin would not send");
    }
    if (w.failure.empty() && w.opt.syntax == Syntax::Hpgl && w.m != Walk::Between &&
        w.m != Walk::Cmd) {
        // the job ends inside a label or string: nothing to say, it was copied
    }
    return w.failure;
}

} // namespace editcheck
