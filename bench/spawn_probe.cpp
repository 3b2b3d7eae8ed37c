// SPDX-License-Identifier: MIT
// Lean harness for the benchmark: starts a program with posix_spawn on two pipes, times
// it to its prompt, sends the keys, drains its output to the end and appends what wait4
// and /proc say about it to OUT, as one key=value line. C-style on purpose: with only the
// C library loaded it stays small, since its own peak RSS at the spawn ends up in the
// child's ru_maxrss.
//   spawn_probe [-m MARKER] [-k KEYS] [-c TEXT] [-w A:B] [-p LIB] [-e NAME=VALUE]...
//               -o OUT -- PROGRAM [ARGS...]
// -m  text that ends the start-up (default "PULSA ENTER"); -k  keys sent then (default "\n");
// -c  text whose occurrences in the output are counted (default "\nEND");
// -w  CPU (schedstat) sampled A and B seconds after the keys; -p  preload LIB in the child
// only; -e  extra environment for the child.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Reads a small /proc file into buf, NUL-terminated; empty if it cannot.
void slurp(const char *path, char *buf, size_t size) {
    buf[0] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    ssize_t n = read(fd, buf, size - 1);
    buf[n > 0 ? n : 0] = '\0';
    (void)close(fd);
}

long procField(const char *path, const char *field) {
    char buf[4096];
    slurp(path, buf, sizeof buf);
    const char *at = strstr(buf, field);
    return at == nullptr ? 0 : strtol(at + strlen(field), nullptr, 10);
}

long long schedNs(const char *path) {
    char buf[256];
    slurp(path, buf, sizeof buf);
    return buf[0] == '\0' ? -1 : strtoll(buf, nullptr, 10);
}

// Counts occurrences of a text across chunk boundaries.
struct Counter {
    const char *text;
    size_t len;
    char tail[64];
    size_t tailLen;
    long count;
};

void feed(Counter &c, const char *p, size_t n) {
    static char joined[64 + 65536];
    while (n > 0) {
        size_t take = n < 65536 ? n : 65536;
        memcpy(joined, c.tail, c.tailLen);
        memcpy(joined + c.tailLen, p, take);
        size_t all = c.tailLen + take;
        for (const char *s = joined;
             (s = (const char *)memmem(s, all - (size_t)(s - joined), c.text, c.len)) != nullptr;
             s++) {
            c.count++;
        }
        c.tailLen = c.len - 1 < all ? c.len - 1 : all;
        memcpy(c.tail, joined + all - c.tailLen, c.tailLen);
        p += take;
        n -= take;
    }
}

int usage() {
    fputs("usage: spawn_probe [-m MARKER] [-k KEYS] [-c TEXT] [-w A:B] [-p LIB] "
          "[-e NAME=VALUE]... -o OUT -- PROGRAM [ARGS...]\n",
          stderr);
    return 2;
}

} // namespace

