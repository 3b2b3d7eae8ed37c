// SPDX-License-Identifier: MIT
// The program's pace, held exactly: its own job loop runs in-process against a stand-in line
// on a virtual clock, and the tick at which it prints "Fin de fichero" must be the one
// trazolin-check's model estimates.
#define main trazolin_main
#include "../src/main.cpp"
#undef main

#include "console.h"
#include "harness.h"
#include "jobmodel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

// ---- The stand-in line -------------------------------------------------------------------
// Time runs only in DelayMs, in units of 1/960 ms, so that a byte at 9600 baud (10 bits) takes
// exactly 1000 of them. Each piece is answered "END\r\n" once it has crossed, the controller
// has taken its time and the reply has crossed back; the reply's bytes then wait in a pipe,
// which the program's reply reader reads as it would the line.

namespace standin {

constexpr long long UNITS_PER_MS = 960;
constexpr long long UNITS_PER_BYTE = 1000;
const std::string REPLY = "END\r\n";

long long now = 0;
long ticks = 0;
long lineMs = 0;
long long replyDue = -1; // when the outstanding piece's reply is in; -1 for none
int writeEnd = -1;
bool overlapped = false;

void reset(long controllerMs) {
    now = 0;
    ticks = 0;
    lineMs = controllerMs;
    replyDue = -1;
    overlapped = false;
}

} // namespace standin

const char *MODEMDEVICE = "stand-in";
int fdrs232 = -1;
struct termios newtermios;

int IniRs232() {
    return 0;
}

int CloseRs232() {
    return 0;
}

int CheckRs232() {
    return 0;
}

int PrintSerial(const char *text) {
    using namespace standin;
    if (replyDue >= 0) {
        overlapped = true;
    }
    const long long bytes = (long long)strlen(text) + (long long)REPLY.size();
    replyDue = now + lineMs * UNITS_PER_MS + bytes * UNITS_PER_BYTE;
    return 0;
}

void DelayMs(int ms) {
    using namespace standin;
    ticks++;
    now += ms * UNITS_PER_MS;
    if (replyDue >= 0 && replyDue <= now) {
        replyDue = -1;
        if (write(writeEnd, REPLY.data(), REPLY.size()) != (ssize_t)REPLY.size()) {
            ADD_FAILURE() << "the stand-in line could not answer";
        }
    }
}

namespace {

struct PaceCase {
    const char *name;
    std::string job;
    long lineMs;
    long long tick = 0; // the end tick worked out by hand, where the case is about it
};

NAMED_CASE(PaceCase)

// The 200 lines of 1 to 98 bytes, with comments and blank lines, that a run at 9600 baud
// was once timed with.
std::string mixedJob() {
    std::string job;
    unsigned seed = 12345;
    for (int i = 0; i < 200; i++) {
        seed = seed * 1103515245u + 12345u;
        const unsigned r = (seed >> 16) % 100;
        if (r < 10) {
            job += "# pass " + std::to_string(i) + "\n";
        } else if (r < 15) {
            job += "\n";
        } else {
            std::string line = "PD" + std::to_string(i) + ",";
            line.resize(1 + r % 96, '7');
            job += line + ";\n";
        }
    }
    return job;
}

class Pace : public ::testing::TestWithParam<PaceCase> {
  protected:
    harness::TempDir dir;
    std::string path;
    int readEnd = -1;

    static void SetUpTestSuite() {
        // The end of the input is a start, and the key is never waited for.
        ASSERT_NE(freopen("/dev/null", "r", stdin), nullptr);
    }
    void SetUp() override {
        path = dir.file("job.plo", GetParam().job);
        int p[2];
        ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
        readEnd = p[0];
        standin::writeEnd = p[1];
        fdrs232 = readEnd;
    }
    void TearDown() override {
        close(readEnd);
        close(standin::writeEnd);
    }
};

TEST_P(Pace, TheProgramEndsAtTheTickTheModelEstimates) {
    const PaceCase &c = GetParam();
    standin::reset(c.lineMs);
    preparado = 0;
    tiempo1 = 0;
    tiempo2 = 0;
    ContadorI = 0;
    answeredError = false;
    fp = openJob(path.c_str());
    ASSERT_NE(fp, nullptr);
    Console out;
    const int status = runJob(path.c_str());
    const std::string console = out.text();
    fclose(fp);
    fp = nullptr;

    ASSERT_EQ(status, EXIT_DONE) << console;
    const std::string fin = "\nFin de fichero\n";
    ASSERT_GE(console.size(), fin.size());
    EXPECT_EQ(console.substr(console.size() - fin.size()), fin);
    EXPECT_FALSE(standin::overlapped) << "a piece went out before the last was answered";
    jobmodel::Options options;
    options.lineMs = c.lineMs;
    const jobmodel::Job model = jobmodel::analyze(c.job, options);
    ASSERT_EQ(model.stop, jobmodel::Stop::None);
    EXPECT_EQ(standin::ticks, model.endTick);
    if (c.tick != 0) {
        EXPECT_EQ(standin::ticks, c.tick);
    }
}

// At the poll ticks 1, 12, 23, ...: a 19-byte piece sent at tick 1 (10 ms) with its reply
// takes 25 ms on the wire, so a controller time of 85 ms brings the reply in at 120 ms,
// exactly the second poll.
INSTANTIATE_TEST_SUITE_P(
    Jobs, Pace,
    ::testing::Values(PaceCase{"Empty", "", 0, 1},
                      PaceCase{"CommentsAndShortLines", "# a\n\nx\n#\n\r\n", 0},
                      PaceCase{"OneCommand", "G1\n", 0},
                      PaceCase{"SkipsBetweenCommands", "# head\nG1 X1\nx\nG1 X2\n\n# tail\n", 0},
                      PaceCase{"CommandSentBetweenPolls", "# one tick\nG1 X1\n", 0, 12},
                      PaceCase{"CrLfLines", "G1 X1\r\nG1 X2\r\n", 20},
                      PaceCase{"NoFinalLineEnd", "G1 X1\nG1 X2", 20},
                      PaceCase{"LongLineInPieces", std::string(250, 'G') + "\n", 0},
                      PaceCase{"LongComment", "#" + std::string(300, 'c') + "\nG1 X1\n", 0},
                      PaceCase{"ReplyJustBeforeAPoll", std::string(18, 'G') + "\n", 84, 12},
                      PaceCase{"ReplyExactlyAtAPoll", std::string(18, 'G') + "\n", 85, 12},
                      PaceCase{"ReplyJustAfterAPoll", std::string(18, 'G') + "\n", 86, 23},
                      PaceCase{"FullPieceJustInTime", std::string(97, 'G') + "\n", 2, 12},
                      PaceCase{"FullPieceOnePollLater", std::string(97, 'G') + "\n", 3, 23},
                      PaceCase{"SlowController", "G1 X1\n# wait\nG1 X2\n", 1000},
                      PaceCase{"MixedJobAtTwentyMs", mixedJob(), 20},
                      PaceCase{"MixedJobAtFiftyMs", mixedJob(), 50}),
    harness::rowName);

} // namespace
