// SPDX-License-Identifier: MIT
// trazolin-fmt as a process: the exact output and report for small job files of both
// formats, the lines it cannot make fit, its usage errors, where it writes and never
// writes, and a formatted one-liner run through trazolin on trazolin-sim.
#include "cli.h"
#include "harness.h"
#include "text.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using harness::entries;

const std::string FMT = TRAZOLIN_FMT_BIN;
const std::string CHECK = TRAZOLIN_CHECK_BIN;
const std::string SIM = TRAZOLIN_SIM_BIN;
const std::string TRAZOLIN = TRAZOLIN_BIN;

using harness::Output;
using harness::runIn;
using harness::slurp;

const std::string ETX = "\x03";

std::string repeat(const std::string &s, size_t n) {
    std::string r;
    for (size_t i = 0; i < n; i++) {
        r += s;
    }
    return r;
}

// n copies of pair joined by commas.
std::string pairList(const std::string &pair, size_t n) {
    std::string r;
    for (size_t i = 0; i < n; i++) {
        r += (i > 0 ? "," : "") + pair;
    }
    return r;
}

size_t linesOf(const std::string &text) {
    size_t n = 0;
    for (char c : text) {
        n += c == '\n' ? 1 : 0;
    }
    return n + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// The checker's estimate for a file, as trazolin-fmt reports it.
std::string estimate(const std::string &dir, const std::string &file) {
    const Output o = runIn(dir, {CHECK, file});
    const std::string row = "  estimated time  ";
    const size_t at = o.out.find(row);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no estimate for " << file << ":\n" << o.out;
        return "";
    }
    std::string e = o.out.substr(at + row.size(), o.out.find('\n', at) - at - row.size());
    const std::string stop = "  job stops at    line ";
    const size_t s = o.out.find(stop);
    if (s != std::string::npos) {
        e += " (the job stops at line " +
             o.out.substr(s + stop.size(), o.out.find('\n', s) - s - stop.size()) + ")";
    }
    return e;
}

struct Counts {
    size_t rewritten, split, moved;
    long removed = -1; // shown with --drop-tape-marks only
};

std::string report(const std::string &job, const char *format, const std::string &where, size_t in,
                   size_t out, Counts n, const std::string &before, const std::string &after) {
    std::ostringstream s;
    s << job << ": " << format << ", written to " << where << "\n"
      << "  lines in          " << in << "\n"
      << "  lines out         " << out << "\n"
      << "  lines rewritten   " << n.rewritten << "\n"
      << "  commands split    " << n.split << "\n"
      << "  comments moved    " << n.moved << "\n";
    if (n.removed >= 0) {
        s << "  lines removed     " << n.removed << "\n";
    }
    s << "  estimate before   " << before << "\n"
      << "  estimate after    " << after << "\n";
    return s.str();
}

const std::string PIECES = "command line over 98 bytes";
const std::string NO_FIT = "trazolin-fmt: job.plo cannot be made to fit; nothing written\n";

// ---- Job files that it makes fit, and those it cannot --------------------------------

struct FmtCase {
    const char *name;
    std::string job;               // written to job.plo
    std::vector<std::string> args; // before job.plo
    int status;
    std::string out;    // standard output, the job written
    const char *format; // for the report, when written
    Counts counts;
    std::string err; // standard error when nothing is written
    bool clean;      // trazolin-check has nothing at all to say of the result
};
NAMED_CASE(FmtCase)

// IN;SP1;PU0,0; and a PD of n pairs 1000,2000 on one line, then PU0,0;SP0;: the lines
// hold 8 pairs after the start, then 9 pairs, then the rest and the end, with LF or CR LF.
std::string oneLiner(size_t n, const std::string &eol) {
    return "IN;SP1;PU0,0;PD" + pairList("1000,2000", n) + ";PU0,0;SP0;" + eol;
}
std::string oneLinerFitted(size_t n, const std::string &eol) {
    std::string r = "IN;SP1;PU0,0;PD" + pairList("1000,2000", 8) + ";" + eol;
    n -= 8;
    for (; n > 9; n -= 9) {
        r += "PD" + pairList("1000,2000", 9) + ";" + eol;
    }
    return r + "PD" + pairList("1000,2000", n) + ";PU0,0;SP0;" + eol;
}

