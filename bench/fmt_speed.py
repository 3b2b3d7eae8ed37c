#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmark: trazolin-fmt on a 100 000-line job and on a one-line HP-GL drawing of about
1 MB, against `cat` of the same file into the same place as the floor (reading the file and
writing it out, nothing more).

Prints the median wall time of each over several runs and their ratio.

  python3 bench/fmt_speed.py --build build [--runs 11] [--lines 100000]
"""
import argparse
import os
import random
import sys
import tempfile

from check_speed import make_job, timed


def make_one_liner(path, pairs):
    """A plotter driver's drawing on a single line: a start, one long PD list, an end."""
    rnd = random.Random(2)
    with open(path, 'w') as f:
        f.write('IN;SP1;PU0,0;PD')
        f.write(','.join('%d,%d' % (rnd.randint(0, 9999), rnd.randint(0, 9999))
                         for _ in range(pairs)))
        f.write(';PU0,0;SP0; \r\n')


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--build', default='build', help='build directory (default build)')
    ap.add_argument('--runs', type=int, default=11, help='runs of each (default 11)')
    ap.add_argument('--lines', type=int, default=100000, help='job lines (default 100000)')
    args = ap.parse_args()
    fmt = os.path.join(args.build, 'trazolin-fmt')
    if not os.access(fmt, os.X_OK):
        sys.exit('fmt_speed: %s not built' % fmt)
    with tempfile.TemporaryDirectory() as tmp:
        jobs = [('%d-line job' % args.lines, os.path.join(tmp, 'job.plo')),
                ('one-line drawing', os.path.join(tmp, 'drawing.plo'))]
        make_job(jobs[0][1], args.lines)
        make_one_liner(jobs[1][1], 90000)
        out = os.path.join(tmp, 'out.plo')
        print('medians of %d runs' % args.runs)
        print('%-22s %10s %14s %14s %8s' % ('job', 'bytes', 'cat ms', 'trazolin-fmt ms',
                                           'ratio'))
        for name, job in jobs:
            floor = timed(['sh', '-c', 'cat "$0" > "$1"', job, out], args.runs)
            t = timed([fmt, '-o', out, job], args.runs)
            print('%-22s %10d %14.2f %14.2f %8.2f' % (name, os.path.getsize(job), floor * 1000,
                                                       t * 1000, t / floor))


if __name__ == '__main__':
    main()
