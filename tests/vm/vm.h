// SPDX-License-Identifier: MIT
// A QEMU guest whose two serial lines, a 16550 UART and an FTDI USB adapter, end on the host
// in unix sockets that the shared simulated controller serves; the guest's console carries
// the host's commands in and the guest's reports out.
#ifndef TRAZOLIN_TEST_VM_H
#define TRAZOLIN_TEST_VM_H

#include "ctlsim.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vm {

// Where everything is, from the environment that tests/vm/run.sh sets.
struct Config {
    std::string qemu, kernel, initrd, sockets, jobs, logDir;
    // False, with what is missing in why, when run.sh did not set it all.
    bool fromEnvironment(std::string &why);
};

// What the guest reported for one run of the program.
struct GuestRun {
    bool done = false;                        // the guest reported the end of the run
    int status = -1;                          // the program's exit status, 128+signal if killed
    std::map<std::string, std::string> files; // "out", "err", "extra": bytes as written
};

class Machine {
  public:
    ~Machine();

    // Starts QEMU, connects to every socket and waits for the guest. False with why.
    bool boot(const Config &cfg, std::string &why);
    // Asks the guest to power off and waits for QEMU to end; kills it if it does not.
    void shutDown();
    bool up() const {
        return qemu_ > 0;
    }

    // The host ends of the guest's /dev/ttyS1 and /dev/ttyUSB0.
    ctlsim::Line uart, usb;
    // Reconnects to the UART's socket after its host end was closed.
    bool reconnectUart(std::string &why);

    // Controllers stepped while the machine is pumped.
    std::vector<ctlsim::Controller *> controllers;
    // Called on every pass of the pump, for the actions a case takes at its moments.
    std::function<void()> onPass;
    // Called with each other @@ line the guest prints during a run.
    std::function<void(const std::string &)> onLine;

    // Sends one command line to the guest.
    void send(const std::string &line);
    // Pumps until the guest prints a line starting with prefix; returns it, or "" after
    // timeoutMs (or when QEMU ended).
    std::string waitFor(const std::string &prefix, int timeoutMs);
    // Pumps until the guest has reported the run called name.
    GuestRun collect(const std::string &name, int timeoutMs);

    // Sends a QMP command (JSON) without waiting; its reply is collected by the pump.
    void qmpSend(const std::string &json);
    // Sends a QMP command and pumps until its reply; returns the reply line ("" on timeout).
    std::string qmp(const std::string &json, int timeoutMs);
    // QMP reply lines not yet taken, and the events seen.
    std::deque<std::string> qmpReplies;
    std::vector<std::string> qmpEvents;

    // Everything the guest printed, for failure messages.
    const std::string &consoleLog() const {
        return log_;
    }

  private:
    void pump(int maxWaitMs);
    void readConsole();
    void readQmp();
    bool alive();

    Config cfg_;
    pid_t qemu_ = -1;
    int console_ = -1;
    int qmp_ = -1;
    std::string conBuf_, qmpBuf_, log_;
    std::deque<std::string> lines_;
    FILE *logFile_ = nullptr;
};

// Decodes base64, ignoring line breaks. Returns false on anything else that is not base64.
bool decodeBase64(const std::string &text, std::string &out);

} // namespace vm

#endif
