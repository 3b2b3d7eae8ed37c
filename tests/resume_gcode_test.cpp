// SPDX-License-Identifier: MIT
// trazolin-resume on G-code jobs: the exact resume job for each piece of state the job set
// before the resume line, relative moves and arcs on both sides of it, a tool change, the
// safe Z, CR LF; every refusal with its line and column; the example jobs at every line.
#include "gcode.h"
#include "harness.h"
#include "resume.h"

#include <string>
#include <vector>

namespace {

const std::string RESUME = TRAZOLIN_RESUME_BIN;
const std::string CHECK = TRAZOLIN_CHECK_BIN;
const std::string SOURCE = TRAZOLIN_SOURCE_DIR;

using harness::Output;
using harness::runIn;
using harness::slurp;

// Where line n (from 1) starts in text, as trazolin-check numbers lines.
size_t lineStart(const std::string &text, size_t n) {
    size_t at = 0;
    for (size_t k = 1; k < n && at != std::string::npos; k++) {
        at = text.find('\n', at);
        at = at == std::string::npos ? at : at + 1;
    }
    return at == std::string::npos ? text.size() : at;
}

// text as '#' lines: 95 bytes at most after "# ", cut back to the last blank in them when
// more follows and the blank is past the middle.
std::string comment(std::string text, const std::string &eol) {
    std::string out;
    do {
        std::string line = text.substr(0, 95);
        if (line.size() < text.size()) {
            const size_t blank = line.rfind(' ');
            if (blank != std::string::npos && blank > line.size() / 2) {
                line.resize(blank);
            }
        }
        text.erase(0, line.size());
        text.erase(0, text.find_first_not_of(' ') == std::string::npos
                          ? text.size()
                          : text.find_first_not_of(' '));
        out += "# " + line + eol;
    } while (!text.empty());
    return out;
}

std::string lf(std::string text, const std::string &eol) {
    if (eol == "\n") {
        return text;
    }
    std::string out;
    for (char c : text) {
        out += c == '\n' ? eol : std::string(1, c);
    }
    return out;
}

// What trazolin-resume made of a job: stdout and stderr and its status.
struct Made {
    int status = -1;
    std::string out, err;
};

// Runs the built program on job.nc in dir.
Made resumeJob(const std::string &dir, size_t line, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {RESUME, "--line", std::to_string(line)};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("job.nc");
    const Output o = runIn(dir, argv);
    return Made{o.status, o.out, o.err};
}

// What trazolin-check says of file, every diagnostic shown: each as its line number (0 for the
// file as a whole) and its text after the file name and line.
std::vector<std::pair<size_t, std::string>> diagnostics(const std::string &file, int &status) {
    const Output c = runIn(".", {CHECK, "--all", "--quiet", file});
    status = c.status;
    std::vector<std::pair<size_t, std::string>> out;
    size_t at = 0;
    while (at < c.out.size()) {
        const size_t end = c.out.find('\n', at);
        const std::string row = c.out.substr(at, end - at);
        at = end == std::string::npos ? c.out.size() : end + 1;
        if (row.compare(0, file.size() + 1, file + ":") != 0) {
            continue;
        }
        const std::string rest = row.substr(file.size() + 1);
        size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
            digits++;
        }
        out.emplace_back(digits == 0 ? 0 : std::stoul(rest.substr(0, digits)), rest.substr(digits));
    }
    return out;
}

// trazolin-check on the resume job says nothing of its first lines, which the resume wrote, and
// of the rest exactly what it says of the same lines of the job: a fixture's job is clean, so
// the resume job must be too (status 0).
void expectChecked(const std::string &job, size_t line, const std::string &resumed) {
    harness::TempDir scratch;
    int jobStatus = 0, status = 0;
    auto expected = diagnostics(scratch.file("job.nc", job), jobStatus);
    auto got = diagnostics(scratch.file("resumed.nc", resumed), status);
    size_t written = 0; // lines before the job's own
    for (size_t at = 0; at < resumed.size() - (job.size() - lineStart(job, line)); at++) {
        written += resumed[at] == '\n' ? 1 : 0;
    }
    std::vector<std::pair<size_t, std::string>> kept;
    for (const auto &d : expected) {
        if (d.first == 0 || d.first >= line) {
            kept.push_back(d);
        }
    }
    for (auto &d : got) {
        EXPECT_TRUE(d.first == 0 || d.first > written)
            << "on a line the resume wrote: " << d.second;
        d.first = d.first == 0 ? 0 : d.first - written - 1 + line;
    }
    EXPECT_EQ(got, kept);
    if (jobStatus == 0) {
        EXPECT_EQ(status, 0);
    }
}

// ---- Resumes: the exact job written -----------------------------------------------------

struct Resumed {
    const char *name;
    std::string job; // job.nc, LF line ends
    size_t line;
    std::vector<std::string> args;
    std::string rebuilt; // the "state rebuilt" note
    std::string left;    // the "left as the machine has them" note, "" for none
    std::string entry;   // the lines after the notes, LF line ends
    std::string eol = "\n";
};
NAMED_CASE(Resumed)

const std::string MILL = "G21 G90 G17\n"
                         "G0 X0 Y0 Z5\n"
                         "G1 Z-1 F100\n"
                         "G1 X30\n"
                         "G1 Y30\n";
const std::string MILL_LEFT = "cutter compensation, arc distance, work system, tool length offset, "
                              "path mode, tool, spindle, coolant";
// line 4 gives G1 itself: no motion mode restored
const std::string MILL_AT_4 = "G21\nG17\nG94\nG90\nG0 Z5\nG0 X0 Y0\nG1 Z-1 F100\n";

