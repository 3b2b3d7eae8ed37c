// SPDX-License-Identifier: MIT
// The machine model that proves trazolin-resume's output: claims a faulty builder might make,
// each of which it must refuse, and entries written by hand from the documented entry order,
// which it must accept.
#include "resumecheck.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// A job in a memory file, as the proof reads a regular file: with pread, from its start.
struct Job {
    int fd = -1;
    explicit Job(const std::string &bytes) {
        fd = memfd_create("job", 0);
        size_t at = 0;
        while (fd >= 0 && at < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
            if (n <= 0) {
                break;
            }
            at += static_cast<size_t>(n);
        }
    }
    ~Job() {
        if (fd >= 0) {
            close(fd);
        }
    }
    Job(const Job &) = delete;
    Job &operator=(const Job &) = delete;
};

// Where line n starts, counted here on its own: after the (n-1)th LF, past a byte-order mark.
uint64_t lineStart(const std::string &job, size_t n) {
    size_t at = job.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    for (size_t k = 1; k < n; k++) {
        at = job.find('\n', at) + 1;
    }
    return at;
}

struct Case {
    const char *name;
    std::string job;
    size_t line;
    std::string preamble;
    const char *want; // "" when the claim holds, else a part of the reason
    long long offsetBy = 0;
    bool safeZGiven = false;
    double safeZ = 0;
};

void check(bool gcode, const Case &c) {
    SCOPED_TRACE(c.name);
    Job job(c.job);
    ASSERT_GE(job.fd, 0);
    resumecheck::Claim claim;
    claim.gcode = gcode;
    claim.line = c.line;
    claim.preamble = c.preamble;
    claim.restOffset = lineStart(c.job, c.line) + c.offsetBy;
    claim.safeZGiven = c.safeZGiven;
    claim.safeZ = c.safeZ;
    const std::string why = resumecheck::prove(job.fd, claim);
    if (*c.want == '\0') {
        EXPECT_EQ(why, "");
    } else {
        EXPECT_NE(why.find(c.want), std::string::npos) << "why: " << why;
    }
}

// A square in millimetres; line 5 starts the second side.
const std::string SQUARE = "G21 G90 G17\n"
                           "G0 X0 Y0 Z5\n"
                           "G1 Z-1 F100\n"
                           "G1 X30 F300\n"
                           "G1 Y30\n"
                           "G1 X0\n";
const std::string SQUARE_ENTRY = "# trazolin-resume: resumed at line 5 of square.nc\n"
                                 "G21\n"
                                 "G17\n"
                                 "G94\n"
                                 "G90\n"
                                 "G0 Z5\n"
                                 "G0 X30 Y0\n"
                                 "G1 Z-1 F300\n"
                                 "G1\n";

// Inches, a work system, a path tolerance, a tool with its length offset, spindle and flood
// coolant, and relative moves on both sides of line 8.
const std::string MILL = "G20 G90 G17 G54 G64 P0.001\n"
                         "T2 M6\n"
                         "G43 H2\n"
                         "S12000 M3 M8\n"
                         "G0 X1 Y1 Z0.5\n"
                         "G1 Z-0.1 F20\n"
                         "G91 G1 X0.5\n"
                         "G1 Y0.5\n";
const std::string MILL_STATE = "G20\n"
                               "G17\n"
                               "G54\n"
                               "G64 P0.001\n"
                               "G94\n";
const std::string MILL_ACROSS = "G90\n"
                                "G0 Z0.5\n"
                                "G0 X1.5 Y1\n";
const std::string MILL_TOOL = "# the tool change to T2 needs the operator\n"
                              "T2 M6\n"
                              "G43 H2\n";
const std::string MILL_SPINDLE = "S12000 M3\n"
                                 "M8\n"
                                 "G4 P2\n";
const std::string MILL_PLUNGE = "G1 Z-0.1 F20\n";
const std::string MILL_LAST = "G91\n"
                              "G1\n";

std::string without(std::string text, const std::string &line) {
    const size_t at = text.find(line);
    return at == std::string::npos ? text : text.erase(at, line.size());
}

std::string replaced(std::string text, const std::string &line, const std::string &by) {
    const size_t at = text.find(line);
    return at == std::string::npos ? text : text.replace(at, line.size(), by);
}

