// SPDX-License-Identifier: MIT
#include "cli.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

namespace cli {

const char *name() {
    return program_invocation_short_name;
}

bool parseNumber(const char *text, long min, long max, long &out) {
    if (*text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) {
        return false;
    }
    out = v;
    return true;
}

namespace {

// The bytes shown as they are: printable ASCII but the backslash and the double quote.
struct AsIs {
    bool byte[256];
    constexpr AsIs() : byte() {
        for (int c = 0x20; c < 0x7f; c++) {
            byte[c] = c != '\\' && c != '"';
        }
    }
};
constexpr AsIs AS_IS;

} // namespace

// True when one of the eight bytes in x is to be escaped: below 0x20, from 0x7f up, a
// backslash or a double quote.
bool escapes(uint64_t x) {
    const uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const auto hasZero = [&](uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    return ((x - ones * 0x20) & ~x & highs) != 0 || (x & highs) != 0 ||
           hasZero(x ^ (ones * 0x7f)) || hasZero(x ^ (ones * '"')) || hasZero(x ^ (ones * '\\'));
}

char *showBytesInto(char *out, const char *bytes, size_t n) {
    static const char hex[] = "0123456789abcdef";
    size_t i = 0;
    // Job lines are mostly shown as they are: eight bytes at a time while they are.
    while (i + 8 <= n) {
        uint64_t x = 0;
        memcpy(&x, bytes + i, 8);
        if (escapes(x)) {
            break;
        }
        memcpy(out, bytes + i, 8);
        out += 8;
        i += 8;
    }
    for (; i < n; i++) {
        const unsigned char c = (unsigned char)bytes[i];
        // Most bytes of a job are shown as they are: one look-up for them.
        if (AS_IS.byte[c]) {
            *out++ = (char)c;
            continue;
        }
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
    }
    return out;
}

std::string showBytes(const std::string &bytes) {
    std::string out(4 * bytes.size(), '\0');
    out.resize((size_t)(showBytesInto(out.data(), bytes.data(), bytes.size()) - out.data()));
    return out;
}

int usageError(const char *message) {
    fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", name(), message, name());
    return EXIT_USAGE;
}

int optionFault(int c, const char *const argv[]) {
    // getopt leaves the faulty argument just before optind; a short option may sit in a group.
    const char *arg = argv[optind - 1];
    std::string option;
    if (strncmp(arg, "--", 2) == 0) {
        option.assign(arg, strcspn(arg, "="));
    } else {
        option = std::string("-") + (char)optopt;
    }
    std::string message = "unknown option '" + option + "'";
    if (c == ':') {
        message = "option '" + option + "' needs an argument";
    } else if (optopt != 0 && option.size() > 2) {
        // getopt names a long option it knows only when it was given a value it takes none of.
        message = "option '" + option + "' doesn't allow an argument";
    }
    return usageError(message.c_str());
}

int badNumber(const char *option, const char *text, long min, long max, const char *unit) {
    char message[256];
    snprintf(message, sizeof message, "bad number for %s: '%s' (%ld to %ld%s%s)", option, text, min,
             max, *unit != '\0' ? " " : "", unit);
    return usageError(message);
}

std::string duration(long long hundredths) {
    char b[64];
    snprintf(b, sizeof b, "%lldh %02lldm %02lld.%02llds", hundredths / 360000,
             hundredths / 6000 % 60, hundredths / 100 % 60, hundredths % 100);
    return b;
}

int printVersion(const char *version) {
    printf("%s %s\n", name(), version);
    return finishOutput();
}

int finishOutput() {
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s: write error: %s\n", name(), strerror(errno != 0 ? errno : EIO));
        return 1;
    }
    return 0;
}

} // namespace cli
