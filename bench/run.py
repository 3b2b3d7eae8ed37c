#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmark: the real trazolin against trazolin-sim with zero controller delay.

Prints a table of medians over several runs, as ratios to the ideal where there is one:
per-line cycle (ideal 11 ticks of 10 ms), cost of a skipped comment line in ticks, CPU
share while a line is outstanding, peak RSS, start-up time to the prompt, and the effect
of a 1 ns timer slack on the tick. Not part of the tests: the numbers depend on the load.

  python3 bench/run.py --build build [--runs 3] [--quick]
"""
import argparse
import ctypes
import json
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TICK = 0.010
IDEAL_CYCLE = 11 * TICK
PR_SET_TIMERSLACK = 29


def peak_rss_kib(pid):
    """VmHWM of a running process; 0 once it has gone.

    wait4's ru_maxrss cannot be used: it keeps the high-water mark of the forked Python
    from before the exec, which is larger than the whole of trazolin."""
    try:
        with open('/proc/%d/status' % pid) as f:
            for line in f:
                if line.startswith('VmHWM:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_ns(pid):
    """CPU time the process has used so far, in ns, from the scheduler's own count."""
    try:
        with open('/proc/%d/schedstat' % pid) as f:
            return int(f.read().split()[0])
    except OSError:
        return 0


def probe(args):
    """Runs inside trazolin-sim: starts trazolin, times it, and reports its own rusage."""
    out_path, slack, stop_after, cmd = args[0], int(args[1]), float(args[2]), args[4:]
    window = [float(x) for x in args[3].split(':')]

    def set_slack():
        if slack > 0:
            ctypes.CDLL(None, use_errno=True).prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0)

    t0 = time.monotonic()
    t_stop = t0
    child = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0,
                             preexec_fn=set_slack)
    fd = child.stdout.fileno()
    seen = b''
    hwm = 0
    end_times = []
    while b'PULSA ENTER' not in seen:
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        seen += chunk
    t_prompt = time.monotonic()
    # Read once the program is at its prompt, so that any slack it sets itself shows.
    try:
        with open('/proc/%d/timerslack_ns' % child.pid) as f:
            slack_seen = int(f.read())
    except OSError:
        slack_seen = -1
    child.stdin.write(b'\n')
    child.stdin.close()
    # Timed events after the prompt: CPU samples, and the stop of a long job.
    events = []
    if window[1] > 0:
        events += [(t_prompt + window[0], 'cpu0'), (t_prompt + window[1], 'cpu1')]
    if stop_after > 0:
        events.append((t_prompt + stop_after, 'stop'))
    events.sort()
    cpu = {}
    while True:
        if events:
            left = events[0][0] - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                kind = events.pop(0)[1]
                if kind == 'stop':
                    os.kill(child.pid, signal.SIGTERM)
                    t_stop = time.monotonic()
                else:
                    cpu[kind] = (time.monotonic(), cpu_ns(child.pid))
                continue
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        seen += chunk
        hwm = max(hwm, peak_rss_kib(child.pid))
        ends = seen.count(b'\nEND')
        if ends > len(end_times):
            end_times += [time.monotonic()] * (ends - len(end_times))
    _, status, ru = os.wait4(child.pid, 0)
    t_exit = time.monotonic()
    result = {
        'prompt': t_prompt - t0,
        'run': (t_stop if stop_after > 0 else t_exit) - t_prompt,
        'cpu': ru.ru_utime + ru.ru_stime,
        'maxrss_kib': hwm,
        'status': status,
        'cpu_share': ((cpu['cpu1'][1] - cpu['cpu0'][1]) / 1e9 /
                      (cpu['cpu1'][0] - cpu['cpu0'][0]) if len(cpu) == 2 else -1.0),
        'ends': len(end_times),
        # Pace between the first and the last reply seen, free of start and stop effects.
        'pace': ((end_times[-1] - end_times[0]) / (len(end_times) - 1)
                 if len(end_times) > 1 else 0.0),
        'slack_ns': slack_seen,
    }
    with open(out_path, 'w') as f:
        json.dump(result, f)
    return 0


class Bench:
    def __init__(self, build, runs, tmp):
        self.sim = os.path.join(build, 'trazolin-sim')
        self.prog = os.path.join(build, 'trazolin')
        self.slack_probe = os.path.join(build, 'slack_probe')
        self.runs = runs
        self.tmp = tmp
        self.rss = []
        self.prompts = []

    def job(self, name, lines):
        path = os.path.join(self.tmp, name)
        with open(path, 'w') as f:
            f.writelines(lines)
        return path

    def run_once(self, job, delay_ms=0, slack=0, stop_after=0.0, window=(0, 0)):
        out = os.path.join(self.tmp, 'probe.json')
        cmd = [self.sim, '--quiet', '--delay', str(delay_ms), '--',
               sys.executable, os.path.abspath(__file__), '--probe', out, str(slack),
               str(stop_after), '%g:%g' % window, self.prog, '{}', job]
        subprocess.run(cmd, stdout=subprocess.DEVNULL, check=False)
        with open(out) as f:
            r = json.load(f)
        if stop_after == 0 and r['status'] != 0:
            raise RuntimeError('trazolin failed on %s: status %d' % (job, r['status']))
        self.rss.append(r['maxrss_kib'])
        self.prompts.append(r['prompt'])
        return r

    def median(self, job, key, runs=None, **kw):
        results = [self.run_once(job, **kw) for _ in range(runs or self.runs)]
        return statistics.median(r[key] for r in results), results


def command_lines(n):
    return ['G1 X%d Y%d\n' % (i, i) for i in range(n)]