std::vector<FmtCase> fmtCases() {
    const std::string pa6 = "IN;SP1;" + repeat("PA1000,1000;", 6);  // 79 bytes
    const std::string co = "CO\"" + std::string(91, 'c') + "\";";   // 96 bytes
    const std::string co97 = "CO\"" + std::string(92, 'c') + "\";"; // 97 bytes
    const std::string longComment = "( generator --option=" + std::string(287, 'x') + " )";
    const std::string drill = "G81 X10 Y20 Z-1 R1 F100 ";
    const std::string why = "; drill, move to first coordinate, then peck " + std::string(60, '.');
    const std::string longBlock = "G1" + repeat(" X1.000000", 10); // 102 bytes
    return {
        // HP-GL
        {"OneLineOfTensOfKilobytesLf",
         oneLiner(6000, "\n"),
         {},
         0,
         oneLinerFitted(6000, "\n"),
         "HP-GL",
         {1, 1, 0},
         "",
         true},
        {"OneLineOfTensOfKilobytesCrLf",
         oneLiner(6000, "\r\n"),
         {},
         0,
         oneLinerFitted(6000, "\r\n"),
         "HP-GL",
         {1, 1, 0},
         "",
         true},
        // Over the program's limit: refused outright, and fitted all the same.
        {"OneLineOverTheLimit",
         oneLiner(7000, "\n"),
         {},
         0,
         oneLinerFitted(7000, "\n"),
         "HP-GL",
         {1, 1, 0},
         "",
         true},
        {"LabelWithSemicolonsStaysWhole",
         pa6 + "LBA;B;C;D;E;F;G;H;I;J" + ETX + ";PU0,0;\n",
         {},
         0,
         pa6 + "\nLBA;B;C;D;E;F;G;H;I;J" + ETX + ";PU0,0;\n",
         "HP-GL",
         {1, 0, 0},
         "",
         false},
        {"TerminatorSetByDtEndsTheLabel",
         "IN;DT*,1;" + repeat("PA1000,1000;", 6) + "LB" + ETX + ";A;B;C;D;E;F;G;H;I;J;K*;" +
             "PU0,0;DT;LBend" + ETX + ";\n",
         {},
         0,
         "IN;DT*,1;" + repeat("PA1000,1000;", 6) + "\nLB" + ETX + ";A;B;C;D;E;F;G;H;I;J;K*;" +
             "PU0,0;DT;LBend" + ETX + ";\n",
         "HP-GL",
         {1, 0, 0},
         "",
         false},
        {"LabelOpenAtTheEndOfALongLine",
         "IN;" + repeat("PA1000,1000;", 8) + "LBab\ncd" + ETX + ";PU0,0;\n",
         {},
         0,
         "IN;" + repeat("PA1000,1000;", 7) + "\nPA1000,1000;LBab\ncd" + ETX + ";PU0,0;\n",
         "HP-GL",
         {1, 0, 0},
         "",
         false},
        {"QuotedCommentStaysWhole",
         "IN;" + repeat("PA1000,1000;", 7) + "CO\"a;b;c;d\";PU0,0;\n",
         {},
         0,
         "IN;" + repeat("PA1000,1000;", 7) + "\nCO\"a;b;c;d\";PU0,0;\n",
         "HP-GL",
         {1, 0, 0},
         "",
         true},
        {"CoordinateListLongerThanAPiece",
         "IN;\nPD" + pairList("12345,67890", 20) + ";\n",
         {},
         0,
         "IN;\nPD" + pairList("12345,67890", 7) + ";\nPD" + pairList("12345,67890", 7) + ";\nPD" +
             pairList("12345,67890", 6) + ";\n",
         "HP-GL",
         {1, 1, 0},
         "",
         true},
        {"BlankSeparatedListKeepsItsMnemonicAndCase",
         "pr " + repeat("-1234 5678 ", 9) + "-1234 5678;\n",
         {},
         0,
         "pr " + repeat("-1234 5678 ", 7) + "-1234 5678;\npr-1234 5678 -1234 5678;\n",
         "HP-GL",
         {1, 1, 0},
         "",
         true},
        {"OtherLinesCopiedByteForByte",
         "\xef\xbb\xbfIN;\r\n# " + std::string(150, 'c') + "\n\nPA" + pairList("12345,67890", 10) +
             ";\nX\nSP0;",
         {},
         0,
         "\xef\xbb\xbfIN;\r\n# " + std::string(150, 'c') + "\n\nPA" + pairList("12345,67890", 7) +
             ";\nPA" + pairList("12345,67890", 3) + ";\nX\nSP0;",
         "HP-GL",
         {1, 1, 0},
         "",
         false},
        {"ShortLastPieceJoinsTheLineBefore",
         "SP1;" + co + "IN",
         {},
         0,
         "SP1;\n" + co + "IN",
         "HP-GL",
         {1, 0, 0},
         "",
         false},
        {"LineOfExactlyAPieceIsCopied",
         "PA" + std::string(94, '1') + ";\nPA" + std::string(93, '2') + ";\r\n",
         {},
         0,
         "PA" + std::string(94, '1') + ";\nPA" + std::string(93, '2') + ";\r\n",
         "HP-GL",
         {0, 0, 0},
         "",
         false},
        {"NothingToRewriteNeedsNoFormat",
         "1234\n5678\r\nX",
         {"--lf"},
         0,
         "1234\n5678\nX",
         "no line to rewrite",
         {0, 0, 0},
         "",
         false},
        {"LoneEndByteStaysWithTheCommandBefore",
         "IN;PD" + pairList("1000,2000", 20) + ";\x1c\n",
         {},
         0,
         "IN;PD" + pairList("1000,2000", 9) + ";\nPD" + pairList("1000,2000", 9) + ";\nPD" +
             pairList("1000,2000", 2) + ";\x1c\n",
         "HP-GL",
         {1, 1, 0},
         "",
         false},
        {"LoneEndByteAfterAFullLine",
         "IN;" + co97 + "\x1c\n",
         {},
         1,
         "",
         "",
         {0, 0, 0},
         "job.plo:1: error: its last line, '\x1C', would be 2 bytes: too short to be sent\n" +
             NO_FIT,
         false},
        {"LabelTooLongForAPiece",
         "IN;LB" + std::string(120, 'A') + ETX + ";\n",
         {},
         1,
         "",
         "",
         {0, 0, 0},
         "job.plo:1:4: error: 'LB' command of 124 bytes that cannot be split: over 98 bytes "
         "with its line end\n" +
             NO_FIT,
         false},
        {"EncodedPolylineTooLongForAPiece",
         "IN;\nSP1;PE" + std::string(120, 'A') + ";\n",
         {},
         1,
         "",
         "",
         {0, 0, 0},
         "job.plo:2:5: error: 'PE' command of 123 bytes that cannot be split: over 98 bytes "
         "with its line end\n" +
             NO_FIT,
         false},
        // G-code
        {"LongParenthesisComment",
         "G21\n" + longComment + "\nG0 X0 Y0\n",
         {},
         0,
         "G21\n#" + longComment + "\nG0 X0 Y0\n",
         "G-code",
         {1, 0, 1},
         "",
         true},
        {"LongSemicolonComment",
         drill + why + "\nG80\n",
         {},
         0,
         "#" + why + "\n" + drill.substr(0, drill.size() - 1) + "\nG80\n",
         "G-code",
         {1, 0, 1},
         "",
         true},
        {"ActiveCommentStaysInTheBlock",
         "G1 X1 (MSG, tool change) " + why + "\n",
         {},
         0,
         "#" + why + "\nG1 X1 (MSG, tool change)\n",
         "G-code",
         {1, 0, 1},
         "",
         true},
        {"CrLfKept",
         "G21\r\nG1 X1 " + longComment + "\r\nM2\r\n",
         {},
         0,
         "G21\r\n#" + longComment + "\r\nG1 X1\r\nM2\r\n",
         "G-code",
         {1, 0, 1},
         "",
         true},
        {"CrLfTurnedIntoLf",
         "G21\r\nG1 X1 " + longComment + "\r\nM2\r\n",
         {"--lf"},
         0,
         "G21\n#" + longComment + "\nG1 X1\nM2\n",
         "G-code",
         {1, 0, 1},
         "",
         true},
        {"TrailingBlanksGo",
         "G1 X1" + std::string(100, ' ') + "\nG1 X2\t \n",
         {},
         0,
         "G1 X1\nG1 X2\t \n",
         "G-code",
         {1, 0, 0},
         "",
         true},
        {"EveryCommentMovesWithStripComments",
         "G21 (mm)\nG0 X0 ; home\n(only)\nG1 X1\n",
         {"--strip-comments"},
         0,
         "#(mm)\nG21\n#; home\nG0 X0\n#(only)\nG1 X1\n",
         "G-code",
         {3, 0, 3},
         "",
         true},
        {"BlockTooLongWithoutItsComment",
         "G21\n" + longBlock + " (c)\n",
         {},
         1,
         "",
         "",
         {0, 0, 0},
         "job.plo:2: error: block of 103 bytes without its comments: over 98 bytes with its "
         "line end\n" +
             NO_FIT,
         false},
        {"BlockTooLongWithNoComment",
         "G21\n" + longBlock + "\n",
         {},
         1,
         "",
         "",
         {0, 0, 0},
         "job.plo:2: error: block of 103 bytes: over 98 bytes with its line end\n" + NO_FIT,
         false},
        {"CommentNotClosed",
         "G1 (" + std::string(100, 'x') + "\n",
         {"--format=gcode"},
         1,
         "",
         "",
         {0, 0, 0},
         "job.plo:1:4: error: comment not closed\n" + NO_FIT,
         false},
        // With LF alone, %\r\n would become a short line that is never sent.
        {"LfWouldSilenceAPercentLine",
         "%\r\nG21\r\n%\r\n",
         {"--lf"},
         1,
         "",
         "",
         {0, 0, 0},
         "job.plo:1: error: with LF alone the line is 2 bytes: too short to be sent; "
         "--drop-tape-marks removes such '%' lines\n"
         "job.plo:3: error: with LF alone the line is 2 bytes: too short to be sent; "
         "--drop-tape-marks removes such '%' lines\n" +
             NO_FIT,
         false},
        {"PercentLeftAloneIsTooShort",
         "% (" + std::string(100, 'x') + ")\nG21\n",
         {},
         1,
         "",
         "",
         {0, 0, 0},
         "job.plo:1: error: block of 2 bytes without its comments: too short to be sent\n" + NO_FIT,
         false},
        {"BlockThatWouldBecomeAComment",
         "(" + std::string(100, 'x') + ")#1=5\n",
         {"--format=gcode"},
         1,
         "",
         "",
         {0, 0, 0},
         "job.plo:1: error: block begins with '#' without its comments: it would never be "
         "sent\n" +
             NO_FIT,
         false},
        // A last command without a line end, alone on a line of 2 bytes, would never be
        // sent; and in the proof, a NUL byte stops the job.
        {"ShortLastCommandThatCannotJoin",
         "SP1;CO\"" + std::string(92, 'c') + "\";IN",
         {},
         1,
         "",
         "",
         {0, 0, 0},
         "job.plo:1: error: its last line, 'IN', would be 2 bytes: too short to be sent\n" + NO_FIT,
         false},
        {"NulByteStopsTheJob",
         "IN;\nPA1,2;" + std::string(1, '\0') + "\n",
         {},
         1,
         "",
         "",
         {0, 0, 0},
         "trazolin-fmt: job.plo: proof failed: the job stops at line 2 of the result, which "
         "holds a NUL byte; nothing written\n",
         false},
        {"NoCommandToTellTheFormatBy",
         std::string(120, '7') + "\n",
         {},
         2,
         "",
         "",
         {0, 0, 0},
         "trazolin-fmt: job.plo: cannot tell HP-GL from G-code: it reads as neither HP-GL (line "
         "1) nor G-code; give --format\n",
         false},
    };
}

