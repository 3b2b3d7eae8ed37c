#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The CUPS backend, run as CUPS runs it: first alone, with its arguments and environment
set by hand, then under a private cupsd with queues on simulated machines.

The private cupsd has its own server root, spool, log and socket in a scratch directory, and
its ServerBin holds the built backend and, by symbolic link, the stock helpers it runs; the
clients reach it through CUPS_SERVER, so the system's CUPS is never asked anything. It is
stopped by its process id at the end. Each machine is trazolin-sim in serve mode with --link
and a --log transcript. Without cupsd the cupsd cases are skipped (status 77), and with
CI=true they fail instead.

  cups_test.py BUILD_DIR
"""
import ctypes
import fcntl
import grp
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BUILD = BACKEND = SIM = None


def configure(build):
    """Where the built programs are; bench/cups_load.py uses these helpers too."""
    global BUILD, BACKEND, SIM
    BUILD = os.path.abspath(build)
    BACKEND = os.path.join(BUILD, 'backend', 'trazolin')
    SIM = os.path.join(BUILD, 'trazolin-sim')


CI = os.environ.get('CI') == 'true'
ROOT = os.geteuid() == 0
# As root, cupsd runs the backend as lp, which must then be able to open the machines' lines.
RUN_AS = 'lp' if ROOT else pwd.getpwuid(os.geteuid()).pw_name

# A job with comments and a short line, and the command lines the machine must get, in order.
JOB = b'# a test job\nIN;\nSP1;\n\nPU0,0;\nPD100,0;\n#\nPD100,100;\nP\nPU0,0;\n'
SENT = [b'IN;\n', b'SP1;\n', b'PU0,0;\n', b'PD100,0;\n', b'PD100,100;\n', b'PU0,0;\n']
# A job long enough to be caught in the middle.
LONG = b''.join(b'PA%d,0;\n' % i for i in range(1, 41))

# The backend exit codes of backend(7).
OK, FAILED, HOLD, STOP, CANCEL, RETRY = 0, 1, 3, 4, 5, 6

failures = []

LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def ends_with_the_test():
    """In a child: SIGTERM when the test dies, even killed by ctest's timeout."""
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def check(ok, what):
    if not ok:
        failures.append(what)
        print('FAIL:', what)
    return ok


