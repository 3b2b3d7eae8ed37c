// SPDX-License-Identifier: MIT
// The G-code half of the resume builder: follows each block's words in the controller's order
// of execution, and writes the entry from what it knows.
#ifndef TRAZOLIN_RESUME_GCODE_H
#define TRAZOLIN_RESUME_GCODE_H

#include "resume.h"

namespace resume::gcode {

// The axes, in the order the entry writes them.
enum Axis { AX_X, AX_Y, AX_Z, AX_A, AX_B, AX_C, AX_U, AX_V, AX_W, AXES };

// What leaves the machine's state unknown or the entry unsafe, and the word that did it.
enum class Cause : unsigned char {
    None,
    BadWord,     // a word that cannot be read
    Macro,       // '#', '[' or ']' in a block
    Subprogram,  // O-word, M98, M99
    UnknownCode, // a G or M code whose effect is not followed
    UnknownLetter,
    BlockDelete,   // '/': the switch is not known
    Offset,        // G92: an offset the entry cannot set again
    Repeated,      // two words of one letter, or two codes of one group
    OutOfRange,    // a number too large for the entry to write back
    Cycle,         // canned cycle in force
    Probe,         // G38.x in force
    Compensation,  // G41/G42 in force
    InverseTime,   // G93 in force
    NoTool,        // M6 with no tool selected
    OtherTool,     // G43 without H given for a tool no longer in the spindle
    NoMotion,      // axis words with no motion mode (or G80) in force
    DistanceUnset, // axis words before G90/G91
    UnitsLate,     // G20/G21 after positions given in the machine's own units
    ValueUnits,    // G64 P/Q or G43.1 values given in other units
    Axis,          // the axis' position unknown since this word
};

struct Where {
    size_t line = 0, column = 0;
    int code = 0; // the G or M code (times ten for G) or the letter, for the text
    Cause cause = Cause::None;
};

// A modal setting: unset until the job gives one (the machine keeps its own until then).
struct Modal {
    Where where;   // where it was last set
    int code = -1; // G codes times ten (G59.1 is 591), M codes as they are
};

// What the builder knows of the machine after the lines followed so far. Fixed in size
// whatever the job.
struct State {
    size_t resumeLine = 0; // options.line, for the texts of refusals at the resume line
    size_t lastLine = 0;
    double safeZ = 0;
    double zHighest = 0; // the highest Z reached, in the units in force
    double pathPValue = 0, pathQValue = 0;
    double feed = 0;
    double speed = 0;
    long toolLengthHValue = 0;
    long lengthTool = -1; // G43 without H: the tool loaded then, -1 for the machine's own
    long selected = 0;
    long loaded = 0;

    Where frozen; // a cause that nothing later can undo: nothing more is followed
    Where noTool;
    Where pathUnits, dynamicUnits; // a change of units since G64 P/Q, G43.1 values
    Modal units, distance, arcDistance, plane, feedMode, workSystem, path, motion;
    Modal compensation; // G40, G41, G42
    Modal toolLength;   // G43, G43.1, G49
    Modal spindle;      // M3, M4, M5
    Modal returnMode;   // G98, G99: where a canned cycle returns to

    double position[AXES] = {};
    double dynamic[AXES] = {};       // G43.1's offsets, in the units in force
    Where unknownSince[AXES];        // cause Axis; code NEVER_GIVEN for an axis never known
    int mist = -1, flood = -1;       // -1 unset, 0 off, 1 on
    bool known[AXES] = {true, true}; // X and Y at 0,0 as the operator sets them
    bool appeared[AXES] = {};
    bool dynamicGiven[AXES] = {};
    bool safeZGiven = false;
    bool zReached = false;
    bool toolLengthH = false;
    bool pathP = false, pathQ = false;
    bool feedGiven = false;
    bool speedGiven = false;
    bool selectedGiven = false;
    bool changed = false; // an M6 before: the tool in the spindle is loaded
    bool cycled = false;  // a canned cycle ran: the return mode mattered

    // The line the resume starts at, as lookAt saw it (0: not seen, or followed since).
    size_t looked = 0;
    bool lookedMotion = false; // it gives a motion word of its own
    bool lookedAxes = false;   // it gives axis words
    bool lookedUnread = false; // it holds a word that cannot be read
};

// A machine as the job finds it: nothing followed yet.
void start(State &state, const Options &options);
// Follows one line that trazolin sends.
void follow(State &state, const Line &line);
// Shows the line a resume would start at, before resumable() is asked: a line that sets its
// own motion mode needs none restored, and an arc mode can be restored by no line of its own.
// follow() forgets what was seen.
void lookAt(State &state, const Line &line);
// Whether a resume is possible before the next line; when not, fills why.line, column and why.
bool resumable(const State &state, Refusal &why);
// Appends to out.preamble the state and entry lines for a resume before the next line, each
// ending with eol, and to out.notes what the report says of them.
void entry(const State &state, const Options &options, const char *eol, Resume &out);

// A number as the entry writes it: at most 4 decimals when that is the value, else 6 (so that
// a converted or finely given position comes back within a millionth), trailing zeros
// trimmed, no exponent, never "-0".
std::string number(double v);

} // namespace resume::gcode

#endif
