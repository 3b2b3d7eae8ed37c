// SPDX-License-Identifier: MIT
// The serial line module against a real pty pair: settings, failures and exact bytes.
#include "cli.h"
#include "console.h"
#include "ctlsim.h"
#include "harness.h"
#include "port.h"
#include "text.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

class SerialPort : public ::testing::Test {
  protected:
    ctlsim::Line pty;

    void SetUp() override {
        ASSERT_TRUE(pty.open());
        fdrs232 = 0;
    }
    void TearDown() override {
        if (fdrs232 > 0) {
            CloseRs232();
        }
        fdrs232 = 0;
        pty.close();
    }
    std::string open() {
        MODEMDEVICE = pty.path.c_str();
        Console out;
        EXPECT_EQ(IniRs232(), 0);
        return out.text();
    }
    // Reads from the master until n bytes came or waitMs passed without any.
    std::string fromMaster(size_t n, int waitMs = 1000) {
        std::string got;
        while (got.size() < n) {
            struct pollfd p = {pty.master, POLLIN, 0};
            if (poll(&p, 1, waitMs) <= 0) {
                break;
            }
            char buf[4096];
            ssize_t r = read(pty.master, buf, sizeof buf);
            if (r <= 0) {
                break;
            }
            got.append(buf, (size_t)r);
        }
        return got;
    }
};

TEST_F(SerialPort, ConfiguresTheLineFromZero) {
    // Leave settings behind that a record built from the device's own would keep.
    struct termios dirty;
    ASSERT_EQ(tcgetattr(pty.slave, &dirty), 0);
    dirty.c_iflag |= ICRNL | IXON;
    dirty.c_oflag |= OPOST | ONLCR;
    dirty.c_lflag |= ECHO | ICANON | ISIG;
    dirty.c_cflag |= PARENB | CSTOPB | CRTSCTS | HUPCL;
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &dirty), 0);

    EXPECT_EQ(open(), "YES-- " + pty.path + " \n");

    struct termios t;
    ASSERT_EQ(tcgetattr(fdrs232, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B9600);
    EXPECT_EQ(cfgetispeed(&t), (speed_t)B9600);
    EXPECT_EQ(t.c_cflag & ~(tcflag_t)CBAUD, (tcflag_t)(CS8 | CLOCAL | CREAD));
    EXPECT_EQ(t.c_iflag, (tcflag_t)IGNPAR);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_NE(fcntl(fdrs232, F_GETFL) & O_NONBLOCK, 0);
    // The controller's side sees the same settings.
    struct termios m;
    ASSERT_EQ(tcgetattr(pty.master, &m), 0);
    EXPECT_EQ(m.c_lflag, 0u);
    EXPECT_EQ(cfgetospeed(&m), (speed_t)B9600);
}

TEST_F(SerialPort, DiscardsWhatArrivedBeforeSetUp) {
    ASSERT_EQ(write(pty.master, "stale\r\n", 7), 7);
    ASSERT_TRUE(harness::waitReadable(pty.slave, 7));
    open();
    char c;
    EXPECT_EQ(read(fdrs232, &c, 1), 0) << "stale input survived the set-up";
}

struct BadDevice {
    const char *name;
    const char *path; // inside a scratch dir
    const char *printed;
    bool leftOpen;
};

NAMED_CASE(BadDevice)

class SetUpFailure : public ::testing::TestWithParam<BadDevice> {};

TEST_P(SetUpFailure, ReportsAndLeavesTheDescriptorForTheCaller) {
    harness::TempDir dir;
    ASSERT_EQ(access(dir.file("regular", "").c_str(), F_OK), 0);
    ASSERT_EQ(mkdir((dir.path + "/folder").c_str(), 0700), 0);

    std::string path = dir.path + "/" + GetParam().path;
    MODEMDEVICE = path.c_str();
    fdrs232 = 0;
    Console out;
    EXPECT_EQ(IniRs232(), -1);
    EXPECT_EQ(out.text(), GetParam().printed);
    if (GetParam().leftOpen) {
        EXPECT_GE(fdrs232, 0);
        EXPECT_NE(fcntl(fdrs232, F_GETFD), -1) << "descriptor should still be open";
        EXPECT_EQ(CloseRs232(), 0);
    } else {
        EXPECT_LT(fdrs232, 0);
    }
    fdrs232 = 0;
}

