#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Renders trazolin-check's picture of a small job with a real SVG renderer, rsvg-convert,
and reads the pixels back: dark along each pen-down stroke, light where only a pen-up move
passed. Without rsvg-convert (Debian librsvg2-bin) the test is skipped, except in CI.

  svg_render_test.py BUILD_DIR
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zlib

SKIP = 77
WIDTH = 800


def png_pixels(data):
    """(width, height, rows of (r, g, b, a)) of an 8-bit RGB or RGBA PNG."""
    if data[:8] != b'\x89PNG\r\n\x1a\n':
        raise ValueError('not a PNG')
    at = 8
    idat = b''
    width = height = channels = 0
    while at < len(data):
        length, kind = struct.unpack('>I4s', data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b'IHDR':
            width, height, depth, colour, _, _, interlace = struct.unpack('>IIBBBBB', body)
            if depth != 8 or colour not in (2, 6) or interlace != 0:
                raise ValueError('PNG of a kind this test does not read')
            channels = 4 if colour == 6 else 3
        elif kind == b'IDAT':
            idat += body
    raw = zlib.decompress(idat)
    stride = width * channels
    rows = []
    prev = bytearray(stride)
    i = 0
    for _ in range(height):
        kind = raw[i]
        line = bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up = prev[x]
            upleft = prev[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + left) & 255
            elif kind == 2:
                line[x] = (line[x] + up) & 255
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - upleft
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - upleft)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else upleft
                line[x] = (line[x] + pred) & 255
        rows.append([tuple(line[k:k + channels]) + ((255,) if channels == 3 else ())
                     for k in range(0, stride, channels)])
        prev = line
    return width, height, rows


def darkest(rows, px, py):
    """The darkest grey, over white, in the 5x5 pixels around (px, py)."""
    best = 255
    for y in range(py - 2, py + 3):
        for x in range(px - 2, px + 3):
            if 0 <= y < len(rows) and 0 <= x < len(rows[0]):
                r, g, b, a = rows[y][x]
                grey = (r + g + b) / 3 * a / 255 + 255 * (1 - a / 255)
                best = min(best, grey)
    return best


def main():
    build = sys.argv[1]
    rsvg = shutil.which('rsvg-convert')
    if rsvg is None:
        print('rsvg-convert not installed (Debian librsvg2-bin): the picture is not rendered')
        return 1 if os.environ.get('CI') == 'true' else SKIP
    with tempfile.TemporaryDirectory() as tmp:
        job = os.path.join(tmp, 'square.plo')
        with open(job, 'w') as f:
            # Down along y=0, up along x=400, down along y=400.
            f.write('IN;SP1;PU0,0;PD400,0;PU400,400;PD0,400;PU0,0;\n')
        svg = os.path.join(tmp, 'square.svg')
        subprocess.run([os.path.join(build, 'trazolin-check'), '--quiet', '--svg', svg, job],
                       check=True, stdout=subprocess.DEVNULL)
        png = os.path.join(tmp, 'square.png')
        subprocess.run([rsvg, '-w', str(WIDTH), '-o', png, svg], check=True)
        with open(png, 'rb') as f:
            width, height, rows = png_pixels(f.read())
        vx, vy, vw, vh = (float(v) for v in ET.parse(svg).getroot().get('viewBox').split())
        scale = width / vw

        def pixel(x, y):
            return int((x - vx) * scale), int((-y - vy) * scale)

        faults = []
        for name, (x, y), dark in [
                ('pen-down stroke along y=0', (200, 0), True),
                ('pen-down stroke along y=400', (200, 400), True),
                ('pen-up move along x=400', (400, 200), False),
                ('pen-up move along x=0', (0, 200), False),
                ('the middle, where nothing passed', (200, 200), False)]:
            grey = darkest(rows, *pixel(x, y))
            ok = grey < 100 if dark else grey > 150
            print('%-34s at %s: grey %3d, %s' % (name, pixel(x, y), grey,
                                                 'ok' if ok else 'WRONG'))
            if not ok:
                faults.append(name)
        if faults:
            print('wrong pixels: ' + ', '.join(faults))
            return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
