#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmark: how many machines one host runs side by side through CUPS.

For each count of 1, 4, 16 and 64, a private cupsd (the test's, never the system's) gets
that many queues, each on its own trazolin-sim at --baud 9600 taking --delay ms a piece
(50 by default; a real machine takes longer over most lines), and one long job each, not held, so that all start at once. Once every job is
sending, the CPU time of each job's backend and sender together is read from /proc over a
window, and so is their memory: PSS (shared pages divided among the processes sharing them)
and RSS, both summed for the backend and its trazolin. cupsd's own CPU over the window is
given per job too. Prints a Markdown table of medians (and the worst job).

  python3 bench/cups_load.py --build build [--counts 1,4,16,64] [--window 10] [--delay 50]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests'))
import cups_test as rig  # noqa: E402



def processes():
    """pid -> (ppid, exe) for every process that can be seen."""
    out = {}
    for d in os.listdir('/proc'):
        if d.isdigit():
            try:
                with open('/proc/%s/stat' % d) as f:
                    fields = f.read().rsplit(')', 1)[1].split()
                out[int(d)] = (int(fields[1]), os.readlink('/proc/%s/exe' % d))
            except OSError:
                continue
    return out


def cpu_seconds(pid):
    """Time on a processor, from the scheduler's nanoseconds: clock ticks are too coarse."""
    with open('/proc/%d/schedstat' % pid) as f:
        return int(f.read().split()[0]) / 1e9


def memory_kib(pid):
    """(PSS, RSS) in KiB."""
    pss = rss = 0
    with open('/proc/%d/smaps_rollup' % pid) as f:
        for line in f:
            if line.startswith('Pss:'):
                pss = int(line.split()[1])
            elif line.startswith('Rss:'):
                rss = int(line.split()[1])
    return pss, rss


def run(count, window, delay, scratch):
    cups = rig.Cupsd(scratch)
    machines = []
    try:
        job = os.path.join(scratch, 'job.plo')
        with open(job, 'wb') as f:
            f.write(b''.join(b'PA%d,%d;\n' % (i, i) for i in range(2000)))
        for i in range(count):
            m = rig.Machine(scratch, 'm%d' % i, '--delay', str(delay))
            machines.append(m)
            cups.queue('m%d' % i, m, hold=False)
        for i in range(count):
            cups.submit('-d', 'm%d' % i, job)
        # Every job sending: a backend with its sender for each queue, each machine busy.
        backend = os.path.realpath(rig.BACKEND)
        sender = os.path.realpath(os.path.join(rig.BUILD, 'trazolin'))

        def jobs():
            procs = processes()
            backends = [p for p, (_, exe) in procs.items() if exe == backend]
            pairs = []
            for b in backends:
                kids = [p for p, (pp, exe) in procs.items() if pp == b and exe == sender]
                if kids:
                    pairs.append((b, kids[0]))
            return pairs if len(pairs) == count else None

        pairs = rig.wait_for(jobs, 60, 0.2)
        if not pairs:
            raise RuntimeError('not all %d jobs started:\n%s' % (
                count, cups.run('lpstat', '-o', '-p', check=False)))
        rig.wait_for(lambda: all(len(m.pieces()) >= 2 for m in machines), 60, 0.2)
        before = {p: cpu_seconds(p) for pair in pairs for p in pair}
        daemon_before = cpu_seconds(cups.proc.pid)
        lines_before = sum(len(m.pieces()) for m in machines)
        start = time.monotonic()
        time.sleep(window)
        elapsed = time.monotonic() - start
        own = {p: (cpu_seconds(p) - before[p]) / elapsed * 100 for pair in pairs for p in pair}
        cpu = [own[b] + own[s] for b, s in pairs]
        daemon = (cpu_seconds(cups.proc.pid) - daemon_before) / elapsed * 100
        mem = [tuple(map(sum, zip(*(memory_kib(p) for p in pair)))) for pair in pairs]
        lines = (sum(len(m.pieces()) for m in machines) - lines_before) / elapsed / count
        alive = jobs()
        return {
            'count': count,
            'cpu': statistics.median(cpu), 'cpu_max': max(cpu),
            'backend': statistics.median(own[b] for b, _ in pairs),
            'sender': statistics.median(own[s] for _, s in pairs),
            'pss': statistics.median(x[0] for x in mem), 'pss_max': max(x[0] for x in mem),
            'rss': statistics.median(x[1] for x in mem),
            'daemon': daemon / count, 'lines': lines, 'all': alive is not None,
        }
    finally:
        for m in machines:
            m.stop()
        cups.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--build', required=True)
    ap.add_argument('--counts', default='1,4,16,64')
    ap.add_argument('--window', type=float, default=10)
    ap.add_argument('--delay', type=int, default=50)
    args = ap.parse_args()
    rig.configure(args.build)
    if rig.CUPSD is None:
        sys.exit('cupsd not installed (apt-get install cups-daemon cups-client cups)')
    rows = []
    for count in map(int, args.counts.split(',')):
        scratch = tempfile.mkdtemp(prefix='trazolin-bench-')
        os.chmod(scratch, 0o755)
        try:
            rows.append(run(count, args.window, args.delay, scratch))
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        print('%d done' % count, file=sys.stderr)
    print('| jobs at once | CPU a job (of a core) | worst | backend | sender | PSS a job | worst '
          '| RSS a job | cupsd CPU a job | lines/s a job | all ran |')
    print('|---|---|---|---|---|---|---|---|---|---|---|')
    for r in rows:
        print('| %d | %.3f%% | %.3f%% | %.3f%% | %.3f%% | %d KiB | %d KiB | %d KiB | %.3f%% '
              '| %.2f | %s |' % (
                  r['count'], r['cpu'], r['cpu_max'], r['backend'], r['sender'], r['pss'],
                  r['pss_max'], r['rss'], r['daemon'], r['lines'], 'yes' if r['all'] else 'no'))


if __name__ == '__main__':
    main()
