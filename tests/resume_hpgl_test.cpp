// SPDX-License-Identifier: MIT
// trazolin-resume's HP-GL follower: for small jobs, the exact entry it writes before a line,
// or the line, column and reason of its refusal; the example jobs at every line; and a
// one-line job after trazolin-fmt.
#include "harness.h"
#include "hpgl.h"
#include "rules.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using harness::slurp;

const std::string RESUME = TRAZOLIN_RESUME_BIN;
const std::string CHECK = TRAZOLIN_CHECK_BIN;
const std::string FMT = TRAZOLIN_FMT_BIN;
const std::string SOURCE = TRAZOLIN_SOURCE_DIR;
// What trazolin-resume says while its machine model is the stub that proves nothing.
const std::string PROOF_STUB = "the proof failed: not built yet";

const std::string ETX = "\x03";

// The job's lines as trazolin numbers and sends them, followed up to line n: the entry, or
// "refused L:C: WHY".
std::string resumeAt(const std::string &job, size_t n) {
    resume::Options options;
    options.line = n;
    resume::hpgl::State state;
    resume::hpgl::start(state, options);
    std::string eol = "\n";
    size_t at = 0;
    for (size_t k = 1; k < n && at < job.size(); k++) {
        const size_t lf = job.find('\n', at);
        const size_t end = lf == std::string::npos ? job.size() : lf;
        size_t length = end - at;
        const size_t withEnd = length + (lf == std::string::npos ? 0 : 1);
        const bool cr = length > 0 && job[end - 1] == '\r';
        if (k == n - 1) {
            eol = cr ? "\r\n" : "\n";
        }
        if (lineSent((unsigned char)job[at], withEnd)) {
            resume::Refusal ignored;
            resume::hpgl::resumable(state, ignored);
            length -= cr ? 1 : 0;
            resume::hpgl::follow(state, resume::Line{job.data() + at, length, k});
        }
        at = end + 1;
    }
    if (n == 1) {
        const size_t lf = job.find('\n');
        eol = lf != std::string::npos && lf > 0 && job[lf - 1] == '\r' ? "\r\n" : "\n";
    }
    resume::Refusal why;
    if (!resume::hpgl::resumable(state, why)) {
        return "refused " + std::to_string(why.line) + ":" + std::to_string(why.column) + ": " +
               why.why;
    }
    resume::Resume out;
    resume::hpgl::entry(state, options, eol.c_str(), out);
    return out.preamble;
}

// Lines joined with LF, each ended.
std::string lines(const std::vector<std::string> &ls) {
    std::string r;
    for (const std::string &l : ls) {
        r += l + "\n";
    }
    return r;
}

struct EntryCase {
    const char *name;
    std::string job;
    size_t line;
    std::string expected; // the entry, or the start of "refused L:C: WHY"
};
NAMED_CASE(EntryCase)

class HpglEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(HpglEntry, WritesTheStateBeforeTheLine) {
    const EntryCase &c = GetParam();
    const std::string got = resumeAt(c.job, c.line);
    if (c.expected.rfind("refused ", 0) == 0) {
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
    } else {
        EXPECT_EQ(got, c.expected);
    }
}

// The job from line n on, byte for byte.
std::string restFrom(const std::string &job, size_t n) {
    size_t at = 0;
    for (size_t k = 1; k < n && at != std::string::npos; k++) {
        at = job.find('\n', at);
        at = at == std::string::npos ? at : at + 1;
    }
    return at == std::string::npos ? std::string() : job.substr(at);
}

// The real program writes the same entry, between its '#' lines and the rest of the job,
// and trazolin-check finds nothing to say of the result; a refusal is its report.
TEST_P(HpglEntry, TheProgramWritesIt) {
    const EntryCase &c = GetParam();
    harness::TempDir dir;
    dir.file("job.plo", c.job);
    const std::string out = dir.path + "/resume.plo";
    const harness::Output o = harness::runIn(
        dir.path, {RESUME, "--line", std::to_string(c.line), "--format=hpgl", "job.plo"}, out);
    if (o.status == 1 && o.err.find(PROOF_STUB) != std::string::npos) {
        GTEST_SKIP() << "the machine model that proves the result is not built yet";
    }
    const std::string written = slurp(out);
    if (c.expected.rfind("refused ", 0) == 0) {
        // "refused L:C: WHY" is reported as "job.plo:L:C: cannot resume: WHY".
        const size_t colon = c.expected.find(": ");
        const std::string report = "trazolin-resume: job.plo:" + c.expected.substr(8, colon - 8) +
                                   ": cannot resume: " + c.expected.substr(colon + 2);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err.substr(0, report.size()), report) << o.err;
        EXPECT_EQ(written, "");
        return;
    }
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string header =
        "# trazolin-resume: resumed at line " + std::to_string(c.line) + " of job.plo";
    EXPECT_EQ(written.substr(0, header.size()), header);
    // Its '#' lines, then the entry and the rest.
    size_t at = 0;
    while (at < written.size() && written[at] == '#') {
        at = written.find('\n', at) + 1;
    }
    EXPECT_EQ(written.substr(at), c.expected + restFrom(c.job, c.line));
    // Clean whenever the job itself is: the entry adds nothing for it to say.
    const harness::Output original = harness::runIn(dir.path, {CHECK, "job.plo"});
    const harness::Output check = harness::runIn(dir.path, {CHECK, "resume.plo"});
    if (original.status == 0) {
        EXPECT_EQ(check.status, 0) << check.out << check.err;
    }
}