// Jobs written to the HP-GL/2 and G-code syntax as a CAM program or plotter driver might,
// each of which an earlier formatter changed while it said its proof held; and small slips
// of the formatter that only these rows catch.
std::vector<FmtCase> syntaxCases() {
    const std::string pa = "PA1000,1000;";
    const std::string why = " ; " + std::string(90, 'x');
    const std::string block98 = "G1 X" + std::string(93, '1'); // 97 bytes and its LF
    std::vector<FmtCase> cases = {
        // A sign separates numbers: 1000-2000 is a pair, and a list splits between pairs.
        {"MinusSignSeparatesAPairInPd",
         "IN;PD" + pairList("1000-2000", 20) + ";\n",
         {},
         0,
         "IN;PD" + pairList("1000-2000", 9) + ";\nPD" + pairList("1000-2000", 9) + ";\nPD" +
             pairList("1000-2000", 2) + ";\n",
         "HP-GL",
         {1, 1, 0},
         "",
         true},
        {"PlusAndMinusAloneSeparatePairsInPr",
         "PR" + repeat("+10-5", 40) + ";\n",
         {},
         0,
         "PR" + repeat("+10-5", 18) + ";\nPR" + repeat("+10-5", 18) + ";\nPR" + repeat("+10-5", 4) +
             ";\n",
         "HP-GL",
         {1, 1, 0},
         "",
         true},
        {"NegativeNumbersWithoutCommasInPa",
         "PA" + repeat("-1234-5678", 20) + ";\n",
         {},
         0,
         "PA" + repeat("-1234-5678", 9) + ";\nPA" + repeat("-1234-5678", 9) + ";\nPA" +
             repeat("-1234-5678", 2) + ";\n",
         "HP-GL",
         {1, 1, 0},
         "",
         true},
        {"DecimalsSplitBetweenPairs",
         "PA" + pairList("1.5,2.25", 15) + ";\n",
         {},
         0,
         "PA" + pairList("1.5,2.25", 10) + ";\nPA" + pairList("1.5,2.25", 5) + ";\n",
         "HP-GL",
         {1, 1, 0},
         "",
         true},
        // The format is told from the whole file: HP-GL may begin with a separator, G-code
        // with a word of two letters.
        {"HpglStartingWithASemicolon",
         ";PU0,0;PD" + pairList("1000,2000", 20) + ";\n",
         {},
         0,
         ";PU0,0;PD" + pairList("1000,2000", 8) + ";\nPD" + pairList("1000,2000", 9) + ";\nPD" +
             pairList("1000,2000", 3) + ";\n",
         "HP-GL",
         {1, 1, 0},
         "",
         true},
        {"GcodeStartingWithIf",
         "IF[#100 GT 0] GOTO 10\nG1 X1 (" + std::string(100, 'a') + ") Y2\nN10 G0 X0\n",
         {},
         0,
         "IF[#100 GT 0] GOTO 10\n#(" + std::string(100, 'a') + ")\nG1 X1  Y2\nN10 G0 X0\n",
         "G-code",
         {1, 0, 1},
         "",
         false},
        // ESC . sequences are taken whole: a letter alone, or parameters up to ':'.
        {"EscapeWithoutParametersBeforeALabel",
         "IN;" + repeat(pa, 7) + "\x1b.YLBPart 42-A" + ETX + ";PU0,0;\n",
         {},
         0,
         "IN;" + repeat(pa, 7) + "\x1b.Y\nLBPart 42-A" + ETX + ";PU0,0;\n",
         "HP-GL",
         {1, 0, 0},
         "",
         false},
        {"EscapeWithParametersInsideAList",
         "IN;PD" + pairList("1000,2000", 9) + ",120,130\x1b.I81;;17:,5,6;\n",
         {},
         0,
         "IN;PD" + pairList("1000,2000", 9) + ";\nPD120,130\x1b.I81;;17:,5,6;\n",
         "HP-GL",
         {1, 1, 0},
         "",
         false},
        // Strings and labels run across line ends; what is inside them is text.
        {"QuotedStringAcrossALineEnd",
         "IN;" + repeat(pa, 8) + "CO\"a;b\nPA1,2;PA1,2;c\";" + repeat(pa, 8) + "\n",
         {},
         0,
         "IN;" + repeat(pa, 7) + "\nPA1000,1000;CO\"a;b\nPA1,2;PA1,2;c\";" + repeat(pa, 6) + "\n" +
             repeat(pa, 2) + "\n",
         "HP-GL",
         {2, 0, 0},
         "",
         false},
        {"LabelAcrossALineEndStaysWholeToItsEnd",
         "IN;LBab\n" + repeat("cd;", 30) + ETX + ";PA1,1;\n",
         {},
         0,
         "IN;LBab\n" + repeat("cd;", 30) + ETX + ";\nPA1,1;\n",
         "HP-GL",
         {1, 0, 0},
         "",
         false},
        {"SemicolonInALabelAfterDtStar",
         "IN;DT*;" + repeat(pa, 7) + "LBa;b;c*;PU0,0;\n",
         {},
         0,
         "IN;DT*;" + repeat(pa, 7) + "\nLBa;b;c*;PU0,0;\n",
         "HP-GL",
         {1, 0, 0},
         "",
         false},
        {"WdTextWithSemicolonsMovesWhole",
         "IN;" + repeat(pa, 7) + "WDa;b;c;d" + ETX + ";PU0,0;\n",
         {},
         0,
         "IN;" + repeat(pa, 7) + "\nWDa;b;c;d" + ETX + ";PU0,0;\n",
         "HP-GL",
         {1, 0, 0},
         "",
         false},
        {"LfLeavesTheCrLfInsideATwoLineLabel",
         "IN;" + repeat(pa, 7) + "LBFirst line\r\nSecond line" + ETX + ";PA1,1;\r\n",
         {"--lf"},
         0,
         "IN;" + repeat(pa, 7) + "\nLBFirst line\r\nSecond line" + ETX + ";PA1,1;\n",
         "HP-GL",
         {1, 0, 0},
         "",
         false},
        // trazolin skips a line that begins with '#'.
        {"HashNeverBeginsALine",
         "IN;" + repeat(pa, 7) + "#" + repeat(pa, 2) + "\n",
         {},
         0,
         "IN;" + repeat(pa, 6) + "\n" + pa + "#" + repeat(pa, 2) + "\n",
         "HP-GL",
         {1, 0, 0},
         "",
         false},
        // G-code: a block with a string or a checksum is never rewritten.
        {"BlockWithAQuotedString",
         "G21\nM291 P\"Insert the end mill; then press OK\" R\"Tool change\" S3 T0 ; " +
             std::string(60, 'z') + "\n",
         {},
         1,
         "",
         "",
         {0, 0, 0},
         "job.plo:2: error: block of 127 bytes: over 98 bytes with its line end; it holds a "
         "quoted string, which a rewrite would change, so it is never rewritten\n" +
             NO_FIT,
         false},
        {"BlockWithAChecksum",
         "G21\nN10 G1 X10 (" + std::string(90, 'c') + ") Y20*57\n",
         {},
         1,
         "",
         "",
         {0, 0, 0},
         "job.plo:2: error: block of 111 bytes: over 98 bytes with its line end; it holds a '*' "
         "checksum, which a rewrite would change, so it is never rewritten\n" +
             NO_FIT,
         false},
        {"BlockOfExactlyAPieceOnceItsCommentMoves",
         block98 + " (c)\n",
         {},
         0,
         "#(c)\n" + block98 + "\n",
         "G-code",
         {1, 0, 1},
         "",
         false},
        {"ActiveCommentKeptSaysWhy",
         "G1 X1 (MSG, " + std::string(100, 'm') + ")\n",
         {},
         1,
         "",
         "",
         {0, 0, 0},
         "job.plo:1: error: block of 114 bytes: over 98 bytes with its line end; its comment "
         "'(MSG, " +
             std::string(18, 'm') + "...' stays in the block, as the controller acts on it\n" +
             NO_FIT,
         false},
        {"EveryLineThatCannotFitIsNamed",
         "IN;LB" + std::string(120, 'A') + ETX + ";\nSP1;\nIN;LB" + std::string(110, 'B') + ETX +
             ";\n",
         {},
         1,
         "",
         "",
         {0, 0, 0},
         "job.plo:1:4: error: 'LB' command of 124 bytes that cannot be split: over 98 bytes "
         "with its line end\njob.plo:3:4: error: 'LB' command of 114 bytes that cannot be "
         "split: over 98 bytes with its line end\n" +
             NO_FIT,
         false},
        // A CAM program's tape marks.
        {"TapeMarksDroppedWithLf",
         "%\r\nG21\r\nG1 X1 (" + std::string(100, 'c') + ")\r\n%\r\n",
         {"--lf", "--drop-tape-marks"},
         0,
         "G21\n#(" + std::string(100, 'c') + ")\nG1 X1\n",
         "G-code",
         {1, 0, 1, 2},
         "",
         true},
        {"TapeMarksDroppedWithCrLf",
         "%\r\nG21\r\nG0 X0\r\n%\r\n",
         {"--drop-tape-marks"},
         0,
         "G21\r\nG0 X0\r\n",
         "G-code",
         {0, 0, 0, 2},
         "",
         true},
    };
    // Comments a controller acts on stay in their block, in the spellings it takes.
    for (const char *active :
         {"(MSG, change the tool)", "(msg,lower case)", "( MSG , blanks)", "(PROBEOPEN probe.txt)",
          "(PROBECLOSE)", "(DEBUG, #1)", "(PRINT, x)", "(LOG, y)", "(LOGOPEN, run.txt)",
          "(LOGAPPEND, run.txt)", "(LOGCLOSE)"}) {
        std::string name = "ActiveCommentStays";
        for (const char *c = active; *c != '\0'; c++) {
            name += isalpha((unsigned char)*c) ? *c : '_';
        }
        static std::deque<std::string> names; // the rows' names live as long as the tests
        names.push_back(name);
        cases.push_back({names.back().c_str(),
                         "G1 X1 " + std::string(active) + why + "\n",
                         {},
                         0,
                         "#" + why.substr(1) + "\nG1 X1 " + active + "\n",
                         "G-code",
                         {1, 0, 1},
                         "",
                         true});
    }
    return cases;
}

