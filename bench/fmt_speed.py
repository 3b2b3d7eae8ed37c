#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmark: trazolin-fmt's time against `cat` and its peak memory.

Times trazolin-fmt -o on a 100 000-line job and on a one-line HP-GL drawing of about 1 MB,
against `cat` of the same file into the same place as the floor (reading the file and
writing it out, nothing more), and prints the medians and their ratio. With --memory it
also formats a one-line drawing of 100 MB and a job of 10 million lines, and prints each
run's peak resident memory (GNU time's maximum RSS) and wall time.

  python3 bench/fmt_speed.py --build build [--runs 11] [--lines 100000] [--memory]
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

from check_speed import make_job


def make_one_liner(path, size):
    """A plotter driver's drawing on a single line: a start, one long PD list, an end."""
    rnd = random.Random(2)
    with open(path, 'w') as f:
        f.write('IN;SP1;PU0,0;PD')
        written = 0
        while written < size:
            chunk = ','.join('%d,%d' % (rnd.randint(0, 9999), rnd.randint(0, 9999))
                             for _ in range(10000)) + ','
            f.write(chunk)
            written += len(chunk)
        f.write('0,0;PU0,0;SP0; \r\n')


def make_lines(path, lines):
    """lines short HP-GL lines, none of which needs rewriting."""
    with open(path, 'w') as f:
        for start in range(0, lines, 100000):
            f.write(''.join('PA%d,%d;\n' % (i % 10000, start // 100000)
                            for i in range(min(100000, lines - start))))


def run(cmd):
    """Wall seconds of one run of cmd; fails on a non-zero status."""
    t = time.perf_counter()
    status = subprocess.call(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if status != 0:
        sys.exit('fmt_speed: %s failed (%d)' % (' '.join(cmd), status))
    return time.perf_counter() - t


def peak(cmd, tmp):
    """Wall seconds and peak RSS in KiB of one run of cmd, from GNU time.

    A child of this interpreter would inherit its high-water mark across exec; GNU time's own
    child starts small."""
    report = os.path.join(tmp, 'time.out')
    t = time.perf_counter()
    status = subprocess.call(['/usr/bin/time', '-f', '%M', '-o', report] + cmd,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - t
    if status != 0:
        sys.exit('fmt_speed: %s failed (%d)' % (' '.join(cmd), status))
    with open(report) as f:
        return wall, int(f.read().split()[-1])


def timed(cmd, runs):
    return statistics.median(run(cmd) for _ in range(runs))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--build', default='build', help='build directory (default build)')
    ap.add_argument('--runs', type=int, default=11, help='runs of each (default 11)')
    ap.add_argument('--lines', type=int, default=100000, help='job lines (default 100000)')
    ap.add_argument('--memory', action='store_true',
                    help='also the peak memory on a 100 MB one-liner and 10 million lines')
    args = ap.parse_args()
    fmt = os.path.join(args.build, 'trazolin-fmt')
    if not os.access(fmt, os.X_OK):
        sys.exit('fmt_speed: %s not built' % fmt)
    if args.memory and not os.access('/usr/bin/time', os.X_OK):
        sys.exit('fmt_speed: --memory needs GNU time (apt-get install time)')
    with tempfile.TemporaryDirectory() as tmp:
        jobs = [('%d-line job' % args.lines, os.path.join(tmp, 'job.plo')),
                ('one-line drawing', os.path.join(tmp, 'drawing.plo'))]
        make_job(jobs[0][1], args.lines)
        make_one_liner(jobs[1][1], 880000)
        out = os.path.join(tmp, 'out.plo')
        print('medians of %d runs' % args.runs)
        print('%-22s %10s %14s %16s %8s' % ('job', 'bytes', 'cat ms', 'trazolin-fmt ms',
                                           'ratio'))
        for name, job in jobs:
            floor = timed(['sh', '-c', 'cat "$0" > "$1"', job, out], args.runs)
            t = timed([fmt, '-o', out, job], args.runs)
            print('%-22s %10d %14.2f %16.2f %8.2f' % (name, os.path.getsize(job), floor * 1000,
                                                       t * 1000, t / floor))
        if not args.memory:
            return
        big = [('100 MB one-line drawing', os.path.join(tmp, 'big.plo')),
               ('10 000 000 lines', os.path.join(tmp, 'lines.plo'))]
        make_one_liner(big[0][1], 100 * 1000 * 1000)
        make_lines(big[1][1], 10 * 1000 * 1000)
        print('%-24s %11s %10s %12s %10s' % ('job', 'bytes', 'cat s', 'fmt s', 'peak MiB'))
        for name, job in big:
            floor = run(['sh', '-c', 'cat "$0" > "$1"', job, out])
            wall, kib = peak([fmt, '-o', out, job], tmp)
            print('%-24s %11d %10.2f %12.2f %10.1f' % (name, os.path.getsize(job), floor, wall,
                                                       kib / 1024))


if __name__ == '__main__':
    main()
