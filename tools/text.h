// SPDX-License-Identifier: MIT
// How the companions show bytes and times in their reports: bytes unambiguously, a byte
// outside printable ASCII by its name, and a duration as "0h 01m 02.34s".
#ifndef TRAZOLIN_TEXT_H
#define TRAZOLIN_TEXT_H

#include <cstddef>
#include <string>

namespace text {

// Shows bytes unambiguously: printable ASCII as is, \r \n \t \\ \" escaped, others as \xNN.
std::string showBytes(const std::string &bytes);
// The same for bytes[0, n), written at out, which has room for 4 * n bytes. Returns the end.
char *showBytesInto(char *out, const char *bytes, size_t n);

// The byte at s[0] of s[0, n), outside printable ASCII, by name: "ESC 0x1b", "DEL 0x7f", a
// UTF-8 sequence as its character with its bytes, "é 0xc3 0xa9", and any other byte as
// "0x9b". A character that would drive a terminal (U+0080 to U+009F) or show nothing
// (U+FEFF) is named by its number.
std::string byteName(const unsigned char *s, size_t n);

// A time in hundredths of a second: "0h 01m 02.34s".
std::string duration(long long hundredths);

} // namespace text

#endif