class FmtFiles : public ::testing::TestWithParam<FmtCase> {
  protected:
    harness::TempDir dir;
};

TEST_P(FmtFiles, OutputReportStatusAndTheCheckerOnTheResult) {
    const FmtCase &c = GetParam();
    dir.file("job.plo", c.job);
    std::vector<std::string> argv{FMT};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.emplace_back("job.plo");
    const Output o = runIn(dir.path, argv);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(text::showBytes(o.out), text::showBytes(c.out));
    if (c.status != 0) {
        EXPECT_EQ(o.err, c.err);
        return;
    }
    dir.file("fit.plo", o.out);
    const std::string before = estimate(dir.path, "job.plo");
    const std::string after = estimate(dir.path, "fit.plo");
    EXPECT_EQ(o.err, report("job.plo", c.format, "standard output", linesOf(c.job), linesOf(c.out),
                            c.counts, before, after));

    // The checker finds no line cut or refused in the result.
    const Output check = runIn(dir.path, {CHECK, "--quiet", "fit.plo"});
    EXPECT_EQ(check.out.find(PIECES), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("error:"), std::string::npos) << check.out;
    if (c.clean) {
        EXPECT_EQ(check.status, 0) << check.out;
    }

    // The same job into a file, with the same report but for where it went.
    argv.insert(argv.begin() + 1, {"-o", "new.plo"});
    const Output written = runIn(dir.path, argv);
    EXPECT_EQ(written.status, 0);
    EXPECT_EQ(written.out, "");
    EXPECT_EQ(text::showBytes(slurp(dir.path + "/new.plo")), text::showBytes(c.out));
    EXPECT_EQ(written.err, report("job.plo", c.format, "new.plo", linesOf(c.job), linesOf(c.out),
                                  c.counts, before, after));
}

