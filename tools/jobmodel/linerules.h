// SPDX-License-Identifier: MIT
// What the checker can say of a job line, in the one table of texts, and the rules of a line
// that say it: those of a command line, of its cuts into pieces, and of a short or '#' line.
#ifndef TRAZOLIN_JOBMODEL_LINERULES_H
#define TRAZOLIN_JOBMODEL_LINERULES_H

#include <cstddef>
#include <string>

namespace jobmodel {

// Everything the checker can say. The table of texts is RULES.
enum class Rule {
    Nul,
    TooLong,
    ReadError,
    NoLineEndFromPipe,
    CannotOpen,
    Pieces,
    CutInWord,
    CutInComment,
    ShortNotBlank,
    ShortLastLine,
    BlankHash,
    HashParameter,
    CrWithoutLf,
    MixedEnds,
    CrMakesCommand,
    CrLfThroughout,
    ByteOrderMark,
    OddBytes,
    NoTerminator,
    EmptyJob,
};
constexpr size_t RULE_COUNT = static_cast<size_t>(Rule::EmptyJob) + 1;

// A note explains or adds to what is said and leaves the exit status alone.
enum class Severity { Note, Warning, Error };

struct RuleInfo {
    Rule rule;
    Severity severity;
    const char *text; // what the diagnostic says, before its details in parentheses
};

// One entry per Rule, in the order of the enum.
extern const RuleInfo RULES[RULE_COUNT];
const RuleInfo &info(Rule r);

struct Diagnostic {
    size_t line = 0; // from 1; 0 for the file as a whole
    Rule rule = Rule::Nul;
    std::string detail; // may be empty

    // "warning: TEXT (DETAIL)", "error: TEXT" or "note: TEXT (DETAIL)".
    std::string message() const;
};

class Limiter;

// No offset: there is no such byte.
constexpr size_t NONE = (size_t)-1;

// The facts of a line that decide whether it stops the job and how it ends; a scan gathers
// them as the bytes of a line too long to be kept go by.
struct Facts {
    size_t length = 0;
    size_t nul = NONE;      // offset of the first NUL
    size_t loneCrs = 0;     // CRs not followed by the LF that ends the line
    size_t firstLoneCr = 0; // offset of the first of them
    bool crLf = false;      // the line ends with CR LF
};

// The facts of a line held whole in s[0, len); clean when it holds no byte below 0x20 or from
// 0x7f up but its line end.
Facts factsOf(const char *s, size_t len, bool terminated, bool clean);

// "#1=5", "#<depth> = 2.5": a '#' line s[0, n) in the form of a G-code parameter assignment.
bool setsParameter(const unsigned char *s, size_t n);

// The rules of a skipped line s[0, len) at line that is not a comment: a short line.
void shortLineRules(Limiter &limiter, size_t line, const char *s, size_t len, bool terminated);

// The rules of a command line s[0, len) at line, the cuts of a line in pieces included;
// clean as for factsOf. Returns true when the line goes out in several pieces.
bool commandRules(Limiter &limiter, size_t line, const char *s, size_t len, bool terminated,
                  bool clean);

} // namespace jobmodel

#endif