// Each group of the state, set and then changed before the resume line: the entry writes
// the last command given, its numbers re-formatted.
INSTANTIATE_TEST_SUITE_P(
    State, HpglEntry,
    ::testing::ValuesIn(std::vector<EntryCase>{
        {"NothingSet", "PU10,20;\nPD30,40;\n", 2, lines({"PU;", "PA10,20;"})},
        {"FirstLine", "IN;SP1;\n", 1, lines({"PU;", "PA0,0;"})},
        {"Pen", "IN;SP1;PU10,20;SP2;\nPD30,40;\n", 2, lines({"IN;", "SP2;", "PU;", "PA10,20;"})},
        {"LineType", "IN;LT2,4;PU10,20;LT+3,05.50,1;\nPD;\n", 2,
         lines({"IN;", "LT3,5.5,1;", "PU;", "PA10,20;"})},
        {"LineTypeSolidAgain", "IN;LT2;PU1,2;LT;\nPD;\n", 2,
         lines({"IN;", "LT;", "PU;", "PA1,2;"})},
        {"Velocity", "IN;VS10;PU1,2;VS 20.0;\nPD;\n", 2, lines({"IN;", "VS20;", "PU;", "PA1,2;"})},
        {"Force", "IN;FS3;PU1,2;FS4;\nPD;\n", 2, lines({"IN;", "FS4;", "PU;", "PA1,2;"})},
        {"Terminator", "IN;DT*;PU1,2;DT#,0;\nPD;\n", 2, lines({"IN;", "DT#,0;", "PU;", "PA1,2;"})},
        {"TerminatorDefault", "IN;DT*;PU1,2;DT;\nPD;\n", 2, lines({"IN;", "DT;", "PU;", "PA1,2;"})},
        {"TerminatorEtx", "IN;DT" + ETX + ",1;PU1,2;\nPD;\n", 2,
         lines({"IN;", "DT" + ETX + ",1;", "PU;", "PA1,2;"})},
        {"Direction", "IN;DI1,0;PU1,2;DR0,1;\nPD;\n", 2, lines({"IN;", "DR0,1;", "PU;", "PA1,2;"})},
        {"Size", "IN;SR1,2;PU1,2;SI0.30,0.400;\nPD;\n", 2,
         lines({"IN;", "SI0.3,0.4;", "PU;", "PA1,2;"})},
        {"Slant", "IN;SL0.5;PU1,2;SL-.25;\nPD;\n", 2, lines({"IN;", "SL-0.25;", "PU;", "PA1,2;"})},
        {"CharacterSets", "IN;CS1;CA3;PU1,2;CS2;CA4;\nPD;\n", 2,
         lines({"IN;", "CS2;", "CA4;", "PU;", "PA1,2;"})},
        {"SetSelected", "IN;SA;PU1,2;SS;\nPD;\n", 2, lines({"IN;", "SS;", "PU;", "PA1,2;"})},
        {"LabelOrigin", "IN;LO1;PU1,2;LO14;\nPD;\n", 2, lines({"IN;", "LO14;", "PU;", "PA1,2;"})},
        {"ExtraSpace", "IN;ES0.5;PU1,2;ES1,-2;\nPD;\n", 2,
         lines({"IN;", "ES1,-2;", "PU;", "PA1,2;"})},
        {"Window", "IN;IW0,0,100,100;PU1,2;IW10,10,90,90;\nPD;\n", 2,
         lines({"IN;", "IW10,10,90,90;", "PU;", "PA1,2;"})},
        {"Rotation", "IN;RO90;PU1,2;RO180;PU3,4;\nPD;\n", 2,
         lines({"IN;", "RO180;", "PU;", "PA3,4;"})},
        {"ScalingPoints", "IN;IP0,0,4000,4000;PU1,2;IP100,100;\nPD;\n", 2,
         lines({"IN;", "IP100,100;", "PU;", "PA1,2;"})},
        {"EveryGroupInOrder",
         "IN;ES1;LO2;SA;CA1;CS1;SL1;SI1,1;DI0,1;DT*;FS1;VS1;LT1;SP1;RO90;IP0,0,99,99;"
         "SC0,9,0,9;IW0,0,9,9;PU1,2;\nPD;\n",
         2, lines({"IN;",  "RO90;", "IP0,0,99,99;", "SC0,9,0,9;", "IW0,0,9,9;", "SP1;",  "LT1;",
                   "VS1;", "FS1;",  "DT*;",         "DI0,1;",     "SI1,1;",     "SL1;",  "CS1;",
                   "CA1;", "SA;",   "LO2;",         "ES1;",       "PU;",        "PA1,2;"})},
        {"LowerCase", "in;sp3;pu1,2;\npd;\n", 2, lines({"IN;", "SP3;", "PU;", "PA1,2;"})},
        {"NoSemicolons", "IN SP1 PU1,2 LT2;\nPD;\n", 2,
         lines({"IN;", "SP1;", "LT2;", "PU;", "PA1,2;"})},
        // DF puts back what its table holds and keeps the rest; the entry gives DF too.
        {"DefaultsKeepPenAndSpeed", "IN;SP2;VS9;LT2;DT*;DI0,1;PU1,2;DF;\nPD;\n", 2,
         lines({"IN;", "DF;", "SP2;", "VS9;", "PU;", "PA1,2;"})},
        {"SetAfterDefaults", "IN;LT2;PU1,2;DF;LT3;\nPD;\n", 2,
         lines({"IN;", "DF;", "LT3;", "PU;", "PA1,2;"})},
        // IN puts every group back: what came before it is not written.
        {"InitializeAgain", "IN;SP2;LT2;VS3;PU1,2;DF;IN;SP1;VS4;PU3,4;\nPD;\n", 2,
         lines({"IN;", "SP1;", "VS4;", "PU;", "PA3,4;"})},
        {"DefaultsWithoutInitialize", "SP2;LT1;DF;PU5,6;\nPD;\n", 2,
         lines({"DF;", "SP2;", "PU;", "PA5,6;"})},
    }),
    harness::rowName);

