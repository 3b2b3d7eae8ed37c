// SPDX-License-Identifier: MIT
// What the companion programs share at their command line: numbers, the texts of option
// errors, --version, and a checked standard output.
#ifndef TRAZOLIN_CLI_H
#define TRAZOLIN_CLI_H

#include <string>

namespace cli {

// Exit status of bad usage, the same in every companion.
constexpr int EXIT_USAGE = 2;

// Longest controller time per line the tools accept: beyond it a typo is likelier than a wish.
constexpr long MAX_DELAY_MS = 600000;

// The program's name as invoked, for messages ("trazolin-check").
const char *name();

// Parses text as a whole decimal number from min to max into out. False, out unchanged, for
// anything else: a sign, a blank or a trailing unit is a typo, not a number.
bool parseNumber(const char *text, long min, long max, long &out);

// Each of these prints "NAME: what went wrong" and "Try 'NAME --help' for more information."
// to standard error and returns EXIT_USAGE.
// For getopt_long's ':' (missing argument) or '?' (unknown option, or a value given to an
// option that takes none), called right after it;
// the option string must start with ':' (after any '+'), so that the two can be told apart.
int optionFault(int c, const char *const argv[]);
// "NAME: bad number for OPTION: 'TEXT' (MIN to MAX UNIT)", UNIT left out when empty.
int badNumber(const char *option, const char *text, long min, long max, const char *unit);
// "NAME: MESSAGE" for any other fault of the command line.
int usageError(const char *message);

// Prints "NAME VERSION" and returns the status of finishOutput().
int printVersion(const char *version);

// Flushes standard output and checks that all of it was written. Returns 0, or prints
// "NAME: write error: REASON" to standard error and returns 1.
int finishOutput();

} // namespace cli

#endif