INSTANTIATE_TEST_SUITE_P(Fmt, FmtFiles, ::testing::ValuesIn(fmtCases()), harness::rowName);
INSTANTIATE_TEST_SUITE_P(Syntax, FmtFiles, ::testing::ValuesIn(syntaxCases()), harness::rowName);

// Joined again where it was split, the one-liner's result is the job itself: the commands
// are the same, whatever the exact lines.
TEST(FmtOneLiner, UndoingTheSplitGivesBackTheJob) {
    harness::TempDir dir;
    std::string job = "IN;SP1;PU0,0;PD";
    unsigned seed = 7;
    for (int i = 0; i < 5000; i++) {
        seed = seed * 1103515245u + 12345u;
        job += (i > 0 ? "," : "") + std::to_string(seed % 40000) + "," +
               std::to_string((seed >> 8) % 9);
    }
    job += ";PU0,0;SP0; \r\n";
    dir.file("job.plo", job);
    const Output o = runIn(dir.path, {FMT, "job.plo"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::string joined;
    std::istringstream lines(o.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size() + 1, 98u) << line;
        ASSERT_EQ(line.back(), '\r');
        line.pop_back();
        if (!joined.empty() && line.compare(0, 2, "PD") == 0 && joined.back() == ';') {
            joined.back() = ',';
            line.erase(0, 2);
        }
        joined += line;
    }
    EXPECT_EQ(joined + "\r\n", job);
}

// Plotter jobs of every kind of command, long lines among them, made the same way every
// run: each is written, and every line of the result goes out in one piece.
TEST(FmtGeneratedJobs, EveryOneIsWrittenAndFits) {
    harness::TempDir dir;
    int rewritten = 0;
    unsigned seed = 99;
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int job = 0; job < 40; job++) {
        std::string text;
        const unsigned commands = 20 + next(300);
        for (unsigned c = 0; c < commands; c++) {
            switch (next(8)) {
            case 0:
                text += "LB" + std::string(next(40), 'A' + (char)next(26)) + ETX + ";";
                break;
            case 1:
                text += "CO\"a;b" + std::string(next(30), ';') + "\";";
                break;
            case 2:
                text += next(2) == 0 ? "\n" : "\r\n";
                break;
            case 3:
                text += "SP" + std::to_string(next(8)) + ";";
                break;
            default: {
                text += next(2) == 0 ? "PD" : "pu";
                const unsigned pairs = next(40);
                for (unsigned k = 0; k < pairs; k++) {
                    text += (k > 0 ? "," : "") + std::to_string(next(40000)) + "," +
                            std::to_string(next(40000));
                }
                text += ";";
            }
            }
        }
        dir.file("job.plo", "IN;" + text + "\n");
        const Output o = runIn(dir.path, {FMT, "-o", "fit.plo", "job.plo"});
        ASSERT_EQ(o.status, 0) << "job " << job << ": " << o.err;
        rewritten += o.err.find("lines rewritten   0\n") == std::string::npos ? 1 : 0;
        const Output check = runIn(dir.path, {CHECK, "--quiet", "fit.plo"});
        EXPECT_EQ(check.out.find(PIECES), std::string::npos) << "job " << job << check.out;
    }
    EXPECT_GT(rewritten, 30) << "the jobs hardly need a reflow";
}