// An arc sets the motion mode G2; line 4 moves with a motion code of its own, line 5 without.
const std::string AFTER_ARC = "G21 G90 G17 G0 X0 Y0 Z2\n"
                              "G1 Z-1 F200\n"
                              "G2 X10 Y0 I5 J0\n"
                              "G1 X5\n"
                              "X6\n";
const std::string AFTER_ARC_ENTRY = "G21\nG17\nG94\nG90\nG0 Z2\nG0 X10 Y0\nG1 Z-1 F200\n";

// The canned-cycle return level, set and changed before line 5.
const std::string RETURN_LEVEL = "G21 G90 G17 G99\n"
                                 "G0 X0 Y0 Z5\n"
                                 "G98\n"
                                 "G1 Z-1 F100\n"
                                 "G1 X10\n";
const std::string RETURN_LEVEL_ENTRY = "G21\nG17\nG98\nG94\nG90\nG0 Z5\nG0 X0 Y0\nG1 Z-1 F100\n";

// A rotary axis, in degrees whatever the units.
const std::string ROTARY = "G21 G90 G0 X0 Y0 Z5 A49\nG20\nG1 Z0 F10\nG1 X1\n";

TEST(ResumeCheck, GcodeEntriesWrittenByHandHold) {
    const Case cases[] = {
        {"the square's second side", SQUARE, 5, SQUARE_ENTRY, ""},
        {"the entry in CR LF", SQUARE, 5,
         "G21\r\nG17\r\nG94\r\nG90\r\nG0 Z5\r\nG0 X30 Y0\r\nG1 Z-1 F300\r\nG1\r\n", ""},
        {"a tool change, spindle and coolant, relative moves on both sides", MILL, 8,
         MILL_STATE + MILL_ACROSS + MILL_TOOL + MILL_SPINDLE + MILL_PLUNGE + MILL_LAST, ""},
        {"a '#' resume line: the state before the next sent line",
         "G21 G90 G0 X5 Y5 Z10\nG91\nG1 X1 F50\n# a note\nG1 X1\n", 4,
         "G21\nG94\nG90\nG0 Z10\nG0 X6 Y5\nG0 Z10\nF50\nG91\nG1\n", ""},
        {"--safe-z above the job's highest Z", SQUARE, 5,
         replaced(SQUARE_ENTRY, "G0 Z5\n", "G0 Z20\n"), "", 0, true, 20},
        {"arcs before the resume line end at their axis words",
         "G21 G90 G17 G0 X0 Y0 Z2\nG1 Z-1 F200\nG2 X10 Y0 I5 J0\nG3 X20 Y0 R5\nG1 X30\n", 5,
         "G21\nG17\nG94\nG90\nG0 Z2\nG0 X20 Y0\nG1 Z-1 F200\n", ""},
        {"a resume line with its own motion code after an arc: no motion mode restored", AFTER_ARC,
         4, AFTER_ARC_ENTRY, ""},
        {"a '#' resume line before a line with its own motion code",
         "G21 G90 G0 X5 Y5 Z10\nG91\nG2 X1 Y1 I1 F50\n# a note\nG1 X1\n", 4,
         "G21\nG94\nG90\nG0 Z10\nG0 X6 Y6\nG0 Z10\nF50\nG91\n", ""},
        {"G98 set after G99, written back", RETURN_LEVEL, 5, RETURN_LEVEL_ENTRY, ""},
        {"the last line without a line end", SQUARE.substr(0, SQUARE.size() - 1), 6,
         replaced(SQUARE_ENTRY, "G0 X30 Y0\n", "G0 X30 Y30\n"), ""},
        {"a job in CR LF after a byte-order mark, with '%' lines",
         "\xEF\xBB\xBF%\r\nG20 G90\r\nG0 X1 Y1 Z0.2\r\nG1 Z-0.01 F4\r\nG1 X2\r\n%\r\n", 5,
         "G20\r\nG94\r\nG90\r\nG0 Z0.2\r\nG0 X1 Y1\r\nG1 Z-0.01 F4\r\n", ""},
        {"a rotary axis keeps its degrees through a change of units", ROTARY, 4,
         "G20\nG94\nG90\nG0 Z0.19685\nG0 X0 Y0 A49\nG1 Z0 F10\n", ""},
        {"comments and line numbers carry nothing",
         "(a header)\nN10 G21 G90 ; mm\nN20 G0 X1 Y2 Z3 (up)\nN30 G1 Z0 F10\nN40 G1 X2\n", 5,
         "G21\nG94\nG90\nG0 Z3\nG0 X1 Y2\nG1 Z0 F10\nG1\n", ""},
    };
    for (const Case &c : cases) {
        check(true, c);
    }
}

