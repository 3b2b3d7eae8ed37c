#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs every example that README.md and the manual pages show with its output, on the
built programs, and fails where a page and a program disagree.

An example is marked on the line before its block, so that readers never see the mark:
"<!-- example -->" before a fenced or indented block in Markdown, '.\\" example' before the
.EX block of a manual page. "example: machine" marks one that needs a real machine; it is
listed and skipped. Each line of a block that starts with "$ " is a command, run by sh in a
fresh copy of examples/ with the build directory first on PATH and standard input at its
end; the lines after it, up to the next command, are its standard output and error
together. Times (numbers with three decimals), pty names and the wait counter's rising
numbers match loosely, and blanks at a line's end are not compared, since a page does not
show them; everything else must be the same.

  readme_test.py BUILD_DIR SOURCE_DIR
"""
import difflib
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

MD_MARK = re.compile(r'^<!-- example(?:: *([a-z]+))? -->$')
ROFF_MARK = re.compile(r'^\.\\" example(?:: *([a-z]+))?$')
ROFF_ESCAPES = {'-': '-', 'e': '\\', '&': '', ' ': ' ', '(dq': '"', '(aq': "'", '(ga': '`'}
KINDS = (None, 'machine')


class PageError(Exception):
    pass


def markdown_block(lines, at, where):
    """The code block that starts at or after line index at: fenced or indented."""
    while at < len(lines) and not lines[at].strip():
        at += 1
    if at < len(lines) and lines[at].startswith('```'):
        end = at + 1
        while end < len(lines) and not lines[end].startswith('```'):
            end += 1
        if end == len(lines):
            raise PageError('%s: the fenced block never ends' % where)
        return at + 1, lines[at + 1:end]
    if at < len(lines) and lines[at].startswith('    '):
        end = at
        while end < len(lines) and (lines[end].startswith('    ') or not lines[end].strip()):
            end += 1
        block = [line[4:] for line in lines[at:end]]
        while block and not block[-1].strip():
            block.pop()
        return at, block
    raise PageError('%s: the mark is not followed by a code block' % where)


def unroff(line, where):
    """A line of an .EX block as the reader sees it."""
    out = ''
    i = 0
    while i < len(line):
        if line[i] != '\\':
            out += line[i]
            i += 1
            continue
        name = line[i + 1:i + 4] if line[i + 1:i + 2] == '(' else line[i + 1:i + 2]
        if name not in ROFF_ESCAPES:
            raise PageError('%s: escape \\%s is not known to this test' % (where, name))
        out += ROFF_ESCAPES[name]
        i += 1 + len(name)
    return out


def roff_block(lines, at, where):
    """The .EX block after the mark, skipping .RS and comments before it."""
    while at < len(lines) and (lines[at] in ('.RS', '.PP') or lines[at].startswith('.\\"')):
        at += 1
    if at == len(lines) or lines[at] != '.EX':
        raise PageError('%s: the mark is not followed by an .EX block' % where)
    end = at + 1
    while end < len(lines) and lines[end] != '.EE':
        if lines[end].startswith('.'):
            raise PageError('%s: a request inside the block, at line %d' % (where, end + 1))
        end += 1
    if end == len(lines):
        raise PageError('%s: the .EX block never ends' % where)
    return at + 1, [unroff(line, where) for line in lines[at + 1:end]]


def examples(path):
    """(where, kind, [(command, expected output)]) for each marked block of the page."""
    name = os.path.basename(path)
    with open(path, encoding='utf-8') as f:
        lines = f.read().split('\n')
    roff = not path.endswith('.md')
    mark, block = (ROFF_MARK, roff_block) if roff else (MD_MARK, markdown_block)
    found = []
    for i, line in enumerate(lines):
        m = mark.match(line)
        if not m:
            continue
        where = '%s:%d' % (name, i + 1)
        if m.group(1) not in KINDS:
            raise PageError('%s: unknown kind of example "%s"' % (where, m.group(1)))
        first, body = block(lines, i + 1, where)
        where = '%s:%d' % (name, first + 1)
        if not body or not body[0].startswith('$ '):
            raise PageError('%s: the block does not start with a "$ " command' % where)
        steps = []
        for text in body:
            if text.startswith('$ '):
                steps.append((text[2:], []))
            else:
                steps[-1][1].append(text)
        found.append((where, m.group(1), [(c, '\n'.join(out)) for c, out in steps]))
    return found


def loose(text):
    """What is compared: no times, pty numbers, wait numbers or blanks at line ends."""
    text = re.sub(r'/dev/pts/\d+', '/dev/pts/N', text)
    text = re.sub(r' *\b\d+\.\d{3}\b', ' <time>', text)
    kept = []
    wait = None  # the number that goes on a run of wait numbers
    for line in text.rstrip('\n').split('\n'):
        if line == str(wait):
            wait += 1
        elif line == '2':
            wait = 3
        else:
            wait = None
            kept.append(line.rstrip(' '))
    return kept


# The matcher's own cases: what it may let differ, and what it must not.
MATCHER_CASES = [
    ('a time', '  elapsed  1.046 s\n', '  elapsed  12.500 s\n', True),
    ('a pty name', 'YES-- /dev/pts/3\n', 'YES-- /dev/pts/12\n', True),
    ('a run of wait numbers', 'PD0;\n2\n3\nEND\n', 'PD0;\nEND\n', True),
    ('blanks at a line end', 'CNC  3  trazolin\n', 'CNC  3  trazolin  \n', True),
    ('a count', 'bytes sent 35\n', 'bytes sent 36\n', False),
    ('an estimate to the hundredth', '0h 00m 00.56s\n', '0h 00m 00.57s\n', False),
    ('a 3 that follows no 2', 'A\n3\nB\n', 'A\nB\n', False),
    ('a missing line', 'a\nb\n', 'a\n', False),
    ('an empty line', 'a\n\nb\n', 'a\nb\n', False),
    ('blanks inside a line', 'CNC  3\n', 'CNC 3\n', False),
]
ROFF_CASES = [('\\-\\-log \\- \\(aq.*\\(aq', "--log - '.*'"), ('"IN;\\en"', '"IN;\\n"'),
              ('\\&...', '...')]


def matcher_faults():
    faults = []
    for name, shown, printed, same in MATCHER_CASES:
        if (loose(shown) == loose(printed)) != same:
            faults.append('%s must %smatch' % (name, '' if same else 'not '))
    for text, seen in ROFF_CASES:
        if unroff(text, 'case') != seen:
            faults.append('%r must read %r, not %r' % (text, seen, unroff(text, 'case')))
    return faults


def run(command, cwd, env):
    try:
        done = subprocess.run(['/bin/sh', '-c', command], cwd=cwd, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=120)
        return done.stdout.decode('utf-8', 'backslashreplace')
    except subprocess.TimeoutExpired as e:
        return (e.output or b'').decode('utf-8', 'backslashreplace') + '\n(timed out)\n'


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    build, source = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    pages = [os.path.join(source, 'README.md')] + sorted(glob.glob(os.path.join(source,
                                                                                'man', '*.1')))
    env = dict(os.environ, PATH=build + os.pathsep + os.environ.get('PATH', ''), LC_ALL='C')
    failed = 0
    for fault in matcher_faults():
        print('FAIL the comparison itself: %s' % fault)
        failed += 1
    for page in pages:
        try:
            found = examples(page)
        except PageError as e:
            print('FAIL %s' % e)
            failed += 1
            continue
        for where, kind, steps in found:
            if kind == 'machine':
                print('skipped %s (needs a real machine): $ %s' % (where, steps[0][0]))
                continue
            with tempfile.TemporaryDirectory(prefix='trazolin-example-') as scratch:
                cwd = os.path.join(scratch, 'examples')
                shutil.copytree(os.path.join(source, 'examples'), cwd)
                for command, expected in steps:
                    got = run(command, cwd, env)
                    want_lines, got_lines = loose(expected), loose(got)
                    if want_lines == got_lines:
                        print('ok %s: $ %s' % (where, command))
                        continue
                    failed += 1
                    print('FAIL %s: $ %s' % (where, command))
                    sys.stdout.writelines(
                        line + '\n' for line in difflib.unified_diff(
                            want_lines, got_lines, 'shown', 'printed', lineterm=''))
                    print('--- printed, as it came:\n' + got)
                    break
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
