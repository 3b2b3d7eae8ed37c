#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmark: trazolin-check against the floor of reading a file and finding its lines.

Three jobs of mixed lines, made on the spot in a scratch directory (tmpfs by default) and
removed afterwards: 100 000 lines, 10 million lines, and 2 GiB, each with LF and with CR LF
line ends; and one endless line, a comment of 256 MiB without a line end. Each is read by
`wc -l` and by a small C line counter built here (1 MiB reads and memchr), and checked by
trazolin-check as it is, with --quiet, and with --plan into /dev/null. Prints a Markdown
table of medians, the ratios to both floors and the peak memory (VmHWM at exit).

The checker runs in one thread: measure it on one processor, as the commands it is held to
do, with taskset:

  taskset -c 3 python3 bench/check_speed.py --build build [--runs 5] [--quick] [--dir /dev/shm]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GIB = 1 << 30


def mixed_lines(count, seed=1):
    """Lines of 3 to 120 bytes like a plotter job, with comments, short lines and a few
    lines over one piece."""
    rnd = random.Random(seed)
    out = []
    for i in range(count):
        r = rnd.random()
        if r < 0.05:
            out.append('# pass %d\n' % i)
        elif r < 0.07:
            out.append('\n')
        elif r < 0.09:
            out.append('PD' + ','.join(str(rnd.randint(0, 9999)) for _ in range(24)) + ';\n')
        else:
            out.append('PA%d,%d;\n' % (rnd.randint(0, 40000), rnd.randint(0, 40000)))
    return ''.join(out).encode()


