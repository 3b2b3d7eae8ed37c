#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmark: the real trazolin against trazolin-sim, each figure beside its limit.

The limits are small reference programs built in bench/, run in the same session as
trazolin, side by side with it or alternating with it: ref_sleep (the bare 10 ms tick),
ref_poll (the tick with the line read every 11th tick, making the program's system calls)
and ref_prompt (opens the line, prints the prompt, reads one key). Prints a Markdown table
of medians and ratios on standard output once it is done, and its progress on standard error
as it goes. A run takes about 5 minutes, 1.5 with --quick (shorter jobs and waits), on an
idle machine at --runs 3; more runs take longer.
Not part of the tests: the times depend on the machine's load; the instruction counts
(valgrind --tool=callgrind) do not.

  python3 bench/run.py --build build [--runs 3] [--quick]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TICK = 0.010
# valgrind's notes that it lets the line's TIOCEXCL and TIOCNXCL through unchecked: noise.
VALGRIND_NOISE = ('unhandled ioctl', 'could cause spurious value errors',
                  'README_MISSING_SYSCALL_OR_IOCTL')
IDEAL_CYCLE = 11 * TICK
PROMPT = b'PULSA ENTER'
# The preloaded shim divides each sleep by this: 10 us ticks, which the simulator still
# answers within 11 of, so a line keeps its 11 ticks.
FAST_DIVISOR = 1000
# Under callgrind the program runs some 50 times slower: 100 us ticks.
CALLGRIND_DIVISOR = 100


def py_probe(argv):
    """Runs inside trazolin-sim: start-up to the prompt through Python's subprocess.

    argv: OUT ROUNDS SPAWN_PROBE PROBE_OUT then JSON argv lists, {} already replaced by
    the simulator. Each round times every command with Popen as it is (vfork, then exec),
    with a preexec_fn (which makes Python fork itself), and with the C harness."""
    out, rounds, spawn_probe, probe_out = argv[0], int(argv[1]), argv[2], argv[3]
    cmds = [json.loads(a) for a in argv[4:]]

    def through_python(cmd, preexec):
        kw = {'preexec_fn': (lambda: None)} if preexec else {}
        t0 = time.monotonic()
        child = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0,
                                 **kw)
        seen = b''
        while PROMPT not in seen:
            chunk = os.read(child.stdout.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
        t = time.monotonic() - t0
        child.stdin.write(b'q')
        child.stdin.close()
        child.stdout.read()
        child.wait()
        return t

    times = [{'python': [], 'python_preexec': []} for _ in cmds]
    for r in range(rounds):
        # Alternate the order, so that a change in load favours neither side.
        order = list(range(len(cmds))) if r % 2 == 0 else list(reversed(range(len(cmds))))
        for i in order:
            times[i]['python'].append(through_python(cmds[i], False))
            times[i]['python_preexec'].append(through_python(cmds[i], True))
            subprocess.run([spawn_probe, '-k', 'q', '-o', '%s.%d' % (probe_out, i), '--'] +
                           cmds[i], check=True)
    with open(out, 'w') as f:
        json.dump(times, f)
    return 0


def parse_probe_line(line):
    r = {}
    for field in line.split():
        k, v = field.split('=', 1)
        r[k] = float(v)
    return r


def read_probe(path):
    with open(path) as f:
        return [parse_probe_line(line) for line in f if line.strip()]


class Bench:
    def __init__(self, build, tmp, runs):
        self.build = build
        self.tmp = tmp
        self.runs = runs
        self.sim = os.path.join(build, 'trazolin-sim')
        self.prog = os.path.join(build, 'trazolin')
        b = os.path.join(build, 'bench')
        self.spawn_probe = os.path.join(b, 'spawn_probe')
        self.ref_sleep = os.path.join(b, 'ref_sleep')
        self.ref_poll = os.path.join(b, 'ref_poll')
        self.ref_prompt = os.path.join(b, 'ref_prompt')
        self.shim = os.path.join(b, 'libusleep_shim.so')
        self.slack_probe = os.path.join(b, 'slack_probe')
        self.valgrind = shutil.which('valgrind')
        self.seq = 0
        self.lock = threading.Lock()
        for p in (self.sim, self.prog, self.spawn_probe, self.ref_sleep, self.ref_poll,
                  self.ref_prompt, self.shim):
            if not os.path.exists(p):
                sys.exit('run.py: %s is missing: build the default targets first' % p)

    def job(self, name, lines):
        path = os.path.join(self.tmp, name)
        if not os.path.exists(path):
            with open(path, 'w') as f:
                f.writelines(lines)
        return path

    def commands(self, n):
        # Lines of one length, so that a longer job does not cost more per line.
        return self.job('job%d.plo' % n, ['G1 X%06d Y%06d\n' % (i, i) for i in range(n)])

    def comments(self, n):
        return self.job('comments%d.plo' % n, ['# comment %d\n' % i for i in range(n)])

    def probe(self, cmd, delay_ms=0, keys='\n', window=None, divisor=0, count=None,
              callgrind=None):
        """One run of cmd ({} is the device) under the simulator, through spawn_probe."""
        with self.lock:
            self.seq += 1
            seq = self.seq
        out = os.path.join(self.tmp, 'probe%d.txt' % seq)
        shim_out = os.path.join(self.tmp, 'shim%d.txt' % seq)
        opts = ['-k', keys, '-o', out]
        if window:
            opts += ['-w', '%g:%g' % window]
        if divisor:
            opts += ['-p', self.shim, '-e', 'BENCH_USLEEP_DIVISOR=%d' % divisor,
                     '-e', 'BENCH_SHIM_REPORT=%s' % shim_out]
        vg_log = os.path.join(self.tmp, 'valgrind%d.txt' % seq)
        if callgrind:
            cmd = [self.valgrind, '-q', '--tool=callgrind', '--log-file=%s' % vg_log,
                   '--callgrind-out-file=%s' % callgrind] + cmd
        subprocess.run([self.sim, '--quiet', '--delay', str(delay_ms), '--',
                        self.spawn_probe] + opts + ['--'] + cmd,
                       stdout=subprocess.DEVNULL, check=False)
        if callgrind and os.path.exists(vg_log):
            with open(vg_log) as f:
                said = [line for line in f if not any(n in line for n in VALGRIND_NOISE)]
            sys.stderr.writelines(said)
        r = read_probe(out)[-1]
        if divisor:
            r.update(read_probe(shim_out)[-1])
        if r['status'] != 0:
            raise RuntimeError('%s failed: status %d' % (' '.join(cmd), r['status']))
        if count is not None and r['count'] != count:
            raise RuntimeError('%s: %d replies seen, %d expected' %
                               (' '.join(cmd), r['count'], count))
        if callgrind:
            r['ir'] = callgrind_total(callgrind)
        return r

    def side_by_side(self, a, b, runs=None):
        """Runs a() and b() at the same time, each on its own simulator, so that both meet
        the same load; alternates which is started first."""
        ra, rb = [], []
        for i in range(runs or self.runs):
            got = {}

            def run(key, fn):
                got[key] = fn()

            pair = [('a', a), ('b', b)] if i % 2 == 0 else [('b', b), ('a', a)]
            threads = [threading.Thread(target=run, args=p) for p in pair]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            if len(got) != 2:
                raise RuntimeError('a run of the pair failed')
            ra.append(got['a'])
            rb.append(got['b'])
        return ra, rb


def callgrind_total(path):
    with open(path) as f:
        for line in f:
            if line.startswith('totals:') or line.startswith('summary:'):
                return int(line.split()[1])
    raise RuntimeError('no total in %s' % path)


def med(results, key):
    return statistics.median(r[key] for r in results)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == '--py-probe':
        return py_probe(sys.argv[2:])
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--build', default='build', help='build directory (default: build)')
    ap.add_argument('--runs', type=int, default=3, help='runs per timed figure (default 3)')
    ap.add_argument('--quick', action='store_true',
                    help='shorter jobs and waits: about 1.5 minutes instead of 5')
    ap.add_argument('--no-callgrind', action='store_true', help='skip the instruction counts')
    opt = ap.parse_args()

    rows = []
    started = time.monotonic()

    def row(what, prog, limit, ratio, against):
        rows.append((what, prog, limit, ratio, against))

    def step(what):
        print('bench: %3.0f s  %s' % (time.monotonic() - started, what), file=sys.stderr,
              flush=True)

    def ratio(a, b):
        return '%.4f' % (a / b) if b else ''

    step('%s at --runs 3 on an idle machine; the table comes at the end' %
         ('about 1.5 minutes' if opt.quick else 'about 5 minutes (1.5 with --quick)'))
    load = os.getloadavg()[0]
    with tempfile.TemporaryDirectory() as tmp:
        b = Bench(opt.build, tmp, opt.runs)
        small, large = (10, 50) if opt.quick else (20, 200)
        ticks = 100 if opt.quick else 300
        wait_s = 2 if opt.quick else 5
        rounds = 10 if opt.quick else 30
        long_jobs = (10, 1000, 10000) if opt.quick else (10, 1000, 100000)
        cg_jobs = (10, 1000, 10000) if opt.quick else (10, 1000, 100000)
        use_callgrind = b.valgrind is not None and not opt.no_callgrind

        # --- Start-up to the prompt, against (c) -------------------------------------
        step('start-up to the prompt, %d rounds' % rounds)
        traz = [b.prog, '{}', b.commands(small)]
        floor = [b.ref_prompt, '{}']
        py_out = os.path.join(tmp, 'py.json')
        probe_out = os.path.join(tmp, 'startup')
        subprocess.run([b.sim, '--quiet', '--delay', '0', '--', sys.executable,
                        os.path.abspath(__file__), '--py-probe', py_out, str(rounds),
                        b.spawn_probe, probe_out, json.dumps(traz), json.dumps(floor)],
                       stdout=subprocess.DEVNULL, check=True)
        with open(py_out) as f:
            py = json.load(f)
        c_runs = [read_probe('%s.%d' % (probe_out, i)) for i in (0, 1)]
        t_c = [med(c_runs[i], 'prompt_s') for i in (0, 1)]
        row('start-up to prompt, C posix_spawn', '%.3f ms' % (t_c[0] * 1e3),
            '%.3f ms' % (t_c[1] * 1e3), ratio(t_c[0], t_c[1]), '(c) ref_prompt')
        for key, label in (('python', 'Python Popen (vfork)'),
                           ('python_preexec', 'Python Popen + preexec_fn')):
            t = [statistics.median(py[i][key]) for i in (0, 1)]
            row('start-up to prompt, %s' % label, '%.3f ms' % (t[0] * 1e3),
                '%.3f ms' % (t[1] * 1e3), ratio(t[0], t[1]), '(c) ref_prompt')
        hwm = [med(c_runs[i], 'hwm_prompt_kib') for i in (0, 1)]
        row('peak RSS at the prompt (VmHWM)', '%d KiB' % hwm[0], '%d KiB' % hwm[1],
            ratio(hwm[0], hwm[1]), '(c) ref_prompt')
        anon = [med(c_runs[i], 'anon_prompt_kib') for i in (0, 1)]
        row('RssAnon at the prompt', '%d KiB' % anon[0], '%d KiB' % anon[1],
            ratio(anon[0], anon[1]), '(c) ref_prompt')
        maxrss = [med(c_runs[i], 'maxrss_kib') for i in (0, 1)]
        spawner = statistics.median(r['self_hwm_kib'] for r in c_runs[0] + c_runs[1])
        row('wait4 ru_maxrss at the prompt (harness: %d KiB)' % spawner, '%d KiB' % maxrss[0],
            '%d KiB' % maxrss[1], ratio(maxrss[0], maxrss[1]), 'not used: see README')
        slack = int(c_runs[0][0]['slack_ns'])

        # --- The tick, against (a) ---------------------------------------------------
        step('the tick, %d ticks' % ticks)
        comments, nothing = b.comments(ticks), b.job('empty.plo', [])
        ta0, tr0 = b.side_by_side(
            lambda: b.probe([b.prog, '{}', nothing], count=0),
            lambda: b.probe([b.ref_sleep, '0'], count=0))
        ta1, tr1 = b.side_by_side(
            lambda: b.probe([b.prog, '{}', comments], count=0),
            lambda: b.probe([b.ref_sleep, str(ticks)], count=0))
        tick_p = (med(ta1, 'run_s') - med(ta0, 'run_s')) / ticks
        tick_r = (med(tr1, 'run_s') - med(tr0, 'run_s')) / ticks
        row('tick, as a skipped comment line (%d)' % ticks, '%.4f ms' % (tick_p * 1e3),
            '%.4f ms' % (tick_r * 1e3), ratio(tick_p, tick_r), '(a) ref_sleep')
        row('bare tick (a) against 10 ms', '', '%.4f ms' % (tick_r * 1e3),
            ratio(tick_r, TICK), 'usleep(10000)')

        # --- The per-line cycle, against (b) on the same controller --------------------
        step('the per-line cycle, %d and %d lines' % (small, large))
        cyc = {}
        for n in (small, large):
            job = b.commands(n)
            cyc[n] = b.side_by_side(lambda: b.probe([b.prog, '{}', job], count=n),
                                   lambda: b.probe([b.ref_poll, '{}', job], count=n))
        per = [(med(cyc[large][i], 'run_s') - med(cyc[small][i], 'run_s')) / (large - small)
               for i in (0, 1)]
        row('per-line cycle, N=%d..%d' % (small, large), '%.3f ms' % (per[0] * 1e3),
            '%.3f ms' % (per[1] * 1e3), ratio(per[0], per[1]), '(b) ref_poll')
        whole = [med(cyc[large][i], 'run_s') for i in (0, 1)]
        row('whole %d-line job' % large, '%.3f s' % whole[0], '%.3f s' % whole[1],
            ratio(whole[0], whole[1]), '(b) ref_poll')
        row('per-line cycle against 11 bare ticks', '%.3f ms' % (per[0] * 1e3),
            '%.3f ms' % (11 * tick_r * 1e3), ratio(per[0], 11 * tick_r), '11 x (a)')
        row('per-line cycle against 110 ms', '%.3f ms' % (per[0] * 1e3), '110 ms',
            ratio(per[0], IDEAL_CYCLE), '11 x 10 ms')
        rss = [med(cyc[large][i], 'hwm_kib') for i in (0, 1)]
        row('peak RSS, %d-line job (VmHWM sampled)' % large, '%d KiB' % rss[0],
            '%d KiB' % hwm[1], ratio(rss[0], hwm[1]), '(c) ref_prompt')

        # --- CPU while a line is outstanding, against (b) -----------------------------
        step('CPU while a line waits, %d s a run' % wait_s)
        one = b.commands(1)
        window = (1.0, wait_s - 0.5)
        cw = b.side_by_side(
            lambda: b.probe([b.prog, '{}', one], delay_ms=wait_s * 1000, window=window, count=1),
            lambda: b.probe([b.ref_poll, '{}', one], delay_ms=wait_s * 1000, window=window,
                            count=1), runs=2 * b.runs)
        share = [med(cw[i], 'cpu_share') for i in (0, 1)]
        # Each pair met the same load: the median of the pairs' ratios.
        pair_ratio = statistics.median(p['cpu_share'] / r['cpu_share'] for p, r in zip(*cw))
        row('CPU while waiting %d s, share of a core' % wait_s, '%.4f%%' % (share[0] * 100),
            '%.4f%%' % (share[1] * 100), '%.4f' % pair_ratio, '(b) same calls, paired')

        # --- Long jobs, run whole with the shim: memory and ticks, against (c) --------
        step('memory over long jobs, up to %d lines' % long_jobs[-1])
        floor_shim = [b.probe([b.ref_prompt, '{}'], keys='q', divisor=FAST_DIVISOR)
                      for _ in range(b.runs)]
        floor_kib = med(floor_shim, 'shim_hwm_kib')
        floor_anon = med(floor_shim, 'shim_anon_kib')
        long_rss = {}
        long_anon = {}
        for n in long_jobs:
            job = b.commands(n)
            res = [b.probe([b.prog, '{}', job], divisor=FAST_DIVISOR, count=n)
                   for _ in range(b.runs)]
            long_rss[n] = med(res, 'shim_hwm_kib')
            long_anon[n] = med(res, 'shim_anon_kib')
            row('peak RSS at exit, %d-line job (shim)' % n, '%d KiB' % long_rss[n],
                '%d KiB' % floor_kib, ratio(long_rss[n], floor_kib), '(c), shim loaded')
            row('RssAnon at exit, %d-line job' % n, '%d KiB' % long_anon[n],
                '%d KiB' % floor_anon, ratio(long_anon[n], floor_anon), '(c), shim loaded')
            row('ticks per line, %d-line job' % n, '%.3f' % ((med(res, 'usleep_calls') - 1) / n), '11', '',
                'usleep calls')
        big, short = long_jobs[-1], long_jobs[0]
        row('peak RSS, %d-line / %d-line job' % (big, short), '', '',
            ratio(long_rss[big], long_rss[short]), 'no growth')
        row('RssAnon, %d-line / %d-line job' % (big, short), '', '',
            ratio(long_anon[big], long_anon[short]), 'no growth')

        # --- Instructions, which a noisy machine does not change ----------------------
        if use_callgrind:
            step('instruction counts under callgrind, up to %d lines' % cg_jobs[-1])
            cg = os.path.join(tmp, 'cg.out')

            def ir(cmd, **kw):
                return b.probe(cmd, divisor=CALLGRIND_DIVISOR, callgrind=cg, **kw)

            su = [ir([b.prog, '{}', one], keys='q'), ir([b.ref_prompt, '{}'], keys='q')]
            row('instructions, start to exit at prompt', '%d' % su[0]['ir'],
                '%d' % su[1]['ir'], ratio(su[0]['ir'], su[1]['ir']), '(c) ref_prompt')
            # Waiting ticks: one line answered after two different delays.
            per_tick = []
            for prog in ([b.prog, '{}', one], [b.ref_poll, '{}', one]):
                w1 = ir(prog, delay_ms=200, count=1)
                w2 = ir(prog, delay_ms=600, count=1)
                per_tick.append((w2['ir'] - w1['ir']) / (w2['usleep_calls'] - w1['usleep_calls']))
            row('instructions per waiting tick', '%.1f' % per_tick[0], '%.1f' % per_tick[1],
                ratio(per_tick[0], per_tick[1]), '(b) same calls')
            # Lines: jobs of several lengths; a line that missed its 11th tick is charged
            # its extra waiting ticks, to give the cost of a line at 11 ticks.
            lines = {}
            for n in cg_jobs:
                lines[n] = ir([b.prog, '{}', b.commands(n)], count=n)
            refs = {n: ir([b.ref_poll, '{}', b.commands(n)], count=n) for n in cg_jobs[:2]}

            def at11(res, n0, n1, tick_cost):
                d_ir = res[n1]['ir'] - res[n0]['ir']
                d_ticks = res[n1]['usleep_calls'] - res[n0]['usleep_calls']
                return (d_ir - tick_cost * (d_ticks - 11 * (n1 - n0))) / (n1 - n0)

            p_line = at11(lines, cg_jobs[0], cg_jobs[1], per_tick[0])
            r_line = at11(refs, cg_jobs[0], cg_jobs[1], per_tick[1])
            row('instructions per line, %d..%d lines' % cg_jobs[:2], '%.1f' % p_line,
                '%.1f' % r_line, ratio(p_line, r_line), '(b), at 11 ticks')
            far = at11(lines, cg_jobs[1], cg_jobs[2], per_tick[0])
            row('instructions per line, %d..%d lines' % cg_jobs[1:], '%.1f' % far,
                '%.1f' % p_line, ratio(far, p_line), 'no growth')
            for n in cg_jobs:
                row('instructions / line, whole %d-line job' % n,
                    '%.0f' % (lines[n]['ir'] / n),
                    '%.0f' % (refs[n]['ir'] / n) if n in refs else '', '',
                    '%.3f ticks/line' % ((lines[n]['usleep_calls'] - 1) / n))

        row('timer slack at the prompt', '%d ns' % slack, '1 ns', '',
            'each sets its own')

        elapsed = time.monotonic() - started
        step('done')
        print('| measure | trazolin | limit | ratio | limit is |')
        print('|---|---:|---:|---:|---|')
        for what, prog, limit, rat, against in rows:
            print('| %s | %s | %s | %s | %s |' % (what.strip(), prog, limit, rat, against))
        print()
        print('%s UTC, Linux %s, %d cores, load %.2f at the start; --runs %d%s, %.0f s' %
              (time.strftime('%Y-%m-%d %H:%M', time.gmtime()), os.uname().release,
               os.cpu_count(), load, opt.runs, ' --quick' if opt.quick else '', elapsed))
        if os.path.exists(b.slack_probe):
            step('timer slack probe')
            print()
            print('```')
            sys.stdout.flush()
            subprocess.run([b.slack_probe, '100' if opt.quick else '200', '2'], check=False)
            print('```')
    return 0


if __name__ == '__main__':
    sys.exit(main())