INSTANTIATE_TEST_SUITE_P(Devices, SetUpFailure,
                         ::testing::Values(BadDevice{"RegularFile", "regular",
                                                     "(no es un puerto serie)\nError RS 1\n", true},
                                           BadDevice{"Missing", "nothing-here",
                                                     "Error RS no existe\n", false},
                                           BadDevice{"Directory", "folder", "", false}),
                         harness::rowName);

TEST_F(SerialPort, WritesExactlyTheBytesGiven) {
    open();
    std::string all;
    for (int c = 1; c < 256; c++) {
        all += (char)c;
    }
    for (const std::string &text :
         {std::string("ab\n"), std::string("x\r\n"), std::string("no terminator"), all}) {
        ASSERT_EQ(PrintSerial(text.c_str()), 0);
        EXPECT_EQ(fromMaster(text.size()), text) << text::showBytes(text);
        EXPECT_EQ(fromMaster(1, 100), "") << "bytes added after " << text::showBytes(text);
    }
}

// More than the line buffers: the write has to wait for the far end to read.
TEST_F(SerialPort, WaitsWhileTheOutputIsFull) {
    open();
    std::string big;
    for (int i = 0; i < 100000; i++) {
        big += (char)('A' + i % 26);
    }
    std::string got;
    std::thread reader([&] {
        usleep(200000);
        got = fromMaster(big.size());
    });
    EXPECT_EQ(PrintSerial(big.c_str()), 0);
    reader.join();
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
}

TEST_F(SerialPort, ControllerBytesArriveUnchanged) {
    open();
    ASSERT_EQ(write(pty.master, "END\r\n", 5), 5);
    std::string got;
    for (int i = 0; i < 100 && got.size() < 5; i++) {
        char c;
        ssize_t r = read(fdrs232, &c, 1);
        if (r == 1) {
            got += c;
        } else {
            EXPECT_EQ(r, 0) << "a configured line reads 0 when nothing waits";
            usleep(5000);
        }
    }
    EXPECT_EQ(got, "END\r\n");
}

// What a second opener of the line gets: an ordinary user is refused by the exclusive mode;
// root opens an exclusive line all the same, and then the lock stops it.
void expectHeldAgainst(const std::string &path) {
    int other = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const int e = errno;
    if (geteuid() != 0) {
        EXPECT_EQ(other, -1) << "an exclusive line opened";
        EXPECT_EQ(e, EBUSY);
    } else {
        ASSERT_GE(other, 0);
        EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
    }
    if (other >= 0) {
        ::close(other);
    }
}

TEST_F(SerialPort, HoldsTheLineAloneUntilClosed) {
    open();
    EXPECT_EQ(harness::exclusiveMode(pty.slave), 1);
    expectHeldAgainst(pty.path);
    CloseRs232();
    fdrs232 = 0;
    EXPECT_EQ(harness::exclusiveMode(pty.slave), 0);
    int other = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0) << "the line stayed exclusive: " << strerror(errno);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

// Refused, the module leaves the holder's exclusive mode set, also when it closes. An
// ordinary user's open is refused outright; root's open gets through, and the lock refuses.
TEST_F(SerialPort, RefusedWhileAnotherHoldsTheLock) {
    int holder = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
    MODEMDEVICE = pty.path.c_str();
    {
        Console out;
        EXPECT_EQ(IniRs232(), -1);
        EXPECT_EQ(out.text(), "Error RS ocupado\n");
    }
    if (geteuid() == 0) {
        EXPECT_GE(fdrs232, 0) << "the caller closes what was opened";
        CloseRs232();
    } else {
        EXPECT_LT(fdrs232, 0) << "an exclusive line opened";
    }
    fdrs232 = 0;
    EXPECT_EQ(harness::exclusiveMode(holder), 1);
    ::close(holder);
}

// The job's only clock: a tick may run long on a loaded machine, never short.
TEST(Delay, SleepsAtLeastTheTimeGiven) {
    for (int ms : {1, 10, 10, 10, 25}) {
        auto start = std::chrono::steady_clock::now();
        DelayMs(ms);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(ms)) << "DelayMs(" << ms << ")";
    }
}

TEST_F(SerialPort, HangUpIsReportedByCheckAndWrite) {
    open();
    EXPECT_EQ(CheckRs232(), 0) << "a quiet line is not a lost one";
    pty.closeMaster();
    EXPECT_EQ(CheckRs232(), -1);
    EXPECT_EQ(PrintSerial("G1 X1\n"), -1);
    EXPECT_EQ(errno, EIO);
}

} // namespace