TEST(ResumeCheck, GcodeFaultyEntriesAreRefused) {
    const std::string mill =
        MILL_STATE + MILL_ACROSS + MILL_TOOL + MILL_SPINDLE + MILL_PLUNGE + MILL_LAST;
    const Case cases[] = {
        {"the unit line left out", SQUARE, 5, without(SQUARE_ENTRY, "G21\n"),
         "from power-on: after the preamble, the units are not set, the job had G21"},
        {"the plane left out", SQUARE, 5, without(SQUARE_ENTRY, "G17\n"), "the plane is not set"},
        {"XY before the safe Z", SQUARE, 5,
         replaced(SQUARE_ENTRY, "G0 Z5\nG0 X30 Y0\n", "G0 X30 Y0\nG0 Z5\n"),
         "from power-on: preamble line 6: a move across while Z is not known"},
        {"no G90 before the safe Z", SQUARE, 5, without(SQUARE_ENTRY, "G90\n"),
         "a move while the distance mode is not known"},
        {"the safe Z below --safe-z", SQUARE, 5, SQUARE_ENTRY, "below the safe Z", 0, true, 8},
        {"an arc in the entry", SQUARE, 5, replaced(SQUARE_ENTRY, "G0 X30 Y0\n", "G2 X30 Y0\n"),
         "preamble line 7: an arc"},
        {"an arc's centre word in the entry", SQUARE, 5,
         replaced(SQUARE_ENTRY, "G0 X30 Y0\n", "G2 X30 Y0 I15\n"), "a I word has no place"},
        {"a feed move across", SQUARE, 5, replaced(SQUARE_ENTRY, "G0 X30 Y0\n", "G1 X30 Y0 F300\n"),
         "a feed move across the work"},
        {"a rapid plunge", SQUARE, 5, replaced(SQUARE_ENTRY, "G1 Z-1 F300\n", "G0 Z-1\nF300\n"),
         "a rapid down below the safe Z"},
        {"the plunge at another feed", SQUARE, 5,
         replaced(SQUARE_ENTRY, "G1 Z-1 F300\n", "G1 Z-1 F100\nF300\n"), "not fed at the job's F"},
        {"the plunge short of the start point", SQUARE, 5,
         replaced(SQUARE_ENTRY, "G1 Z-1 F300\n", "G1 Z-0.5 F300\n"), "the plunge does not end"},
        {"two feed moves", SQUARE, 5, SQUARE_ENTRY + "G1 Z-1\n",
         "preamble line 10: a move after the plunge"},
        {"the plunge without G94", SQUARE, 5, without(SQUARE_ENTRY, "G94\n"),
         "not fed in units per minute"},
        {"another motion mode left", replaced(SQUARE, "G1 Y30\n", "Y30\n"), 5,
         SQUARE_ENTRY + "G0\n", "the motion mode is G0, the job had G1"},
        {"the motion mode left out before a line without a motion code",
         without(AFTER_ARC, "G1 X5\n"), 4, AFTER_ARC_ENTRY,
         "from power-on: after the preamble, the motion mode is G1, the job had G2"},
        {"a resume line the model cannot read sets no motion mode",
         replaced(AFTER_ARC, "G1 X5\n", "G1 X[5]\n"), 4, AFTER_ARC_ENTRY,
         "the motion mode is G1, the job had G2"},
        {"a bare G2 to restore the motion mode", without(AFTER_ARC, "G1 X5\n"), 4,
         AFTER_ARC_ENTRY + "G2\n", "preamble line 8: G2 alone, without axis words"},
        {"a bare G3 with a feed", without(AFTER_ARC, "G1 X5\n"), 4, AFTER_ARC_ENTRY + "G3 F200\n",
         "G3 alone, without axis words"},
        {"an arc code with no axis word in its plane", SQUARE, 5,
         replaced(SQUARE_ENTRY, "G0 Z5\n", "G2 Z5\n"),
         "preamble line 6: G2 without an axis word in its plane"},
        {"the return level left out", RETURN_LEVEL, 5, without(RETURN_LEVEL_ENTRY, "G98\n"),
         "the canned-cycle return is not set, the job had G98"},
        {"a '#' line that carries the units", SQUARE, 5, replaced(SQUARE_ENTRY, "G21\n", "#G21\n"),
         "the units are not set"},
        {"a line of more than one piece", SQUARE, 5,
         replaced(SQUARE_ENTRY, "G21\n", "G21 (" + std::string(92, 'x') + ")\n"),
         "preamble line 2: 99 bytes with its line end, more than one piece"},
        {"97 bytes and CR LF do not fit one piece", SQUARE, 5,
         replaced(SQUARE_ENTRY, "G21\n", "G21 (" + std::string(91, 'x') + ")\r\n"),
         "more than one piece"},
        {"a line that is never sent", SQUARE, 5, replaced(SQUARE_ENTRY, "G17\n", "G17\n\n"),
         "preamble line 4: 2 bytes or fewer"},
        {"the last line without its line end", SQUARE, 5,
         SQUARE_ENTRY.substr(0, SQUARE_ENTRY.size() - 1), "no line end"},
        {"the wrong rest offset", SQUARE, 5, SQUARE_ENTRY, "the rest starts at byte", 1},
        {"a rest offset in the line before", SQUARE, 5, SQUARE_ENTRY, "line 5 starts at byte", -3},
        {"the plunge before the spindle", MILL, 8,
         replaced(mill, MILL_SPINDLE + MILL_PLUNGE, MILL_PLUNGE + MILL_SPINDLE),
         "at the plunge, the spindle is"},
        {"the plunge before the XY move", SQUARE, 5,
         replaced(SQUARE_ENTRY, "G0 X30 Y0\nG1 Z-1 F300\n", "G1 Z-1 F300\nG0 X30 Y0\n"),
         "the plunge is not above the start point"},
        {"the coolant left out", MILL, 8, without(mill, "M8\n"), "flood coolant (M8) is not on"},
        {"the tool change left out", MILL, 8, without(mill, "T2 M6\n"),
         "the tool in the spindle is not set"},
        {"the tool change below the safe Z", MILL, 8,
         replaced(without(mill, "T2 M6\n"), "G0 Z0.5\n", "T2 M6\nG0 Z0.5\n"),
         "preamble line 7: the tool change is not above the safe Z"},
        {"the length offset left out", MILL, 8, without(mill, "G43 H2\n"),
         "the tool length offset is not set"},
        {"G64's tolerance left out", MILL, 8, replaced(mill, "G64 P0.001\n", "G64\n"),
         "G64's P or Q differs"},
        {"the work system left out", MILL, 8, without(mill, "G54\n"), "the work system is not set"},
        {"the distance mode left G90", MILL, 8, without(mill, "G91\n"),
         "the distance mode is G90, the job had G91"},
        {"the speed left out", MILL, 8, replaced(mill, "S12000 M3\n", "M3\n"), "the spindle speed"},
        {"crossing at a height reached only since a change of work system",
         "G21 G90 G54 G0 X0 Y0 Z50\nG55\nG0 X0 Y0 Z-2\nG1 X5 F100\nG1 X6\n", 5,
         "G21\nG55\nG94\nG90\nG0 Z-2\nG0 X5 Y0\nG1 Z-2 F100\n",
         "a rapid down below the safe Z (to Z-2, safe Z 50)"},
        {"crossing below a height given before the units were set",
         "G0 X0 Y0 Z2\nG21 G90\nG0 Z1\nG1 X5 F100\nG1 X6\n", 5,
         "G21\nG94\nG90\nG0 Z1\nG0 X5 Y0\nG1 Z1 F100\n", "safe Z 50.8"},
        {"a rotary axis converted as a length", ROTARY, 4,
         "G20\nG94\nG90\nG0 Z0.19685\nG0 X0 Y0 A1.929134\nG1 Z0 F10\n",
         "A is not where the resume line starts"},
        {"a code an entry has no use for", SQUARE, 5, replaced(SQUARE_ENTRY, "G17\n", "G17 G28\n"),
         "G28 has no place in an entry"},
        {"a program end in the entry", SQUARE, 5, SQUARE_ENTRY + "M2\n", "M2 ends the program"},
    };
    for (const Case &c : cases) {
        check(true, c);
    }
}