def main():
    if len(sys.argv) > 1 and sys.argv[1] == '--probe':
        return probe(sys.argv[2:])
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--build', default='build', help='build directory (default: build)')
    ap.add_argument('--runs', type=int, default=3, help='runs per measurement (default 3)')
    ap.add_argument('--quick', action='store_true', help='shorter jobs, for a smoke run')
    opt = ap.parse_args()

    rows = []

    def row(what, value, ratio, target):
        rows.append((what, value, ratio, target))
        print('  %-44s %-14s %-12s %s' % (what, value, ratio, target), file=sys.stderr)

    with tempfile.TemporaryDirectory() as tmp:
        b = Bench(opt.build, opt.runs, tmp)
        small, large = (20, 100) if opt.quick else (50, 500)
        comments = 100 if opt.quick else 500

        # Per-line cycle, and its marginal cost between the two lengths.
        empty = b.job('empty.plo', [])
        t_empty, _ = b.median(empty, 'run')
        cycle = {}
        rss_by_n = {}
        for n in (small, large):
            job = b.job('job%d.plo' % n, command_lines(n))
            t, res = b.median(job, 'run')
            cycle[n] = (t, res)
            rss_by_n[n] = statistics.median(r['maxrss_kib'] for r in res)
            row('per-line cycle, N=%d' % n, '%.1f ms' % ((t - t_empty) / n * 1e3),
                '%.4f' % ((t - t_empty) / n / IDEAL_CYCLE), 'within 3% of 11 ticks')
        marginal = (cycle[large][0] - cycle[small][0]) / (large - small)
        row('marginal cycle, N=%d..%d' % (small, large), '%.1f ms' % (marginal * 1e3),
            '%.4f' % (marginal / IDEAL_CYCLE), 'no growth with length')
        row('cycle N=%d / cycle N=%d' % (large, small), '',
            '%.4f' % (((cycle[large][0] - t_empty) / large) /
                      ((cycle[small][0] - t_empty) / small)), '1.00')

        # A skipped comment line: one tick.
        job = b.job('comments.plo', ['# comment %d\n' % i for i in range(comments)])
        t, _ = b.median(job, 'run')
        ticks = (t - t_empty) / comments / TICK
        row('skipped comment line (%d lines)' % comments, '%.3f ticks' % ticks,
            '%.4f' % ticks, '1 tick')

        # CPU while one line is outstanding for several seconds.
        one = b.job('one.plo', command_lines(1))
        wait_s = 2 if opt.quick else 5
        # The scheduler's CPU count over the middle of the wait, start and stop excluded.
        share = statistics.median(
            b.run_once(one, delay_ms=wait_s * 1000, window=(1, wait_s - 0.5))['cpu_share']
            for _ in range(b.runs))
        row('CPU while waiting %d s' % wait_s, '%.3f ms/s' % (share * 1e3),
            '%.3f%%' % (share * 100), '< 0.5% of one core')

        # A 100 000-line job would take about 3 hours at 11 ticks a line: run its first
        # seconds only, to show that its pace and memory are those of a short job.
        big = b.job('big.plo', command_lines(100000))
        stop = 3.0 if opt.quick else 10.0
        big_runs = [b.run_once(big, stop_after=stop) for _ in range(b.runs)]
        big_cycle = statistics.median(r['pace'] for r in big_runs)
        big_rss = statistics.median(r['maxrss_kib'] for r in big_runs)
        row('100 000-line job, first %.0f s: cycle' % stop, '%.1f ms' % (big_cycle * 1e3),
            '%.4f' % (big_cycle / IDEAL_CYCLE), 'as short jobs')
        row('  extrapolated to all 100 000 lines', '%.1f h' % (big_cycle * 1e5 / 3600), '', '')

        # Memory and start-up, over every run above.
        row('peak RSS, N=%d / N=%d / 100 000' % (small, large),
            '%d/%d/%d KiB' % (rss_by_n[small], rss_by_n[large], big_rss),
            '%.3f' % (big_rss / rss_by_n[small]), '< 4 MiB, no growth')
        row('peak RSS, worst of all runs', '%d KiB' % max(b.rss),
            '%.3f' % (max(b.rss) / 4096), '< 4 MiB')
        row('start-up to prompt', '%.1f ms' % (statistics.median(b.prompts) * 1e3), '', '')

        # Timer slack: the same job started with the default slack and with 1 ns (inherited
        # across the exec); 'runs with' is what the program has at its prompt.
        job = os.path.join(tmp, 'job%d.plo' % small)
        pairs = []
        for _ in range(b.runs):
            # Alternating keeps a change in load from favouring one side.
            d = b.run_once(job)
            s = b.run_once(job, slack=1)
            pairs.append((d['run'], s['run'], d['slack_ns'], s['slack_ns']))
        t_def = statistics.median(p[0] for p in pairs)
        t_one = statistics.median(p[1] for p in pairs)
        row('cycle N=%d, started at default slack, runs with %d ns' % (small, pairs[0][2]), '%.1f ms' % ((t_def - t_empty) / small * 1e3),
            '%.4f' % ((t_def - t_empty) / small / IDEAL_CYCLE), '')
        row('cycle N=%d, started at 1 ns slack, runs with %d ns' % (small, pairs[0][3]),
            '%.1f ms' % ((t_one - t_empty) / small * 1e3),
            '%.4f' % ((t_one - t_empty) / small / IDEAL_CYCLE), '')

    print('| measure | median | ratio | target |')
    print('|---|---|---|---|')
    for what, value, ratio, target in rows:
        print('| %s | %s | %s | %s |' % (what.strip(), value, ratio, target))
    if os.path.exists(b.slack_probe):
        print()
        print('```')
        sys.stdout.flush()
        subprocess.run([b.slack_probe, '300', '3'], check=False)
        print('```')
    return 0


if __name__ == '__main__':
    sys.exit(main())
