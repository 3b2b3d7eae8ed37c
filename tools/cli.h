// SPDX-License-Identifier: MIT
// What the companion programs share at their command line: numbers, bytes shown in a
// report, the texts of option errors, --version, and a checked standard output.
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

// Shows bytes unambiguously: printable ASCII as is, \r \n \t \\ \" escaped, others as \xNN.
std::string showBytes(const std::string &bytes);
// The same for bytes[0, n), written at out, which has room for 4 * n bytes. Returns the end.
char *showBytesInto(char *out, const char *bytes, size_t n);
// The same, faster, where bytes[n, n + 16) can be read too and out has room for 4 * n + 16.
char *showPaddedBytesInto(char *out, const char *bytes, size_t n);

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

// A time in hundredths of a second, as the reports show it: "0h 01m 02.34s".
std::string duration(long long hundredths);

// Prints "NAME VERSION" and returns the status of finishOutput().
int printVersion(const char *version);

// Flushes standard output and checks that all of it was written. Returns 0, or prints
// "NAME: write error: REASON" to standard error and returns 1.
int finishOutput();

} // namespace cli

#endif
