// SPDX-License-Identifier: MIT
// The real program on the kernel's real serial drivers: Debian's stock kernel in a QEMU
// guest, its 8250 driver on an emulated 16550 (/dev/ttyS1) and its ftdi_sio driver on an
// emulated FTDI adapter (/dev/ttyUSB0), with the shared controller on the host end of each.
// The cases that a pty can also run run there too, against the same expected console.
#include "harness.h"
#include "vm.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using harness::WAIT;

namespace {

using Clock = std::chrono::steady_clock;

const std::string FIN = "\nFin de fichero\n";
const std::string GUEST_PROGRAM = "/bin/trazolin";
const int RUN_TIMEOUT_MS = 40000;
// How long the controller holds a reply while the guest looks at the line; the guest needs
// a fraction of it, even on a loaded machine.
const int HOLD_MS = 2500;

vm::Machine *machine = nullptr;
std::string bootFailure;

// One guest for the whole run: booting it costs more than all the cases together.
class Guest : public ::testing::Environment {
  public:
    void SetUp() override {
        vm::Config cfg;
        if (!cfg.fromEnvironment(bootFailure)) {
            return;
        }
        machine = new vm::Machine;
        auto start = Clock::now();
        if (!machine->boot(cfg, bootFailure)) {
            return;
        }
        printf("guest up in %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
    }
    void TearDown() override {
        delete machine;
        machine = nullptr;
    }
};

enum Driver { PTY, UART, USB };
const char *const DRIVER_NAME[] = {"pty", "ttyS1", "ttyUSB0"};
const char *const DEVICE[] = {"", "/dev/ttyS1", "/dev/ttyUSB0"};

// What the guest does while the program waits for its first reply.
enum Extra { NONE, STTY, SECOND, KILL, STOP, NOCLOCAL };
const char *const EXTRA_NAME[] = {"none", "stty", "second", "kill", "stop", "noclocal"};

// What the host does, and when.
enum Action {
    NOTHING,
    UNPLUG_AT_PIECE,  // device_del once piece `at` has arrived
    UNPLUG_AT_ANSWER, // device_del right after answer `at` went out
    PULL_AT_PIECE,    // close the host end once piece `at` has arrived, then end the program
    UNPLUG_AT_STOP,   // device_del once the guest has stopped the program after a reply
};

using Responder = std::function<std::vector<ctlsim::Step>(const std::string &, long)>;

struct Case {
    std::string name;
    Driver driver = PTY;
    std::string job; // in tests/vm/jobs, and /jobs in the guest
    int delayMs = 0;
    std::string errorOn;
    Responder responder;
    Extra extra = NONE;
    Action action = NOTHING;
    long at = 0;
    std::vector<std::string> sent;
    // The console after the opening lines; "DEV" stands for the device. Any one may match.
    std::vector<std::string> consoles;
    int status = 0;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name << "_" << DRIVER_NAME[c.driver];
}

std::string replaceAll(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
        s.replace(at, from.size(), to);
    }
    return s;
}

std::string jobsDir() {
    const char *d = getenv("TRAZOLIN_VM_JOBS");
    return d != nullptr ? d : "";
}

// An echo without a line end gets one.
std::string answered(const std::string &piece) {
    return piece + (piece.back() == '\n' ? "" : "\n") + WAIT + "END\n";
}

// The long line of lines.plo and its two pieces.
const std::string LONG = "G1 X10 Y10 F300 (a long line: the program sends it in pieces of 98 "
                         "characters, and the controller must get every byte)\n";
const std::string LONG1 = LONG.substr(0, 98);
const std::string LONG2 = LONG.substr(98);

std::vector<Case> cases() {
    std::vector<Case> all;
    auto on = [&all](Case c, std::initializer_list<Driver> drivers) {
        for (Driver d : drivers) {
            c.driver = d;
            all.push_back(c);
        }
    };
    Case c;

    c = Case{};
    c.name = "EveryKindOfLine";
    c.job = "lines.plo";
    c.delayMs = 20;
    c.sent = {"G21\n", "G1 X10 Y0\r\n", LONG1, LONG2, "M2\n"};
    c.consoles = {"# every kind of line a job has\n#\n" + answered("G21\n") + "x\n#\n\n#\n" +
                  answered("G1 X10 Y0\r\n") + answered(LONG1) + answered(LONG2) + "#G1 X0 Y0\n#\n" +
                  answered("M2\n") + FIN};
    on(c, {PTY, UART, USB});

    c = Case{};
    c.name = "ErrorReplyAndTheJobGoesOn";
    c.job = "error.plo";
    c.errorOn = "BAD";
    c.sent = {"G1 X1\n", "G1 BAD\n", "G1 X2\n"};
    c.consoles = {answered("G1 X1\n") + "G1 BAD\n" + WAIT + " ERROR 2  <<<<<\n" +
                  answered("G1 X2\n") + FIN};
    c.status = 3;
    on(c, {PTY, UART, USB});

    // Each part comes a few polls of the program after the last.
    c = Case{};
    c.name = "ReplySplitOverPolls";
    c.job = "three.plo";
    c.responder = [](const std::string &, long index) -> std::vector<ctlsim::Step> {
        if (index != 2) {
            return {{0, "END\r\n", false}};
        }
        return {
            {0, "BU", false}, {250, "SY\r\nE", false}, {250, "N", false}, {250, "D\r\n", false}};
    };
    c.sent = {"G1 X1\n", "G1 X2\n", "G1 X3\n"};
    c.consoles = {answered("G1 X1\n") + answered("G1 X2\n") + answered("G1 X3\n") + FIN};
    on(c, {PTY, UART, USB});

    // Read back from the driver while the program waits for its reply.
    c = Case{};
    c.name = "SettingsReadBack";
    c.job = "one.plo";
    c.delayMs = HOLD_MS;
    c.extra = STTY;
    c.sent = {"G1 X1\n"};
    c.consoles = {answered("G1 X1\n") + FIN};
    on(c, {UART, USB});

    // The port left with clocal off, as another program may leave it. A blocking open
    // would then wait for carrier; the program's open does not block, and its own settings
    // turn clocal on again.
    c = Case{};
    c.name = "ClocalClearedBeforeTheOpen";
    c.job = "one.plo";
    c.extra = NOCLOCAL;
    c.sent = {"G1 X1\n"};
    c.consoles = {answered("G1 X1\n") + FIN};
    on(c, {UART});

    // A second sender on the same port is refused and leaves the first one's job alone.
    c = Case{};
    c.name = "SecondSenderRefused";
    c.job = "one.plo";
    c.delayMs = HOLD_MS;
    c.extra = SECOND;
    c.sent = {"G1 X1\n"};
    c.consoles = {answered("G1 X1\n") + FIN};
    on(c, {UART, USB});

    // The USB adapter pulled out of the machine. Each case plugs it in again after.
    c = Case{};
    c.name = "UnplugWhileWaiting";
    c.job = "three.plo";
    c.responder = [](const std::string &, long index) -> std::vector<ctlsim::Step> {
        if (index == 1) {
            return {{0, "END\r\n", false}};
        }
        return {};
    };
    c.action = UNPLUG_AT_PIECE;
    c.at = 2;
    c.sent = {"G1 X1\n", "G1 X2\n"};
    c.consoles = {answered("G1 X1\n") + "G1 X2\n" + WAIT + "\nError linea perdida DEV\n"};
    c.status = 1;
    on(c, {USB});

    // Whichever the program meets first: the check of the line, or the write.
    c = Case{};
    c.name = "UnplugBetweenLines";
    c.job = "three.plo";
    c.action = UNPLUG_AT_ANSWER;
    c.at = 1;
    c.sent = {"G1 X1\n"};
    c.consoles = {"G1 X1\n" + std::string(WAIT) + "\nError linea perdida DEV\n",
                  answered("G1 X1\n") + "\nError linea perdida DEV\n",
                  answered("G1 X1\n") + "G1 X2\n\nError escribiendo en DEV\n"};
    c.status = 1;
    on(c, {USB});

    // The unplug placed between the reply and the next write: the write is what fails.
    std::string gap;
    for (int i = 1; i <= 9; i++) {
        gap += "# gap " + std::to_string(i) + "\n#\n";
    }
    c = Case{};
    c.name = "UnplugJustBeforeAWrite";
    c.job = "gap.plo";
    c.extra = STOP;
    c.action = UNPLUG_AT_STOP;
    c.sent = {"G1 X1\n"};
    c.consoles = {answered("G1 X1\n") + gap + "G1 X2\n\nError escribiendo en DEV\n"};
    c.status = 1;
    on(c, {USB});

    c = Case{};
    c.name = "NewAdapterAfterTheUnplugs";
    c.job = "three.plo";
    c.sent = {"G1 X1\n", "G1 X2\n", "G1 X3\n"};
    c.consoles = {answered("G1 X1\n") + answered("G1 X2\n") + answered("G1 X3\n") + FIN};
    on(c, {USB});

    // A pulled RS-232 cable: with CLOCAL no modem line is watched, so nothing tells the
    // program, which waits as for a slow controller until it is ended.
    c = Case{};
    c.name = "PulledCableLooksLikeASlowController";
    c.job = "one.plo";
    c.responder = [](const std::string &, long) { return std::vector<ctlsim::Step>{}; };
    c.extra = KILL;
    c.action = PULL_AT_PIECE;
    c.at = 1;
    c.sent = {"G1 X1\n"};
    c.consoles = {"G1 X1\n" + std::string(WAIT)};
    c.status = 128 + SIGTERM;
    on(c, {UART});

    // The cable plugged back in: the next job on the line runs as ever.
    c = Case{};
    c.name = "CableBackIn";
    c.job = "three.plo";
    c.sent = {"G1 X1\n", "G1 X2\n", "G1 X3\n"};
    c.consoles = {answered("G1 X1\n") + answered("G1 X2\n") + answered("G1 X3\n") + FIN};
    on(c, {UART});

    return all;
}

std::string caseName(const ::testing::TestParamInfo<Case> &info) {
    return info.param.name + "_" + DRIVER_NAME[info.param.driver];
}

// Wait numbers the console ends with, counted.
int trailingWaits(const std::string &out) {
    std::vector<std::string> lines;
    std::stringstream ss(out);
    for (std::string l; std::getline(ss, l);) {
        lines.push_back(l);
    }
    int n = 0;
    while (n < (int)lines.size()) {
        const std::string &l = lines[lines.size() - 1 - (size_t)n];
        if (l.empty() || l.find_first_not_of("0123456789") != std::string::npos) {
            break;
        }
        n++;
    }
    return n;
}

// The flags busybox stty shows, the on ones and the off ones ("-name").
std::set<std::string> sttyFlags(const std::string &text,
                                std::map<std::string, std::string> &values) {
    std::vector<std::string> words;
    std::string w;
    for (char ch : text + " ") {
        if (ch == ' ' || ch == '\n' || ch == ';' || ch == '\t') {
            if (!w.empty()) {
                words.push_back(w);
            }
            w.clear();
        } else {
            w += ch;
        }
    }
    std::set<std::string> flags;
    for (size_t i = 0; i < words.size(); i++) {
        if (words[i] == "speed" && i + 2 < words.size()) {
            values["speed"] = words[i + 1];
            i += 2;
        } else if (i + 2 < words.size() && words[i + 1] == "=") {
            values[words[i]] = words[i + 2];
            i += 2;
        } else {
            flags.insert(words[i]);
        }
    }
    return flags;
}

bool unplugged(const vm::Machine &m) {
    for (const std::string &e : m.qmpEvents) {
        if (e.find("DEVICE_DELETED") != std::string::npos &&
            e.find("\"ftdi\"") != std::string::npos) {
            return true;
        }
    }
    return false;
}

class RealDriver : public harness::EndToEnd, public ::testing::WithParamInterface<Case> {
  protected:
    ctlsim::Options options(const Case &c) {
        ctlsim::Options o;
        o.delayMs = c.delayMs;
        o.errorOn = c.errorOn;
        o.responder = c.responder;
        return o;
    }

