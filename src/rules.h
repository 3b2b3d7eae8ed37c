// SPDX-License-Identifier: MIT
// The job's line rules and the program's pace. The tools' model of the program includes
// this header too, so that its plan and its estimate cannot drift from what the program does.
#ifndef TRAZOLIN_RULES_H
#define TRAZOLIN_RULES_H

#include <cstddef>

// Longest piece of a job line that goes out as one command; a longer line goes out in several.
constexpr size_t PIECE_MAX = 98;
// Longest command line, terminator included, that the program takes; a longer one stops the job.
constexpr size_t JOB_LINE_MAX = 65536;
// A piece this long or shorter, terminator included, is echoed and never sent.
constexpr size_t SHORT_PIECE_MAX = 2;

// Each tick of the job loop sleeps TICK_MS; the line is read every POLL_TICKS ticks, and the
// wait counter rises every COUNT_TICKS ticks while a line is unanswered.
constexpr int TICK_MS = 10;
constexpr int POLL_TICKS = 11;
constexpr int COUNT_TICKS = 41;

#endif