std::vector<Resumed> resumedCases() {
    return {
        {"LineMoves",
         MILL,
         4,
         {},
         "units G21, plane G17, feed F100, start X0 Y0 Z-1, safe Z 5",
         MILL_LEFT,
         MILL_AT_4},
        {"StartAtTheSafeZ",
         MILL,
         3,
         {},
         "units G21, plane G17, start X0 Y0 Z5, safe Z 5",
         MILL_LEFT + ", feed",
         "G21\nG17\nG94\nG90\nG0 Z5\nG0 X0 Y0\nG0 Z5\n"},
        {"CrLf",
         lf(MILL, "\r\n"),
         4,
         {},
         "units G21, plane G17, feed F100, start X0 Y0 Z-1, safe Z 5",
         MILL_LEFT,
         MILL_AT_4,
         "\r\n"},
        {"SafeZGiven",
         MILL,
         4,
         {"--safe-z", "12.5"},
         "units G21, plane G17, feed F100, start X0 Y0 Z-1, safe Z 12.5",
         MILL_LEFT,
         "G21\nG17\nG94\nG90\nG0 Z12.5\nG0 X0 Y0\nG1 Z-1 F100\n"},
        {"SafeZGivenAtTheStartZ",
         MILL,
         4,
         {"--safe-z=-1"},
         "units G21, plane G17, feed F100, start X0 Y0 Z-1, safe Z -1",
         MILL_LEFT,
         "G21\nG17\nG94\nG90\nG0 Z-1\nG0 X0 Y0\nG0 Z-1\nF100\n"},
        {"ACommentLineAtTheResume",
         "G21 G90 G17\nG0 X0 Y0 Z5\nG1 Z-1 F100\n# now the side\nG1 X30\n",
         4,
         {},
         "units G21, plane G17, feed F100, start X0 Y0 Z-1, safe Z 5",
         MILL_LEFT,
         MILL_AT_4},
        {"RelativeOnBothSides",
         "G21 G90\nG0 Z5\nG1 Z-1 F100\nG91\nG1 X10\nG1 X10\nG1 Y5\n",
         6,
         {},
         "units G21, feed F100, distance G91, start X10 Y0 Z-1, safe Z 5",
         "cutter compensation, plane, arc distance, work system, tool length offset, path mode, "
         "tool, spindle, coolant",
         "G21\nG94\nG90\nG0 Z5\nG0 X10 Y0\nG1 Z-1 F100\nG91\n"},
        {"RelativeZ",
         "G21 G90\nG0 Z5\nG91\nG1 Z-6 F50\nG1 X5 Y-5\nX5\n",
         6,
         {},
         "units G21, feed F50, distance G91, motion G1, start X5 Y-5 Z-1, safe Z 5",
         "cutter compensation, plane, arc distance, work system, tool length offset, path mode, "
         "tool, spindle, coolant",
         "G21\nG94\nG90\nG0 Z5\nG0 X5 Y-5\nG1 Z-1 F50\nG91\nG1\n"},
        {"ArcsAbsolute",
         "G21 G90 G17\nG0 Z2\nG1 Z-1 F80\nG2 X10 Y0 Z-1.5 I5 J0\nG3 X0 Y0 R5\n",
         5,
         {},
         "units G21, plane G17, feed F80, start X10 Y0 Z-1.5, safe Z 2",
         MILL_LEFT,
         "G21\nG17\nG94\nG90\nG0 Z2\nG0 X10 Y0\nG1 Z-1.5 F80\n"},
        {"ArcsRelative",
         "G21 G90 G17\nG0 Z2\nG1 Z-1 F80\nG91 G2 X5 Y5 I5\nG3 X-5 Y5 R5\n",
         5,
         {},
         "units G21, plane G17, feed F80, distance G91, start X5 Y5 Z-1, safe Z 2",
         MILL_LEFT,
         "G21\nG17\nG94\nG90\nG0 Z2\nG0 X5 Y5\nG1 Z-1 F80\nG91\n"},
        {"ToolChange",
         "G21 G90\nT1 M6\nG43 H1\nG0 Z20\nS8000 M3\nM8\nG0 X5 Y5\nG1 Z-2 F120\nT2\nG1 X20\n",
         10,
         {},
         "units G21, tool length G43 H1, tool T1, next tool T2, spindle S8000 M3, coolant M8, "
         "feed F120, start X5 Y5 Z-2, safe Z 20",
         "cutter compensation, plane, arc distance, work system, path mode",
         "G21\nG94\nG90\nG0 Z20\nG0 X5 Y5\nM5\nM9\n# the tool change to T1 needs the operator\nT1 "
         "M6\n"
         "G43 H1\nG0 Z20\nT2\nS8000 M3\nM8\nG4 P2\nG1 Z-2 F120\n"},
        {"ToolChangedTwiceOffsetCancelled",
         "G21 G90\nT1 M6 G43 H1\nT4 M6 G49\nG0 Z9\nG1 Z1 F30\nX1\n",
         6,
         {},
         "units G21, tool length G49, tool T4, feed F30, motion G1, start X0 Y0 Z1, safe Z 9",
         "cutter compensation, plane, arc distance, work system, path mode, spindle, coolant",
         "G21\nG94\nG90\nG0 Z9\nG0 X0 Y0\n# the tool change to T4 needs the operator\nT4 M6\n"
         "G49\nG0 Z9\nG1 Z1 F30\nG1\n"},
        {"ToolSelectedOnly",
         "G21 G90 G0 Z5\nT7\nG0 X1\n",
         3,
         {},
         "units G21, next tool T7, start X0 Y0 Z5, safe Z 5",
         "cutter compensation, plane, arc distance, work system, tool length offset, path mode, "
         "tool, spindle, "
         "coolant, feed",
         "G21\nG94\nG90\nG0 Z5\nG0 X0 Y0\nT7\nG0 Z5\n"},
        {"SpindleAndCoolantChanged",
         "G21 G90 G0 Z5\nS1000 M3\nM7 M8\nS2500 M4\nM9\nM8\nG1 Z-1 F60\nG1 X4\n",
         8,
         {"--dwell", "0.5"},
         "units G21, spindle S2500 M4, coolant M9 M8, feed F60, start X0 Y0 Z-1, safe Z 5",
         "cutter compensation, plane, arc distance, work system, tool length offset, path mode, "
         "tool",
         "G21\nG94\nG90\nG0 Z5\nG0 X0 Y0\nS2500 M4\nM9\nM8\nG4 P0.5\nG1 Z-1 F60\n"},
        {"NoDwell",
         "G21 G90 G0 Z5\nS900 M3\nG1 Z-1 F50\nX1\n",
         4,
         {"--dwell", "0"},
         "units G21, spindle S900 M3, feed F50, motion G1, start X0 Y0 Z-1, safe Z 5",
         "cutter compensation, plane, arc distance, work system, tool length offset, path mode, "
         "tool, coolant",
         "G21\nG94\nG90\nG0 Z5\nG0 X0 Y0\nS900 M3\nG1 Z-1 F50\nG1\n"},
        {"SpindleOffBothCoolants",
         "G21 G90 G0 Z5\nS1000 M3 M7\nM8\nM5\nG1 Z0 F10\nX1\n",
         6,
         {},
         "units G21, spindle S1000 M5, coolant M7 M8, feed F10, motion G1, start X0 Y0 Z0, safe "
         "Z 5",
         "cutter compensation, plane, arc distance, work system, tool length offset, path mode, "
         "tool",
         "G21\nG94\nG90\nG0 Z5\nG0 X0 Y0\nS1000 M5\nM7\nM8\nG1 Z0 F10\nG1\n"},
        {"ModesSetAndChanged",
         "G20 G18 G91.1 G55 G61 G95\nG21 G17 G90.1 G54 G64 P0.02 Q0.01 G94\nG90 G0 X1 Y2 Z3\n"
         "G1 Z-1 F200\nX4\n",
         5,
         {},
         "units G21, plane G17, arc distance G90.1, work system G54, path G64 P0.02 Q0.01, feed "
         "F200, motion G1, start X1 Y2 Z-1, safe Z 3",
         "cutter compensation, tool length offset, tool, spindle, coolant",
         "G21\nG17\nG90.1\nG54\nG64 P0.02 Q0.01\nG94\nG90\nG0 Z3\nG0 X1 Y2\nG1 Z-1 F200\nG1\n"},
        {"ExactStopAndYzPlane",
         "G21 G19 G61.1 G91.1 G59.3\nG90 G0 X0 Y0 Z4\nG0 Y1\n",
         3,
         {},
         "units G21, plane G19, arc distance G91.1, work system G59.3, path G61.1, start X0 Y0 "
         "Z4, safe Z 4",
         "cutter compensation, tool length offset, tool, spindle, coolant, feed",
         "G21\nG19\nG91.1\nG59.3\nG61.1\nG94\nG90\nG0 Z4\nG0 X0 Y0\nG0 Z4\n"},
        {"FeedPerRevolution",
         "G21 G90 G0 Z2\nG95 F0.1 S500 M3\nG1 Z-1\nX5\n",
         4,
         {},
         "units G21, spindle S500 M3, feed F0.1, feed mode G95, motion G1, start X0 Y0 Z-1, "
         "safe Z 2",
         "cutter compensation, plane, arc distance, work system, tool length offset, path mode, "
         "tool, coolant",
         "G21\nG94\nG90\nG0 Z2\nG0 X0 Y0\nS500 M3\nG4 P2\nG1 Z-1 F0.1\nG95\nG1\n"},
        {"InchesToMillimetres",
         "G20 G90\nG0 Z1 X1 Y2\nG21\nG1 Z-0.5 F10\nX3\n",
         5,
         {},
         "units G21, feed F10, motion G1, start X25.4 Y50.8 Z-0.5, safe Z 25.4",
         "cutter compensation, plane, arc distance, work system, tool length offset, path mode, "
         "tool, spindle, coolant",
         "G21\nG94\nG90\nG0 Z25.4\nG0 X25.4 Y50.8\nG1 Z-0.5 F10\nG1\n"},
        {"MillimetresToInches",
         "G21 G90\nG0 Z5 X10 Y1\nG20\nG1 Z-0.1 F4\nX1\n",
         5,
         {},
         "units G20, feed F4, motion G1, start X0.393701 Y0.03937 Z-0.1, safe Z 0.19685",
         "cutter compensation, plane, arc distance, work system, tool length offset, path mode, "
         "tool, spindle, coolant",
         "G20\nG94\nG90\nG0 Z0.19685\nG0 X0.393701 Y0.03937\nG1 Z-0.1 F4\nG1\n"},
        {"RotaryAxisKeptAcrossUnits",
         "G21 G90\nG0 Z5 A90 U25.4\nG20\nG0 X1\n",
         4,
         {},
         "units G20, start X0 Y0 A90 U1 Z0.19685, safe Z 0.19685",
         "cutter compensation, plane, arc distance, work system, tool length offset, path mode, "
         "tool, spindle, coolant, feed",
         "G20\nG94\nG90\nG0 Z0.19685\nG0 X0 Y0 A90 U1\nG0 Z0.19685\n"},
        {"NumbersWritten",
         "G21 G90\nG0 Z5.000\nG0 X-0 Y1.23456789\nG1 Z-0.25 F1500.50\nX3\n",
         5,
         {},
         "units G21, feed F1500.5, motion G1, start X0 Y1.234568 Z-0.25, safe Z 5",
         "cutter compensation, plane, arc distance, work system, tool length offset, path mode, "
         "tool, spindle, coolant",
         "G21\nG94\nG90\nG0 Z5\nG0 X0 Y1.234568\nG1 Z-0.25 F1500.5\nG1\n"},
        {"MotionG0Kept",
         "G21 G90\nG0 Z5\nG0 X1\nX5\n",
         4,
         {},
         "units G21, motion G0, start X1 Y0 Z5, safe Z 5",
         "cutter compensation, plane, arc distance, work system, tool length offset, path mode, "
         "tool, spindle, "
         "coolant, feed",
         "G21\nG94\nG90\nG0 Z5\nG0 X1 Y0\nG0 Z5\nG0\n"},
        {"MotionNone",
         "G21 G90 G0 Z5 X1\nG80\n(the next hole)\nG0 X2\n",
         3,
         {},
         "units G21, motion G80, start X1 Y0 Z5, safe Z 5",
         "cutter compensation, plane, arc distance, work system, tool length offset, path mode, "
         "tool, spindle, "
         "coolant, feed",
         "G21\nG94\nG90\nG0 Z5\nG0 X1 Y0\nG0 Z5\nG80\n"},
        {"StartAtTheSafeZFeedKept",
         "G21 G90\nG1 Z5 F9\nG0 X1\n",
         3,
         {},
         "units G21, feed F9, start X0 Y0 Z5, safe Z 5",
         "cutter compensation, plane, arc distance, work system, tool length offset, path mode, "
         "tool, spindle, coolant",
         "G21\nG94\nG90\nG0 Z5\nG0 X0 Y0\nG0 Z5\nF9\n"},
        {"OtherAxes",
         "G21 G90\nG0 Z5 A90\nG1 Z-1 B10 F100\nG1 X5\n",
         4,
         {},
         "units G21, feed F100, start X0 Y0 A90 B10 Z-1, safe Z 5",
         "cutter compensation, plane, arc distance, work system, tool length offset, path mode, "
         "tool, spindle, coolant",
         "G21\nG94\nG90\nG0 Z5\nG0 X0 Y0 A90 B10\nG1 Z-1 F100\n"},
        {"DynamicToolLength",
         "G21 G90\nG43.1 Z0.5\nG0 Z5\nG1 Z-1 F100\nX1\n",
         5,
         {},
         "units G21, tool length G43.1 Z0.5, feed F100, motion G1, start X0 Y0 Z-1, safe Z 5",
         "cutter compensation, plane, arc distance, work system, path mode, tool, spindle, coolant",
         "G21\nG43.1 Z0.5\nG94\nG90\nG0 Z5\nG0 X0 Y0\nG1 Z-1 F100\nG1\n"},
        {"Dialect",
         "% \nn10 g21 g90 (mm) ; absolute\nN20G0Z5X.5Y-.5\nN30 G 01 Z -1 F 100 (plunge)\n"
         "N40 G1 X+2\n",
         5,
         {},
         "units G21, feed F100, start X0.5 Y-0.5 Z-1, safe Z 5",
         "cutter compensation, plane, arc distance, work system, tool length offset, path mode, "
         "tool, spindle, coolant",
         "G21\nG94\nG90\nG0 Z5\nG0 X0.5 Y-0.5\nG1 Z-1 F100\n"},
        {"HomedThenGivenAgain",
         "G21 G90 G0 Z9\nG28\nG0 X1 Y1 Z4\nG1 Z0 F30\nX2\n",
         5,
         {},
         "units G21, feed F30, motion G1, start X1 Y1 Z0, safe Z 9",
         "cutter compensation, plane, arc distance, work system, tool length offset, path mode, "
         "tool, spindle, coolant",
         "G21\nG94\nG90\nG0 Z9\nG0 X1 Y1\nG1 Z0 F30\nG1\n"},
        {"CycleCancelled",
         "G21 G90 G0 Z5\nG81 X1 Y1 Z-2 R1 F50\nG80\nG0 X0 Y0 Z5\nG0 X3\n",
         5,
         {},
         "units G21, feed F50, start X0 Y0 Z5, safe Z 5",
         "cutter compensation, plane, arc distance, work system, tool length offset, path mode, "
         "return mode, tool, spindle, coolant",
         "G21\nG94\nG90\nG0 Z5\nG0 X0 Y0\nG0 Z5\nF50\n"},
        {"CompensationCancelled",
         "G21 G90 G0 Z5\nG41 G1 X1 F100\nG40 G1 X2\nX3\n",
         4,
         {},
         "cutter compensation G40, units G21, feed F100, motion G1, start X2 Y0 Z5, safe Z 5",
         "plane, arc distance, work system, tool length offset, path mode, tool, spindle, coolant",
         "G40\nG21\nG94\nG90\nG0 Z5\nG0 X2 Y0\nG0 Z5\nF100\nG1\n"},
        {"AfterAnArcWithItsOwnG1",
         "G21 G90 G17\nG0 Z2\nG1 Z-1 F80\nG2 X10 Y0 I5 J0\nG1 X20\n",
         5,
         {},
         "units G21, plane G17, feed F80, start X10 Y0 Z-1, safe Z 2",
         MILL_LEFT,
         "G21\nG17\nG94\nG90\nG0 Z2\nG0 X10 Y0\nG1 Z-1 F80\n"},
        {"ArcInTheArcModeItGives",
         "G21 G90 G17\nG0 Z2\nG1 Z-1 F80\nG2 X10 Y0 I5 J0\nG2 X20 Y0 I5 J0\n",
         5,
         {},
         "units G21, plane G17, feed F80, start X10 Y0 Z-1, safe Z 2",
         MILL_LEFT,
         "G21\nG17\nG94\nG90\nG0 Z2\nG0 X10 Y0\nG1 Z-1 F80\n"},
        {"ArcAfterACommentLine",
         "G21 G90 G17\nG0 Z2\nG1 Z-1 F80\nG2 X10 Y0 I5 J0\n# again\ng03 X0 Y0 R5\n",
         5,
         {},
         "units G21, plane G17, feed F80, start X10 Y0 Z-1, safe Z 2",
         MILL_LEFT,
         "G21\nG17\nG94\nG90\nG0 Z2\nG0 X10 Y0\nG1 Z-1 F80\n"},
        {"ReturnModeG98",
         "G21 G90 G17 G98\nG0 Z10 X10 Y10\nG81 X10 Y10 Z-5 R2 F90\nG80\nG0 Z10\nG0 X40 "
         "Y10\nX50\n",
         7,
         {},
         "units G21, plane G17, return mode G98, feed F90, motion G0, start X40 Y10 Z10, safe Z 10",
         "cutter compensation, arc distance, work system, tool length offset, path mode, tool, "
         "spindle, coolant",
         "G21\nG17\nG98\nG94\nG90\nG0 Z10\nG0 X40 Y10\nG0 Z10\nF90\nG0\n"},
        {"ReturnModeChangedToG99",
         "G21 G90 G98 G0 Z5\nG64 G99\nG0 X2\nX3\n",
         4,
         {},
         "units G21, path G64, return mode G99, motion G0, start X2 Y0 Z5, safe Z 5",
         "cutter compensation, plane, arc distance, work system, tool length offset, tool, "
         "spindle, coolant, feed",
         "G21\nG64\nG99\nG94\nG90\nG0 Z5\nG0 X2 Y0\nG0 Z5\nG0\n"},
    };
}

