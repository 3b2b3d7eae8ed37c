// SPDX-License-Identifier: MIT
// The proof of trazolin-fmt's result, written apart from the formatter's reader: it walks the
// job and the result side by side, and every difference must be one of the edits the
// formatter may make, each confirmed by a small scanner of its own:
//  - HP-GL: a line end between two whole commands; in a PA, PR, PU or PD list, the separator
//    after an even number of numbers replaced by ';', a line end and the mnemonic again;
//  - G-code: the comments of a block moved to a '#' line before it, its trailing blanks gone;
//  - with --lf a CR before a line end gone, but inside a label or string; with
//    --drop-tape-marks a line of '%' alone gone.
// Every line it makes must be one that trazolin sends. Both streams are fed in any chunks;
// memory stays small, as the two never run far apart.
#ifndef TRAZOLIN_EDITCHECK_H
#define TRAZOLIN_EDITCHECK_H

#include <cstddef>
#include <memory>
#include <string>

namespace editcheck {

enum class Syntax { Plain, Hpgl, Gcode }; // Plain: no line may change but its line end

struct Options {
    Syntax syntax = Syntax::Plain;
    bool lf = false;
    bool dropTapeMarks = false;
};

struct Walk;

struct Check {
    explicit Check(const Options &options);
    ~Check();
    Check(const Check &) = delete;
    Check &operator=(const Check &) = delete;
    void job(const char *s, size_t n);
    void result(const char *s, size_t n);
    // Both ended: empty when the result is the job with allowed edits only, else why not.
    std::string finish();

  private:
    std::unique_ptr<Walk> walk_;
};

} // namespace editcheck

#endif
