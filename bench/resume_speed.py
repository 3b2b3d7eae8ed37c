#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmark: trazolin-resume's time and peak memory on the large jobs, against `cat`.

Resumes the plotter jobs of check_speed.py (10 million lines, and with --large 2 GiB) five
lines before their end, so that the whole job is followed, proven and copied, with the
format told from the content and given with --format, against `cat` of the same file into
the same place as the floor; prints the medians, their ratio, and the peak resident memory
(GNU time's maximum RSS), which must not grow with the job.

  python3 bench/resume_speed.py --build build [--runs 3] [--large]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from check_speed import GIB, make_job


def peak(cmd, tmp):
    """Wall seconds and peak RSS in KiB of one run of cmd, from GNU time; fails on a non-zero
    status."""
    report = os.path.join(tmp, 'time.out')
    t = time.perf_counter()
    status = subprocess.call(['/usr/bin/time', '-f', '%M', '-o', report] + cmd,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - t
    if status != 0:
        sys.exit('resume_speed: %s failed (%d)' % (' '.join(cmd), status))
    with open(report) as f:
        return wall, int(f.read().split()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--build', default='build', help='build directory (default build)')
    ap.add_argument('--runs', type=int, default=3, help='runs of each (default 3)')
    ap.add_argument('--large', action='store_true', help='also the 2 GiB job')
    args = ap.parse_args()
    resume = os.path.join(args.build, 'trazolin-resume')
    if not os.access(resume, os.X_OK):
        sys.exit('resume_speed: %s not built' % resume)
    if not os.access('/usr/bin/time', os.X_OK):
        sys.exit('resume_speed: needs GNU time (apt-get install time)')
    jobs = [('10 million lines', dict(lines=10**7))]
    if args.large:
        jobs.append(('2 GiB', dict(size=2 * GIB)))
    print('medians of %d runs, resumed 5 lines before the end' % args.runs)
    print('%-18s %-10s %8s %10s %8s %10s' % ('job', 'format', 'cat s', 'resume s', 'ratio',
                                            'peak MiB'))
    with tempfile.TemporaryDirectory() as tmp:
        job = os.path.join(tmp, 'job.plo')
        out = os.path.join(tmp, 'out.plo')
        for name, shape in jobs:
            lines = make_job(job, **shape)
            floor = statistics.median(
                peak(['sh', '-c', 'cat "$0" > "$1"', job, out], tmp)[0] for _ in range(args.runs))
            for told, extra in (('told', []), ('given', ['--format=hpgl'])):
                runs = [peak([resume, '--line', str(lines - 5), '-o', out] + extra + [job], tmp)
                        for _ in range(args.runs)]
                wall = statistics.median(r[0] for r in runs)
                kib = max(r[1] for r in runs)
                print('%-18s %-10s %8.2f %10.2f %8.1f %10.1f' % (name, told, floor, wall,
                                                                 wall / floor, kib / 1024))
            os.unlink(job)


if __name__ == '__main__':
    main()
