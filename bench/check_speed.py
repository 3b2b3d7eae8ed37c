#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmark: trazolin-check on a 100 000-line job, against `wc -l` on the same file as the
floor (reading the file and finding its line ends, nothing more).

Prints the median wall time of each over several runs and their ratio, for the plain check
(summary and estimate), the check with --plan into /dev/null, and --quiet.

  python3 bench/check_speed.py --build build [--runs 11] [--lines 100000]
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time


def make_job(path, lines):
    """Lines of 3 to 120 bytes like a plotter job, with comments, short lines and a few
    lines over one piece."""
    rnd = random.Random(1)
    with open(path, 'w') as f:
        for i in range(lines):
            r = rnd.random()
            if r < 0.05:
                f.write('# pass %d\n' % i)
            elif r < 0.07:
                f.write('\n')
            elif r < 0.09:
                f.write('PD' + ','.join(str(rnd.randint(0, 9999)) for _ in range(24)) + ';\n')
            else:
                f.write('PA%d,%d;\n' % (rnd.randint(0, 40000), rnd.randint(0, 40000)))


def timed(cmd, runs):
    times = []
    for _ in range(runs):
        with open(os.devnull, 'w') as null:
            t0 = time.perf_counter()
            subprocess.run(cmd, stdout=null, stderr=null, check=False)
            times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--build', default='build', help='build directory (default build)')
    ap.add_argument('--runs', type=int, default=11, help='runs of each (default 11)')
    ap.add_argument('--lines', type=int, default=100000, help='job lines (default 100000)')
    args = ap.parse_args()
    check = os.path.join(args.build, 'trazolin-check')
    if not os.access(check, os.X_OK):
        sys.exit('check_speed: %s not built' % check)
    with tempfile.TemporaryDirectory() as tmp:
        job = os.path.join(tmp, 'job.plo')
        make_job(job, args.lines)
        size = os.path.getsize(job)
        floor = timed(['wc', '-l', job], args.runs)
        print('job: %d lines, %d bytes; medians of %d runs' % (args.lines, size, args.runs))
        print('%-34s %10s %8s' % ('command', 'median ms', 'ratio'))
        print('%-34s %10.2f %8.2f' % ('wc -l', floor * 1000, 1.0))
        for name, extra in (('trazolin-check', []), ('trazolin-check --plan', ['--plan']),
                            ('trazolin-check --quiet', ['--quiet'])):
            t = timed([check] + extra + [job], args.runs)
            print('%-34s %10.2f %8.2f' % (name, t * 1000, t / floor))


if __name__ == '__main__':
    main()