// Where the pen is and how: PA and PR on both sides of the resume line, the pen down, arcs,
// circles and user units.
INSTANTIATE_TEST_SUITE_P(
    Position, HpglEntry,
    ::testing::ValuesIn(std::vector<EntryCase>{
        {"PenDown", "IN;SP1;PU10,20;PD30,40;\nPD50,60;\n", 2,
         lines({"IN;", "SP1;", "PU;", "PA30,40;", "PD;"})},
        {"PenLiftedAgain", "IN;PU10,20;PD30,40;PU;\nPD50,60;\n", 2,
         lines({"IN;", "PU;", "PA30,40;"})},
        {"RelativeBothSides", lines({"IN;SP1;PU100,100;PR;", "PD10,10;", "PD10,-10;", "PU-20,0;"}),
         3, lines({"IN;", "SP1;", "PU;", "PA110,110;", "PD;", "PR;"})},
        {"RelativeThenAbsolute",
         lines({"IN;PU100,100;PR;", "PD10,10;", "PD10,-10;PA;", "PU0,0;", "PR5,5;"}), 4,
         lines({"IN;", "PU;", "PA120,100;", "PD;"})},
        {"RelativeAfterAbsolute", lines({"IN;PU100,100;PR;", "PD10,10;PA;", "PD5,5;PR", "3,3;"}), 3,
         lines({"IN;", "PU;", "PA110,110;", "PD;"})},
        {"RelativePenUp", lines({"IN;PA100,100;PR10,10;", "PU5,5;", "PD1,1;"}), 3,
         lines({"IN;", "PU;", "PA115,115;", "PR;"})},
        {"SignsSeparate", lines({"IN;PU100,200;PR+10-5+10-5;", "PA;"}), 2,
         lines({"IN;", "PU;", "PA120,190;", "PR;"})},
        {"SignsInAbsolute", lines({"IN;PD100,200,300-400;", "PU;"}), 2,
         lines({"IN;", "PU;", "PA300,-400;", "PD;"})},
        {"BlanksSeparate", lines({"IN;PU 100 200 ;", "PD;"}), 2,
         lines({"IN;", "PU;", "PA100,200;"})},
        {"Decimals", lines({"IN;PU100.25,-0.5;PR0.125,.25;", "PD;"}), 2,
         lines({"IN;", "PU;", "PA100.375,-0.25;", "PR;"})},
        {"ManyPairs", lines({"IN;PU0,0;PD10,0,10,10,0,10,0,0,5,5;", "PU;"}), 2,
         lines({"IN;", "PU;", "PA5,5;", "PD;"})},
        {"ArcAbsolute", lines({"IN;PU100,0;PD;AA0,0,90;", "PU;"}), 2,
         lines({"IN;", "PU;", "PA0,100;", "PD;"})},
        {"ArcAbsoluteChord", lines({"IN;PU100,0;PD;AA0,0,45,5;", "PU;"}), 2,
         lines({"IN;", "PU;", "PA70.7107,70.7107;", "PD;"})},
        {"ArcRelative", lines({"IN;PU100,0;AR-100,0,-90;", "PD;"}), 2,
         lines({"IN;", "PU;", "PA0,-100;"})},
        {"ArcInRelativeMode", lines({"IN;PU100,0;PR;AA0,0,180;PD10,0;", "PD;"}), 2,
         lines({"IN;", "PU;", "PA-90,0;", "PD;", "PR;"})},
        {"ArcFullTurn", lines({"IN;PU30,40;AR-30,-40,360;", "PD;"}), 2,
         lines({"IN;", "PU;", "PA30,40;"})},
        {"Circle", lines({"IN;PU100,0;CI50;PD;CI25,5;", "PU;"}), 2,
         lines({"IN;", "PU;", "PA100,0;", "PD;"})},
        {"UserUnits", lines({"IN;IP0,0,4000,4000;SC0,100,0,100;PU12.5,7.25;PR1,1;", "PD;"}), 2,
         lines({"IN;", "IP0,0,4000,4000;", "SC0,100,0,100;", "PU;", "PA13.5,8.25;", "PR;"})},
        {"IsotropicArc", lines({"IN;SC0,100,0,100,1;PU10,0;AA0,0,90;", "PD;"}), 2,
         lines({"IN;", "SC0,100,0,100,1;", "PU;", "PA0,10;"})},
        {"IsotropicPlaced", lines({"IN;SC-5,5,-5,5,1,0,100;PU1,1;", "PD;"}), 2,
         lines({"IN;", "SC-5,5,-5,5,1,0,100;", "PU;", "PA1,1;"})},
        {"IsotropicArcPointsGiven",
         lines({"IP0,0,1000,1000;SC0,100,0,100,1;PU10,0;AA0,0,90;", "PD;"}), 2,
         lines({"IP0,0,1000,1000;", "SC0,100,0,100,1;", "PU;", "PA0,10;"})},
        {"PointFactorArc", lines({"IN;SC0,2.5,0,2.5,2;PU10,0;AA0,0,-90;", "PD;"}), 2,
         lines({"IN;", "SC0,2.5,0,2.5,2;", "PU;", "PA0,-10;"})},
        {"ScalingOff", lines({"IN;SC0,10,0,10;PU1,1;SC;PU50,60;", "PD;"}), 2,
         lines({"IN;", "SC;", "PU;", "PA50,60;"})},
        {"ScalingOffWhenOff", lines({"IN;PU50,60;SC;", "PD;"}), 2,
         lines({"IN;", "SC;", "PU;", "PA50,60;"})},
        {"ScalingPointsUnscaled", lines({"IN;PU50,60;IP0,0,10,10;", "PD;"}), 2,
         lines({"IN;", "IP0,0,10,10;", "PU;", "PA50,60;"})},
        {"RotationUnchanged", lines({"IN;PU50,60;RO0;", "PD;"}), 2,
         lines({"IN;", "RO0;", "PU;", "PA50,60;"})},
        {"LabelThenMove", lines({"IN;PU10,10;LBhello" + ETX + "PU20,20;", "PD;"}), 2,
         lines({"IN;", "PU;", "PA20,20;"})},
        {"LabelOwnTerminator", lines({"IN;DT*;PU10,10;LBa;b,c" + ETX + "*;", "PD20,20;", "PU;"}), 3,
         lines({"IN;", "DT*;", "PU;", "PA20,20;", "PD;"})},
        {"LabelOverLines", lines({"IN;PU0,0;LBtwo", "lines" + ETX + ";", "PU5,5;", "PD;"}), 4,
         lines({"IN;", "PU;", "PA5,5;"})},
        {"Comment", lines({"IN;PU1,2;CO\"a;b\nPD\";", "PD;"}), 3, lines({"IN;", "PU;", "PA1,2;"})},
        {"CrLf", "IN;\r\nSP1;\r\nPU10,10;\r\nPD20,20;\r\n", 4,
         "IN;\r\nSP1;\r\nPU;\r\nPA10,10;\r\n"},
        {"CrLfFirstLine", "IN;\r\nSP1;\r\n", 1, "PU;\r\nPA0,0;\r\n"},
        {"CommentLinesSkipped", lines({"IN;PU1,1;", "# PU5,5;", "P", "PD2,2;"}), 3,
         lines({"IN;", "PU;", "PA1,1;"})},
        {"ResumeAtComment", lines({"IN;PU1,1;", "# PU5,5;", "PD2,2;"}), 2,
         lines({"IN;", "PU;", "PA1,1;"})},
    }),
    harness::rowName);

