// SPDX-License-Identifier: MIT
// The job-file fuzz target on inputs larger than the checker's read: the program's own
// reading and the model must agree where a line, a comment or a NUL runs across the end of
// a read. The target aborts, naming the first piece that differs, when they do not.
#include "harness.h"
#include "jobmodel.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

struct LargeCase {
    const char *name;
    size_t before;    // where the line starts, counted back from the end of the first block
    std::string line; // then this, then a last command line
};

void PrintTo(const LargeCase &c, std::ostream *os) {
    *os << c.name;
}

// Command lines up to a block's end less before, then the case's line and one more command.
std::string across(const LargeCase &c) {
    const std::string filler = "PA1,1;\n";
    std::string job;
    const size_t start = jobmodel::READ_SIZE - c.before;
    while (job.size() + filler.size() <= start) {
        job += filler;
    }
    job += std::string(start - job.size(), 'X') + "\n"; // one line that ends where it starts
    return job + c.line + "SP1;\n";
}

class AcrossABlock : public ::testing::TestWithParam<LargeCase> {};

TEST_P(AcrossABlock, ProgramAndModelAgree) {
    const std::string job = across(GetParam());
    ASSERT_GT(job.size(), jobmodel::READ_SIZE);
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(job.data()), job.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Model, AcrossABlock,
    ::testing::Values(
        LargeCase{"CommandLineInPieces", 50, "G1 X" + std::string(150, '1') + "\n"},
        LargeCase{"CrLfOnTheEdge", 1, "\r\n"},
        LargeCase{"CommentOverTheBuffer", 10, "#" + std::string(200000, 'c') + "\n"},
        LargeCase{"NulInACommentPastTheEdge", 3, "#ab" + std::string(300, 'c') + '\0' + "\n"},
        LargeCase{"NulInACommentOverTheBuffer", 3, "#" + std::string(70000, 'c') + '\0' + "\n"},
        LargeCase{"NulInACommandPastTheEdge", 20, "G1 X" + std::string(40, '2') + '\0' + "\n"},
        LargeCase{"CommandOverTheBuffer", 100, "G1 X" + std::string(70000, '3') + "\n"},
        LargeCase{"CommandAtTheBuffer", 100, "G1 X" + std::string(65531, '4') + "\n"}),
    harness::rowName);

} // namespace