// What the model cannot know before the resume line makes the proof fail, whatever the entry.
TEST(ResumeCheck, GcodeStateTheModelCannotKnow) {
    const std::string entry = "G21\nG94\nG90\nG0 Z5\nG0 X1 Y1\nG1 Z0 F10\nG1\n";
    const Case cases[] = {
        {"G92 leaves an offset", "G21 G90 G0 X0 Y0 Z5\nG92 X0 Y0\nG0 X1 Y1\nG1 Z0 F10\nG1 X2\n", 5,
         entry, "line 2: G92 leaves an offset that no resume can rebuild"},
        {"G28 loses every axis", "G21 G90 G0 X0 Y0 Z5\nG28\nG1 X1 Y1 F10\nG1 X2\n", 4, entry,
         "the position of Z before line 4 is not known (since line 2)"},
        {"a subprogram call", "G21 G90 G0 X0 Y0 Z5\nM98 P100\nG1 X1\n", 3, entry,
         "line 2: M98 is not a code the model knows"},
        {"an expression", "G21 G90 G0 X0 Y0 Z5\nG1 X[1+2] F10\nG1 X1\n", 3, entry,
         "line 2: column 5: a parameter or an expression"},
        {"a canned cycle in force", "G21 G90 G0 X0 Y0 Z5\nG81 X1 Y1 Z-1 R1 F10\nX2\n", 3, entry,
         "line 3 is not known"},
        {"cutter compensation on", "G21 G90 G0 X0 Y0 Z5 F10\nG41 G1 X1 Y1 Z0\nG1 X2\n", 3, entry,
         "cutter compensation is on"},
        {"inverse time", "G21 G90 G0 X0 Y0 Z5\nG93 G1 X1 Y1 Z0 F2\nG1 X2 F2\n", 3, entry,
         "inverse time feed"},
        {"a move in the machine's own motion mode", "G21 G90\nX1 Y1 Z5\nG1 X2 F10\nG1 X3\n", 4,
         entry, "the position of Y before line 4 is not known (since line 2)"},
        {"no Z ever known", "G21 G90\nG1 X1 Y1 F10\nG1 X2\n", 3, entry,
         "the position of Z before line 3 is not known"},
        {"a vendor code", "G21 G90 G0 X0 Y0 Z5\nM101\nG1 X1\n", 3, entry, "M101 is not a code"},
        {"a line trazolin stops at",
         "G21 G90 G0 X0 Y0 Z5\nG1 X1 (" + std::string(70000, 'c') + ")\nG1 X2\n", 3, entry,
         "line 2 is longer than trazolin takes"},
        {"past the last line", SQUARE, 7, entry, "line 7 is past the end of the job (6 lines)"},
        {"a NUL before the resume line", std::string("G21 G90 G0 X0 Y0 Z5\n(a\0b)\nG1 X1\n", 32), 3,
         entry, "line 2 holds a NUL byte, which stops trazolin"},
        {"resume line 0", SQUARE, 0, entry, "the resume line is 0"},
    };
    for (const Case &c : cases) {
        check(true, c);
    }
}

