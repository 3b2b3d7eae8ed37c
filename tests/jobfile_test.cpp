// SPDX-License-Identifier: MIT
// Job-file lines at the buffer's limits, read with the program's own source: a command line
// fits with its terminator in 65536 bytes or stops the job before any of it is handed out;
// a comment of any length is handed out in full pieces as it is read, and skipped.
#define main trazolin_main
#include "../src/main.cpp"
#undef main

#include "harness.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

struct LimitCase {
    const char *name;
    std::string job;
    std::string sent;    // the bytes of every piece to send
    std::string skipped; // the bytes of every piece to skip
    ReadResult last;     // how reading ends
};

NAMED_CASE(LimitCase)

class Limits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(Limits, LinesAreHandedOutOrRefusedWhole) {
    const LimitCase &c = GetParam();
    harness::TempDir dir;
    const std::string path = dir.file("job.plo", c.job);
    ASSERT_EQ(harness::slurp(path), c.job);
    fp = openJob(path.c_str());
    ASSERT_NE(fp, nullptr);
    std::string sentBytes, skippedBytes, all;
    ReadResult p = READ_END;
    for (size_t guard = 0; guard <= c.job.size(); guard++) {
        p = readPiece();
        if (p != READ_SEND && p != READ_SKIP) {
            break;
        }
        const std::string piece = buffer;
        ASSERT_FALSE(piece.empty());
        ASSERT_LE(piece.size(), 98u);
        all += piece;
        // Every piece is full but the last of its line.
        if (piece.size() < 98 && all.size() < c.job.size()) {
            ASSERT_EQ(piece.back(), '\n') << "short piece at byte " << all.size();
        }
        (p == READ_SEND ? sentBytes : skippedBytes) += piece;
    }
    fclose(fp);
    fp = nullptr;
    EXPECT_EQ(p, c.last);
    EXPECT_TRUE(sentBytes == c.sent) << sentBytes.size() << " bytes sent, not " << c.sent.size();
    EXPECT_TRUE(skippedBytes == c.skipped)
        << skippedBytes.size() << " bytes skipped, not " << c.skipped.size();
}

const std::string AT = std::string(65535, 'a') + "\n";
const std::string AT_NO_LF = std::string(65536, 'a');
const std::string OVER = std::string(65536, 'a') + "\n";
const std::string COMMENT = "#" + std::string(200000, 'c') + "\n";
const std::string COMMENT_AT = "#" + std::string(65535, 'c');

INSTANTIATE_TEST_SUITE_P(
    Lines, Limits,
    ::testing::Values(
        LimitCase{"CommandAtTheLimit", AT + "G1\n", AT + "G1\n", "", READ_END},
        LimitCase{"LastCommandAtTheLimitWithoutLf", "G1\n" + AT_NO_LF, "G1\n" + AT_NO_LF, "",
                  READ_END},
        LimitCase{"CommandOneOver", "G1\n" + OVER + "G2\n", "G1\n", "", READ_TOO_LONG},
        LimitCase{"LastCommandOneOverWithoutLf", "G1\n" + AT_NO_LF + "a", "G1\n", "",
                  READ_TOO_LONG},
        LimitCase{"NulPastTheLimit", "G1\n" + AT_NO_LF + "aa" + std::string(1, '\0') + "\n", "G1\n",
                  "", READ_UNREADABLE},
        LimitCase{"CommentOf200000", COMMENT + "G1\n", "G1\n", COMMENT, READ_END},
        LimitCase{"CommentFillingTheBufferThenLf", COMMENT_AT + "\nG1\n", "G1\n", COMMENT_AT + "\n",
                  READ_END},
        LimitCase{"CommentPastTheBufferAtTheEnd", COMMENT_AT + "cc", "", COMMENT_AT + "cc",
                  READ_END},
        // The pieces before the one holding the NUL have been handed out.
        LimitCase{"NulFarInsideAComment",
                  COMMENT_AT + std::string(200, 'c') + std::string(1, '\0') + "\nG1\n", "",
                  (COMMENT_AT + std::string(200, 'c')).substr(0, 65736 / 98 * 98), READ_UNREADABLE},
        LimitCase{"NulStartingAPieceOfAComment",
                  "#" + std::string(97, 'c') + std::string(1, '\0') + "\nG1\n", "",
                  "#" + std::string(97, 'c'), READ_UNREADABLE},
        LimitCase{"NulEndingThePieceOfAComment",
                  "#" + std::string(96, 'c') + std::string(1, '\0') + "\nG1\n", "", "",
                  READ_UNREADABLE},
        LimitCase{"MarkDoesNotCount", "\xEF\xBB\xBF" + AT, AT, "", READ_END}),
    harness::rowName);

} // namespace
