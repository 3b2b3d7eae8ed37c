// SPDX-License-Identifier: MIT
#include "jobmodel/linerules.h"

#include "jobmodel/limiter.h"
#include "rules.h"
#include "text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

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

namespace {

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

// Where the pieces of a command line s[0, len) are cut, said in notes: a cut between two
// letters or digits splits a word or number, and a cut in a G-code comment sends its rest
// as a command.
void sayCuts(Limiter &limiter, size_t line, const unsigned char *s, size_t len) {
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
        } else if ((letter(s[cut - 1]) || digit(s[cut - 1])) && (letter(s[cut]) || digit(s[cut]))) {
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
        limiter.show(line, kind == 0 ? Rule::CutInWord : Rule::CutInComment,
                     b + ("\"" + text::showBytes(before) + "|" + text::showBytes(after) + "\""));
    }
}

} // namespace

bool commandRules(Limiter &limiter, size_t line, const char *bytes, size_t len, bool terminated,
                  bool clean) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(bytes);
    const bool inPieces = len > PIECE_MAX;
    if (inPieces) {
        if (limiter.admit(line, Rule::Pieces)) {
            char b[96];
            snprintf(b, sizeof b, "%zu bytes, %zu pieces; trazolin-fmt rewrites the line", len,
                     (len + PIECE_MAX - 1) / PIECE_MAX);
            limiter.show(line, Rule::Pieces, b);
            sayCuts(limiter, line, s, len);
        }
    }
    if (blank(s[0])) {
        size_t i = 0;
        while (i < len && blank(s[i])) {
            i++;
        }
        if (i < len && s[i] == '#') {
            limiter.say(line, Rule::BlankHash);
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
        if (odd > 0 && limiter.admit(line, Rule::OddBytes)) {
            std::string d = text::byteName(s + firstOdd, text - firstOdd) + " at column " +
                            std::to_string(firstOdd + 1);
            if (odd > 1) {
                d += ", " + std::to_string(odd) + " such bytes";
            }
            limiter.show(line, Rule::OddBytes, d);
        }
    }
    if (len == SHORT_PIECE_MAX + 1 && s[1] == '\r' && s[2] == '\n') {
        limiter.say(line, Rule::CrMakesCommand);
    }
    if (!terminated) {
        limiter.say(line, Rule::NoTerminator);
    }
    return inPieces;
}

void shortLineRules(Limiter &limiter, size_t line, const char *s, size_t len, bool terminated) {
    if (std::any_of(s, s + len,
                    [](char c) { return !blank((unsigned char)c) && c != '\r' && c != '\n'; })) {
        limiter.say(line, !terminated && len == SHORT_PIECE_MAX ? Rule::ShortLastLine
                                                                : Rule::ShortNotBlank);
    }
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

Facts factsOf(const char *s, size_t len, bool terminated, bool clean) {
    Facts f;
    f.length = len;
    if (clean) {
        f.crLf = terminated && len >= 2 && s[len - 2] == '\r';
        return f;
    }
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

} // namespace jobmodel
