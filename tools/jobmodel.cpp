// SPDX-License-Identifier: MIT
#include "jobmodel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace jobmodel {

// The one list of what the checker says; the manual page shows the same table.
const RuleInfo RULES[] = {
    {Rule::Nul, Severity::Error, "NUL byte: the job stops before this line"},
    {Rule::TooLong, Severity::Error,
     "command line over 65536 bytes: the job stops before this line"},
    {Rule::ReadError, Severity::Error, "read error: the job stops at this line"},
    {Rule::CannotOpen, Severity::Error, "cannot open the job file"},
    {Rule::Pieces, Severity::Warning, "command line over 98 bytes: sent as several commands"},
    {Rule::ShortNotBlank, Severity::Warning, "short line that is not blank: never sent"},
    {Rule::BlankHash, Severity::Warning, "'#' after blanks: sent as a command, not a comment"},
    {Rule::CrWithoutLf, Severity::Warning, "CR without LF: not a line end, the line goes on"},
    {Rule::MixedEnds, Severity::Warning, "mixed LF and CR LF line ends"},
    {Rule::ByteOrderMark, Severity::Warning, "byte-order mark: dropped, neither echoed nor sent"},
    {Rule::OddBytes, Severity::Warning, "byte outside printable ASCII and TAB: sent as it is"},
    {Rule::NoTerminator, Severity::Warning, "last line without a line end: sent without one"},
    {Rule::EmptyJob, Severity::Warning, "empty job: nothing is sent"},
};

const RuleInfo &info(Rule r) {
    return RULES[static_cast<size_t>(r)];
}

std::string Diagnostic::message() const {
    const RuleInfo &i = info(rule);
    std::string m = i.severity == Severity::Error ? "error: " : "warning: ";
    m += i.text;
    if (!detail.empty()) {
        m += " (" + detail + ")";
    }
    return m;
}

namespace {

bool blank(unsigned char c) {
    return c == ' ' || c == '\t';
}

std::string hexByte(unsigned char c) {
    char b[8];
    snprintf(b, sizeof b, "0x%02x", c);
    return b;
}

// Where c is first found in file[from, end), or end; never looks past end.
size_t findIn(const std::string &file, char c, size_t from, size_t end) {
    const void *at = from < end ? memchr(file.data() + from, c, end - from) : nullptr;
    return at == nullptr ? end : (size_t)(static_cast<const char *>(at) - file.data());
}

enum class Ending { None, Lf, CrLf };

const char *endingName(Ending e) {
    return e == Ending::CrLf ? "CR LF" : "LF alone";
}

// What the file says about one line, whatever the program does with it.
struct Reader {
    const std::string &file;
    Job &job;
    Ending firstEnding = Ending::None;
    size_t firstEndingLine = 0;
    bool mixedSaid = false;

    void say(size_t line, Rule rule, std::string detail = std::string()) {
        job.diagnostics.push_back({line, rule, std::move(detail)});
    }

    void lineEnds(size_t line, size_t start, size_t end, bool terminated) {
        size_t loneCrs = 0, firstCr = 0;
        for (size_t i = findIn(file, '\r', start, end); i < end;
             i = findIn(file, '\r', i + 1, end)) {
            if (i + 1 == end ? !terminated : file[i + 1] != '\n') {
                firstCr = loneCrs++ == 0 ? i : firstCr;
            }
        }
        if (loneCrs > 0) {
            std::string d = "column " + std::to_string(firstCr - start + 1);
            if (loneCrs > 1) {
                d += ", " + std::to_string(loneCrs) + " such CRs";
            }
            say(line, Rule::CrWithoutLf, d);
        }
        if (!terminated) {
            return;
        }
        Ending e = end - start >= 2 && file[end - 2] == '\r' ? Ending::CrLf : Ending::Lf;
        if (firstEnding == Ending::None) {
            firstEnding = e;
            firstEndingLine = line;
        } else if (e != firstEnding && !mixedSaid) {
            mixedSaid = true;
            say(line, Rule::MixedEnds,
                std::string("this line ends in ") + endingName(e) + ", line " +
                    std::to_string(firstEndingLine) + " in " + endingName(firstEnding));
        }
    }

    void commandLine(size_t line, size_t start, size_t end, bool terminated) {
        const size_t len = end - start;
        if (len > PIECE_MAX) {
            const size_t n = (len + PIECE_MAX - 1) / PIECE_MAX;
            say(line, Rule::Pieces,
                std::to_string(len) + " bytes, " + std::to_string(n) + " pieces");
        }
        size_t i = start;
        while (i < end && blank((unsigned char)file[i])) {
            i++;
        }
        if (i > start && i < end && file[i] == '#') {
            say(line, Rule::BlankHash);
        }
        const size_t text = terminated ? end - 1 : end;
        size_t odd = 0, firstOdd = 0;
        for (size_t j = start; j < text; j++) {
            const unsigned char c = (unsigned char)file[j];
            // CRs are line ends, said by lineEnds when they end nothing.
            if ((c < 0x20 || c >= 0x7f) && c != '\t' && c != '\r') {
                firstOdd = odd++ == 0 ? j : firstOdd;
            }
        }
        if (odd > 0) {
            std::string d = hexByte((unsigned char)file[firstOdd]) + " at column " +
                            std::to_string(firstOdd - start + 1);
            if (odd > 1) {
                d += ", " + std::to_string(odd) + " such bytes";
            }
            say(line, Rule::OddBytes, d);
        }
        if (!terminated) {
            say(line, Rule::NoTerminator);
        }
    }
};

// A comment is read and echoed a piece at a time: when reading stops at offset at of the
// comment starting at start, the whole pieces before it have been echoed.
void echoedBeforeStop(Job &job, size_t line, size_t start, size_t at) {
    for (size_t off = start; off + PIECE_MAX <= at; off += PIECE_MAX) {
        job.pieces.push_back({line, off, PIECE_MAX, false, false});
    }
}

} // namespace