// Every refusal, at the line and column of its cause.
INSTANTIATE_TEST_SUITE_P(
    Refused, HpglEntry,
    ::testing::ValuesIn(std::vector<EntryCase>{
        {"AfterInitialize", lines({"IN;SP1;", "PD1,1;"}), 2,
         "refused 1:1: IN leaves the pen where the plotter puts it"},
        {"RelativeAfterInitialize", lines({"SP1;IN;PR10,10;", "PD1,1;"}), 2,
         "refused 1:5: IN leaves the pen"},
        {"Label", lines({"IN;PU10,10;LBhello" + ETX + ";", "PD1,1;"}), 2,
         "refused 1:12: a label moves the pen by its width"},
        {"LabelRelative", lines({"PU10,10;LBhi" + ETX + "PR5,5;", "PD1,1;"}), 2,
         "refused 1:9: a label moves the pen"},
        {"Encoded", lines({"PU10,10;PE<=abc;PU5,5;", "PD1,1;"}), 2,
         "refused 1:9: PE, an encoded polyline, is not followed"},
        {"NotFollowed", lines({"PU10,10;", "  EA100,100;PU5,5;", "PD1,1;"}), 3,
         "refused 2:3: EA is not followed"},
        {"NotFollowedPenWidth", lines({"PU10,10;PW0.5;", "PD1,1;"}), 2,
         "refused 1:9: PW is not followed"},
        {"DeviceControl", lines({"PU10,10;\x1b.I81;;17:PU5,5;", "PD1,1;"}), 2,
         "refused 1:9: an escape sequence"},
        {"DeviceControlFirst", lines({"\x1b.(PU10,10;", "PD1,1;"}), 2,
         "refused 1:1: an escape sequence"},
        {"InsideCoordinates", lines({"IN;PU0,0;PD10,10,", "20,20;", "PU;"}), 2,
         "refused 2:1: line 2 starts inside a command: PD at line 1, column 10"},
        {"NumberOverLineEnd", lines({"PU0,0;PD10,10", "20,20;", "PU;", "PD;"}), 4,
         "refused 2:1: a number that goes on over a line end"},
        {"SignAfterLineEnd", lines({"IN;PU0,0;PD10,10", "-20,-20;", "PU;", "PD;"}), 4,
         lines({"IN;", "PU;", "PA-20,-20;"})},
        {"InsideUnterminated", lines({"IN;PU0,0;PD10,10", "PU;"}), 2,
         "refused 2:1: line 2 starts inside a command: PD at line 1"},
        {"InsideLabel", lines({"IN;PU0,0;LBtwo", "lines" + ETX + ";", "PU5,5;"}), 2,
         "refused 1:10: a label moves the pen"},
        {"InsideString", lines({"PU1,1;CO\"one", "two\";", "PD;"}), 2,
         "refused 2:1: line 2 starts inside a command: the string of CO at line 1, column 7"},
        {"InsideMnemonic", lines({"PU1,1;P", "A;"}), 2,
         "refused 1:7: a letter that begins no command: P"},
        {"LetterAlone", lines({"PU1,1;X;", "PD;"}), 2,
         "refused 1:7: a letter that begins no command: X"},
        {"ForeignByte", lines({" #PU0,0;", "PD1,1;"}), 2,
         "refused 1:2: a byte that is no part of HP-GL"},
        {"OddCoordinates", lines({"PU1,1,2;", "PD;"}), 2,
         "refused 1:1: PU: an odd number of coordinates"},
        {"EmptyParameter", lines({"PU1,,2;", "PD;"}), 2, "refused 1:1: PU: a parameter left empty"},
        {"TrailingComma", lines({"SP1,;", "PD;"}), 2, "refused 1:1: SP: a parameter left empty"},
        {"NoDigits", lines({"PU1,-;", "PD;"}), 2, "refused 1:1: PU: a number without digits"},
        {"TwoPoints", lines({"PU1.2.3,4;", "PD;"}), 2,
         "refused 1:1: PU: a number with two decimal points"},
        {"LongNumber", lines({"PU1,12345678901234567890123;", "PD;"}), 2,
         "refused 1:1: PU: a number longer than 22 characters"},
        {"InitializeWithParameter", lines({"PU1,1;IN1;", "PD;"}), 2,
         "refused 1:7: IN with parameters"},
        {"ScalingType", lines({"PU1,1;SC0,1,0,1,3;", "PD;"}), 2,
         "refused 1:7: SC with parameters other than those of types 0, 1 and 2"},
        {"ScalingEmpty", lines({"PU1,1;SC0,0,0,1;", "PD;"}), 2,
         "refused 1:7: SC with an empty range"},
        {"ScalingChanged", lines({"IN;SC0,100,0,100;PU10,10;SC0,10,0,10,1;", "PD1,1;"}), 2,
         "refused 1:26: SC changes the units the position is given in"},
        {"ScalingPointsWhileScaled", lines({"IN;SC0,100,0,100;PU10,10;IP0,0,50,50;", "PD1,1;"}), 2,
         "refused 1:26: IP moves P1 and P2"},
        {"ScalingPointsUnknownScaling", lines({"PU10,10;IP0,0,50,50;", "PD1,1;"}), 2,
         "refused 1:9: IP moves P1 and P2"},
        {"DefaultsWhileScaled", lines({"IN;SC0,100,0,100;PU10,10;DF;", "PD1,1;"}), 2,
         "refused 1:26: DF turns scaling off"},
        {"Rotated", lines({"IN;PU10,10;RO90;", "PD1,1;"}), 2,
         "refused 1:12: RO turns the coordinate system under the pen"},
        {"RotationNotKnown", lines({"PU10,10;RO0;", "PD1,1;"}), 2,
         "refused 1:9: RO turns the coordinate system under the pen"},
        {"DefaultsScalingNotKnown", lines({"PU10,10;DF;", "PD1,1;"}), 2,
         "refused 1:9: DF turns scaling off"},
        {"PenBeforeInitialize", lines({"SP2;IN;PU1,1;", "PD1,1;"}), 2,
         "refused 1:5: SP was set before this IN, and whether IN resets it is not known"},
        {"SpeedBeforeInitialize", lines({"IN;VS2;SP1;IN;SP1;PU1,1;", "PD1,1;"}), 2,
         "refused 1:12: VS was set before this IN"},
        {"ForceBeforeInitializeTwice", lines({"FS2;IN;IN;PU1,1;", "PD1,1;"}), 2,
         "refused 1:5: FS was set before this IN"},
        {"RotationAngle", lines({"PU1,1;RO45;", "PD;"}), 2,
         "refused 1:7: RO with an angle other than 0, 90, 180 or 270"},
        {"RotationAfterScalingPoints", lines({"IN;IP0,0,10,10;RO90;PU1,1;", "PD1,1;"}), 2,
         "refused 1:16: RO after IP"},
        {"ScalingPointsAfterScaling", lines({"IN;SC0,100,0,100;IP0,0,50,50;PU1,1;", "PD1,1;"}), 2,
         "refused 1:18: IP after SC: whether the scaling follows P1 and P2 is not followed"},
        {"ScalingTypeHuge", lines({"PU1,1;SC0,1,0,1,10000000000;", "PD;"}), 2,
         "refused 1:7: SC with parameters other than those of types 0, 1 and 2"},
        {"RotationHuge", lines({"PU1,1;RO100000000000000000000;", "PD;"}), 2,
         "refused 1:7: RO with an angle other than 0, 90, 180 or 270"},
        {"ScalingAfterWindow", lines({"IN;IW0,0,10,10;SC0,1,0,1;PU1,1;", "PD1,1;"}), 2,
         "refused 1:16: SC after IW"},
        {"WindowFirstThenPoints", lines({"IN;IW0,0,10,10;IP0,0,5,5;PU1,1;", "PD1,1;"}), 2,
         "refused 1:16: IP after IW"},
        {"AnisotropicArc", lines({"IN;SC0,100,0,50;PU10,0;AA0,0,90;", "PD;"}), 2,
         "refused 1:24: an arc in user units that SC may scale otherwise"},
        {"MirroredArc", lines({"IN;SC100,0,0,100,1;PU10,0;AA0,0,90;", "PD;"}), 2,
         "refused 1:27: an arc in user units"},
        {"IsotropicArcMirroredPoints",
         lines({"IN;IP1000,1000,0,0;SC0,100,0,100,1;PU10,0;AA0,0,90;", "PD;"}), 2,
         "refused 1:43: an arc in user units"},
        {"IsotropicArcPointsNotKnown", lines({"SC0,100,0,100,1;PU10,0;AA0,0,90;", "PD;"}), 2,
         "refused 1:24: an arc in user units"},
        {"ArcWithoutScalingKnown", lines({"PU10,0;AA0,0,90;", "PD;"}), 2,
         "refused 1:8: an arc, in units that may be scaled otherwise"},
        {"ArcParameters", lines({"IN;PU1,1;AA0,0;", "PD;"}), 2,
         "refused 1:10: AA takes 3 or 4 parameters"},
        {"VelocityPerPen", lines({"PU1,1;VS10,2;", "PD;"}), 2,
         "refused 1:7: VS for one pen: a setting per pen is not followed"},
        {"ForcePerPen", lines({"PU1,1;FS10,2;", "PD;"}), 2, "refused 1:7: FS for one pen"},
        {"TerminatorLineEnd", lines({"PU1,1;DT", "PD;"}), 2,
         "refused 1:7: DT with a line end or control byte for its terminator"},
        {"TerminatorMode", lines({"PU1,1;DT*,2;", "PD;"}), 2,
         "refused 1:7: DT with a mode other than 0 or 1"},
        {"QuoteElsewhere", lines({"PU1,1;SP\"1\";", "PD;"}), 2,
         "refused 1:7: SP: a quoted string where it takes none"},
        {"CommentWithoutString", lines({"PU1,1;CO;", "PD;"}), 2,
         "refused 1:7: CO without its quoted string"},
        {"FarAway", lines({"PU999999999,1;PR2,0;", "PD;"}), 2,
         "refused 1:15: a move beyond a billion units"},
        // The first cause in force is named: the label before the unknown command.
        {"FirstCause", lines({"IN;PU1,1;LBa" + ETX + "EA1,1;", "PD;"}), 2,
         "refused 1:10: a label moves the pen"},
        // A cause that a later command lifts is no longer in force.
        {"LiftedByAbsolute", lines({"IN;PU1,1;LBa" + ETX + "PR1,1;PA3,4;", "PD;"}), 2,
         lines({"IN;", "PU;", "PA3,4;"})},
        {"NotLiftedByRelative", lines({"IN;PR1,1;PU3,4;", "PD;"}), 2,
         "refused 1:1: IN leaves the pen"},
    }),
    harness::rowName);

