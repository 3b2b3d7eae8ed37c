// SPDX-License-Identifier: MIT
#include "jobmodel/limiter.h"

#include "jobmodel.h"

#include <cstdio>
#include <utility>

namespace jobmodel {

Limiter::Limiter(Events &events, bool all) : events_(events), all_(all) {}

bool Limiter::admit(size_t line, Rule rule) {
    const size_t r = static_cast<size_t>(rule);
    if (info(rule).severity != Severity::Note) {
        findings_++;
    }
    if (all_ || line == 0 || ++said_[r] <= SHOWN_PER_RULE) {
        return true;
    }
    firstHidden_[r] = hidden_[r]++ == 0 ? line : firstHidden_[r];
    lastHidden_[r] = line;
    return false;
}

void Limiter::show(size_t line, Rule rule, std::string detail) {
    Diagnostic d;
    d.line = line;
    d.rule = rule;
    d.detail = std::move(detail);
    events_.diagnostic(d);
}

void Limiter::say(size_t line, Rule rule, std::string detail) {
    if (admit(line, rule)) {
        show(line, rule, std::move(detail));
    }
}

void Limiter::sayHidden() {
    for (size_t r = 0; r < RULE_COUNT; r++) {
        if (hidden_[r] == 0) {
            continue;
        }
        char b[128];
        if (hidden_[r] == 1) {
            snprintf(b, sizeof b, "1 more line; --all shows it");
        } else {
            snprintf(b, sizeof b, "%zu more lines, from line %zu to line %zu; --all shows them",
                     hidden_[r], firstHidden_[r], lastHidden_[r]);
        }
        show(firstHidden_[r], static_cast<Rule>(r), b);
    }
}

} // namespace jobmodel