Job analyze(const std::string &file, const char *readError) {
    Job job;
    Reader rd{file, job};
    size_t pos = 0;
    if (file.compare(0, 3, "\xef\xbb\xbf") == 0) {
        pos = 3;
        rd.say(1, Rule::ByteOrderMark);
    }
    bool stopped = false, anyCommand = false, anyStop = false, readFailedHere = false;
    size_t line = 0;
    while (pos < file.size()) {
        line++;
        const size_t start = pos;
        const size_t nl = findIn(file, '\n', start, file.size());
        const bool terminated = nl != file.size();
        const size_t end = terminated ? nl + 1 : file.size();
        const size_t len = end - start;
        pos = end;
        if (!terminated && readError != nullptr) {
            readFailedHere = true; // the line was cut by the failing read
            if (!stopped && file[start] == '#') {
                echoedBeforeStop(job, line, start, findIn(file, '\0', start, end));
            }
            break;
        }
        const bool comment = file[start] == '#';
        const bool skipped = comment || len <= SHORT_PIECE_MAX;
        const size_t nul = findIn(file, '\0', start, end);
        Stop stop = Stop::None;
        // A NUL anywhere wins over the length: the program reads a command line over the
        // limit to its end, to tell the two apart. Only a command line has a limit.
        if (nul < end) {
            stop = Stop::Nul;
            rd.say(line, Rule::Nul, "column " + std::to_string(nul - start + 1));
        } else if (!comment && len > JOB_LINE_MAX) {
            stop = Stop::TooLong;
            rd.say(line, Rule::TooLong, std::to_string(len) + " bytes");
        }
        rd.lineEnds(line, start, end, terminated);
        if (stop != Stop::None) {
            anyStop = true;
            if (!stopped && comment && stop == Stop::Nul) {
                echoedBeforeStop(job, line, start, nul);
            }
            if (!stopped) {
                stopped = true;
                job.stop = stop;
                job.stopLine = line;
                job.lines = line;
            }
            continue;
        }
        if (skipped) {
            if (!comment &&
                std::any_of(file.begin() + (long)start, file.begin() + (long)end,
                            [](char c) { return !blank(c) && c != '\r' && c != '\n'; })) {
                rd.say(line, Rule::ShortNotBlank);
            }
        } else {
            anyCommand = true;
            rd.commandLine(line, start, end, terminated);
        }
        if (stopped) {
            continue;
        }
        job.lines = line;
        (skipped ? job.linesSkipped : job.commandLines)++;
        for (size_t off = start; off < end; off += PIECE_MAX) {
            const size_t n = std::min(PIECE_MAX, end - off);
            job.pieces.push_back({line, off, n, !skipped, terminated && off + n == end});
            if (!skipped) {
                job.piecesSent++;
                job.bytesSent += n;
            }
        }
    }
    if (readError != nullptr) {
        if (!readFailedHere) {
            line++; // the read failed at the start of a line
        }
        rd.say(line, Rule::ReadError, readError);
        if (!stopped) {
            job.stop = Stop::ReadError;
            job.stopLine = line;
            job.lines = line;
        }
    } else if (!anyCommand && !anyStop) {
        rd.say(0, Rule::EmptyJob, line == 0 ? "the file has no lines" : "no command line");
    }
    std::stable_sort(job.diagnostics.begin(), job.diagnostics.end(),
                     [](const Diagnostic &a, const Diagnostic &b) { return a.line < b.line; });
    return job;
}

long long endTick(const Job &job, long lineMs) {
    long long tick = 1; // the driver reads each piece, and finally the end, at this tick
    for (const Piece &p : job.pieces) {
        if (!p.sent) {
            tick++;
            continue;
        }
        // The reply is in once the piece, the controller's time and END CR LF are over, at
        // 10 * tick ms + lineMs + (length + 5) bytes at 960 bytes a second; the program sees
        // it at the first poll tick (1, 12, 23, ...) at or after that. Kept exact in integers.
        const long long bps = BYTES_PER_SECOND;
        const long long due =
            bps * TICK_MS * tick + bps * lineMs + 1000LL * (long long)(p.length + REPLY_BYTES);
        long long k = (due + bps * TICK_MS - 1) / (bps * TICK_MS);
        k = 1 + (k - 1 + POLL_TICKS - 1) / POLL_TICKS * POLL_TICKS;
        tick = k;
    }
    return tick;
}

} // namespace jobmodel
