// SPDX-License-Identifier: MIT
// The job's line rules, the program's pace, and what counts as text on the console. The tools'
// model of the program includes this header too, so that its plan and its estimate cannot drift
// from what the program does.
#ifndef TRAZOLIN_RULES_H
#define TRAZOLIN_RULES_H

#include <cstddef>
#include <cstring>

// Longest piece of a job line that goes out as one command; a longer line goes out in several.
constexpr size_t PIECE_MAX = 98;
// Longest command line, terminator included, that the program takes; a longer one stops the job.
constexpr size_t JOB_LINE_MAX = 65536;
// A piece this long or shorter, terminator included, is echoed and never sent.
constexpr size_t SHORT_PIECE_MAX = 2;

// Whether a job line goes out: not a comment, which starts with '#', and not a line of
// SHORT_PIECE_MAX bytes or fewer, terminator included. first is its first byte and length its
// length, or those of its first piece.
inline bool lineSent(unsigned char first, size_t length) {
    return first != '#' && length > SHORT_PIECE_MAX;
}

// The UTF-8 byte-order mark, dropped from the very start of a job file: neither echoed nor sent.
constexpr unsigned char BYTE_ORDER_MARK[3] = {0xEF, 0xBB, 0xBF};

// Each tick of the job loop sleeps TICK_MS; the line is read every POLL_TICKS ticks, and the
// wait counter rises every COUNT_TICKS ticks while a line is unanswered.
constexpr int TICK_MS = 10;
constexpr int POLL_TICKS = 11;
constexpr int COUNT_TICKS = 41;

// The length of the well-formed UTF-8 sequence at the start of the n bytes at s, 0 if none.
inline size_t utf8Length(const unsigned char *s, size_t n) {
    size_t length = 0;
    unsigned char low = 0x80;  // the second byte's range; the later ones are all 80..BF
    unsigned char high = 0xBF; // (no overlong forms, surrogates or code points past U+10FFFF)
    if (s[0] >= 0xC2 && s[0] <= 0xDF) {
        length = 2;
    } else if (s[0] >= 0xE0 && s[0] <= 0xEF) {
        length = 3;
        low = s[0] == 0xE0 ? 0xA0 : low;
        high = s[0] == 0xED ? 0x9F : high;
    } else if (s[0] >= 0xF0 && s[0] <= 0xF4) {
        length = 4;
        low = s[0] == 0xF0 ? 0x90 : low;
        high = s[0] == 0xF4 ? 0x8F : high;
    }
    if (length == 0 || n < length || s[1] < low || s[1] > high) {
        return 0;
    }
    for (size_t i = 2; i < length; i++) {
        if (s[i] < 0x80 || s[i] > 0xBF) {
            return 0;
        }
    }
    return length;
}

// Writes into out the n bytes at bytes as the console shows them, and returns how many it
// wrote, never more than n. Nothing from outside may drive the operator's terminal: a control
// character (C0 but TAB, DEL, and C1 as a raw byte or as UTF-8) shows as one "?", and so does
// each byte that is part of no well-formed UTF-8 sequence; text, UTF-8 included, shows as it
// is.
inline size_t showText(const char *bytes, size_t n, char *out) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(bytes);
    size_t written = 0;
    for (size_t i = 0; i < n;) {
        const size_t length = s[i] < 0x80 ? 1 : utf8Length(s + i, n - i);
        const bool control = s[i] < 0x20
                                 ? s[i] != '\t'
                                 : s[i] == 0x7F || (length == 2 && s[i] == 0xC2 && s[i + 1] < 0xA0);
        if (length == 0 || control) {
            out[written++] = '?';
            i += length == 0 ? 1 : length;
        } else {
            memcpy(out + written, s + i, length);
            written += length;
            i += length;
        }
    }
    return written;
}

#endif