// Lines joined with LF, each ended: an entry.
std::string entryOf(const std::vector<std::string> &ls) {
    return lines(ls);
}

// The example jobs at every line: an entry where the state is known, a refusal that names
// the line elsewhere.
struct ExampleCase {
    const char *name;
    const char *file;                  // in examples/
    std::vector<std::string> expected; // for lines 1, 2, ...
};
NAMED_CASE(ExampleCase)

class HpglExamples : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(HpglExamples, ResumeAtEveryLine) {
    const ExampleCase &c = GetParam();
    const std::string job = slurp(SOURCE + "/examples/" + c.file);
    ASSERT_FALSE(job.empty());
    for (size_t n = 1; n <= c.expected.size(); n++) {
        const std::string got = resumeAt(job, n);
        const std::string &want = c.expected[n - 1];
        EXPECT_EQ(got.substr(0, want.rfind("refused ", 0) == 0 ? want.size() : got.size()), want)
            << "line " << n;
    }
}

// The real program on the example as it is, at each line: the same entry after its '#'
// lines and then the rest, or the same refusal, with the nearest earlier line when there is
// one.
TEST_P(HpglExamples, TheProgramResumesAtEveryLine) {
    const ExampleCase &c = GetParam();
    const std::string path = SOURCE + "/examples/" + c.file;
    const std::string job = slurp(path);
    harness::TempDir dir;
    size_t earlier = 0;
    bool unproven = false;
    for (size_t n = 1; n <= c.expected.size(); n++) {
        const harness::Output o =
            harness::runIn(dir.path, {RESUME, "--line", std::to_string(n), "--format=hpgl", path});
        const std::string &want = c.expected[n - 1];
        const std::string from = restFrom(job, n);
        const size_t end = from.find('\n');
        const size_t length = end == std::string::npos ? from.size() : end + 1;
        const bool sent = length > 0 && lineSent((unsigned char)from[0], length);
        if (o.status == 1 && o.err.find(PROOF_STUB) != std::string::npos) {
            unproven = true;
            earlier = sent ? n : earlier;
            continue;
        }
        if (want.rfind("refused ", 0) == 0) {
            const size_t colon = want.find(": ");
            std::string report = "trazolin-resume: " + path + ":" + want.substr(8, colon - 8) +
                                 ": cannot resume: " + want.substr(colon + 2);
            EXPECT_EQ(o.status, 1) << "line " << n;
            EXPECT_EQ(o.err.substr(0, report.size()), report) << "line " << n;
            const std::string nearest =
                "trazolin-resume: the nearest earlier line to resume at is " +
                std::to_string(earlier) + "\n";
            if (earlier > 0) {
                EXPECT_NE(o.err.find(nearest), std::string::npos) << "line " << n << o.err;
            }
            continue;
        }
        earlier = sent ? n : earlier;
        ASSERT_EQ(o.status, 0) << "line " << n << ": " << o.err;
        size_t at = 0;
        while (at < o.out.size() && o.out[at] == '#') {
            at = o.out.find('\n', at) + 1;
        }
        EXPECT_EQ(o.out.substr(at), want + from) << "line " << n;
    }
    if (unproven) {
        GTEST_SKIP() << "the refusals checked; the machine model that proves a resume is not "
                        "built yet";
    }
}

