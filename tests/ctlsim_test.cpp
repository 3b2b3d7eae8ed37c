// SPDX-License-Identifier: MIT
// The simulated controller's own guarantees, which the end-to-end tests rely on: its count
// of pieces that arrived before the last was answered, a slave side that is raw from the
// moment the pair opens, and answers that arrive whole however large.
#include "ctlsim.h"
#include "fdio.h"
#include "harness.h"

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

NAMED_CASE(FlowCase)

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
                         harness::rowName);

// Straight after open(), before any sender has set the line up.
TEST_F(Sim, SlaveIsRawFromTheStart) {
    struct termios t;
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
    // Nothing the controller says is echoed back to it, and nothing is translated.
    ASSERT_TRUE(fdio::writeAll(pty.master, "END\r\nx\n"));
    EXPECT_EQ(atMaster(100), "") << "echoed";
    std::string in(16, '\0');
    ssize_t n = read(pty.slave, &in[0], in.size());
    ASSERT_GT(n, 0);
    EXPECT_EQ(in.substr(0, (size_t)n), "END\r\nx\n");
    ASSERT_TRUE(fdio::writeAll(pty.slave, "ab\n"));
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
    ASSERT_TRUE(fdio::writeAll(sv[1], "G1\n"));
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

// How many bytes the controller's side of a pty takes before a write would block, with no
// one reading the other side: some 15 KiB on Linux 6, well above the 4 KiB of the line
// discipline's own buffer.
size_t ptyTakes() {
    ctlsim::Line line;
    if (!line.open()) {
        return 0;
    }
    const std::string block(1024, 'x');
    size_t taken = 0;
    for (ssize_t n = 0; (n = write(line.master, block.data(), block.size())) > 0;) {
        taken += (size_t)n;
    }
    line.close();
    return taken;
}

// An answer larger than the pty holds takes several writes, each waiting for the sender to
// read: all of it arrives, END included, and the job goes on.
class LargeAnswer : public harness::EndToEnd {};

TEST_F(LargeAnswer, ArrivesWholeAndTheJobCompletes) {
    std::string job = dir.file("job.plo", "G1 X1\nG1 X2\n");
    harness::Launch r;
    r.args = {"{}", job};
    const size_t takes = ptyTakes();
    ASSERT_GT(takes, 0u);
    std::string chatter;
    while (chatter.size() < 2 * takes) {
        chatter += "BUSY\r\n";
    }
    r.controller.responder = [&chatter](const std::string &, long) {
        return std::vector<ctlsim::Step>{{0, chatter + "END\r\n", false}};
    };
    r.timeoutMs = 20000;
    harness::Result res = run(r);
    ASSERT_TRUE(res.finished) << "an END was lost";
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.stats.completed, 2);
    EXPECT_CONSOLE(res.out, harness::opening(pty.path, job) + harness::sent("G1 X1\n") +
                                harness::sent("G1 X2\n") + harness::FIN);
}

} // namespace