class GcodeResumed : public ::testing::TestWithParam<Resumed> {};

TEST_P(GcodeResumed, ExactJobAndTheCheckerIsClean) {
    const Resumed &c = GetParam();
    harness::TempDir dir;
    const std::string &job = c.job; // a CR LF row carries its line ends already
    dir.file("job.nc", job);
    const Made m = resumeJob(dir.path, c.line, c.args);
    std::string expected =
        "# trazolin-resume: resumed at line " + std::to_string(c.line) + " of job.nc" + c.eol;
    expected += comment("state rebuilt: " + c.rebuilt, c.eol);
    if (!c.left.empty()) {
        expected += comment("left as the machine has them: " + c.left, c.eol);
    }
    expected += lf(c.entry, c.eol) + job.substr(lineStart(job, c.line));
    std::string report = "trazolin-resume: job.nc: resumed at line " + std::to_string(c.line) +
                         ", written to standard output\n  state rebuilt: " + c.rebuilt + "\n";
    if (!c.left.empty()) {
        report += "  left as the machine has them: " + c.left + "\n";
    }
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(m.out, expected);
    EXPECT_EQ(m.err, report);
    if (m.status == 0) {
        expectChecked(c.job, c.line, m.out);
    }
}

INSTANTIATE_TEST_SUITE_P(Gcode, GcodeResumed, ::testing::ValuesIn(resumedCases()),
                         harness::rowName);

