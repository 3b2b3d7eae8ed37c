// SPDX-License-Identifier: MIT
// What reaches the report of a file: the first few diagnostics of each rule, the others summed
// up in one line a rule at the end, and the count of findings.
#ifndef TRAZOLIN_JOBMODEL_LIMITER_H
#define TRAZOLIN_JOBMODEL_LIMITER_H

#include "linerules.h"

#include <cstddef>
#include <string>

namespace jobmodel {

struct Events;

// Lines shown per rule and file; the others are summed up in one line at the end.
constexpr size_t SHOWN_PER_RULE = 5;

class Limiter {
  public:
    // all: every diagnostic is shown, none summed up.
    Limiter(Events &events, bool all);

    // Counts a finding of rule at line (0 for the file as a whole); true when it is to be
    // shown. A note is not a finding.
    bool admit(size_t line, Rule rule);
    // Hands a diagnostic out as it is.
    void show(size_t line, Rule rule, std::string detail = std::string());
    // admit, and show when admitted.
    void say(size_t line, Rule rule, std::string detail = std::string());
    // The lines of each rule that were not shown, a line a rule: "N more lines, from line A
    // to line B; --all shows them".
    void sayHidden();

    size_t findings() const {
        return findings_;
    }

  private:
    Events &events_;
    bool all_;
    size_t findings_ = 0;
    size_t said_[RULE_COUNT] = {};
    size_t hidden_[RULE_COUNT] = {};
    size_t firstHidden_[RULE_COUNT] = {};
    size_t lastHidden_[RULE_COUNT] = {};
};

} // namespace jobmodel

#endif