    void expectConsole(const Case &c, const std::string &out, const std::string &opening,
                       const std::string &device) {
        std::string why;
        for (size_t i = 0; i < c.consoles.size(); i++) {
            why = harness::compareConsole(out, opening + replaceAll(c.consoles[i], "DEV", device));
            if (why.empty()) {
                if (c.consoles.size() > 1) {
                    printf("matched accepted console %zu of %zu\n", i + 1, c.consoles.size());
                }
                return;
            }
        }
        ADD_FAILURE() << (c.consoles.size() > 1 ? "no accepted console matches; the last: " : "")
                      << why << "\n--- console was:\n"
                      << out;
    }

    void onPty(const Case &c) {
        std::string job = jobsDir() + "/" + c.job;
        harness::Launch r;
        r.args = {"{}", job};
        r.controller = options(c);
        harness::Result res = run(r);
        ASSERT_TRUE(res.finished);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.pieces, c.sent);
        EXPECT_EQ(res.stats.overlapped, 0);
        expectConsole(c, res.out, harness::opening(pty.path, job), pty.path);
    }

    void onGuest(const Case &c);
    void plugInAgain();
};

void RealDriver::plugInAgain() {
    vm::Machine &m = *machine;
    // QEMU lets go of the adapter's chardev a moment after the unplug.
    std::string reply;
    auto start = Clock::now();
    do {
        reply = m.qmp("{\"execute\":\"device_add\",\"arguments\":{\"driver\":\"usb-serial\","
                      "\"id\":\"ftdi\",\"chardev\":\"usb\",\"bus\":\"xhci.0\"}}",
                      10000);
        if (reply.find("\"return\"") != std::string::npos) {
            break;
        }
        usleep(100000);
    } while (reply.find("in use") != std::string::npos &&
             Clock::now() - start < std::chrono::seconds(20));
    ASSERT_NE(reply.find("\"return\""), std::string::npos) << "device_add: " << reply;
    m.send("waitdev /dev/ttyUSB0");
    EXPECT_EQ(m.waitFor("@@DEV ", 30000), "@@DEV present /dev/ttyUSB0");
}