def make_job(path, lines=None, size=None, crlf=False, endless=None):
    """lines lines, or about size bytes, of 100 000-line chunks, with CR LF line ends when
    crlf; or one comment of endless bytes without a line end. Returns the line count."""
    if endless is not None:
        with open(path, 'wb') as f:
            f.write(b'#')
            for _ in range(endless // (1 << 20)):
                f.write(b'c' * (1 << 20))
        return 1
    chunk = mixed_lines(100000)
    if crlf:
        chunk = chunk.replace(b'\n', b'\r\n')
    with open(path, 'wb') as f:
        if lines is not None and lines <= 100000:
            f.write(mixed_lines(lines).replace(b'\n', b'\r\n') if crlf else mixed_lines(lines))
            return lines
        written = 0
        n = 0
        while (lines is not None and n < lines) or (size is not None and written < size):
            f.write(chunk)
            written += len(chunk)
            n += 100000
        return n


def run_once(cmd, shim, report):
    """Wall time of cmd, output to /dev/null, and its VmHWM at exit in KiB."""
    env = dict(os.environ)
    if shim:
        env['LD_PRELOAD'] = shim
        env['BENCH_SHIM_REPORT'] = report
    if os.path.exists(report):
        os.unlink(report)
    with open(os.devnull, 'w') as null:
        t0 = time.perf_counter()
        subprocess.run(cmd, stdout=null, stderr=null, env=env, check=False)
        t = time.perf_counter() - t0
    hwm = None
    if shim and os.path.exists(report):
        with open(report) as f:
            for field in f.read().split():
                k, _, v = field.partition('=')
                if k == 'shim_hwm_kib':
                    hwm = int(v)
    return t, hwm


def measure(cmds, runs, shim, report):
    """Median time and peak memory of each command; the commands take turns, so that a
    change in load falls on all of them alike."""
    times = {name: [] for name, _ in cmds}
    hwms = {name: [] for name, _ in cmds}
    for r in range(runs):
        order = cmds if r % 2 == 0 else list(reversed(cmds))
        for name, cmd in order:
            t, hwm = run_once(cmd, shim, report)
            times[name].append(t)
            if hwm is not None:
                hwms[name].append(hwm)
    return ({n: statistics.median(v) for n, v in times.items()},
            {n: (max(v) if v else None) for n, v in hwms.items()})


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--build', default='build', help='build directory (default build)')
    ap.add_argument('--runs', type=int, default=5, help='runs of each command (default 5)')
    ap.add_argument('--quick', action='store_true', help='100 000 and 10 million lines only')
    ap.add_argument('--dir', default='/dev/shm' if os.access('/dev/shm', os.W_OK) else None,
                    help='where the jobs are made (default /dev/shm, a tmpfs)')
    args = ap.parse_args()
    check = os.path.join(args.build, 'trazolin-check')
    shim = os.path.abspath(os.path.join(args.build, 'bench', 'libusleep_shim.so'))
    if not os.access(check, os.X_OK):
        sys.exit('check_speed: %s not built' % check)
    if not os.path.exists(shim):
        print('check_speed: %s missing: no peak memory' % shim, file=sys.stderr)
        shim = None
    cc = shutil.which('cc') or shutil.which('gcc') or shutil.which('clang')
    if cc is None:
        sys.exit('check_speed: no C compiler for the memchr line counter')
    load = os.getloadavg()[0]
    started = time.monotonic()
    rows = []
    with tempfile.TemporaryDirectory(dir=args.dir, prefix='check-speed-') as tmp:
        counter = os.path.join(tmp, 'memchr_lines')
        subprocess.run([cc, '-O2', '-o', counter, os.path.join(HERE, 'memchr_lines.c')],
                       check=True)
        report = os.path.join(tmp, 'hwm.txt')
        jobs = []
        for crlf in (False, True):
            ends = ', CR LF' if crlf else ''
            jobs += [('100 000 lines' + ends, dict(lines=100000, crlf=crlf)),
                     ('10 million lines' + ends, dict(lines=10**7, crlf=crlf))]
            if not args.quick:
                jobs.append(('2 GiB' + ends, dict(size=2 * GIB, crlf=crlf)))
        jobs.append(('endless line', dict(endless=256 << 20)))
        for label, shape in jobs:
            job = os.path.join(tmp, 'job.plo')
            lines = make_job(job, **shape)
            size = os.path.getsize(job)
            runs = args.runs if size < GIB else max(3, args.runs // 2)
            cmds = [('wc -l', ['wc', '-l', job]), ('memchr', [counter, job]),
                    ('check', [check, job]), ('check --quiet', [check, '--quiet', job]),
                    ('check --plan', [check, '--plan', job])]
            t, hwm = measure(cmds, runs, shim, report)
            what = '%s (%d lines, %.1f MB)' % (label, lines, size / 1e6)
            for name, _ in cmds:
                rows.append((what, name, t[name], t[name] / t['wc -l'], t[name] / t['memchr'],
                             hwm[name], runs))
                print('  %-40s %-16s %9.1f ms %7.2f %7.2f %8s KiB' %
                      (what, name, t[name] * 1e3, rows[-1][3], rows[-1][4], hwm[name]),
                      file=sys.stderr, flush=True)
            os.unlink(job)
    print('| job | command | median | / wc -l | / memchr | peak RSS | runs |')
    print('|---|---|---:|---:|---:|---:|---:|')
    for what, name, t, r_wc, r_mc, hwm, runs in rows:
        print('| %s | %s | %.1f ms | %.2f | %.2f | %s | %d |' %
              (what, name, t * 1e3, r_wc, r_mc, '%d KiB' % hwm if hwm else '', runs))
    print()
    print('%s UTC, Linux %s, %d cores (%d to run on), load %.2f at the start; jobs in %s; '
          '--runs %d%s, %.0f s' %
          (time.strftime('%Y-%m-%d %H:%M', time.gmtime()), os.uname().release, os.cpu_count(),
           len(os.sched_getaffinity(0)),
           load, args.dir or tempfile.gettempdir(), args.runs, ' --quick' if args.quick else '',
           time.monotonic() - started))
    return 0


if __name__ == '__main__':
    sys.exit(main())
