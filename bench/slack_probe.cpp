// SPDX-License-Identifier: MIT
// How long does usleep(10000), the job loop's tick, really take? Prints the median and mean
// overshoot with the default timer slack and with prctl(PR_SET_TIMERSLACK, 1).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

namespace {

struct Result {
    double medianUs;
    double meanUs;
    double p99Us;
};

Result measure(int count) {
    std::vector<double> us;
    us.reserve((size_t)count);
    for (int i = 0; i < count; i++) {
        const auto t0 = std::chrono::steady_clock::now();
        usleep(10000);
        const auto t1 = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::vector<double> sorted = us;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (double v : us) {
        sum += v;
    }
    return {sorted[sorted.size() / 2], sum / (double)us.size(), sorted[sorted.size() * 99 / 100]};
}

void show(const char *label, long slackNs, const Result &r) {
    printf("%-14s %9ld %10.1f %+8.2f%% %10.1f %+8.2f%% %10.1f\n", label, slackNs, r.medianUs,
           (r.medianUs / 10000.0 - 1) * 100, r.meanUs, (r.meanUs / 10000.0 - 1) * 100, r.p99Us);
}

} // namespace

int main(int argc, char **argv) {
    const int count = argc > 1 ? atoi(argv[1]) : 300;
    const int rounds = argc > 2 ? atoi(argv[2]) : 3;
    const long defaultSlack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    printf("usleep(10000), %d sleeps per round, rounds alternate\n", count);
    printf("%-14s %9s %10s %9s %10s %9s %10s\n", "timer slack", "ns", "median us", "over",
           "mean us", "over", "p99 us");
    // Alternating rounds keeps a change in machine load from favouring one setting.
    for (int round = 0; round < rounds; round++) {
        (void)prctl(PR_SET_TIMERSLACK, defaultSlack, 0, 0, 0);
        show("default", defaultSlack, measure(count));
        (void)prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
        show("1 ns", prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), measure(count));
    }
    return 0;
}
