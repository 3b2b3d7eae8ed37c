// SPDX-License-Identifier: MIT
// The edit check on its own: results that a faulty formatter might write, each of which it
// must refuse, beside the edits it must let through.
#include "editcheck.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct EditCase {
    const char *name;
    editcheck::Syntax syntax;
    bool lf;
    std::string job, result;
    bool allowed;
};

void PrintTo(const EditCase &c, std::ostream *os) {
    *os << c.name;
}

class EditCheck : public ::testing::TestWithParam<EditCase> {};

std::string check(const EditCase &c, size_t chunk) {
    editcheck::Options o;
    o.syntax = c.syntax;
    o.lf = c.lf;
    editcheck::Check k(o);
    // in chunks, the job ahead of its result, as trazolin-fmt feeds them
    for (size_t at = 0; at < std::max(c.job.size(), c.result.size()); at += chunk) {
        if (at < c.job.size()) {
            k.job(c.job.data() + at, std::min(chunk, c.job.size() - at));
        }
        if (at < c.result.size()) {
            k.result(c.result.data() + at, std::min(chunk, c.result.size() - at));
        }
    }
    return k.finish();
}

TEST_P(EditCheck, AllowsTheFormattersEditsOnly) {
    const EditCase &c = GetParam();
    for (size_t chunk : {1, 7, 4096}) {
        const std::string why = check(c, chunk);
        EXPECT_EQ(why.empty(), c.allowed) << "chunks of " << chunk << ": " << why;
    }
}

using editcheck::Syntax;
const std::string ETX = "\x03";

INSTANTIATE_TEST_SUITE_P(
    Edits, EditCheck,
    ::testing::ValuesIn(std::vector<EditCase>{
        {"LineEndBetweenCommands", Syntax::Hpgl, false, "IN;SP1;PA1,2;\n", "IN;SP1;\nPA1,2;\n",
         true},
        {"ListSplitBetweenPairs", Syntax::Hpgl, false, "PD1,2,3,4;\n", "PD1,2;\nPD3,4;\n", true},
        {"ListSplitBeforeASign", Syntax::Hpgl, false, "PD1,2-3,4;\n", "PD1,2;\nPD-3,4;\n", true},
        {"ListSplitInsideAPair", Syntax::Hpgl, false, "PD1,2,3,4;\n", "PD1;\nPD2,3,4;\n", false},
        {"ListSplitAfterASignedNumberReadAsOne", Syntax::Hpgl, false,
         "PD100,200,300-400,5,6,7,8;\n", "PD100,200,300-400,5;\nPD6,7,8;\n", false},
        {"ListSplitWithAnotherMnemonic", Syntax::Hpgl, false, "PD1,2,3,4;\n", "PD1,2;\nPU3,4;\n",
         false},
        {"SignDroppedAtTheSplit", Syntax::Hpgl, false, "PD1,2-3,4;\n", "PD1,2;\nPD3,4;\n", false},
        {"LineEndInsideANumber", Syntax::Hpgl, false, "PA1234,5;\n", "PA12\n34,5;\n", false},
        {"LineEndInsideAMnemonic", Syntax::Hpgl, false, "IN;PA1,2;\n", "IN;P\nA1,2;\n", false},
        {"LineEndInsideALabel", Syntax::Hpgl, false, "IN;LBab;cd" + ETX + ";\n",
         "IN;LBab;\ncd" + ETX + ";\n", false},
        {"LineEndAfterTheLabel", Syntax::Hpgl, false, "IN;LBab;cd" + ETX + ";SP1;\n",
         "IN;LBab;cd" + ETX + ";\nSP1;\n", true},
        {"LineEndInsideALabelAfterDt", Syntax::Hpgl, false, "DT*;LBa" + ETX + "b*;SP1;\n",
         "DT*;LBa" + ETX + "\nb*;SP1;\n", false},
        {"LineEndInsideAString", Syntax::Hpgl, false, "CO\"a;b\";SP1;\n", "CO\"a;\nb\";SP1;\n",
         false},
        {"LineEndInsideADeviceSequence", Syntax::Hpgl, false, "IN;\x1b.I81;;17:SP1;\n",
         "IN;\x1b.I81;\n;17:SP1;\n", false},
        {"LineEndInsideAnEncodedPolyline", Syntax::Hpgl, false, "PEabc;cd;SP1;\n",
         "PEab\nc;cd;SP1;\n", false},
        {"NewLineBeginningWithHash", Syntax::Hpgl, false, "IN;#SP1;\n", "IN;\n#SP1;\n", false},
        {"NewLineTooShortToBeSent", Syntax::Hpgl, false, "SP1;IN", "SP1;\nIN", false},
        {"CrDroppedWithLf", Syntax::Hpgl, true, "IN;SP1;\r\n", "IN;SP1;\n", true},
        {"CrDroppedInsideALabel", Syntax::Hpgl, true, "LBa\r\nb" + ETX + ";\r\n",
         "LBa\nb" + ETX + ";\n", false},
        {"CrDroppedWithoutLf", Syntax::Hpgl, false, "IN;SP1;\r\n", "IN;SP1;\n", false},
        {"AByteChanged", Syntax::Hpgl, false, "IN;SP1;\n", "IN;SP2;\n", false},
        {"ALineLost", Syntax::Hpgl, false, "IN;\nSP1;\n", "IN;\n", false},
        {"CommentMoved", Syntax::Gcode, false, "G1 X1 (why)\n", "#(why)\nG1 X1\n", true},
        {"ActiveCommentMoved", Syntax::Gcode, false, "G1 X1 (MSG, hi)\n", "#(MSG, hi)\nG1 X1\n",
         false},
        {"ProbeOpenMoved", Syntax::Gcode, false, "G1 X1 (PROBEOPEN f.txt)\n",
         "#(PROBEOPEN f.txt)\nG1 X1\n", false},
        {"CommentInAStringMoved", Syntax::Gcode, false, "M291 P\"a;b\" S3\n",
         "#;b\" S3\nM291 P\"a\n", false},
        {"CommentMovedFromABlockWithAChecksum", Syntax::Gcode, false, "N10 G1 X1 (c) Y2*57\n",
         "#(c)\nN10 G1 X1  Y2*57\n", false},
        {"BlockCutInTwo", Syntax::Gcode, false, "G1 X1 Y2\n", "G1 X1\nY2\n", false},
        {"PlainLineChanged", Syntax::Plain, false, "1234\n", "1243\n", false},
    }),
    [](const ::testing::TestParamInfo<EditCase> &i) { return std::string(i.param.name); });

} // namespace