// ---- Refusals: the line and column named, and the nearest earlier line ---------------------

struct Refused {
    const char *name;
    std::string job;
    size_t line;
    std::vector<std::string> args;
    size_t atLine, atColumn;
    std::string why;
    size_t earlier; // 0 for none
};
NAMED_CASE(Refused)

const std::string AT_5 = "G21 G90 G0 Z5\n"; // line 1 of most: the state known, at Z5
// lines 1 to 4: down at Z-1, then an arc in G2 at line 4
const std::string ARCS = "G21 G90 G17\nG0 Z2\nG1 Z-1 F80\nG2 X10 Y0 I5 J0\n";

std::vector<Refused> refusedCases() {
    return {
        {"CannedCycle",
         AT_5 + "G81 X1 Y1 Z-2 R1 F50\nX2\n",
         3,
         {},
         2,
         1,
         "canned cycle G81 in force",
         2},
        {"CannedCycleFirstOfTwo",
         AT_5 + "G81 X1 Y1 Z-1 R1 F9\nM100\nX2\n",
         4,
         {},
         2,
         1,
         "canned cycle G81 in force",
         2},
        {"CutterCompensation",
         AT_5 + "G42 G1 X1 F100\nX2\n",
         3,
         {},
         2,
         1,
         "cutter compensation G42 in force",
         2},
        {"HomeG28",
         AT_5 + "G28\nG1 X2\n",
         3,
         {},
         2,
         1,
         "the position of X is not known after G28",
         2},
        {"HomeG30",
         AT_5 + "N5 G30 Z10\nX1\n",
         3,
         {},
         2,
         4,
         "the position of X is not known after G30",
         2},
        {"MachineMoveG53",
         AT_5 + "G53 G0 Z0\nG0 X1\n",
         3,
         {},
         2,
         1,
         "the position of Z is not known after a G53 move",
         2},
        {"OffsetsG10",
         AT_5 + "G10 L2 P1 X0 Y0\nG0 X1\n",
         3,
         {},
         2,
         1,
         "the position of X is not known after G10 set offsets",
         2},
        {"ProbeG38", AT_5 + "G38.2 Z-10 F20\nG0 Z5\n", 3, {}, 2, 1, "probing G38.2 in force", 2},
        {"WorkSystemChanged",
         AT_5 + "G0 X3 G55\nG0 X1\n",
         3,
         {},
         2,
         7,
         "the position of Y is not known after a change of work system",
         2},
        {"ToolLengthChanged",
         AT_5 + "G43 H3\nG0 X1\n",
         3,
         {},
         2,
         1,
         "the position of Z is not known after a change of tool length offset",
         2},
        {"SubprogramCall",
         AT_5 + "M98 P100\nG0 X1\n",
         3,
         {},
         2,
         1,
         "subprogram call M98 is not followed",
         2},
        {"SubprogramReturn",
         AT_5 + "G0 X1 M99\nG0 X1\n",
         3,
         {},
         2,
         7,
         "subprogram call M99 is not followed",
         2},
        {"OWord",
         AT_5 + "o100 call\nG0 X1\n",
         3,
         {},
         2,
         1,
         "O-words (subprograms) are not followed",
         2},
        {"Expression",
         AT_5 + "G1 X[1+2] F10\nX1\n",
         3,
         {},
         2,
         5,
         "macro variables and expressions are not followed",
         2},
        {"MacroVariable",
         AT_5 + "G1 X1 Z#1 F10\nX1\n",
         3,
         {},
         2,
         8,
         "macro variables and expressions are not followed",
         2},
        {"VendorMCode",
         AT_5 + "M100\nX1\n",
         3,
         {},
         2,
         1,
         "M100: its effect on the machine is not followed",
         2},
        {"ProgramEnd",
         AT_5 + "M2\nX1\n",
         3,
         {},
         2,
         1,
         "M2: its effect on the machine is not followed",
         2},
        {"VendorGCode",
         AT_5 + "G0 G12 X1\nX1\n",
         3,
         {},
         2,
         4,
         "G12: its effect on the machine is not followed",
         2},
        {"PeckCycleNotFollowed",
         AT_5 + "G73 X1 Y1 Z-1 R1 Q0.5 F9\nX1\n",
         3,
         {},
         2,
         1,
         "G73: its effect on the machine is not followed",
         2},
        {"CycleInForceWithItsReturnMode",
         "G21 G90 G98 G0 Z5\nG81 X1 Y1 Z-2 R1 F50\nX2\n",
         3,
         {},
         2,
         1,
         "canned cycle G81 in force",
         2},
        {"TwoReturnModes",
         AT_5 + "G98 G99\nX1\n",
         3,
         {},
         2,
         5,
         "two G codes of one group in a block",
         2},
        {"ArcLineWithoutGWord",
         ARCS + "X20 Y0 I5 J0\nG1 X0\n",
         5,
         {},
         5,
         1,
         "line 5 moves in the arc mode G2 without a G word of its own; some controllers refuse a "
         "bare G2",
         4},
        // the nearest earlier line named is one that resumes: not line 5, bare too
        {"ArcLinesWithoutGWordNearestEarlier",
         ARCS + "X20 Y0 I5 J0\nX30 Y0 I5 J0\n",
         6,
         {},
         6,
         1,
         "line 6 moves in the arc mode G2 without a G word of its own; some controllers refuse a "
         "bare G2",
         4},
        {"ArcModeLineWithoutMotion",
         "G21 G90 G17\nG0 Z2\nG1 Z-1 F80\nG3 X10 Y0 R5\nM8\nX0 Y0 R5\n",
         5,
         {},
         5,
         1,
         "line 5 gives no motion word while the arc mode G3 is in force; some controllers refuse "
         "a bare G3",
         4},
        // a '#' line at the resume: the line sent first is the one that must set its mode
        {"ArcLineAfterACommentLine",
         ARCS + "# the second half\nX20 Y0 I5 J0\n",
         5,
         {},
         6,
         1,
         "line 6 moves in the arc mode G2 without a G word of its own; some controllers refuse a "
         "bare G2",
         4},
        {"ArcModeLineUnread",
         ARCS + "X20 Y0 I#1 J0\n",
         5,
         {},
         5,
         1,
         "line 5 cannot be read for a motion word of its own in the arc mode G2; some controllers "
         "refuse a bare G2",
         4},
        {"InverseTime",
         AT_5 + "G93 G1 X1 F2\nX2\n",
         3,
         {},
         2,
         1,
         "inverse time feed G93 in force: the plunge cannot be fed in it",
         2},
        {"NoSafeZ",
         "G21 G90\nG0 X1 Y1\nG1 X2\n",
         3,
         {},
         3,
         1,
         "no safe Z known before line 3; give --safe-z",
         0},
        {"ZNeverGivenWithSafeZ",
         "G21 G90\nG0 X1 Y1\nG1 X2\n",
         3,
         {"--safe-z", "10"},
         3,
         1,
         "the position of Z is not known: no absolute Z before line 3",
         0},
        {"NoFeedForThePlunge",
         "G21 G90\nG0 Z5\nG0 Z-1\nG1 X5\n",
         4,
         {},
         4,
         1,
         "no feed rate F known before line 4 for the plunge",
         3},
        {"BlockDelete",
         AT_5 + " /G1 X1 F10\nX1\n",
         3,
         {},
         2,
         2,
         "block delete '/': the switch on the machine is not known",
         2},
        {"OffsetG92",
         AT_5 + "G92 X0 Y0\nX1\n",
         3,
         {},
         2,
         1,
         "G92 sets an offset that the resume cannot set again",
         2},
        {"ToolNotSelected",
         AT_5 + "M6\nX1\n",
         3,
         {},
         2,
         1,
         "M6 with no tool selected: the tool is not known",
         2},
        {"ToleranceInOtherUnits",
         "G21 G90 G64 P0.01\nG0 Z5\nG20\nX1\n",
         4,
         {},
         3,
         1,
         "G64 P or Q was given in other units than those in force",
         3},
        {"DynamicOffsetInOtherUnits",
         "G20 G90 G43.1 Z0.5\nG0 Z5\nG21 G0 Z1\nX1\n",
         4,
         {},
         3,
         1,
         "G43.1 was given in other units than those in force",
         3},
        {"ToolLengthOfAnotherTool",
         "G21 G90\nT1 M6\nG43\nG0 Z5\nT2 M6\nG0 X1\n",
         6,
         {},
         3,
         1,
         "G43 without H took the offset of a tool changed since",
         5},
        {"TwoMotionCodes",
         AT_5 + "G0 G1 X1\nX1\n",
         3,
         {},
         2,
         4,
         "two G codes of one group in a block",
         2},
        {"TwoXWords", AT_5 + "G0 X1 X2\nX1\n", 3, {}, 2, 7, "two X words in a block", 2},
        {"NumberWithTwoPoints",
         AT_5 + "G1 X1.2.3 F1\nX1\n",
         3,
         {"--format=gcode"},
         2,
         4,
         "a word that cannot be read",
         2},
        {"LetterWithoutNumber",
         AT_5 + "G1 X F1\nX1\n",
         3,
         {"--format=gcode"},
         2,
         4,
         "a word that cannot be read",
         2},
        {"CommentNotClosed",
         AT_5 + "G1 X1 (oops\nX1\n",
         3,
         {"--format=gcode"},
         2,
         7,
         "a word that cannot be read",
         2},
        {"ByteOutsideAWord",
         AT_5 + "G1 X1 & F1\nX1\n",
         3,
         {"--format=gcode"},
         2,
         7,
         "a word that cannot be read",
         2},
        {"NegativeFeed", AT_5 + "G1 X1 F-5\nX1\n", 3, {}, 2, 7, "a word that cannot be read", 2},
        {"ToolNumberWithAFraction",
         AT_5 + "T1.5 M6\nX1\n",
         3,
         {},
         2,
         1,
         "a word that cannot be read",
         2},
        {"MCodeWithAFraction", AT_5 + "M3.5\nX1\n", 3, {}, 2, 1, "an M code that is not known", 2},
        {"CompensationRadiusWord",
         AT_5 + "G41 D2 G1 X1\nG40\nX1\n",
         4,
         {},
         2,
         5,
         "the word D is not followed",
         2},
        {"ExtruderWord", AT_5 + "G1 X1 E5\nX1\n", 3, {}, 2, 7, "the word E is not followed", 2},
        {"NumberTooLarge",
         AT_5 + "G1 X10000000000 F1\nX1\n",
         3,
         {},
         2,
         4,
         "a number too large to write back",
         2},
        {"MovedBeforeDistanceMode",
         "G21\nG0 X1 Z5\nX2\n",
         3,
         {},
         2,
         4,
         "a move before G90 or G91 was set",
         0},
        {"GivenBeforeUnits",
         "G90 G0 X1 Z5\nG21\nX2\n",
         3,
         {},
         2,
         1,
         "G21 after positions given in the machine's own units",
         2},
        {"OtherAxisUnknown",
         AT_5 + "G53 G0 A0\nG0 X1\n",
         3,
         {},
         2,
         1,
         "the position of A is not known after a G53 move",
         2},
        {"AxisWithoutMotionMode",
         AT_5 + "G80\nX1\nX2\n",
         4,
         {},
         3,
         1,
         "axis words with no motion mode in force",
         3},
        {"AxisWordsBeforeAnyMotionMode",
         "G21 G90\nZ5\nG0 Z5\nX1\n",
         4,
         {},
         2,
         1,
         "axis words with no motion mode in force",
         0},
    };
}

class GcodeRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(GcodeRefused, LineColumnAndWhy) {
    const Refused &c = GetParam();
    harness::TempDir dir;
    dir.file("job.nc", c.job);
    std::vector<std::string> argv = {RESUME, "--line", std::to_string(c.line)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("job.nc");
    const Output o = runIn(dir.path, argv);
    std::string err = "trazolin-resume: job.nc:" + std::to_string(c.atLine) + ":" +
                      std::to_string(c.atColumn) + ": cannot resume: " + c.why + "\n";
    if (c.earlier != 0) {
        err += "trazolin-resume: the nearest earlier line to resume at is " +
               std::to_string(c.earlier) + "\n";
    }
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, err);
}

INSTANTIATE_TEST_SUITE_P(Gcode, GcodeRefused, ::testing::ValuesIn(refusedCases()),
                         harness::rowName);

// ---- The example jobs, resumed at every line ------------------------------------------------

// Lines from `from` on (up to the next span) are refused at line:column for why.
struct Span {
    size_t from;
    size_t line, column;
    const char *why;
};

struct Example {
    const char *name;
    const char *file; // under the source tree
    std::vector<size_t> resumable;
    // every other line is refused as the last span that starts at or before it says; one
    // before the first span, for want of a safe Z, at itself
    std::vector<Span> refused;
    size_t last; // the last line sent
};
NAMED_CASE(Example)

