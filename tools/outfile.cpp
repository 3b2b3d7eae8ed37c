// SPDX-License-Identifier: MIT
#include "outfile.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace outfile {

namespace {

// The temporary file beside the output, removed if a signal ends the run before the rename.
char tempPath[PATH_MAX + 32];

void onSignal(int sig) {
    if (tempPath[0] != '\0') {
        unlink(tempPath);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

const int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

void blockSignals(bool block, sigset_t &old) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : CLEANUP_SIGNALS) {
        sigaddset(&set, sig);
    }
    sigprocmask(block ? SIG_BLOCK : SIG_SETMASK, block ? &set : &old, block ? &old : nullptr);
}

} // namespace

const char *kindOf(mode_t m) {
    return S_ISDIR(m)    ? "a directory"
           : S_ISCHR(m)  ? "a character device"
           : S_ISBLK(m)  ? "a block device"
           : S_ISFIFO(m) ? "a FIFO"
           : S_ISSOCK(m) ? "a socket"
                         : "not a regular file";
}

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Resolved resolve(const char *given, Target &t, std::string &why) {
    t.path = given;
    t.exists = false;
    struct stat st;
    if (lstat(given, &st) != 0) {
        if (errno != ENOENT) {
            why = strerror(errno);
            return Resolved::Error;
        }
        return Resolved::Ok;
    }
    if (S_ISLNK(st.st_mode)) {
        char *real = realpath(given, nullptr);
        if (real == nullptr) {
            why = std::string("a symbolic link to ") +
                  (errno == ENOENT ? "nothing that exists" : strerror(errno));
            return Resolved::Error;
        }
        t.path = real;
        free(real);
        if (stat(t.path.c_str(), &st) != 0) {
            why = strerror(errno);
            return Resolved::Error;
        }
    }
    if (!S_ISREG(st.st_mode)) {
        why = kindOf(st.st_mode);
        return Resolved::NotRegular;
    }
    t.exists = true;
    t.st = st;
    return Resolved::Ok;
}

void installCleanup() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : CLEANUP_SIGNALS) {
        sigaddset(&sa.sa_mask, sig);
    }
    for (int sig : CLEANUP_SIGNALS) {
        struct sigaction was;
        // A signal ignored when we were started stays ignored, as for any program.
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN) {
            sigaction(sig, &sa, nullptr);
        }
    }
}

int besideTarget(const Target &t) {
    const size_t slash = t.path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : t.path.substr(0, slash);
    const std::string base = slash == std::string::npos ? t.path : t.path.substr(slash + 1);
    std::string tmp = dir + "/." + base + ".XXXXXX";
    if (tmp.size() >= sizeof tempPath) {
        errno = ENAMETOOLONG;
        return -1;
    }
    sigset_t old;
    blockSignals(true, old);
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd >= 0) {
        memcpy(tempPath, tmp.c_str(), tmp.size() + 1);
    }
    const int e = errno;
    blockSignals(false, old);
    errno = e;
    return fd;
}

void dropTemp() {
    sigset_t old;
    blockSignals(true, old);
    if (tempPath[0] != '\0') {
        unlink(tempPath);
        tempPath[0] = '\0';
    }
    blockSignals(false, old);
}

int commit(int fd, const Target &t) {
    // A replaced file keeps its mode and, where it may, its owner and group.
    const mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, t.exists ? t.st.st_mode & 07777 : 0666 & ~mask) == 0;
    if (ok && t.exists && fchown(fd, t.st.st_uid, t.st.st_gid) != 0 &&
        fchown(fd, (uid_t)-1, t.st.st_gid) != 0) {
        // not ours to give away: it stays ours, as a new file would be
    }
    ok = ok && fsync(fd) == 0;
    int e = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok) {
        sigset_t old;
        blockSignals(true, old);
        ok = rename(tempPath, t.path.c_str()) == 0;
        e = errno;
        if (ok) {
            tempPath[0] = '\0';
        }
        blockSignals(false, old);
    }
    if (!ok) {
        dropTemp();
        return e;
    }
    return 0;
}

} // namespace outfile