def wait_for(predicate, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def unescape(text):
    """The bytes of a transcript's quoted piece."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c == '\\':
            e = text[i + 1]
            if e == 'x':
                out.append(int(text[i + 2:i + 4], 16))
                i += 4
                continue
            out += {'n': b'\n', 'r': b'\r', 't': b'\t', '\\': b'\\', '"': b'"'}[e]
            i += 2
            continue
        out += c.encode()
        i += 1
    return bytes(out)


PIECE = re.compile(r'^\s*[0-9.]+\s+[0-9]+ "(.*)"( \(no terminator\))?$')


class Machine:
    """trazolin-sim serving one line, reached through a link, with a transcript."""

    def __init__(self, scratch, name, *options):
        self.link = os.path.join(scratch, name)
        self.log = os.path.join(scratch, name + '.transcript')
        self.proc = subprocess.Popen(
            [SIM, '--quiet', '--baud', '9600', '--link', self.link, '--log', self.log] +
            list(options), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            preexec_fn=ends_with_the_test)
        self.device = self.proc.stdout.readline().decode().strip()
        if ROOT:
            os.chown(self.device, pwd.getpwnam(RUN_AS).pw_uid, -1)

    def pieces(self):
        try:
            with open(self.log, encoding='latin-1') as f:
                return [unescape(m.group(1)) for m in map(PIECE.match, f) if m]
        except FileNotFoundError:
            return []

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
        self.proc.wait(10)


class Cupsd:
    """A private cupsd, reached only through its own socket."""

    def __init__(self, scratch):
        self.dir = os.path.join(scratch, 'cups')
        d = self.dir
        for sub in ('etc', 'bin/backend', 'bin/daemon', 'bin/filter', 'spool', 'cache',
                    'state', 'log', 'home'):
            os.makedirs(os.path.join(d, sub), 0o755)
        os.makedirs(os.path.join(d, 'spool/tmp'))
        os.chmod(os.path.join(d, 'spool/tmp'), 0o1777)
        self.consoles = os.path.join(d, 'consoles')
        os.makedirs(self.consoles, 0o750)
        if ROOT:
            os.chown(self.consoles, pwd.getpwnam(RUN_AS).pw_uid, -1)
        os.symlink(BACKEND, os.path.join(d, 'bin/backend/trazolin'))
        for helper in ('cups-exec', 'cups-deviced'):
            os.symlink(os.path.join(CUPS_DAEMON_DIR, helper), os.path.join(d, 'bin/daemon', helper))
        self.socket = os.path.join(d, 'sock')
        group = 'lp' if ROOT else grp.getgrgid(os.getegid()).gr_name
        with open(os.path.join(d, 'etc/cups-files.conf'), 'w') as f:
            f.write(f'''ServerRoot {d}/etc
ServerBin {d}/bin
DataDir /usr/share/cups
RequestRoot {d}/spool
TempDir {d}/spool/tmp
CacheDir {d}/cache
StateDir {d}/state
ErrorLog {d}/log/error_log
AccessLog {d}/log/access_log
PageLog {d}/log/page_log
FileDevice No
User {RUN_AS}
Group {group}
SystemGroup {'root' if ROOT else group}
SetEnv TRAZOLIN_CONSOLES {self.consoles}
''')
        # A short retry, so that a job whose line is busy runs soon after the line is free.
        with open(os.path.join(d, 'etc/cupsd.conf'), 'w') as f:
            f.write(f'''Listen {self.socket}
Browsing Off
LogLevel debug
JobRetryInterval 1
JobRetryLimit 30
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
''')
        self.env = dict(os.environ, CUPS_SERVER=self.socket, HOME=os.path.join(d, 'home'))
        self.env.pop('LANG', None)
        self.env['LC_ALL'] = 'C'
        self.out = open(os.path.join(d, 'log/cupsd.out'), 'w')
        self.proc = subprocess.Popen(
            [CUPSD, '-f', '-c', d + '/etc/cupsd.conf', '-s', d + '/etc/cups-files.conf'],
            stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT, env=self.env,
            preexec_fn=ends_with_the_test)
        up = wait_for(lambda: self.proc.poll() is not None or
                      'is running' in self.run('lpstat', '-r', check=False), 15)
        if not up or self.proc.poll() is not None:
            # Never left running behind a failed start.
            self.stop()
            with open(self.out.name) as f:
                raise RuntimeError('private cupsd did not come up:\n' + f.read() +
                                   self.error_log()[-3000:])

    def run(self, *args, check=True, **kw):
        r = subprocess.run(list(args), env=self.env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, **kw)
        if check and r.returncode != 0:
            raise RuntimeError('%s: exit %d: %s' % (' '.join(args), r.returncode,
                                                     r.stdout.decode(errors='replace')))
        return r.stdout.decode(errors='replace')

    def error_log(self):
        try:
            with open(os.path.join(self.dir, 'log/error_log'), encoding='utf-8',
                      errors='replace') as f:
                return f.read()
        except FileNotFoundError:
            return ''

    def job_log(self, job):
        number = job.rsplit('-', 1)[1]
        return [l for l in self.error_log().splitlines() if '[Job %s]' % number in l]

    def wait_job(self, job, text, timeout=30):
        return wait_for(lambda: any(text in l for l in self.job_log(job)), timeout, 0.1)

    def queue(self, name, machine, hold=True):
        args = ['lpadmin', '-p', name, '-E', '-v', 'trazolin:' + machine.link]
        if hold:
            args += ['-o', 'job-hold-until-default=indefinite']
        self.run(*args)

    def submit(self, *args, **kw):
        out = self.run('lp', *args, **kw)
        m = re.search(r'request id is (\S+)', out)
        if not m:
            raise RuntimeError('lp said: ' + out)
        return m.group(1)

    def release(self, job):
        self.run('lp', '-i', job, '-H', 'resume')

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.out.close()


# --- the backend alone ------------------------------------------------------------------------

def backend(scratch, args, uri, stdin=None, env=None, timeout=30):
    tmp = os.path.join(scratch, 'tmp')
    consoles = os.path.join(scratch, 'consoles')
    os.makedirs(tmp, exist_ok=True)
    os.makedirs(consoles, exist_ok=True)
    e = dict(os.environ, DEVICE_URI=uri, TMPDIR=tmp, TRAZOLIN_CONSOLES=consoles,
             PRINTER='direct', HOME=scratch,
             # lpoptions asks no cupsd but this one, which does not exist.
             CUPS_SERVER=os.path.join(scratch, 'no-cupsd'))
    if uri is None:
        del e['DEVICE_URI']
    e.update(env or {})
    return subprocess.Popen([BACKEND] + args, stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=e)


def direct_cases(scratch, machine):
    job = os.path.join(scratch, 'job.plo')
    with open(job, 'wb') as f:
        f.write(JOB)
    # Nothing of it is sent: trazolin stops at the NUL before the first command line.
    nul = os.path.join(scratch, 'nul.plo')
    with open(nul, 'wb') as f:
        f.write(b'IN\0;\nSP1;\n')
    tmp = os.path.join(scratch, 'tmp')

    # Each of trazolin's endings, and the backend's own refusals, with their exit codes.
    m = machine('direct-m')
    e = machine('direct-e', '--error-on', 'PD100,0')
    held = machine('direct-busy')
    holder = os.open(held.device, os.O_RDWR | os.O_NOCTTY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    cases = [
        # what, args, URI, exit code, console text in the log, machine that gets the job
        ('a job runs', ['1', 'ana', 't', '1', '', job], 'trazolin:' + m.link, OK,
         'ran to its end', m),
        ('an ERROR reply', ['2', 'ana', 't', '1', '', job], 'trazolin:' + e.link, STOP,
         'answered ERROR', e),
        ('a NUL byte', ['14', 'ana', 't', '1', '', nul], 'trazolin:' + m.link, HOLD,
         'Error leyendo', None),
        ('the line is busy', ['3', 'ana', 't', '1', '', job], 'trazolin:' + held.link, RETRY,
         'Error RS ocupado', None),
        ('no such device', ['4', 'ana', 't', '1', '', job],
         'trazolin:' + os.path.join(scratch, 'unplugged'), STOP, 'Error RS no existe', None),
        ('no terminal', ['5', 'ana', 't', '1', '', job], 'trazolin:' + job, STOP,
         'Error RS 1', None),
        ('no job file', ['6', 'ana', 't', '1', '', os.path.join(scratch, 'none.plo')],
         'trazolin:' + m.link, HOLD, 'Error abriendo', None),
        ('copies refused', ['7', 'ana', 't', '2', '', job], 'trazolin:' + m.link, CANCEL,
         'copies=2 refused', None),
        ('another scheme', ['8', 'ana', 't', '1', '', job], 'serial:' + m.link, STOP,
         'trazolin:/dev/DEVICE', None),
        ('a relative device', ['9', 'ana', 't', '1', '', job], 'trazolin:dev/ttyS0', STOP,
         'trazolin:/dev/DEVICE', None),
        ('no URI at all', ['10', 'ana', 't', '1', '', job], None, STOP, '(none)', None),
        ('too few arguments', ['11', 'ana', 't', '1'], 'trazolin:' + m.link, FAILED, 'Usage:',
         None),
    ]
    for what, args, uri, code, text, gets in cases:
        before = {x: len(x.pieces()) for x in (m, e, held)}
        p = backend(scratch, args, uri, stdin=subprocess.DEVNULL)
        out, err = p.communicate(timeout=30)
        err = err.decode(errors='replace')
        check(p.returncode == code, '%s: exit %d, not %d\n%s' % (what, p.returncode, code, err))
        check(text in err, '%s: no "%s" in\n%s' % (what, text, err))
        for x in (m, e, held):
            if x is gets:
                check(x.pieces()[before[x]:] == SENT, '%s: sent %r' % (what, x.pieces()))
            else:
                check(len(x.pieces()) == before[x], '%s: something reached %s' % (what, x.link))
        check(out == b'', '%s: standard output %r' % (what, out))
    os.close(holder)

    # The console is kept, byte for byte what trazolin printed, named after queue and job.
    with open(os.path.join(scratch, 'consoles', 'direct-1.log'), 'rb') as f:
        console = f.read()
    check(console.startswith(b'CNC  3  trazolin') and console.rstrip().endswith(
        b'Fin de fichero'), 'kept console: %r' % console)
    # The line being sent and its number of the checker's count.
    p = backend(scratch, ['12', 'ana', 't', '1', '', job], 'trazolin:' + m.link,
                stdin=subprocess.DEVNULL)
    _, err = p.communicate(timeout=30)
    err = err.decode()
    check('DEBUG: the job starts: 6 command lines' in err, 'no count of 6 lines in\n' + err)
    check('INFO: line 1 of 6: IN;' in err, 'no "line 1 of 6" in\n' + err)
    check(re.search(r'WARNING: line 4 answered ERROR', subprocess.run(
        [BACKEND, '13', 'a', 't', '1', ''], input=JOB, capture_output=True,
        env=dict(os.environ, DEVICE_URI='trazolin:' + e.link, TMPDIR=tmp,
                 TRAZOLIN_CONSOLES=os.path.join(scratch, 'consoles'), HOME=scratch,
                 CUPS_SERVER=os.path.join(scratch, 'no-cupsd'))).stderr.decode()),
          'the ERROR reply is not numbered by its command line, line 4')

    # A long command line goes out in pieces and a long comment is skipped in pieces: the
    # ERROR after them is numbered by command lines all the same.
    pieces = os.path.join(scratch, 'pieces.plo')
    with open(pieces, 'wb') as f:
        f.write(b'\xef\xbb\xbf#' + b'c' * 200 + b'\nPA' + b'1' * 150 + b';\n\nPU0,0;\n')
    late = machine('direct-late', '--error-on', 'PU0,0')
    p = backend(scratch, ['15', 'ana', 't', '1', '', pieces], 'trazolin:' + late.link,
                stdin=subprocess.DEVNULL)
    _, err = p.communicate(timeout=30)
    err = err.decode()
    check(len(late.pieces()) == 3 and 'WARNING: line 2 answered ERROR 3' in err,
          'a long line miscounts the lines: %r\n%s' % (late.pieces(), err))
    check('INFO: line 1 of 2: PA111' in err, 'no "line 1 of 2" in\n' + err)

    # A job on standard input: copied to a private 0600 file, which is gone afterwards, also
    # after SIGTERM; the job goes out whole, and a cancel stops it with the line free again.
    slow = machine('direct-slow', '--delay', '150')
    seen = []
    for cancel in (False, True):
        before = len(slow.pieces())
        p = backend(scratch, ['20', 'ana', 't', '1', ''], 'trazolin:' + slow.link,
                    stdin=subprocess.PIPE)
        p.stdin.write(LONG if cancel else JOB)
        p.stdin.close()
        p.stdin = None
        temps = wait_for(lambda: os.listdir(tmp), 10)
        for t in temps:
            mode = os.stat(os.path.join(tmp, t)).st_mode & 0o777
            seen.append(mode)
            check(mode == 0o600, 'the copy of standard input has mode %o' % mode)
        if cancel:
            wait_for(lambda: len(slow.pieces()) - before >= 3, 10)
            p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=30)
        err = err.decode()
        got = slow.pieces()[before:]
        if cancel:
            check(p.returncode == OK and 'cancelled' in err,
                  'cancel: exit %d\n%s' % (p.returncode, err))
            check(3 <= len(got) < 10 and got == LONG.splitlines(True)[:len(got)],
                  'cancel: sent %r' % got)
            time.sleep(0.5)
            check(len(slow.pieces()) - before == len(got), 'sent after the cancel')
        else:
            check(p.returncode == OK and got == SENT, 'stdin job: exit %d, sent %r\n%s' %
                  (p.returncode, got, err))
        check(os.listdir(tmp) == [], 'temporary files left: %r' % os.listdir(tmp))
    check(len(seen) == 2, 'the copy of standard input was never seen')
    # The line is free after the cancel: the next job runs.
    before = len(slow.pieces())
    p = backend(scratch, ['22', 'ana', 't', '1', '', job], 'trazolin:' + slow.link,
                stdin=subprocess.DEVNULL)
    p.communicate(timeout=30)
    check(p.returncode == OK and slow.pieces()[before:] == SENT,
          'the job after a cancel: exit %d' % p.returncode)

    # Untrusted title, user and options: passed nowhere, run by no shell.
    marker = os.path.join(scratch, 'pwned')
    nasty = '$(touch %s);`touch %s`;\x1b[2J\x07\r\n|touch %s' % (marker, marker, marker)
    before = len(m.pieces())
    p = backend(scratch, ['23', nasty, nasty, '1', nasty, job], 'trazolin:' + m.link,
                stdin=subprocess.DEVNULL)
    _, err = p.communicate(timeout=30)
    check(p.returncode == OK and m.pieces()[before:] == SENT, 'nasty title: exit %d' %
          p.returncode)
    check(not os.path.exists(marker), 'a title ran a command')
    check(b'\x1b' not in err and b'\x07' not in err, 'control bytes reached the log')

    # Discovery: one line a serial device, none opened, and the scheme.
    p = subprocess.run([BACKEND], capture_output=True, timeout=10)
    lines = p.stdout.decode().splitlines()
    check(p.returncode == 0 and lines and lines[-1].startswith('direct trazolin "Unknown" '),
          'discovery: %r' % lines)
    expected = []
    by_id = '/dev/serial/by-id'
    if os.path.isdir(by_id):
        expected += [os.path.join(by_id, n) for n in sorted(os.listdir(by_id))]
    ttys = [n for n in os.listdir('/dev') if re.fullmatch(r'tty(S|USB|ACM)[0-9]+', n)]
    ttys.sort(key=lambda n: (re.match(r'\D+', n).group(), int(re.search(r'\d+', n).group())))
    expected += ['/dev/' + n for n in ttys]
    listed = [re.match(r'direct trazolin:(\S+) "Unknown" "CNC controller \((\S+)\)"$', l)
              for l in lines[:-1]]
    check(all(listed) and [x.group(1) for x in listed] == expected,
          'discovery lists %r, not %r' % (lines, expected))


# --- under cupsd ------------------------------------------------------------------------------

def cupsd_cases(scratch, machine):
    cups = Cupsd(scratch)
    job = os.path.join(scratch, 'job.plo')
    long_job = os.path.join(scratch, 'long.plo')
    with open(long_job, 'wb') as f:
        f.write(LONG)
    try:
        # lp a job: held, nothing sent until it is released; then every command line in
        # order, the console kept, and the line numbers in the log.
        a = machine('mill-a')
        cups.queue('mill-a', a)
        j = cups.submit('-d', 'mill-a', job)
        time.sleep(1.5)
        check(a.pieces() == [], 'a held job sent %r' % a.pieces())
        waiting = cups.run('lpstat', '-l', '-o', 'mill-a')
        check(j in waiting and 'job-hold-until-specified' in waiting,
              'the held job is not shown waiting:\n' + waiting)
        cups.release(j)
        check(cups.wait_job(j, 'Job completed.'), 'lp job did not complete:\n' +
              '\n'.join(cups.job_log(j)[-15:]))
        check(a.pieces() == SENT, 'lp job sent %r' % a.pieces())
        console = os.path.join(cups.consoles, j + '.log')
        check(os.path.exists(console) and b'Fin de fichero' in open(console, 'rb').read(),
              'no console kept as ' + console)
        check(any('line 1 of 6: IN;' in l for l in cups.job_log(j)),
              'no "line 1 of 6" in the job log')

        check(not any('does not hold' in l for l in cups.job_log(j)),
              'a held queue is said not to hold its jobs')
        # A queue that does not hold its jobs is named in the job's log.
        cups.queue('mill-a-open', a, hold=False)
        j = cups.submit('-d', 'mill-a-open', job)
        check(cups.wait_job(j, 'Job completed.'), 'a job on an open queue did not complete')
        check(any('queue mill-a-open does not hold its jobs' in l for l in cups.job_log(j)),
              'an open queue is not named in the job log')
        check(a.pieces() == SENT * 2, 'open queue: sent %r' % a.pieces()[len(SENT):])

        # Copies are refused: the job is cancelled, and nothing reaches the machine.
        j = cups.submit('-d', 'mill-a-open', '-n', '2', job)
        check(cups.wait_job(j, 'status 5'), 'lp -n 2: the job was not cancelled')
        check(any('copies=2 refused' in l for l in cups.job_log(j)), 'lp -n 2: no reason given')
        check(a.pieces() == SENT * 2, 'lp -n 2: sent %r' % a.pieces()[2 * len(SENT):])

        # A job on lp's standard input.
        j = cups.submit('-d', 'mill-a', input=JOB)
        cups.release(j)
        check(cups.wait_job(j, 'Job completed.'), 'stdin job did not complete')
        check(a.pieces() == SENT * 3, 'stdin job sent %r' % a.pieces()[2 * len(SENT):])

        # A title and user holding shell metacharacters and control bytes.
        marker = os.path.join(scratch, 'pwned-lp')
        nasty = '$(touch %s);`touch %s`|touch %s\x1b[2J\x07' % (marker, marker, marker)
        r = subprocess.run(['lp', '-d', 'mill-a', '-t', nasty, '-U', 'a;b$(id)`id`',
                            '-o', 'x=$(touch %s)' % marker, job], env=cups.env,
                           capture_output=True)
        m = re.search(rb'request id is (\S+)', r.stdout)
        if m:
            j = m.group(1).decode()
            cups.release(j)
            check(cups.wait_job(j, 'Job completed.'), 'nasty title: job did not complete')
            check(a.pieces() == SENT * 4, 'nasty title: sent %r' % a.pieces()[3 * len(SENT):])
        else:
            # cupsd refused the title itself; the backend's part is shown by the direct run.
            print('cupsd refused the title:', r.stdout, r.stderr)
        check(not os.path.exists(marker), 'a title, user or option ran a command')

        # cancel mid-job: the job stops, nothing more is sent, the next job runs.
        b = machine('mill-b', '--delay', '150')
        cups.queue('mill-b', b)
        j = cups.submit('-d', 'mill-b', long_job)
        cups.release(j)
        wait_for(lambda: len(b.pieces()) >= 3, 15)
        time.sleep(1.1)
        watched = cups.run('lpstat', '-p', 'mill-b')
        check(re.search(r'line [0-9]+ of 40: PA[0-9]+,0;', watched),
              'lpstat -p does not show the line being sent:\n' + watched)
        cups.run('cancel', j)
        check(cups.wait_job(j, 'exited with no errors') or cups.wait_job(j, 'Job canceled'),
              'cancel: the job did not end')
        time.sleep(0.6)
        got = b.pieces()
        check(3 <= len(got) < 40 and got == LONG.splitlines(True)[:len(got)],
              'cancel: sent %d lines' % len(got))
        time.sleep(0.5)
        check(len(b.pieces()) == len(got), 'cancel: lines sent after the cancel')
        j = cups.submit('-d', 'mill-b', job)
        cups.release(j)
        check(cups.wait_job(j, 'Job completed.'), 'after a cancel the next job did not run')
        check(b.pieces()[len(got):] == SENT, 'after a cancel: sent %r' % b.pieces()[len(got):])

        # Two queues on two machines run two jobs at the same time.
        c = machine('mill-c', '--delay', '100')
        d = machine('mill-d', '--delay', '100')
        cups.queue('mill-c', c)
        cups.queue('mill-d', d)
        jc = cups.submit('-d', 'mill-c', long_job)
        jd = cups.submit('-d', 'mill-d', long_job)
        cups.release(jc)
        cups.release(jd)
        both = wait_for(lambda: 5 <= len(c.pieces()) < 40 and 5 <= len(d.pieces()) < 40, 20)
        check(both, 'two machines never ran at the same time')
        check(cups.wait_job(jc, 'Job completed.', 60) and cups.wait_job(jd, 'Job completed.', 60),
              'two machines: a job did not complete')
        check(c.pieces() == LONG.splitlines(True) and d.pieces() == LONG.splitlines(True),
              'two machines: lines lost')

        # Two queues on one machine: the second job is retried, not failed, and runs after.
        e = machine('mill-e', '--delay', '60')
        cups.queue('mill-e1', e)
        cups.queue('mill-e2', e)
        j1 = cups.submit('-d', 'mill-e1', long_job)
        j2 = cups.submit('-d', 'mill-e2', job)
        cups.release(j1)
        wait_for(lambda: len(e.pieces()) >= 2, 10)
        cups.release(j2)
        check(cups.wait_job(j2, 'status 6', 20), 'the second job on a busy line was not retried')
        check(cups.wait_job(j1, 'Job completed.', 60), 'busy line: the first job did not complete')
        check(cups.wait_job(j2, 'Job completed.', 60), 'busy line: the second did not complete')
        check(e.pieces() == LONG.splitlines(True) + SENT, 'busy line: the machine got %r' %
              e.pieces())
        check('enabled' in cups.run('lpstat', '-p', 'mill-e2'), 'busy line stopped the queue')

        # An ERROR reply: the job runs to its end, and the queue stops for a look, whatever
        # the error policy (cupsd's default, retry-job, would run the job again on its own).
        f = machine('mill-f', '--error-on', 'PD100,0')
        cups.queue('mill-f', f)
        cups.run('lpadmin', '-p', 'mill-f', '-o', 'printer-error-policy=retry-job')
        j = cups.submit('-d', 'mill-f', job)
        cups.release(j)
        check(cups.wait_job(j, 'status 4', 20), 'ERROR reply: no status 4')
        time.sleep(1.5)
        check(f.pieces() == SENT, 'ERROR reply: sent %r' % f.pieces())
        status = cups.run('lpstat', '-p', 'mill-f')
        check('disabled' in status and 'answered ERROR' in status,
              'ERROR reply: queue is\n' + status)

        # A fault of the job holds it, and the queue goes on.
        bad = os.path.join(scratch, 'bad.plo')
        with open(bad, 'wb') as fh:
            fh.write(b'IN;\nSP\0;\nPU0,0;\n')
        h = machine('mill-h')
        cups.queue('mill-h', h)
        j = cups.submit('-d', 'mill-h', bad)
        cups.release(j)
        check(cups.wait_job(j, 'status 3', 20), 'bad job: no status 3')
        check(h.pieces() == [b'IN;\n'], 'bad job: sent %r' % h.pieces())
        check('enabled' in cups.run('lpstat', '-p', 'mill-h'), 'bad job stopped the queue')
        check(j in cups.run('lpstat', '-o', 'mill-h'), 'bad job is not kept, held')
        time.sleep(1.5)
        check(h.pieces() == [b'IN;\n'], 'bad job ran again on its own')

        # The machine goes away mid-job: the queue stops, with the reason in lpstat.
        g = machine('mill-g', '--delay', '150')
        cups.queue('mill-g', g)
        j = cups.submit('-d', 'mill-g', long_job)
        cups.release(j)
        wait_for(lambda: len(g.pieces()) >= 3, 15)
        g.stop()
        check(cups.wait_job(j, 'status 4', 20), 'lost line: no status 4')
        status = cups.run('lpstat', '-l', '-p', 'mill-g')
        check('disabled' in status and 'Error linea perdida' in status,
              'lost line: queue is\n' + status)

        # Discovery through cupsd lists the scheme and the same devices as the backend alone.
        listed = cups.run('lpinfo', '-v').splitlines()
        alone = subprocess.run([BACKEND], capture_output=True).stdout.decode().splitlines()
        check('direct trazolin' in listed, 'lpinfo -v lists no trazolin scheme: %r' % listed)
        for line in alone[:-1]:
            check('direct ' + line.split()[1] in listed, 'lpinfo -v lacks ' + line)
    finally:
        cups.stop()
    if failures:
        print(cups.error_log()[-6000:])


def find_cupsd():
    for d in ('/usr/sbin', '/usr/local/sbin', '/sbin'):
        if os.access(os.path.join(d, 'cupsd'), os.X_OK):
            return os.path.join(d, 'cupsd')
    return shutil.which('cupsd')


CUPSD = find_cupsd()
CUPS_DAEMON_DIR = '/usr/lib/cups/daemon'


def main():
    configure(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix='trazolin-cups-')
    os.chmod(scratch, 0o755)
    skipped = None
    machines = []

    def machine(name, *options):
        x = Machine(scratch, name, *options)
        machines.append(x)
        return x

    try:
        direct_cases(scratch, machine)
        need = [CUPSD, shutil.which('lp'), shutil.which('lpadmin'), shutil.which('lpinfo'),
                os.path.exists(os.path.join(CUPS_DAEMON_DIR, 'cups-deviced')) or None]
        if None in need:
            skipped = ('cupsd, its clients or cups-deviced missing (Debian: apt-get install '
                       'cups-daemon cups-client cups): the cupsd cases are not run')
        else:
            cupsd_cases(scratch, machine)
    finally:
        for x in machines:
            x.stop()
        if failures and os.environ.get('TRAZOLIN_KEEP_SCRATCH'):
            print('scratch kept in', scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        print('%d failed' % len(failures))
        return 1
    if skipped:
        print(skipped)
        return 1 if CI else 77
    print('PASS')
    return 0


if __name__ == '__main__':
    sys.exit(main())
