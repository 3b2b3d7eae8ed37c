// SPDX-License-Identifier: MIT
// HP-GL for trazolin-resume: follows the plotter's state through the job's bytes as the
// plotter reads them, across line ends, and writes the commands that set it again.
#ifndef TRAZOLIN_RESUME_HPGL_H
#define TRAZOLIN_RESUME_HPGL_H

#include "resume.h"

#include <cstdint>

namespace resume::hpgl {

// Longest command the entry writes back, without its ';', and longest number kept.
constexpr size_t TEXT_MAX = 88;
constexpr size_t NUMBER_MAX = 24;
// Most parameters a followed command other than a coordinate list takes (SC has 7).
constexpr size_t PARAMS_MAX = 7;

// Where something stands in the job: line and column from 1; line 0 for nowhere.
struct Where {
    size_t line = 0;
    size_t column = 0;
};

// The last command text given of one group of the state, and where.
struct Setting {
    bool set = false;
    uint8_t length = 0;
    char text[TEXT_MAX] = {};
    Where at;
};

// The groups the entry writes back, in the order it writes them.
enum Group : uint8_t {
    RO, // rotation first: P1, P2 and the window are read in the rotated system
    IP,
    SC,
    IW,
    SP,
    LT,
    VS,
    FS,
    DT,
    DIRECTION, // DI or DR
    SIZE,      // SI or SR
    SL,
    CS,
    CA,
    SELECT, // SS or SA
    LO,
    ES,
    GROUPS
};

enum class Scaling : uint8_t { Unknown, Off, On };

// What the builder knows of the plotter after the lines followed so far. Fixed size: a job
// of any length is followed in the same memory. (Fields by size, to keep it small.)
struct State {
    enum Lex : uint8_t { Between, Letter, Params, Label, Quote, DtChar };

    size_t resumeLine = 0; // options.line
    size_t lineNo = 0;     // the last line followed
    // The reader, byte by byte as the plotter reads them: the open command, its numbers.
    size_t count = 0;
    size_t numberLength = 0;
    double x = 0;             // the first of a coordinate pair
    double px = 0, py = 0;    // the position, in the units in force: user units while SC is on
    const char *lostWhy = ""; // what made the position unknown
    Where firstAt;            // of a letter that may begin a mnemonic
    Where cmdAt;              // of the open command
    Where deadAt;             // the first thing read whose effect is not known
    Where lostAt;
    double values[PARAMS_MAX] = {};
    Setting groups[GROUPS];
    // The IN after which SP, VS or FS, set before it, is not known: IN may or may not reset
    // them, as plotters differ.
    Where unsure[GROUPS];
    int rotation = 0;

    Lex lex = Between;
    Lex back = Between; // where Letter goes back to when no mnemonic follows
    char terminator = '\x03';
    char first = 0;
    bool afterComma = false;
    bool quoted = false; // CO: its string was read
    char dtChar = 0;     // DT: the terminator it gives
    bool inNumber = false;
    bool numberAtLineEnd = false; // the last line ended in a number
    bool numberDigits = false;
    // Nothing after the thing at deadAt can be resumed.
    bool dead = false;
    bool sawIN = false;    // an IN was followed
    bool sawDF = false;    // a DF was followed after the last IN
    bool relative = false; // PR mode
    bool penDown = false;
    Scaling scaling = Scaling::Unknown;
    bool arcsSafe = false;       // the user units are the same along both axes, unmirrored
    bool isotropic = false;      // SC type 1 in force: safe when P1 and P2 are known unmirrored
    bool pointsKnown = false;    // P1 and P2 as IN or IP left them
    bool pointsMirrored = false; // P2 left of or below P1
    bool rotationKnown = false;
    bool positionKnown = true; // the operator sets 0,0 before the run
    char mn[2] = {0, 0};       // the open command, upper case
    char number[NUMBER_MAX] = {};
    char deadWhy[96] = {};
    char params[PARAMS_MAX][NUMBER_MAX] = {};
};

// A machine as the job finds it: nothing followed yet.
void start(State &state, const Options &options);
// Follows one line that trazolin sends.
void follow(State &state, const Line &line);
// Whether a resume is possible before the next line; when not, fills why.line, column and why.
bool resumable(const State &state, Refusal &why);
// Appends to out.preamble the state and entry lines for a resume before the next line, each
// ending with eol, and to out.notes what the report says of them.
void entry(const State &state, const Options &options, const char *eol, Resume &out);

} // namespace resume::hpgl

#endif
