// SPDX-License-Identifier: MIT
#include "text.h"

#include "rules.h"

#include <cstdio>
#include <cstring>

namespace text {

namespace {

// A byte that is not shown as it is: "\\r", "\\"", "\\x1b".
char *escaped(char *out, unsigned char c) {
    static const char hex[] = "0123456789abcdef";
    const char escape = c == '\r' ? 'r' : c == '\n' ? 'n' : c == '\t' ? 't' : '\0';
    *out++ = '\\';
    if (escape != 0) {
        *out++ = escape;
    } else if (c == '\\' || c == '"') {
        *out++ = (char)c;
    } else {
        *out++ = 'x';
        *out++ = hex[c >> 4];
        *out++ = hex[c & 15];
    }
    return out;
}

const char *const CONTROL_NAMES[32] = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
    "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US",
};

// The length of the well-formed UTF-8 sequence at s[0, n), by the console's rule, or 0; its
// code point in cp.
size_t utf8At(const unsigned char *s, size_t n, unsigned &cp) {
    const size_t len = utf8Length(s, n);
    if (len > 0) {
        cp = s[0] & (0xff >> (len + 1));
        for (size_t i = 1; i < len; i++) {
            cp = cp << 6 | (s[i] & 0x3f);
        }
    }
    return len;
}

// Most bytes of a job are shown as they are: printable ASCII but the backslash and the quote.
// Made at compile time, so that a call does not ask whether it is made yet.
struct Shown {
    bool is[256];
    constexpr Shown() : is() {
        for (int c = 0x20; c < 0x7f; c++) {
            is[c] = c != '\\' && c != '"';
        }
    }
};
constexpr Shown SHOWN;

} // namespace

char *showBytesInto(char *out, const char *bytes, size_t n) {
    // The bytes are copied whole, then looked at in the copy up to the first not shown as it
    // is, most often the line end: a '"' after them, never shown as it is, ends the look
    // without a count. From that byte on they are shown one by one.
    if (n == 0) {
        return out;
    }
    memcpy(out, bytes, n);
    out[n] = '"'; // 4 * n >= n + 1
    size_t i = 0;
    while (SHOWN.is[(unsigned char)out[i]]) {
        i++;
    }
    out += i;
    for (; i < n; i++) {
        const unsigned char c = (unsigned char)bytes[i];
        if (SHOWN.is[c]) {
            *out++ = (char)c;
        } else {
            out = escaped(out, c);
        }
    }
    return out;
}

std::string showBytes(const std::string &bytes) {
    std::string out(4 * bytes.size(), '\0');
    out.resize((size_t)(showBytesInto(out.data(), bytes.data(), bytes.size()) - out.data()));
    return out;
}

std::string byteName(const unsigned char *s, size_t n) {
    char b[64];
    const unsigned char c = s[0];
    if (c < 0x20 || c == 0x7f) {
        snprintf(b, sizeof b, "%s 0x%02x", c == 0x7f ? "DEL" : CONTROL_NAMES[c], c);
        return b;
    }
    unsigned cp = 0;
    const size_t len = utf8At(s, n, cp);
    if (len == 0) {
        snprintf(b, sizeof b, "0x%02x", c);
        return b;
    }
    std::string hex;
    for (size_t i = 0; i < len; i++) {
        snprintf(b, sizeof b, "%s0x%02x", i > 0 ? " " : "", s[i]);
        hex += b;
    }
    if (cp <= 0x9f || cp == 0xfeff) {
        snprintf(b, sizeof b, "U+%04X", cp);
        return b + (" " + hex);
    }
    return std::string(reinterpret_cast<const char *>(s), len) + " " + hex;
}

std::string duration(long long hundredths) {
    char b[64];
    snprintf(b, sizeof b, "%lldh %02lldm %02lld.%02llds", hundredths / 360000,
             hundredths / 6000 % 60, hundredths / 100 % 60, hundredths % 100);
    return b;
}

} // namespace text
