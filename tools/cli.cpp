// SPDX-License-Identifier: MIT
#include "cli.h"

#include <cerrno>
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
