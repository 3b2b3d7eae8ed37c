#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmark: trazolin-check's estimate against real runs of trazolin on
`trazolin-sim --baud 9600 --delay D`, for 200-line jobs of mixed line lengths.

For each job and delay it prints the estimate of `trazolin-check --line-ms D`, the median
of the simulator's elapsed time over several runs, and their ratio. The job "one piece a
line" keeps every line within 98 bytes; "long lines too" has lines of up to 250 bytes,
whose leading pieces go out without a line end: the simulator ends such a piece only after
30 ms of silence, a wait of its own that the estimate does not count.

  python3 bench/check_estimate.py --build build [--runs 3] [--delays 0,20,50]
"""
import argparse
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile


def make_job(path, longest, seed):
    rnd = random.Random(seed)
    with open(path, 'w') as f:
        for i in range(200):
            r = rnd.random()
            if r < 0.10:
                f.write('# pass %d\n' % i)
            elif r < 0.15:
                f.write('\n')
            else:
                n = rnd.randint(3, longest)
                line = ('PD%d,' % i).ljust(n - 2, '7')[:n - 2]
                f.write(line + ';\n')


def make_suite_job(path):
    """The 200-line job the test suite once ran at 9600 baud with --delay 20."""
    seed = 12345
    with open(path, 'w') as f:
        for i in range(200):
            seed = (seed * 1103515245 + 12345) % 2**32
            r = (seed >> 16) % 100
            if r < 10:
                f.write('# pass %d\n' % i)
            elif r < 15:
                f.write('\n')
            else:
                line = ('PD%d,' % i).ljust(1 + r % 96, '7')[:1 + r % 96]
                f.write(line + ';\n')


def estimate(check, job, delay):
    out = subprocess.run([check, '--line-ms', str(delay), job], capture_output=True,
                         text=True).stdout
    m = re.search(r'estimated time  (\d+)h (\d+)m ([\d.]+)s', out)
    if not m:
        sys.exit('check_estimate: no estimate in:\n' + out)
    return int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))


def elapsed(sim, trazolin, job, delay):
    with open(os.devnull) as null:
        p = subprocess.run([sim, '--baud', '9600', '--delay', str(delay), '--', trazolin, '{}',
                            job], stdin=null, capture_output=True, text=True)
    m = re.search(r'elapsed +([\d.]+) s', p.stderr)
    if p.returncode != 0 or not m:
        sys.exit('check_estimate: the run failed:\n' + p.stderr)
    return float(m.group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--build', default='build', help='build directory (default build)')
    ap.add_argument('--runs', type=int, default=3, help='runs per job and delay (default 3)')
    ap.add_argument('--delays', default='0,20,50', help='controller delays in ms (default 0,20,50)')
    args = ap.parse_args()
    check, sim, trazolin = (os.path.join(args.build, p)
                            for p in ('trazolin-check', 'trazolin-sim', 'trazolin'))
    print('%-18s %6s %12s %12s %7s' % ('job', 'D ms', 'estimate s', 'elapsed s', 'ratio'))
    with tempfile.TemporaryDirectory() as tmp:
        for name, longest in (('one piece a line', 98), ('long lines too', 250),
                              ('the suite\'s job', None)):
            job = os.path.join(tmp, 'job.plo')
            if longest is None:
                make_suite_job(job)
            else:
                make_job(job, longest, 7)
            for delay in (int(d) for d in args.delays.split(',')):
                est = estimate(check, job, delay)
                med = statistics.median(elapsed(sim, trazolin, job, delay)
                                        for _ in range(args.runs))
                print('%-18s %6d %12.2f %12.3f %7.3f' % (name, delay, est, med, med / est),
                      flush=True)


if __name__ == '__main__':
    main()