// A comment longer than the reader's buffer before the resume line: it is measured, not kept,
// and the lines after it are still found where they are.
TEST(ResumeCheck, ALongCommentIsMeasuredNotKept) {
    const std::string job = "# " + std::string(300000, 'n') + "\n" + SQUARE;
    check(true, {"a 300 KB comment", job, 6, SQUARE_ENTRY, ""});
    check(true, {"its end offset", job, 6, SQUARE_ENTRY, "the rest starts at byte", 2});
}

// A pen plotter job: pen 1, a relative part on both sides of line 4.
const std::string PLOT = "IN;SP1;\n"
                         "PU0,0;PD100,0,100,100;\n"
                         "PR;PD0,50;\n"
                         "PD-100,0;\n";
const std::string PLOT_ENTRY = "# trazolin-resume: resumed at line 4 of plot.plo\n"
                               "IN;\n"
                               "SP1;\n"
                               "PU;\n"
                               "PA100,150;\n"
                               "PD;\n"
                               "PR;\n";

const std::string PLOT_NO_IN = "SP1;PU0,0;PD100,0,100,100;\n"
                               "PR;PD0,50;\n"
                               "PD-100,0;\n";

// Scaled user units, a line type, a speed.
const std::string SCALED = "IN;IP0,0,4000,4000;SC0,100,0,100;SP2;LT2,4;VS10;PU10,10;PD20,20;\n"
                           "PD30,20;\n";