// ---- The command line ---------------------------------------------------------------

struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err;
};
NAMED_CASE(UsageCase)

std::string tryHelp(const std::string &message) {
    return "trazolin-fmt: " + message + "\nTry 'trazolin-fmt --help' for more information.\n";
}

class FmtUsage : public ::testing::TestWithParam<UsageCase> {
  protected:
    harness::TempDir dir;
};

TEST_P(FmtUsage, StatusAndMessageAndNothingWritten) {
    const UsageCase &c = GetParam();
    const std::string job = "IN;PA" + pairList("1,2", 40) + ";\n";
    dir.file("job.plo", job);
    dir.file("job.nc", "G21\n");
    ASSERT_EQ(mkdir((dir.path + "/folder").c_str(), 0700), 0);
    ASSERT_EQ(symlink("job.plo", (dir.path + "/link.plo").c_str()), 0);
    std::vector<std::string> argv{FMT};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Output o = runIn(dir.path, argv);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(slurp(dir.path + "/job.plo"), job);
}

INSTANTIATE_TEST_SUITE_P(
    Fmt, FmtUsage,
    ::testing::ValuesIn(std::vector<UsageCase>{
        {"NoJobFile", {}, 2, tryHelp("no job file given")},
        {"TwoJobFiles", {"job.plo", "job.nc"}, 2, tryHelp("one job file at a time")},
        {"UnknownOption", {"--wide", "job.plo"}, 2, tryHelp("unknown option '--wide'")},
        {"UnknownShortOption", {"-x", "job.plo"}, 2, tryHelp("unknown option '-x'")},
        {"OutputWithoutFile", {"job.plo", "-o"}, 2, tryHelp("option '-o' needs an argument")},
        {"BadFormat",
         {"--format=svg", "job.plo"},
         2,
         tryHelp("bad format for --format: 'svg' (hpgl or gcode)")},
        {"OutputIsTheJob",
         {"-o", "job.plo", "job.plo"},
         2,
         tryHelp("'job.plo' is the job file itself")},
        {"OutputIsTheJobThroughALink",
         {"--output=link.plo", "job.plo"},
         2,
         tryHelp("'link.plo' is the job file itself")},
        {"StripCommentsOnHpgl",
         {"--strip-comments", "job.plo"},
         2,
         tryHelp("--strip-comments is for G-code: HP-GL has no comment to move")},
        {"MissingJob",
         {"missing.plo"},
         2,
         "trazolin-fmt: cannot read missing.plo: No such file or directory\n"},
        {"DirectoryAsJob", {"folder"}, 2, "trazolin-fmt: cannot read folder: Is a directory\n"},
    }),
    harness::rowName);

