#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmark: trazolin-check --svg against the plain check, on the 10-million-line job that
bench/check_speed.py makes (mixed plotter lines, its 100 000-line chunk repeated), in a
scratch directory (tmpfs by default) removed afterwards. Prints a Markdown table of the
median times, their ratio, and the size of the SVG.

With --floor it also builds bench/svg_floor.c with cc and times its three floors beside them:
the line ends alone, then the two numbers of each PA line, then their strokes found among
those of the job's first round, and gives each as a multiple of the plain check.

The checker runs in one thread: measure it on one processor with taskset:

  taskset -c 3 python3 bench/svg_speed.py --build build [--runs 5] [--lines N] [--floor]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_speed import make_job  # noqa: E402  the same job as the check's own benchmark


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--build', default='build', help='build directory (default build)')
    ap.add_argument('--runs', type=int, default=5, help='runs of each command (default 5)')
    ap.add_argument('--lines', type=int, default=10000000, help='job lines (default 10 M)')
    ap.add_argument('--dir', default='/dev/shm' if os.access('/dev/shm', os.W_OK) else None,
                    help='scratch directory (default /dev/shm)')
    ap.add_argument('--floor', action='store_true',
                    help='also time the floors of bench/svg_floor.c (needs cc)')
    args = ap.parse_args()
    check = os.path.join(args.build, 'trazolin-check')
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        floor = None
        if args.floor:
            cc = shutil.which('cc') or shutil.which('gcc') or shutil.which('clang')
            if cc is None:
                sys.exit('--floor needs a C compiler (cc)')
            floor = os.path.join(tmp, 'svg_floor')
            subprocess.run([cc, '-O2', '-o', floor,
                            os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                         'svg_floor.c')], check=True)
        job = os.path.join(tmp, 'job.plo')
        lines = make_job(job, lines=args.lines)
        svg = os.path.join(tmp, 'job.svg')
        plain, drawn = [], []
        floors = {m: [] for m in ('lines', 'numbers', 'strokes')} if floor else {}
        load = os.getloadavg()[0]
        # Alternating, so that a change in the machine's load falls on both.
        for _ in range(args.runs):
            plain.append(timed([check, '--quiet', job]))
            drawn.append(timed([check, '--quiet', '--svg', svg, job]))
            for m, times in floors.items():
                times.append(timed([floor, m, job]))
        size = os.path.getsize(svg)
        p, d = statistics.median(plain), statistics.median(drawn)
        print('| job | plain check | --svg | ratio | SVG size |')
        print('|---|---|---|---|---|')
        print('| %d lines, %.0f MB | %.2f s | %.2f s | %.2f | %.1f MB |' %
              (lines, os.path.getsize(job) / 1e6, p, d, d / p, size / 1e6))
        if floors:
            print('\n| floor | median | / plain check |')
            print('|---|---|---|')
            for m, times in floors.items():
                f = statistics.median(times)
                print('| %s | %.2f s | %.2f |' % (m, f, f / p))
        # The machine may be shared: its load says how far the medians can be trusted.
        print('\nload average (1 min): %.2f before, %.2f after' % (load, os.getloadavg()[0]))


if __name__ == '__main__':
    main()