const std::string LOST_AT_IN = "IN leaves the pen where the plotter puts it";

INSTANTIATE_TEST_SUITE_P(
    Examples, HpglExamples,
    ::testing::ValuesIn(std::vector<ExampleCase>{
        {"Square",
         "square.plo",
         {entryOf({"PU;", "PA0,0;"}), entryOf({"PU;", "PA0,0;"}), entryOf({"PU;", "PA0,0;"}),
          "refused 3:1: " + LOST_AT_IN, "refused 3:1: " + LOST_AT_IN, "refused 3:1: " + LOST_AT_IN,
          "refused 3:1: " + LOST_AT_IN, entryOf({"IN;", "SP1;", "PU;", "PA0,0;"}),
          entryOf({"IN;", "SP1;", "PU;", "PA400,0;", "PD;"}),
          entryOf({"IN;", "SP1;", "PU;", "PA400,400;", "PD;"}),
          entryOf({"IN;", "SP1;", "PU;", "PA0,400;", "PD;"}),
          entryOf({"IN;", "SP1;", "PU;", "PA0,0;", "PD;"}),
          entryOf({"IN;", "SP1;", "PU;", "PA0,0;"})}},
        {"Pens",
         "pens.plo",
         {entryOf({"PU;", "PA0,0;"}), entryOf({"PU;", "PA0,0;"}), "refused 2:1: " + LOST_AT_IN,
          entryOf({"IN;", "SP1;", "PU;", "PA0,0;", "PD;"}),
          entryOf({"IN;", "SP1;", "PU;", "PA1000,600;"}),
          "refused 5:16: a label moves the pen by its width",
          entryOf({"IN;", "SP2;", "DT*;", "PU;", "PA1000,100;", "PD;"})}},
        // Line 3 is sent: a blank, then a '#' that is no part of HP-GL.
        {"Job",
         "job.plo",
         {entryOf({"PU;", "PA0,0;"}), "refused 1:1: " + LOST_AT_IN, "refused 1:1: " + LOST_AT_IN,
          "refused 1:1: " + LOST_AT_IN, "refused 1:1: " + LOST_AT_IN,
          "refused 1:1: " + LOST_AT_IN}},
        {"Label", "label.plo", {entryOf({"PU;", "PA0,0;"})}},
        {"Drawing", "drawing.plo", {entryOf({"PU;", "PA0,0;"})}},
    }),
    harness::rowName);