void RealDriver::onGuest(const Case &c) {
    ASSERT_NE(machine, nullptr) << bootFailure;
    ASSERT_TRUE(machine->up()) << "the guest is gone: " << bootFailure;
    vm::Machine &m = *machine;
    ctlsim::Line &line = c.driver == UART ? m.uart : m.usb;
    ASSERT_GE(line.master, 0) << "the host end of " << DEVICE[c.driver] << " is not connected";
    const std::string device = DEVICE[c.driver];

    ctlsim::Controller ctl(line, options(c));
    m.controllers = {&ctl};
    bool goSent = false;
    bool acted = false;
    size_t piecesAtAction = 0;
    Clock::time_point actedAt;
    m.onPass = [&] {
        size_t pieces = ctl.pieces().size();
        if (!acted && c.action != NOTHING && c.action != UNPLUG_AT_STOP) {
            bool now =
                c.action == UNPLUG_AT_ANSWER ? ctl.stats().completed >= c.at : (long)pieces >= c.at;
            if (now) {
                acted = true;
                actedAt = Clock::now();
                piecesAtAction = pieces;
                if (c.action == PULL_AT_PIECE) {
                    line.closeMaster();
                } else {
                    m.qmpSend("{\"execute\":\"device_del\",\"arguments\":{\"id\":\"ftdi\"}}");
                }
            }
        }
        if (c.extra == STOP) {
            // The program stays stopped until QEMU has taken the adapter away.
            if (acted && !goSent && unplugged(m)) {
                goSent = true;
                m.send("go");
            }
        } else if (c.extra != NONE && c.extra != NOCLOCAL && !goSent && pieces >= 1) {
            // A pulled cable is left alone for a while before the program is ended.
            if (c.extra != KILL || (acted && Clock::now() - actedAt > std::chrono::seconds(4))) {
                goSent = true;
                m.send("go");
            }
        }
    };
    m.onLine = [&](const std::string &l) {
        if (l == "@@STOPPED" && c.action == UNPLUG_AT_STOP && !acted) {
            acted = true;
            piecesAtAction = ctl.pieces().size();
            m.qmpSend("{\"execute\":\"device_del\",\"arguments\":{\"id\":\"ftdi\"}}");
        }
    };
    m.qmpEvents.clear();
    m.send("run " + c.name + " " + device + " " + c.job + " " + EXTRA_NAME[c.extra]);
    vm::GuestRun g = m.collect(c.name, RUN_TIMEOUT_MS);
    // Bytes still on their way are part of the run.
    for (int i = 0; i < 20; i++) {
        (void)ctl.step(1);
    }
    m.onPass = nullptr;
    m.onLine = nullptr;
    m.controllers.clear();
    ASSERT_TRUE(g.done) << "the guest did not report the run; console:\n" << m.consoleLog();

    std::vector<std::string> pieces = ctl.pieces();
    if (!ctl.pending().empty()) {
        pieces.push_back(ctl.pending());
    }
    EXPECT_EQ(g.status, c.status);
    EXPECT_EQ(pieces, c.sent);
    EXPECT_EQ(ctl.stats().overlapped, 0);
    EXPECT_EQ(g.files["err"], "") << "the program wrote to stderr";
    expectConsole(c, g.files["out"], harness::opening(device, "/jobs/" + c.job, GUEST_PROGRAM),
                  device);

    const std::string &extra = g.files["extra"];
    if (c.extra == STTY) {
        EXPECT_EQ(g.files["alive"], "yes\n") << "the job had ended before the settings were read";
        std::map<std::string, std::string> values;
        std::set<std::string> flags = sttyFlags(extra, values);
        EXPECT_EQ(values["speed"], "9600") << extra;
        EXPECT_EQ(values["min"], "0") << extra;
        EXPECT_EQ(values["time"], "0") << extra;
        EXPECT_EQ(values["line"], "0") << extra;
        for (const char *f :
             {"cs8", "-parenb", "-cstopb", "clocal", "cread", "-hupcl", "-crtscts", "ignpar",
              "-icrnl", "-ixon", "-ixoff", "-opost", "-isig", "-icanon", "-iexten", "-echo"}) {
            EXPECT_EQ(flags.count(f), 1u) << f << " not in:\n" << extra;
        }
        // Raw and built from zero: nothing else is on.
        for (const std::string &f : flags) {
            bool allowed = f[0] == '-' || f == "cs8" || f == "clocal" || f == "cread" ||
                           f == "ignpar" || (f.size() >= 2 && f.back() == '0');
            EXPECT_TRUE(allowed) << f << " is on:\n" << extra;
        }
    }
    if (c.extra == NOCLOCAL) {
        EXPECT_EQ(g.files["extra-err"], "") << "clocal could not be cleared";
        // Whether a blocking open came back at once, which it does only while the port shows
        // carrier: the emulated 16550 behind a socket always does, so there the case cannot
        // tell a blocking open from the program's.
        printf("a blocking open with clocal off: %s; %s", g.files["extra-status"].c_str(),
               g.files["extra"].c_str());
        EXPECT_NE(g.files["after"].find(" clocal"), std::string::npos)
            << "the program's settings did not turn clocal on:\n"
            << g.files["after"];
    }
    if (c.extra == SECOND) {
        EXPECT_EQ(extra, harness::banner(device, "/jobs/" + c.job, GUEST_PROGRAM) +
                             "Error RS ocupado\n___Error__" + device + "\n");
        EXPECT_EQ(g.files["extra-status"], "1\n");
        EXPECT_EQ(g.files["extra-err"], "");
        EXPECT_EQ(g.files["alive"], "yes\n") << "the first job had ended before the second began";
    }
    if (c.action == PULL_AT_PIECE) {
        // Over 4 s of waiting, the counter rises about every 0.4 s.
        EXPECT_GE(trailingWaits(g.files["out"]), 4) << g.files["out"];
        std::string why;
        EXPECT_TRUE(m.reconnectUart(why)) << why;
    }
    if (c.action == UNPLUG_AT_PIECE || c.action == UNPLUG_AT_ANSWER || c.action == UNPLUG_AT_STOP) {
        ASSERT_TRUE(acted) << "the case never reached its unplug";
        ASSERT_FALSE(m.qmpReplies.empty()) << "device_del got no reply";
        EXPECT_NE(m.qmpReplies.front().find("\"return\""), std::string::npos)
            << "device_del: " << m.qmpReplies.front();
        EXPECT_EQ(pieces.size(), piecesAtAction) << "bytes reached the host after the unplug";
        plugInAgain();
    }
}

TEST_P(RealDriver, RunsTheJob) {
    const Case &c = GetParam();
    if (c.driver == PTY) {
        onPty(c);
    } else {
        onGuest(c);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RealDriver, ::testing::ValuesIn(cases()), caseName);

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Guest);
    return RUN_ALL_TESTS();
}