int main(int argc, char *argv[]) {
    const char *marker = "PULSA ENTER";
    const char *keys = "\n";
    const char *outPath = nullptr;
    double winA = 0;
    double winB = 0;
    Counter counter = {"\nEND", 4, {0}, 0, 0};
    enum { MAX_ENV = 16 };
    static char preload[4096];
    const char *extraEnv[MAX_ENV];
    int extra = 0;
    bool preloading = false;
    int c = 0;
    while ((c = getopt(argc, argv, "+m:k:c:w:p:e:o:")) != -1) {
        switch (c) {
        case 'm':
            marker = optarg;
            break;
        case 'k':
            keys = optarg;
            break;
        case 'c':
            counter.text = optarg;
            counter.len = strlen(optarg);
            if (counter.len == 0 || counter.len > sizeof counter.tail) {
                return usage();
            }
            break;
        case 'w':
            if (sscanf(optarg, "%lf:%lf", &winA, &winB) != 2) {
                return usage();
            }
            break;
        case 'p':
            snprintf(preload, sizeof preload, "LD_PRELOAD=%s", optarg);
            preloading = true;
            break;
        case 'e':
            if (extra == MAX_ENV - 1) {
                return usage();
            }
            extraEnv[extra++] = optarg;
            break;
        case 'o':
            outPath = optarg;
            break;
        default:
            return usage();
        }
    }
    if (optind >= argc || outPath == nullptr) {
        return usage();
    }
    if (preloading) {
        extraEnv[extra++] = preload;
    }

    // The child's environment: ours, with the extra entries in front, and our own
    // LD_PRELOAD dropped when the child gets one.
    size_t envCount = 0;
    while (environ[envCount] != nullptr) {
        envCount++;
    }
    char **env = (char **)calloc(envCount + (size_t)extra + 1, sizeof *env);
    if (env == nullptr) {
        return 1;
    }
    size_t e = 0;
    for (int i = 0; i < extra; i++) {
        env[e++] = (char *)extraEnv[i];
    }
    for (size_t i = 0; i < envCount; i++) {
        if (!preloading || strncmp(environ[i], "LD_PRELOAD=", 11) != 0) {
            env[e++] = environ[i];
        }
    }
    env[e] = nullptr;

    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        perror("spawn_probe: pipe");
        return 1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);

    // Our own high-water mark as the child is started: a ru_maxrss at or below it says
    // nothing about the child.
    const long selfHwm = procField("/proc/self/status", "VmHWM:");
    const double t0 = now();
    pid_t pid = -1;
    int err = posix_spawn(&pid, argv[optind], &fa, nullptr, &argv[optind], env);
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) {
        fprintf(stderr, "spawn_probe: %s: %s\n", argv[optind], strerror(err));
        return 127;
    }
    (void)close(in[0]);
    (void)close(out[1]);

    // Up to the prompt.
    static char seen[65536];
    size_t seenLen = 0;
    static char buf[65536];
    double tPrompt = -1;
    const size_t markerLen = strlen(marker);
    while (tPrompt < 0) {
        ssize_t n = read(out[0], seen + seenLen, sizeof seen - seenLen);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        seenLen += (size_t)n;
        if (memmem(seen, seenLen, marker, markerLen) != nullptr) {
            tPrompt = now();
        }
    }
    char statusPath[64];
    char schedPath[64];
    char slackPath[64];
    snprintf(statusPath, sizeof statusPath, "/proc/%d/status", (int)pid);
    snprintf(schedPath, sizeof schedPath, "/proc/%d/schedstat", (int)pid);
    snprintf(slackPath, sizeof slackPath, "/proc/%d/timerslack_ns", (int)pid);
    char slack[64];
    slurp(slackPath, slack, sizeof slack);
    const long slackNs = slack[0] != '\0' ? strtol(slack, nullptr, 10) : -1;
    const long hwmAtPrompt = procField(statusPath, "VmHWM:");
    const long anonAtPrompt = procField(statusPath, "RssAnon:");
    long hwm = hwmAtPrompt;
    const size_t keysLen = strlen(keys);
    if (keysLen > 0 && write(in[1], keys, keysLen) != (ssize_t)keysLen) {
        perror("spawn_probe: write");
    }
    (void)close(in[1]);
    const double tKeys = now();
    feed(counter, seen, seenLen);

    // To the end, sampling the peak RSS and, if asked, the CPU over a window.
    double sampleAt[2] = {tKeys + winA, tKeys + winB};
    double sampledT[2] = {0, 0};
    long long sampledNs[2] = {-1, -1};
    int nextSample = winB > 0 ? 0 : 2;
    double lastHwm = 0;
    for (;;) {
        int timeout = -1;
        if (nextSample < 2) {
            double left = sampleAt[nextSample] - now();
            timeout = left > 0 ? (int)(left * 1000) + 1 : 0;
        }
        struct pollfd p = {out[0], POLLIN, 0};
        int r = poll(&p, 1, timeout);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (nextSample < 2 && now() >= sampleAt[nextSample]) {
            sampledT[nextSample] = now();
            sampledNs[nextSample] = schedNs(schedPath);
            nextSample++;
        }
        if (r <= 0) {
            continue;
        }
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        feed(counter, buf, (size_t)n);
        // Reading the status costs some microseconds: at most once a millisecond.
        if (now() - lastHwm > 0.001) {
            long h = procField(statusPath, "VmHWM:");
            hwm = h > hwm ? h : hwm;
            lastHwm = now();
        }
    }
    int st = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof ru);
    while (wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
    }
    const double tExit = now();
    (void)close(out[0]);
    free(env);

    double cpuShare = -1;
    if (sampledNs[0] >= 0 && sampledNs[1] >= 0 && sampledT[1] > sampledT[0]) {
        cpuShare = (double)(sampledNs[1] - sampledNs[0]) * 1e-9 / (sampledT[1] - sampledT[0]);
    }
    const int status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    FILE *f = fopen(outPath, "a");
    if (f == nullptr) {
        perror(outPath);
        return 1;
    }
    fprintf(f,
            "prompt_s=%.9f run_s=%.9f cpu_s=%.6f maxrss_kib=%ld hwm_prompt_kib=%ld "
            "anon_prompt_kib=%ld hwm_kib=%ld "
            "self_hwm_kib=%ld status=%d count=%ld cpu_share=%.9f slack_ns=%ld\n",
            tPrompt > 0 ? tPrompt - t0 : -1.0, tExit - tKeys,
            (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6,
            ru.ru_maxrss, hwmAtPrompt, anonAtPrompt, hwm, selfHwm, status, counter.count, cpuShare,
            slackNs);
    fclose(f);
    return 0;
}