TEST(FmtCommandLine, HelpAndVersion) {
    harness::TempDir dir;
    const Output help = runIn(dir.path, {FMT, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: trazolin-fmt [OPTIONS] JOBFILE\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--strip-comments"), std::string::npos);
    const Output version = runIn(dir.path, {FMT, "-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("trazolin-fmt ") + TRAZOLIN_VERSION + "\n");
}

// ---- Where it writes ----------------------------------------------------------------

const std::string LONG_JOB = "IN;PA" + pairList("1,2", 40) + ";\n";

TEST(FmtOutput, ReplacesAnOtherFileWholeAndLeavesNoTemporaryFile) {
    harness::TempDir dir;
    dir.file("job.plo", LONG_JOB);
    dir.file("old.plo", "old contents\n");
    ASSERT_EQ(mkdir((dir.path + "/sub").c_str(), 0700), 0);
    const mode_t mask = umask(022);
    const Output o = runIn(dir.path, {FMT, "-o", "old.plo", "job.plo"});
    const Output sub = runIn(dir.path, {FMT, "-o", "sub/new.plo", "job.plo"});
    umask(mask);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(sub.status, 0) << sub.err;
    const std::string fitted =
        "IN;PA" + pairList("1,2", 23) + ";\nPA" + pairList("1,2", 17) + ";\n";
    EXPECT_EQ(slurp(dir.path + "/old.plo"), fitted);
    EXPECT_EQ(slurp(dir.path + "/sub/new.plo"), fitted);
    struct stat st;
    ASSERT_EQ(stat((dir.path + "/old.plo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "a new file's mode under umask 022";
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"job.plo", "old.plo", "sub"}));
    EXPECT_EQ(entries(dir.path + "/sub"), (std::set<std::string>{"new.plo"}));
}

TEST(FmtOutput, NothingWrittenWhenTheJobCannotBeMadeToFit) {
    harness::TempDir dir;
    dir.file("job.plo", "IN;LB" + std::string(120, 'A') + ETX + ";\n");
    dir.file("old.plo", "old contents\n");
    EXPECT_EQ(runIn(dir.path, {FMT, "-o", "new.plo", "job.plo"}).status, 1);
    EXPECT_EQ(runIn(dir.path, {FMT, "-o", "old.plo", "job.plo"}).status, 1);
    EXPECT_EQ(slurp(dir.path + "/old.plo"), "old contents\n");
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"job.plo", "old.plo"}));
}

TEST(FmtOutput, FaultsOfTheOutputAreSaid) {
    harness::TempDir dir;
    dir.file("job.plo", LONG_JOB);
    const Output full = runIn(dir.path, {FMT, "job.plo"}, "/dev/full");
    EXPECT_EQ(full.status, 2);
    EXPECT_EQ(full.err, "trazolin-fmt: write error: No space left on device\n");
    const Output missing = runIn(dir.path, {FMT, "-o", "nowhere/new.plo", "job.plo"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err,
              "trazolin-fmt: cannot write nowhere/new.plo: No such file or directory\n");
    // Standard output into the job itself: the shell has emptied it already, and the rest of
    // it must not be written over too.
    const Output self = runIn(dir.path, {FMT, "job.plo"}, dir.path + "/job.plo");
    EXPECT_EQ(self.status, 2);
    EXPECT_EQ(self.err, tryHelp("standard output is the job file itself"));
}

// A pipe that ends inside a line: trazolin would send that half line from a regular file.
TEST(FmtInput, APipeEndingInsideALineIsRefused) {
    harness::TempDir dir;
    const std::string half = "IN;SP1;\nPD1000,1";
    const Output o = runIn(dir.path, {FMT, "-o", "fit.plo", "/dev/stdin"}, "", &half);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "/dev/stdin:2: error: the job ends inside this line, and trazolin does "
                     "not send a last line without a line end from a pipe\n"
                     "trazolin-fmt: /dev/stdin cannot be made to fit; nothing written\n");
    EXPECT_EQ(entries(dir.path), std::set<std::string>{});
    const std::string whole = "IN;SP1;\nPD" + pairList("1000,2000", 20) + ";\n";
    const Output w = runIn(dir.path, {FMT, "/dev/stdin"}, "", &whole);
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, "IN;SP1;\nPD" + pairList("1000,2000", 9) + ";\nPD" + pairList("1000,2000", 9) +
                         ";\nPD" + pairList("1000,2000", 2) + ";\n");
}

// -o writes only a new or a regular file; a link is followed to its target.
struct TargetCase {
    const char *name;
    std::function<bool(const std::string &dir)> make; // false: skip, not possible here
    const char *target;
    int status;
    std::string err;
};
NAMED_CASE(TargetCase)

class FmtTargets : public ::testing::TestWithParam<TargetCase> {};

std::string cannotWrite(const std::string &target, const std::string &kind) {
    return "trazolin-fmt: cannot write " + target + ": " + kind +
           "; -o writes only a new or a regular file\n";
}

