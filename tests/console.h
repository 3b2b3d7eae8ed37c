// SPDX-License-Identifier: MIT
// Captures what the program's own code prints on stdout, for tests that call it in-process.
#ifndef TRAZOLIN_TEST_CONSOLE_H
#define TRAZOLIN_TEST_CONSOLE_H

#include <cstdio>
#include <string>
#include <unistd.h>

// From construction until text(), stdout goes to a scratch file; then it is restored, so
// that gtest's own messages are never captured.
class Console {
  public:
    Console() {
        fflush(stdout);
        saved_ = dup(1);
        file_ = tmpfile();
        if (file_ != nullptr) {
            dup2(fileno(file_), 1);
        }
    }
    ~Console() {
        restore();
        if (file_ != nullptr) {
            fclose(file_);
        }
    }
    std::string text() {
        restore();
        std::string s;
        if (file_ == nullptr) {
            return s;
        }
        rewind(file_);
        for (int c; (c = getc(file_)) != EOF;) {
            s += (char)c;
        }
        return s;
    }
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

  private:
    void restore() {
        if (saved_ >= 0) {
            fflush(stdout);
            dup2(saved_, 1);
            close(saved_);
            saved_ = -1;
        }
    }
    int saved_ = -1;
    FILE *file_ = nullptr;
};

#endif
