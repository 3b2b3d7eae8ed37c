// SPDX-License-Identifier: MIT
// The simulated controller's own guarantees, which the end-to-end tests rely on: its count
// of pieces that arrived before the last was answered, and a slave side that is raw from
// the moment the pair opens.
#include "ctlsim.h"

#include <chrono>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

class Sim : public ::testing::Test {
  protected:
    ctlsim::Line pty;
    void SetUp() override {
        ASSERT_TRUE(pty.open());
    }
    void TearDown() override {
        pty.close();
    }
    // What the master has to read within ms.
    std::string atMaster(int ms) {
        std::string got;
        struct pollfd p = {pty.master, POLLIN, 0};
        while (poll(&p, 1, ms) > 0) {
            char buf[256];
            ssize_t n = read(pty.master, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            got.append(buf, (size_t)n);
        }
        return got;
    }
    // Runs the controller until it has answered `answers` pieces or ms passed.
    void runUntil(ctlsim::Controller &ctl, long answers, int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (ctl.stats().completed < answers && std::chrono::steady_clock::now() < until) {
            ctl.step(5);
        }
    }
};

// A sender's timeline: each string is written at once, after the answers so far were read.
struct FlowCase {
    const char *name;
    std::vector<std::string> writes; // one write per step; the next waits for all answers
    long pieces;
    long overlapped;
};

void PrintTo(const FlowCase &c, std::ostream *os) {
    *os << c.name;
}

class Overlap : public Sim, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(Overlap, CountsPiecesSentBeforeTheLastWasAnswered) {
    const FlowCase &c = GetParam();
    ctlsim::Options opt;
    opt.delayMs = 100;
    ctlsim::Controller ctl(pty, opt);
    long expectedAnswers = 0;
    for (const std::string &w : c.writes) {
        ASSERT_EQ(write(pty.slave, w.data(), w.size()), (ssize_t)w.size());
        for (char ch : w) {
            expectedAnswers += ch == '\n';
        }
        runUntil(ctl, expectedAnswers, 10000);
    }
    EXPECT_EQ(ctl.stats().pieces, c.pieces);
    EXPECT_EQ(ctl.stats().overlapped, c.overlapped);
    EXPECT_EQ(ctl.stats().completed, c.pieces);
}

INSTANTIATE_TEST_SUITE_P(Flows, Overlap,
                         ::testing::Values(FlowCase{"OneAtATime", {"a1\n", "a2\n", "a3\n"}, 3, 0},
                                           FlowCase{"TwoAtOnce", {"b1\nb2\n"}, 2, 1},
                                           FlowCase{"ThreeAtOnce", {"c1\nc2\nc3\n"}, 3, 2},
                                           FlowCase{
                                               "WaitedThenTwoAtOnce", {"d1\n", "d2\nd3\n"}, 3, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// Straight after open(), before any sender has set the line up.
TEST_F(Sim, SlaveIsRawFromTheStart) {
    struct termios t;
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
    // Nothing the controller says is echoed back to it, and nothing is translated.
    ASSERT_TRUE(ctlsim::writeAll(pty.master, "END\r\nx\n"));
    EXPECT_EQ(atMaster(100), "") << "echoed";
    std::string in(16, '\0');
    ssize_t n = read(pty.slave, &in[0], in.size());
    ASSERT_GT(n, 0);
    EXPECT_EQ(in.substr(0, (size_t)n), "END\r\nx\n");
    ASSERT_TRUE(ctlsim::writeAll(pty.slave, "ab\n"));
    EXPECT_EQ(atMaster(100), "ab\n") << "output translated";
}

// A socket served in place of a pty master: a closed far end ends the service instead of
// reading nothing for ever.
TEST(AdoptedSocket, ServesAndNoticesTheFarEndClosing) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ctlsim::Line line;
    line.adopt(sv[0], "socket");
    ctlsim::Options opt;
    opt.delayMs = 0;
    ctlsim::Controller ctl(line, opt);
    ASSERT_TRUE(ctlsim::writeAll(sv[1], "G1\n"));
    for (int i = 0; i < 100 && ctl.stats().completed == 0; i++) {
        ASSERT_TRUE(ctl.step(5));
    }
    char buf[16];
    ssize_t n = read(sv[1], buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "END\r\n");
    close(sv[1]);
    bool served = true;
    for (int i = 0; i < 20 && served; i++) {
        served = ctl.step(5);
    }
    EXPECT_FALSE(served) << "the controller never saw the far end go";
    line.close();
}

} // namespace