TEST(GcodeExamples, EveryLineResumesOrIsRefusedWithItsLine) {
    const std::vector<Example> examples = {
        {"part", "examples/part.nc", {4, 5, 6, 7, 8, 9, 10}, {}, 10},
        {"drill",
         "examples/drill.nc",
         {5},
         {{6, 5, 14, "macro variables and expressions are not followed"}},
         8},
        {"drill-g98",
         "tests/resume/gcode/drill-g98.nc",
         {5, 6, 7, 13},
         {{8, 7, 1, "canned cycle G81 in force"},
          {11, 7, 5, "the position of X is not known after a canned cycle"}},
         13},
    };
    for (const Example &e : examples) {
        SCOPED_TRACE(e.name);
        harness::TempDir dir;
        const std::string job = slurp(SOURCE + "/" + e.file);
        ASSERT_FALSE(job.empty());
        dir.file("job.nc", job);
        for (size_t n = 1; n <= e.last + 1; n++) {
            SCOPED_TRACE("line " + std::to_string(n));
            bool ok = false;
            for (size_t r : e.resumable) {
                ok = ok || r == n;
            }
            const Span *span = nullptr;
            for (const Span &sp : e.refused) {
                span = sp.from <= n ? &sp : span;
            }
            if (n == e.last + 1) {
                const Output o = runIn(dir.path, {RESUME, "--line", std::to_string(n), "job.nc"});
                EXPECT_EQ(o.status, 1);
                EXPECT_EQ(o.err, "trazolin-resume: job.nc: nothing to resume: line " +
                                     std::to_string(n) + " is past the last line sent\n");
            } else if (ok) {
                const Made m = resumeJob(dir.path, n, {});
                EXPECT_EQ(m.status, 0) << m.err;
                const std::string rest = job.substr(lineStart(job, n));
                ASSERT_GE(m.out.size(), rest.size());
                EXPECT_EQ(m.out.substr(m.out.size() - rest.size()), rest);
                expectChecked(job, n, m.out);
            } else {
                const Output o = runIn(dir.path, {RESUME, "--line", std::to_string(n), "job.nc"});
                const size_t l = span == nullptr ? n : span->line;
                const size_t column = span == nullptr ? 1 : span->column;
                const std::string why = span == nullptr ? "no safe Z known before line " +
                                                              std::to_string(n) + "; give --safe-z"
                                                        : span->why;
                EXPECT_EQ(o.status, 1);
                EXPECT_EQ(o.err.substr(0, o.err.find('\n') + 1),
                          "trazolin-resume: job.nc:" + std::to_string(l) + ":" +
                              std::to_string(column) + ": cannot resume: " + why + "\n");
            }
        }
    }
}

