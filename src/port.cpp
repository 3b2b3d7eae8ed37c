// SPDX-License-Identifier: MIT
#include "port.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

const char *MODEMDEVICE = nullptr;
int fdrs232 = 0;
struct termios newtermios;

// Set only once this process holds the lock and made the line exclusive; a refused process
// must leave the other sender's exclusive mode alone.
static volatile sig_atomic_t exclusiveSet = 0;

// A signal that ends the program still ends it, but not before the exclusive mode is
// cleared: on a device that something else keeps open it would refuse the next job.
static void clearExclusiveAndDie(int sig) {
    if (exclusiveSet != 0) {
        (void)ioctl(fdrs232, TIOCNXCL);
    }
    (void)signal(sig, SIG_DFL);
    (void)raise(sig); // delivered as soon as this handler returns
}

// Gives sig the handler, unless it was ignored at start (nohup, a job started in the
// background): it then stays ignored, as the caller asked.
static void clearExclusiveOn(int sig, const struct sigaction &sa) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
        return;
    }
    (void)sigaction(sig, &sa, nullptr);
}

// Every signal whose default action ends the program or dumps its core; SIGKILL and SIGSTOP
// cannot be caught, nor can 32 and 33, which the C library keeps below SIGRTMIN. The crash
// signals too: after the handler the fault, or the raise, ends the program with its core.
static void clearExclusiveOnSignals() {
    static const int ending[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                                 SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                                 SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                                 SIGPROF, SIGIO,   SIGPWR,    SIGSYS};
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = clearExclusiveAndDie;
    (void)sigemptyset(&sa.sa_mask);
    for (int sig : ending) {
        clearExclusiveOn(sig, sa);
    }
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) {
        clearExclusiveOn(sig, sa);
    }
}

// Says why a set-up step failed, on the line before the step's own: a path that is no
// terminal, such as a job file given first, in words, any other reason as the system gives it.
static void printReason(int why) {
    if (why == ENOTTY) {
        puts("(no es un puerto serie)");
    } else {
        printf("(%s)\n", strerror(why));
    }
}

int IniRs232() {
    exclusiveSet = 0;
    do {
        fdrs232 = open(MODEMDEVICE, O_RDWR | O_NOCTTY | O_NONBLOCK);
    } while (fdrs232 < 0 && errno == EINTR);
    if (fdrs232 < 0) {
        // The common reasons, said before the caller names the device: another sender made
        // the line exclusive, the adapter is not there, or the user may not use it.
        if (errno == EBUSY) {
            puts("Error RS ocupado");
        } else if (errno == ENOENT || errno == ENODEV || errno == ENXIO) {
            puts("Error RS no existe");
        } else if (errno == EACCES || errno == EPERM) {
            puts("Error RS sin permiso");
        }
        return -1;
    }
    // Before anything touches the line: a second sender must leave the first one's job,
    // its replies and its settings exactly as they are.
    int locked = 0;
    do {
        locked = flock(fdrs232, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        puts("Error RS ocupado");
        return -1;
    }
    // Later opens then fail with EBUSY (root excepted, whom the lock stops). Something that
    // is no terminal refuses this; the flush below reports that as it always has. Marked
    // first, so that no signal can come between the mode and the mark.
    clearExclusiveOnSignals();
    exclusiveSet = 1;
    if (ioctl(fdrs232, TIOCEXCL) != 0) {
        exclusiveSet = 0;
    }

    // Built from zero on purpose: whatever the device was left in must not leak in.
    std::memset(&newtermios, 0, sizeof newtermios);
    newtermios.c_cflag = B9600 | CS8 | CLOCAL | CREAD;
    newtermios.c_iflag = IGNPAR;
    newtermios.c_oflag = 0;
    newtermios.c_lflag = 0;
    newtermios.c_cc[VMIN] = 0;
    newtermios.c_cc[VTIME] = 0;
    // The record was just zeroed and B9600 is a valid speed, so these cannot fail.
    (void)cfsetospeed(&newtermios, B9600);
    (void)cfsetispeed(&newtermios, B9600);

    if (tcflush(fdrs232, TCIFLUSH) != 0) {
        printReason(errno);
        puts("Error RS 1");
        return -1;
    }
    if (tcflush(fdrs232, TCOFLUSH) != 0) {
        printReason(errno);
        puts("Error RS 2");
        return -1;
    }
    if (tcsetattr(fdrs232, TCSANOW, &newtermios) != 0) {
        printReason(errno);
        puts("Error RS 3");
        return -1;
    }
    // The descriptor is already non-blocking from open(); this only restates it.
    (void)fcntl(fdrs232, F_SETFL, O_NONBLOCK);

    printf("YES-- %s \n", MODEMDEVICE);
    return 0;
}

int CloseRs232() {
    // The exclusive mode outlives this descriptor while anything else keeps the device
    // open; a hung-up line refuses the ioctl, and then nobody can open it anyway.
    if (exclusiveSet != 0) {
        (void)ioctl(fdrs232, TIOCNXCL);
        exclusiveSet = 0;
    }
    // Nothing useful can be done about a failed close on the way out.
    (void)close(fdrs232);
    return 0;
}

// Waits until the line takes more output. Returns 0 when writable, -1 on hang-up or error.
static int waitWritable() {
    for (;;) {
        struct pollfd p = {fdrs232, POLLOUT, 0};
        int r = poll(&p, 1, -1);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            errno = EIO;
            return -1;
        }
        if ((p.revents & POLLOUT) != 0) {
            return 0;
        }
    }
}

int PrintSerial(const char *text) {
    const size_t len = strlen(text);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fdrs232, text + done, len - done);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitWritable() != 0) {
                return -1;
            }
            continue;
        }
        if (n == 0) {
            errno = EIO; // a tty never takes zero bytes of a non-empty write
        }
        return -1;
    }
    return 0;
}

int CheckRs232() {
    struct pollfd p = {fdrs232, POLLIN, 0};
    int r = poll(&p, 1, 0);
    if (r < 0) {
        // An interrupted check says nothing about the line; the next one will.
        return errno == EINTR ? 0 : -1;
    }
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        errno = EIO;
        return -1;
    }
    return 0;
}

void DelayMs(int ms) {
    if (ms > 0) {
        usleep((useconds_t)ms * 1000U);
    }
}