const std::string SCALED_ENTRY =
    "IN;\nIP0,0,4000,4000;\nSC0,100,0,100;\nSP2;LT2,4;VS10;\nPU;PA20,20;\nPD;\n";

// A label with its own terminator; the pen is known again at the PU after it.
const std::string LABELLED = "IN;DT*,1;SI0.3,0.4;DI1,0;PU100,100;LBhello;*;PU200,200;\n"
                             "PD300,300;\n";

TEST(ResumeCheck, HpglEntriesWrittenByHandHold) {
    const Case cases[] = {
        {"pen down in PR mode", PLOT, 4, PLOT_ENTRY, ""},
        {"no IN in the job", PLOT_NO_IN, 3, "SP1;\nPU;\nPA100,150;\nPD;\nPR;\n", ""},
        {"the same in one line", PLOT, 4, "IN;SP1;PU;PA100,150;PD;PR;\n", ""},
        {"scaled user units", SCALED, 2, SCALED_ENTRY, ""},
        {"label state after a label", LABELLED, 2, "IN;\nDT*,1;SI0.3,0.4;DI1,0;\nPU;PA200,200;\n",
         ""},
        {"line 1 after a byte-order mark", "\xEF\xBB\xBFIN;SP1;\n", 1, "PU;PA0,0;\n", ""},
        {"a command ended by the next mnemonic", "IN;SP1;PU0,0;PD10,10\nPU20,20;\n", 2,
         "IN;SP1;PU;PA10,10;PD;\n", ""},
        {"an arc ends where its angle says", "IN;SP1;PU100,0;PD;AA0,0,90;\nPU0,0;\n", 2,
         "IN;SP1;PU;PA0,100;PD;\n", ""},
        {"a circle leaves the pen at its centre", "IN;SP1;PU50,50;PD;CI25;\nPU;\n", 2,
         "IN;SP1;PU;PA50,50;PD;\n", ""},
        {"signs as separators", "IN;SP1;PU10,10;PR+10-5+10-5;\nPU;\n", 2, "IN;SP1;PU;PA30,0;PR;\n",
         ""},
        {"DF after IN keeps the position", "IN;SP1;PU10,10;DF;\nPD20,20;\n", 2,
         "IN;\nDF;\nSP1;\nPU;PA10,10;\n", ""},
        {"a rotated plot", "IN;RO90;SP1;PU10,10;\nPD;\n", 2, "IN;RO90;SP1;PU;PA10,10;\n", ""},
        {"a comment string with a ';' carries nothing", "IN;CO\"a;b\";SP1;PU5,5;\nPD;\n", 2,
         "IN;SP1;PU;PA5,5;\n", ""},
        {"lines too short to send are not part of the stream", "IN;\nSP1;\nP\nPU5,5;\nPD;\n", 5,
         "IN;SP1;PU;PA5,5;\n", ""},
    };
    for (const Case &c : cases) {
        check(false, c);
    }
}

