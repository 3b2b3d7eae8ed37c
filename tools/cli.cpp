// SPDX-License-Identifier: MIT
#include "cli.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

} // namespace

char *showBytesInto(char *out, const char *bytes, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = (unsigned char)bytes[i];
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
            *out++ = (char)c;
        } else {
            out = escaped(out, c);
        }
    }
    return out;
}

char *showPaddedBytesInto(char *out, const char *bytes, size_t n) {
#ifdef __SSE2__
    // Job lines are mostly shown as they are: sixteen bytes at a time, up to the next byte to
    // escape or the end.
    const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7f);
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    for (size_t i = 0; i < n;) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        // Signed, the bytes from 0x80 up are below 0x20 too; past the end counts as a stop.
        const __m128i stop =
            _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                         _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        const size_t left = n - i;
        const unsigned stops = (unsigned)_mm_movemask_epi8(stop) | (left >= 16 ? 0U : ~0U << left);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
        const size_t plain = stops == 0 ? 16 : (size_t)__builtin_ctz(stops);
        out += plain;
        i += plain;
        if (plain < 16 && i < n) {
            out = escaped(out, (unsigned char)bytes[i++]);
        }
    }
    return out;
#else
    return showBytesInto(out, bytes, n);
#endif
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