TEST_P(FmtTargets, OnlyANewOrRegularFileIsWritten) {
    const TargetCase &c = GetParam();
    harness::TempDir dir;
    dir.file("job.plo", LONG_JOB);
    if (!c.make(dir.path)) {
        GTEST_SKIP() << "cannot make the target here";
    }
    struct stat before;
    const std::string path = dir.path + "/" + c.target;
    const bool existed = lstat(path.c_str(), &before) == 0;
    const std::set<std::string> names = entries(dir.path);
    const Output o = runIn(dir.path, {FMT, "-o", c.target, "job.plo"});
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    if (c.status != 0) {
        EXPECT_EQ(o.err, c.err);
        struct stat after;
        ASSERT_EQ(lstat(path.c_str(), &after) == 0, existed);
        if (existed) {
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
        EXPECT_EQ(entries(dir.path), names);
    }
}

const std::string FITTED = "IN;PA" + pairList("1,2", 23) + ";\nPA" + pairList("1,2", 17) + ";\n";

INSTANTIATE_TEST_SUITE_P(
    Fmt, FmtTargets,
    ::testing::ValuesIn(std::vector<TargetCase>{
        {"CharacterDevice",
         [](const std::string &d) {
             return mknod((d + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
         },
         "null", 2, cannotWrite("null", "a character device")},
        {"Fifo", [](const std::string &d) { return mkfifo((d + "/fifo").c_str(), 0600) == 0; },
         "fifo", 2, cannotWrite("fifo", "a FIFO")},
        {"Socket",
         [](const std::string &d) {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             const std::string p = d + "/sock";
             if (fd < 0 || p.size() >= sizeof a.sun_path) {
                 return false;
             }
             memcpy(a.sun_path, p.c_str(), p.size() + 1);
             const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
             close(fd);
             return ok;
         },
         "sock", 2, cannotWrite("sock", "a socket")},
        {"Directory", [](const std::string &d) { return mkdir((d + "/dir").c_str(), 0700) == 0; },
         "dir", 2, cannotWrite("dir", "a directory")},
        // As /dev/stdout is: a link to the standard output, here a pipe.
        {"LinkToStandardOutput",
         [](const std::string &d) {
             return symlink("/proc/self/fd/1", (d + "/stdout").c_str()) == 0;
         },
         "stdout", 2,
         "trazolin-fmt: cannot write stdout: a symbolic link to nothing that exists\n"},
        {"LinkToADevice",
         [](const std::string &d) { return symlink("/dev/null", (d + "/devnull").c_str()) == 0; },
         "devnull", 2, cannotWrite("devnull", "a character device")},
        {"DanglingLink",
         [](const std::string &d) { return symlink("gone.plo", (d + "/dangling").c_str()) == 0; },
         "dangling", 2,
         "trazolin-fmt: cannot write dangling: a symbolic link to nothing that exists\n"},
        {"NewFile", [](const std::string &) { return true; }, "new.plo", 0, ""},
    }),
    harness::rowName);

TEST(FmtOutput, ALinkIsFollowedAndStaysALink) {
    harness::TempDir dir;
    dir.file("job.plo", LONG_JOB);
    dir.file("real.plo", "old contents\n");
    ASSERT_EQ(symlink("real.plo", (dir.path + "/link.plo").c_str()), 0);
    const Output o = runIn(dir.path, {FMT, "-o", "link.plo", "job.plo"});
    EXPECT_EQ(o.status, 0) << o.err;
    struct stat st;
    ASSERT_EQ(lstat((dir.path + "/link.plo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(slurp(dir.path + "/real.plo"), FITTED);
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"job.plo", "link.plo", "real.plo"}));
}

TEST(FmtOutput, AReplacedFileKeepsItsModeAndOwner) {
    harness::TempDir dir;
    dir.file("job.plo", LONG_JOB);
    dir.file("old.plo", "old contents\n");
    const std::string old = dir.path + "/old.plo";
    ASSERT_EQ(chmod(old.c_str(), 0600), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(old.c_str(), 4321, 4322), 0);
    }
    const Output o = runIn(dir.path, {FMT, "-o", "old.plo", "job.plo"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(slurp(old), FITTED);
    struct stat st;
    ASSERT_EQ(stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
}

TEST(FmtOutput, IntoAnotherFileSystem) {
    harness::TempDir dir;
    dir.file("job.plo", LONG_JOB);
    char shm[] = "/dev/shm/trazolin-fmt-XXXXXX";
    if (mkdtemp(shm) == nullptr) {
        GTEST_SKIP() << "no /dev/shm here";
    }
    struct stat a, b;
    ASSERT_EQ(stat(dir.path.c_str(), &a), 0);
    ASSERT_EQ(stat(shm, &b), 0);
    const std::string target = std::string(shm) + "/fit.plo";
    const Output o = runIn(dir.path, {FMT, "-o", target, "job.plo"});
    const std::string written = slurp(target);
    unlink(target.c_str());
    rmdir(shm);
    EXPECT_NE(a.st_dev, b.st_dev) << "the same file system: the test shows nothing";
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(written, FITTED);
}

// A write that fails for want of room leaves the old file and no temporary file.
TEST(FmtOutput, AFailedWriteLeavesTheTargetUntouched) {
    harness::TempDir dir;
    std::string job;
    for (int i = 0; i < 2000; i++) {
        job += "PA" + pairList("1,2", 30) + ";\n";
    }
    dir.file("job.plo", job);
    dir.file("old.plo", "old contents\n");
    const Output o =
        runIn(dir.path, {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" \"$@\"", FMT,
                         "-o", "old.plo", "job.plo"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "trazolin-fmt: cannot write old.plo: File too large\n");
    EXPECT_EQ(slurp(dir.path + "/old.plo"), "old contents\n");
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"job.plo", "old.plo"}));
}

// A signal while the job is read: the temporary file goes, the old output stays.
class FmtSignals : public ::testing::TestWithParam<int> {};

TEST_P(FmtSignals, RemoveTheTemporaryFile) {
    harness::TempDir dir;
    dir.file("fit.plo", "old contents\n");
    const std::string fifo = dir.path + "/job.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    harness::Start start;
    start.argv = {FMT, "-o", "fit.plo", "job.fifo"};
    start.dir = dir.path;
    harness::Proc p(start);
    const int w = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    const std::string part = "IN;SP1;\nPD" + pairList("1000,2000", 200);
    ASSERT_EQ(write(w, part.data(), part.size()), (ssize_t)part.size());
    // The temporary file beside fit.plo shows that the run is under way.
    bool temp = false;
    for (int i = 0; i < 500 && !temp; i++) {
        for (const std::string &n : entries(dir.path)) {
            temp = temp || n.rfind(".fit.plo.", 0) == 0;
        }
        if (!temp) {
            usleep(10000);
        }
    }
    EXPECT_TRUE(temp);
    p.signal(GetParam());
    ASSERT_TRUE(p.finish());
    close(w);
    EXPECT_EQ(p.status(), 128 + GetParam());
    EXPECT_EQ(slurp(dir.path + "/fit.plo"), "old contents\n");
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"fit.plo", "job.fifo"}));
}

INSTANTIATE_TEST_SUITE_P(Fmt, FmtSignals, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(i.param == SIGINT    ? "Sigint"
                                                : i.param == SIGTERM ? "Sigterm"
                                                                     : "Sighup");
                         });

// ---- A formatted one-liner on the simulated controller -------------------------------

// Every piece that reaches the controller is a whole line of the result, ends in its line
// end and holds whole commands.
TEST(FmtOnTheController, EveryPieceIsALineOfWholeCommands) {
    harness::TempDir dir;
    std::string job = "IN;SP1;PU0,0;PD";
    for (int i = 0; i < 150; i++) {
        job += (i > 0 ? "," : "") + std::to_string(i * 37 % 10000) + "," + std::to_string(i * 53);
    }
    job += ";PU0,0;SP0;\n";
    dir.file("job.plo", job);
    ASSERT_EQ(runIn(dir.path, {FMT, "-o", "fit.plo", "job.plo"}).status, 0);
    const std::string fit = slurp(dir.path + "/fit.plo");
    const Output run = runIn(dir.path, {SIM, "--quiet", "--delay", "0", "--log", "transcript", "--",
                                        TRAZOLIN, "{}", "fit.plo"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> pieces = harness::pieceRows(slurp(dir.path + "/transcript"));
    std::vector<std::string> lines;
    std::istringstream in(fit);
    for (std::string line; std::getline(in, line);) {
        line += "\n";
        lines.push_back(std::to_string(line.size()) + " " + text::showBytes(line));
        // Whole commands: each ends in ';', and the next begins with its mnemonic.
        EXPECT_EQ(line.substr(line.size() - 2), ";\n");
        for (size_t at = 0; at + 2 < line.size(); at = line.find(';', at) + 1) {
            EXPECT_TRUE(isupper((unsigned char)line[at]) && isupper((unsigned char)line[at + 1]))
                << line;
        }
    }
    EXPECT_GT(lines.size(), 10u);
    EXPECT_EQ(pieces, lines);
}

} // namespace