TEST(ResumeCheck, HpglFaultyEntriesAreRefused) {
    const Case cases[] = {
        {"PD with coordinates", PLOT, 4,
         replaced(PLOT_ENTRY, "PU;\nPA100,150;\nPD;\n", "PD100,150;\n"),
         "PD with coordinates draws"},
        {"the move before the pen is up", PLOT_NO_IN, 3, "SP1;\nPA100,150;\nPU;\nPD;\nPR;\n",
         "from the wrong start state: preamble line 2: a move with the pen down"},
        {"IN left out", PLOT, 4, without(PLOT_ENTRY, "IN;\n"),
         "LT is not set, the job had it at its default"},
        {"the pen left out", PLOT, 4, without(PLOT_ENTRY, "SP1;\n"),
         "SP is not set, the job had SP1"},
        {"PR left out", PLOT, 4, without(PLOT_ENTRY, "PR;\n"),
         "the plotting mode is PA, the job had PR"},
        {"the pen left up", PLOT, 4, without(PLOT_ENTRY, "PD;\n"),
         "the pen is up, the job had it down"},
        {"the wrong start point", PLOT, 4, replaced(PLOT_ENTRY, "PA100,150;", "PA100,100;"),
         "the pen is at 100,100, the job was at 100,150"},
        {"a label in the entry", PLOT, 4, replaced(PLOT_ENTRY, "PU;\n", "PU;LBx\x03;\n"),
         "LB has no place"},
        {"a circle in the entry", PLOT, 4, replaced(PLOT_ENTRY, "PU;\n", "PU;CI5;\n"),
         "CI has no place"},
        {"device control in the entry", PLOT, 4, replaced(PLOT_ENTRY, "PU;\n", "PU;\x1B.Y\n"),
         "an ESC sequence"},
        {"the last command not ended", PLOT, 4, replaced(PLOT_ENTRY, "PR;\n", "PR\n"),
         "not ended with ';'"},
        {"a '#' line that carries the pen", PLOT, 4, replaced(PLOT_ENTRY, "SP1;\n", "#SP1;\n"),
         "SP is"},
        {"a line over one piece", PLOT, 4,
         replaced(PLOT_ENTRY, "SP1;\n", "SP1;" + std::string(96, ' ') + "\n"),
         "more than one piece"},
        {"the scaling left out", SCALED, 2, without(SCALED_ENTRY, "SC0,100,0,100;\n"),
         "SC is at its default, the job had SC0,100,0,100"},
        {"the speed left out", SCALED, 2, replaced(SCALED_ENTRY, "VS10;", ""), "VS is"},
        {"the label terminator left out", LABELLED, 2, "IN;\nSI0.3,0.4;DI1,0;\nPU;PA200,200;\n",
         "DT is"},
        {"the wrong rest offset", PLOT, 4, PLOT_ENTRY, "the rest starts at byte", -1},
        {"the rotation left out", "IN;RO90;SP1;PU10,10;\nPD;\n", 2, "IN;SP1;PU;PA10,10;\n",
         "RO is at its default, the job had RO90"},
        {"DF left out", "IN;SP1;LT2;PU10,10;DF;\nPD20,20;\n", 2, "IN;\nLT2;SP1;\nPU;PA10,10;\n",
         "LT is LT2, the job had it at its default"},
    };
    for (const Case &c : cases) {
        check(false, c);
    }
}

TEST(ResumeCheck, HpglStateTheModelCannotKnow) {
    const std::string entry = "IN;SP1;PU;PA0,0;\n";
    const Case cases[] = {
        {"a line that starts inside a parameter list", "IN;SP1;PU0,0;PD100,\n100;\n", 2, entry,
         "line 2 starts inside a command"},
        {"a line that starts inside a label", "IN;SP1;PU0,0;LBtwo\nlines\x03;\n", 2, entry,
         "line 2 starts inside a command"},
        {"a label loses the position", "IN;SP1;PU0,0;LBabc\x03\nPD10,10;\n", 2, entry,
         "not known (since line 1: a label, whose width moves the pen)"},
        {"IN loses the position", "IN;SP1;\nPD;\n", 2, entry, "not known (since line 1: IN)"},
        {"a pen chosen before IN", "SP1;IN;PU0,0;\nPD1,1;\n", 2, entry,
         "SP: the job set it before an IN"},
        {"an encoded polyline", "IN;SP1;PU0,0;PE<=5>;\nPU;\n", 2, entry, "line 1: PE"},
        {"a command the model does not know", "IN;SP1;PU0,0;EA10,10;\nPU;\n", 2, entry,
         "line 1: EA is not a command the model knows"},
        {"device control", "\x1B.(IN;PU0,0;\nPU;\n", 2, entry, "line 1: an ESC sequence"},
        {"device control inside a label", "IN;SP1;PU0,0;LBab\x1B.Yc\x03;PU1,1;\nPU;\n", 2, entry,
         "line 1: an ESC sequence"},
    };
    for (const Case &c : cases) {
        check(false, c);
    }
}

} // namespace