// ---- Numbers as the entry writes them -------------------------------------------------------

TEST(GcodeNumbers, FourDecimalsUnlessTheValueNeedsMore) {
    const struct {
        double v;
        const char *text;
    } rows[] = {
        {0, "0"},
        {-0.0, "0"},
        {-0.00001, "-0.00001"},
        {1.5, "1.5"},
        {100, "100"},
        {-2.25, "-2.25"},
        {0.1 + 0.2, "0.3"},
        {1.23456789, "1.234568"},
        {1e8, "100000000"},
        {-0.00000001, "0"},
        {12.3456, "12.3456"},
        {10 / 25.4, "0.393701"},
        {-7045.98347, "-7045.98347"},
        {123456.00001, "123456.00001"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(resume::gcode::number(r.v), r.text) << r.v;
    }
}

// ---- Memory: the state does not grow with the job -----------------------------------------

TEST(GcodeState, FixedInSizeAndFollowsLongJobs) {
    static_assert(sizeof(resume::gcode::State) < 4096, "the state is a few fields");
    resume::Options options;
    options.line = 200002;
    resume::gcode::State s;
    resume::gcode::start(s, options);
    const std::string first = "G21 G90 G0 Z5";
    resume::gcode::follow(s, resume::Line{first.data(), first.size(), 1});
    const std::string step = "G91 G1 X0.5 F100";
    for (size_t n = 2; n <= 200001; n++) {
        resume::gcode::follow(s, resume::Line{step.data(), step.size(), n});
    }
    resume::Refusal why;
    ASSERT_TRUE(resume::gcode::resumable(s, why)) << why.why;
    resume::Resume r;
    resume::gcode::entry(s, options, "\n", r);
    EXPECT_NE(r.preamble.find("G0 X100000 Y0\n"), std::string::npos) << r.preamble;
}

// Every axis far out and with 6 decimals: the move across is split, each line one piece.
TEST(GcodeState, EveryEntryLineFitsOnePiece) {
    resume::Options options;
    options.line = 3;
    resume::gcode::State s;
    resume::gcode::start(s, options);
    const std::string job[] = {
        "G21 G90 G43.1 Z-123456789.123457 A-123456789.123457",
        "G0 X-987654321.654321 Y-987654321.654321 Z-987654321.654321 A-987654321.654321 "
        "B-987654321.654321 C-987654321.654321 U-987654321.654321 V-987654321.654321 "
        "W-987654321.654321 F987654321.654321",
    };
    for (size_t n = 0; n < 2; n++) {
        resume::gcode::follow(s, resume::Line{job[n].data(), job[n].size(), n + 1});
    }
    resume::Refusal why;
    ASSERT_TRUE(resume::gcode::resumable(s, why)) << why.why;
    resume::Resume r;
    resume::gcode::entry(s, options, "\r\n", r);
    size_t at = 0;
    while (at < r.preamble.size()) {
        const size_t end = r.preamble.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - at, 96u) << r.preamble.substr(at, end - at);
        at = end + 2;
    }
    EXPECT_NE(r.preamble.find("G0 X-987654321.654321 Y-987654321.654321 A-987654321.654321 "
                              "B-987654321.654321\r\n"),
              std::string::npos)
        << r.preamble;

    // a G43.1 too long for one piece cannot be split: refused at its word
    const std::string longer = "G43.1 X-123456789.123457 Y-123456789.123457 Z-123456789.123457 "
                               "A-123456789.123457 B-123456789.123457 C-123456789.123457";
    resume::gcode::follow(s, resume::Line{longer.data(), longer.size(), 3});
    const std::string again = "G0 Z1";
    resume::gcode::follow(s, resume::Line{again.data(), again.size(), 4});
    ASSERT_FALSE(resume::gcode::resumable(s, why));
    EXPECT_EQ(why.line, 3u);
    EXPECT_EQ(why.column, 1u);
    EXPECT_EQ(why.why, "G43.1 with offsets too long to write back in one piece");
}

} // namespace
