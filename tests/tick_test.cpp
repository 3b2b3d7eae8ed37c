// SPDX-License-Identifier: MIT
// The reply reader's cadence, counted in ticks: the line is polled on the first tick and then
// every 11th, the wait number shows on the first tick and then every 41st.
#define main trazolin_main
#include "../src/main.cpp"
#undef main

#include "console.h"
#include "ctlsim.h"
#include "harness.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

class Ticks : public ::testing::Test {
  protected:
    ctlsim::Line pty;
    std::string lastPrinted;

    void SetUp() override {
        ASSERT_TRUE(pty.open());
        MODEMDEVICE = pty.path.c_str();
        Console out;
        int r = IniRs232();
        std::string yes = out.text();
        ASSERT_EQ(r, 0);
        ASSERT_EQ(yes, "YES-- " + pty.path + " \n");
        tiempo1 = 0;
        tiempo2 = 0;
        ContadorI = 0;
        preparado = 0;
    }
    void TearDown() override {
        CloseRs232();
        pty.close();
    }
    int runTick() {
        Console out;
        int r = MiTimer();
        lastPrinted += out.text();
        return r;
    }
    // Everything printed since the last call.
    std::string printed() {
        std::string s;
        s.swap(lastPrinted);
        return s;
    }
    void controllerSends(const std::string &bytes) {
        ASSERT_EQ(write(pty.master, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        ASSERT_TRUE(harness::waitReadable(pty.slave, bytes.size()));
    }
};

struct ReplyTiming {
    const char *name;
    int sentBeforeTick; // the controller answers just before this tick
    int releasedAtTick; // the first poll at or after it
};

NAMED_CASE(ReplyTiming)

class PollCadence : public Ticks, public ::testing::WithParamInterface<ReplyTiming> {};

TEST_P(PollCadence, ReplyIsSeenAtTheNextPollingTick) {
    preparado = 1;
    int released = 0;
    for (int tick = 1; tick <= 40 && released == 0; tick++) {
        if (tick == GetParam().sentBeforeTick) {
            controllerSends("END\r\n");
        }
        ASSERT_EQ(runTick(), 0);
        if (preparado == 0) {
            released = tick;
        }
    }
    EXPECT_EQ(released, GetParam().releasedAtTick);
}

INSTANTIATE_TEST_SUITE_P(Ticks, PollCadence,
                         ::testing::Values(ReplyTiming{"BeforeTheFirstTick", 1, 1},
                                           ReplyTiming{"JustAfterTheFirstPoll", 2, 12},
                                           ReplyTiming{"JustBeforeTheSecondPoll", 12, 12},
                                           ReplyTiming{"JustAfterTheSecondPoll", 13, 23}),
                         harness::rowName);

TEST_F(Ticks, WaitNumberEveryFortyFirstTickOnlyWhileALineIsOutstanding) {
    std::vector<int> shownAt;
    std::string all;
    for (int tick = 1; tick <= 130; tick++) {
        if (tick == 30) {
            preparado = 1; // a line goes out between two indicator moments
        }
        ASSERT_EQ(runTick(), 0);
        std::string s = printed();
        if (!s.empty()) {
            shownAt.push_back(tick);
            all += s;
        }
    }
    EXPECT_EQ(shownAt, (std::vector<int>{42, 83, 124}));
    EXPECT_EQ(all, "2\n3\n4\n");
}

TEST_F(Ticks, LostLineIsReportedAtThePollingTick) {
    ASSERT_EQ(runTick(), 0);
    pty.closeMaster();
    for (int tick = 2; tick <= 11; tick++) {
        ASSERT_EQ(runTick(), 0) << "tick " << tick << " does not poll";
    }
    EXPECT_EQ(runTick(), -1);
}

} // namespace
