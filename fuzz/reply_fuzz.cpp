// SPDX-License-Identifier: MIT
// libFuzzer target for the reply reader. The controller's bytes arrive in chunks of any
// size, one chunk per poll; a reference model says what each chunk must complete and print.
//
// Input: a sequence of [control byte][chunk]. The low 7 bits of the control byte give the
// chunk length (0..127, cut at the end of the input); the high bit marks a line outstanding
// (preparado set to 1) before the chunk is polled.
#define main trazolin_main
#include "../src/main.cpp"
#undef main

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>

namespace {

int writeEnd = -1;

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "reply_fuzz: %s\n", what);
    abort();
}

// The code point of the UTF-8 sequence at the start of s and its length, decoded bit by bit;
// length 0 when the bytes there are no well-formed sequence.
void decode(const std::string &s, size_t at, unsigned long &cp, size_t &length) {
    const unsigned char lead = (unsigned char)s[at];
    length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (lead >= 0xF8 || length == 0 || at + length > s.size()) {
        length = 0;
        return;
    }
    cp = lead & (0x7FU >> length);
    for (size_t k = 1; k < length; k++) {
        const unsigned char b = (unsigned char)s[at + k];
        if ((b & 0xC0U) != 0x80U) {
            length = 0;
            return;
        }
        cp = cp << 6 | (b & 0x3FU);
    }
    const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        length = 0;
    }
}

// What the console shows of bytes from the line: C0 controls but TAB, DEL and the C1
// controls U+0080..U+009F as one '?' each; each byte of no well-formed UTF-8 sequence as '?'.
std::string show(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = (unsigned char)s[i];
        if (c < 0x80) {
            out += (c < 0x20 && c != '\t') || c == 0x7f ? '?' : (char)c;
            i++;
            continue;
        }
        unsigned long cp = 0;
        size_t length = 0;
        decode(s, i, cp, length);
        if (length == 0) {
            out += '?';
            i++;
        } else {
            out += cp <= 0x9F ? std::string("?") : s.substr(i, length);
            i += length;
        }
    }
    return out;
}

// The reference reader: what a line (LF excluded) prints, and whether it completes.
struct Model {
    std::string line;
    std::string printed;

    // Takes one byte; returns true when it ended a completing reply.
    bool take(char c) {
        if (c != '\n') {
            line += c;
            return false;
        }
        std::string reply = line;
        line.clear();
        if (!reply.empty() && reply.back() == '\r') {
            reply.pop_back();
        }
        reply = reply.substr(0, 79);
        const std::string shown = show(reply);
        if (reply.compare(0, 3, "END") == 0) {
            printed += shown + "\n";
            return true;
        }
        if (reply.compare(0, 5, "ERROR") == 0) {
            printed += " " + shown + "  <<<<<\n";
            return true;
        }
        return false;
    }
};

void resetReader() {
    tiempo1 = 0;
    tiempo2 = 0;
    ContadorI = 0;
    preparado = 0;
    memset(Binput, 0, sizeof Binput);
    memset(Binput2, 0, sizeof Binput2);
    memset(VARI, 0, sizeof VARI);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    int p[2];
    if (pipe(p) != 0 || fcntl(p[0], F_SETFL, O_NONBLOCK) != 0) {
        fail("cannot make the pipe that stands in for the line");
    }
    fdrs232 = p[0];
    writeEnd = p[1];
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    resetReader();
    char *out = nullptr;
    size_t outLen = 0;
    FILE *console = open_memstream(&out, &outLen);
    if (console == nullptr) {
        fail("open_memstream");
    }
    FILE *const savedStdout = stdout;
    stdout = console;

    Model model;
    size_t i = 0;
    while (i < size) {
        const uint8_t control = data[i++];
        size_t len = control & 0x7fU;
        if (len > size - i) {
            len = size - i;
        }
        if ((control & 0x80U) != 0) {
            preparado = 1;
        }
        const int before = preparado;
        // A chunk fits the pipe's buffer, so this write never blocks or comes up short.
        if (len > 0 && write(writeEnd, data + i, len) != (ssize_t)len) {
            fail("short write into the pipe");
        }
        bool completed = false;
        for (size_t k = 0; k < len; k++) {
            completed = model.take((char)data[i + k]) || completed;
        }
        i += len;

        if (pollLine() != 0) {
            fail("a quiet line was taken for a lost one");
        }
        if (ContadorI >= sizeof Binput) {
            fail("ContadorI left the reply buffer");
        }
        if (completed && preparado != 0) {
            fail("a completing reply did not release the wait");
        }
        if (!completed && preparado != before) {
            fail("the wait changed without a completing reply");
        }
    }

    stdout = savedStdout;
    fclose(console);
    const bool same = std::string(out, outLen) == model.printed;
    free(out);
    if (!same) {
        fail("console output differs from the reference");
    }
    return 0;
}
