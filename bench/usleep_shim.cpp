// SPDX-License-Identifier: MIT
// Benchmark-only preload (LD_PRELOAD), never linked into a program: every usleep() sleeps
// its time divided by BENCH_USLEEP_DIVISOR (default 100) through the C library's own
// usleep, so a long job runs in minutes with the same calls in the same order. If
// BENCH_SHIM_REPORT names a file, the calls counted and the peak RSS (VmHWM) at exit are
// appended to it, with the anonymous RSS then. No heap is used, so the figures are not moved by the
// shim itself.
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using UsleepFn = int (*)(useconds_t);

UsleepFn realUsleep = nullptr;
unsigned long divisor = 100;
unsigned long calls = 0;

// Reads a field of /proc/self/status (in KiB) through a stack buffer; 0 if it cannot.
long statusKib(const char *field) {
    char buf[4096];
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    ssize_t n = read(fd, buf, sizeof buf - 1);
    (void)close(fd);
    if (n <= 0) {
        return 0;
    }
    buf[n] = '\0';
    const char *p = strstr(buf, field);
    return p != nullptr ? strtol(p + strlen(field), nullptr, 10) : 0;
}

__attribute__((constructor)) void shimStart() {
    realUsleep = reinterpret_cast<UsleepFn>(dlsym(RTLD_NEXT, "usleep"));
    const char *d = getenv("BENCH_USLEEP_DIVISOR");
    if (d != nullptr) {
        unsigned long v = strtoul(d, nullptr, 10);
        if (v > 0) {
            divisor = v;
        }
    }
}

// Appends "name=value " to the line; printf would map in code the caller may never use.
size_t put(char *line, size_t at, const char *name, unsigned long value) {
    size_t n = strlen(name);
    memcpy(line + at, name, n);
    at += n;
    line[at++] = '=';
    char digits[24];
    size_t d = 0;
    do {
        digits[d++] = (char)('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (d > 0) {
        line[at++] = digits[--d];
    }
    line[at++] = ' ';
    return at;
}

__attribute__((destructor)) void shimEnd() {
    const char *path = getenv("BENCH_SHIM_REPORT");
    if (path == nullptr) {
        return;
    }
    char line[128];
    size_t len = put(line, 0, "usleep_calls", calls);
    len = put(line, len, "shim_hwm_kib", (unsigned long)statusKib("VmHWM:"));
    len = put(line, len, "shim_anon_kib", (unsigned long)statusKib("RssAnon:"));
    line[len - 1] = '\n';
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, line, len);
        (void)close(fd);
    }
}

} // namespace

extern "C" int usleep(useconds_t us) {
    calls++;
    if (realUsleep == nullptr) {
        return 0;
    }
    return realUsleep(us / (useconds_t)divisor);
}