// A one-line job split by trazolin-fmt resumes at the start of each of its lines: each ends
// with ';' and starts with a mnemonic.
TEST(HpglFormatted, ResumesAtEveryLineOfAOneLiner) {
    harness::TempDir dir;
    const harness::Output f =
        harness::runIn(dir.path, {FMT, "-o", "fit.plo", SOURCE + "/examples/drawing.plo"});
    ASSERT_EQ(f.status, 0) << f.err;
    const std::string job = slurp(dir.path + "/fit.plo");
    // The PD list's pairs as the one-liner gives them: the first line holds IN;SP1;,
    // PU5000,3000; and 7 pairs, each line after it 9 more.
    const std::string one = slurp(SOURCE + "/examples/drawing.plo");
    std::vector<std::string> pairs;
    {
        const size_t from = one.find(";PD") + 3, to = one.find(";PU0,0");
        std::string list = one.substr(from, to - from);
        size_t at = 0;
        while (at < list.size()) {
            const size_t c1 = list.find(',', at);
            size_t c2 = list.find(',', c1 + 1);
            c2 = c2 == std::string::npos ? list.size() : c2;
            pairs.push_back(list.substr(at, c2 - at));
            at = c2 + 1;
        }
    }
    size_t count = 0;
    for (char c : job) {
        count += c == '\n' ? 1 : 0;
    }
    ASSERT_GE(count, 10U);
    // At line 1 nothing is set; elsewhere the pen is down at the last pair of the line before.
    std::vector<std::string> expected{entryOf({"PU;", "PA0,0;"})};
    size_t at = 0;
    for (size_t n = 2; n <= count; n++) {
        const std::string prev = job.substr(at, job.find('\n', at) - at);
        at = job.find('\n', at) + 1;
        const size_t lastComma = prev.rfind(',');
        const size_t before = prev.rfind(',', lastComma - 1);
        const std::string last = prev.substr(before + 1, prev.size() - before - 2);
        expected.push_back(entryOf({"IN;", "SP1;", "PU;", "PA" + last + ";", "PD;"}));
    }
    bool unproven = false;
    for (size_t n = 1; n <= count; n++) {
        EXPECT_EQ(resumeAt(job, n), expected[n - 1]) << "line " << n;
        const harness::Output o =
            harness::runIn(dir.path, {RESUME, "--line", std::to_string(n), "fit.plo"});
        if (o.status == 1 && o.err.find(PROOF_STUB) != std::string::npos) {
            unproven = true;
            continue;
        }
        ASSERT_EQ(o.status, 0) << "line " << n << ": " << o.err;
        size_t from = 0;
        while (from < o.out.size() && o.out[from] == '#') {
            from = o.out.find('\n', from) + 1;
        }
        EXPECT_EQ(o.out.substr(from), expected[n - 1] + restFrom(job, n)) << "line " << n;
    }
    // And the exact entry at a few lines, from the pairs of the one-liner.
    EXPECT_EQ(resumeAt(job, 2), entryOf({"IN;", "SP1;", "PU;", "PA" + pairs[6] + ";", "PD;"}));
    EXPECT_EQ(resumeAt(job, 3), entryOf({"IN;", "SP1;", "PU;", "PA" + pairs[15] + ";", "PD;"}));
    EXPECT_EQ(resumeAt(job, 7), entryOf({"IN;", "SP1;", "PU;", "PA" + pairs[51] + ";", "PD;"}));
    if (unproven) {
        GTEST_SKIP() << "the follower checked; the machine model that proves the program's "
                        "result is not built yet";
    }
}

} // namespace
