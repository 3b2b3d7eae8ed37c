// SPDX-License-Identifier: MIT
// libFuzzer target for trazolin-fmt's round trip. The input drives a generator of HP-GL/2 or
// G-code jobs (or is a job itself); each is formatted and checked as trazolin-fmt does. When
// both let it through, this target's own reader, written apart from the formatter and from
// the edit check, must find the same commands in the result as in the job, every line sent
// must fit in one piece, and a job the generator made must never be refused.
#include "editcheck.h"
#include "reflow.h"
#include "rules.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string lastJob, lastResult; // whole, for FMT_FUZZ_DUMP

[[noreturn]] void fail(const char *what, const std::string &job, const std::string &result) {
    fprintf(stderr, "fmt_fuzz: %s\njob:    %s\nresult: %s\n", what, job.c_str(), result.c_str());
    // FMT_FUZZ_DUMP=prefix writes the whole job and result beside each other.
    if (const char *dump = getenv("FMT_FUZZ_DUMP")) {
        for (int i = 0; i < 2; i++) {
            FILE *f = fopen((std::string(dump) + (i == 0 ? ".job" : ".result")).c_str(), "wb");
            if (f != nullptr) {
                const std::string &s = i == 0 ? lastJob : lastResult;
                fwrite(s.data(), 1, s.size(), f);
                fclose(f);
            }
        }
    }
    abort();
}

// ---- Making jobs --------------------------------------------------------------------------

struct Bytes {
    const uint8_t *p;
    size_t n, at = 0;
    unsigned next() {
        return at < n ? p[at++] : 0;
    }
    bool done() const {
        return at >= n;
    }
};

std::string number(Bytes &b) {
    const unsigned v = b.next();
    std::string s = std::to_string(v * 37 % 10000);
    if (v % 7 == 0) {
        s += "." + std::to_string(v % 100);
    }
    return (v % 3 == 0 ? "-" : v % 11 == 0 ? "+" : "") + s;
}

std::string hpglJob(Bytes &b) {
    std::string j;
    char term = '\x03';
    static const char *const SEPS[] = {",", " ", ", ", ","};
    while (!b.done() && j.size() < 20000) {
        const unsigned op = b.next();
        switch (op % 16) {
        case 0:
            j += "IN;";
            term = '\x03';
            break;
        case 1:
            j += "SP" + std::to_string(op % 8) + ";";
            break;
        case 2:
        case 15: {
            static const char *const M[] = {"PA", "PR", "PU", "PD", "pd"};
            j += M[op % 5];
            const unsigned count = op % 16 == 15 ? 40 + b.next() : b.next() % 12;
            for (unsigned i = 0; i < count; i++) {
                std::string v = number(b);
                if (i > 0 && (v[0] != '-' && v[0] != '+')) {
                    j += SEPS[b.next() % 4];
                } else if (i > 0 && b.next() % 2 == 0) {
                    j += ",";
                }
                j += v;
            }
            j += b.next() % 4 == 0 ? "" : ";";
            break;
        }
        case 3:
        case 11: {
            j += op % 16 == 3 ? "LB" : "WD";
            const unsigned len = b.next() % 60;
            for (unsigned i = 0; i < len; i++) {
                const unsigned c = b.next() % 40;
                j += c == 0   ? "\r\n"
                     : c == 1 ? "\n"
                     : c < 5  ? ";"
                              : std::string(1, (char)('A' + c));
            }
            j += term;
            j += ";";
            break;
        }
        case 4: {
            static const char T[] = {'*', '$', '\x03', '~'};
            term = T[op % 4];
            j += std::string("DT") + term + (op % 3 == 0 ? ",1;" : ";");
            break;
        }
        case 5: {
            j += "CO\"";
            const unsigned len = b.next() % 50;
            for (unsigned i = 0; i < len; i++) {
                const unsigned c = b.next() % 20;
                j += c == 0   ? "\n"
                     : c == 1 ? "\r\n"
                     : c < 5  ? ";"
                              : std::string(1, (char)('a' + c));
            }
            j += "\";";
            break;
        }
        case 6: {
            static const char *const E[] = {
                "\x1b.Y", "\x1b.(", "\x1b.I81;;17:", "\x1b.@:", "\x1b.Z", "\x1b.M10;;;13:"};
            j += E[op % 6];
            break;
        }
        case 7:
            j += "\n";
            break;
        case 8:
            j += "\r\n";
            break;
        case 9:
            j += "#";
            break;
        case 10: {
            j += "PE";
            const unsigned len = b.next() % 40;
            for (unsigned i = 0; i < len; i++) {
                j += (char)('?' + b.next() % 60);
            }
            j += ";";
            break;
        }
        case 12:
            j += (char)b.next();
            break;
        case 13:
            j += " ";
            break;
        case 14:
            j += ";";
            break;
        }
    }
    return j + "\n";
}

std::string gcodeJob(Bytes &b) {
    std::string j;
    while (!b.done() && j.size() < 20000) {
        const unsigned op = b.next();
        std::string line;
        switch (op % 10) {
        case 0:
            line = "G1 X" + number(b) + " Y" + number(b);
            break;
        case 1:
            line = "G0 Z" + number(b) + " (" + std::string(b.next(), 'c') + ")";
            break;
        case 2:
            line = "G1 X1 ; " + std::string(b.next(), 'x');
            break;
        case 3: {
            static const char *const A[] = {"(MSG, change tool)", "(PROBEOPEN out.txt)",
                                            "(probeclose)",       "(DEBUG, #1)",
                                            "( log ,x)",          "(LOGOPEN,f.txt)"};
            line = "G1 X2 " + std::string(A[op % 6]) + " (" + std::string(b.next(), 'a') + ")";
            break;
        }
        case 4:
            line = "M291 P\"Insert; then OK\" S3 ; " + std::string(b.next() % 80, 'm');
            break;
        case 5:
            line = "N10 G1 X10 (" + std::string(b.next() % 90, 'k') + ") Y20*57";
            break;
        case 6:
            line = "%";
            break;
        case 7:
            line = "#1=" + std::to_string(op);
            break;
        case 8:
            line = "(" + std::string(b.next(), 'h') + ")";
            break;
        case 9:
            line = "G1 X" + number(b) + std::string(b.next() % 120, ' ');
            break;
        }
        j += line + (b.next() % 3 == 0 ? "\r\n" : "\n");
    }
    return j;
}

// ---- Formatting, as trazolin-fmt does ------------------------------------------------

struct Memory : reflow::Output {
    const std::string *job = nullptr;
    std::string out;
    editcheck::Check *check = nullptr;
    size_t faults = 0;
    void write(const char *s, size_t n) override {
        out.append(s, n);
        check->result(s, n);
    }
    void fault(const reflow::Fault &) override {
        faults++;
    }
    int lineEnd(uint64_t offset, char last) override {
        const size_t nl = job->find('\n', (size_t)offset);
        if (nl == std::string::npos) {
            return 0;
        }
        return (nl > offset ? (*job)[nl - 1] : last) == '\r' ? 2 : 1;
    }
};

// ---- This target's own reader --------------------------------------------------------

bool isAlpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// What trazolin sends, one line after another: lines that begin with '#' and lines of two
// bytes or fewer stay at home.
std::string sentText(const std::string &file, std::vector<std::string> *lines = nullptr) {
    std::string s;
    size_t at = file.compare(0, 3, "\xef\xbb\xbf") == 0 ? 3 : 0;
    while (at < file.size()) {
        size_t e = file.find('\n', at);
        e = e == std::string::npos ? file.size() : e + 1;
        const std::string l = file.substr(at, e - at);
        if (l.size() > 2 && l[0] != '#') {
            s += l;
        }
        if (lines != nullptr) {
            lines->push_back(l);
        }
        at = e;
    }
    return s;
}

// The plotter's view: each command as an item; a coordinate list one pair at a time, so
// that a list split between its pairs reads the same.
std::vector<std::string> plotterItems(const std::string &t, bool lf) {
    std::vector<std::string> items;
    char term = '\x03';
    size_t p = 0;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (p < t.size()) {
        const char c = t[p];
        if (ws(c) || c == ';' || c == ',') {
            p++;
            continue;
        }
        if (c == '\x1b') {
            size_t e = p + 2;
            if (p + 1 < t.size() && t[p + 1] == '.') {
                e = p + 3;
                if (e < t.size() && t[e] == ':') {
                    e++;
                } else if (e < t.size() && (isdigit((unsigned char)t[e]) || t[e] == ';')) {
                    while (e < t.size() && strchr("0123456789;+-.", t[e]) != nullptr &&
                           t[e] != '\0') {
                        e++;
                    }
                    e += e < t.size() && t[e] == ':' ? 1 : 0;
                }
            }
            e = std::min(e, t.size());
            items.push_back("ESC" + t.substr(p, e - p));
            p = e;
            continue;
        }
        if (!(isAlpha(c) && p + 1 < t.size() && isAlpha(t[p + 1]))) {
            items.push_back(std::string("?") + c);
            p++;
            continue;
        }
        const std::string m = t.substr(p, 2);
        const std::string u = {(char)toupper(m[0]), (char)toupper(m[1])};
        p += 2;
        if (u == "LB" || u == "BL" || u == "WD" || u == "PE") {
            const char end = u == "PE" ? ';' : term;
            const size_t e = t.find(end, p);
            const size_t stop = e == std::string::npos ? t.size() : e + 1;
            std::string text = t.substr(p, stop - p);
            items.push_back(m + ":" + text);
            p = stop;
            continue;
        }
        if (u == "DT" || u == "SM") {
            if (p < t.size()) {
                if (u == "DT") {
                    term = t[p] == ';' ? '\x03' : t[p];
                }
                items.push_back(m + t[p]);
                if (t[p++] == ';') {
                    continue; // no character: the command ends
                }
            }
        }
        if (u == "IN" || u == "DF") {
            term = '\x03';
        }
        const bool list = u == "PA" || u == "PR" || u == "PU" || u == "PD";
        std::string params, pending;
        size_t numbers = 0;
        bool anyItem = false;
        while (p < t.size() && t[p] != ';' &&
               !(isAlpha(t[p]) && p + 1 < t.size() && isAlpha(t[p + 1]))) {
            const char d = t[p];
            if (d == '"') {
                const size_t e = t.find('"', p + 1);
                const size_t stop = e == std::string::npos ? t.size() : e + 1;
                params += t.substr(p, stop - p);
                p = stop;
                continue;
            }
            if (list && (isdigit((unsigned char)d) || d == '.' || d == '+' || d == '-')) {
                size_t e = p + 1;
                while (e < t.size() && (isdigit((unsigned char)t[e]) || t[e] == '.')) {
                    e++;
                }
                pending += (pending.empty() ? "" : "|") + t.substr(p, e - p);
                p = e;
                if (++numbers % 2 == 0) {
                    items.push_back(m + "(" + pending + ")");
                    pending.clear();
                    anyItem = true;
                }
                continue;
            }
            if (d == '\x1b') {
                // an ESC pair, or a device-control sequence: in a list an item of its own
                size_t e = p + 2;
                if (p + 1 < t.size() && t[p + 1] != '.') {
                    // the pair
                } else if (e = p + 3; e < t.size() && t[e] == ':') {
                    e++;
                } else if (e < t.size() && (isdigit((unsigned char)t[e]) || t[e] == ';')) {
                    while (e < t.size() && strchr("0123456789;+-.", t[e]) != nullptr &&
                           t[e] != '\0') {
                        e++;
                    }
                    e += e < t.size() && t[e] == ':' ? 1 : 0;
                }
                e = std::min(e, t.size());
                if (list) {
                    items.push_back("ESC" + t.substr(p, e - p));
                } else {
                    params += t.substr(p, e - p);
                }
                p = e;
                continue;
            }
            if (!ws(d) && !(list && d == ',')) {
                params += d;
            }
            p++;
        }
        if (list) {
            if (!pending.empty() || !anyItem) {
                items.push_back(m + "(" + pending + ")" + params);
            }
        } else {
            items.push_back(m + "=" + params);
        }
        (void)lf;
    }
    return items;
}

struct GcodeView {
    std::vector<std::string> blocks, comments, active;
};

bool activeNamed(const std::string &c) {
    size_t q = 1;
    while (q < c.size() && c[q] == ' ') {
        q++;
    }
    std::string w;
    while (q < c.size() && isAlpha(c[q])) {
        w += (char)toupper(c[q++]);
    }
    return w == "MSG" || w == "PROBEOPEN" || w == "PROBECLOSE" || w == "DEBUG" || w == "LOG" ||
           w == "LOGOPEN" || w == "PRINT";
}

GcodeView controllerView(const std::string &file) {
    GcodeView v;
    std::vector<std::string> lines;
    sentText(file, &lines);
    for (std::string l : lines) {
        const bool sends = l.size() > 2 && l[0] != '#';
        // CRs before the line end are blanks to the controller; --lf may take one of them.
        if (!l.empty() && l.back() == '\n') {
            l.pop_back();
            while (!l.empty() && l.back() == '\r') {
                l.pop_back();
            }
        }
        std::string block;
        bool raw = false;
        for (size_t q = l[0] == '#' ? 1 : 0; q < l.size(); q++) {
            if (l[q] == '"') {
                const size_t e = l.find('"', q + 1);
                const size_t stop = e == std::string::npos ? l.size() : e + 1;
                block += l.substr(q, stop - q);
                q = stop - 1;
                raw = true;
            } else if (l[q] == '(' && l.find(')', q) != std::string::npos) {
                const size_t e = l.find(')', q);
                const std::string c = l.substr(q, e - q + 1);
                v.comments.push_back(c);
                if (sends && activeNamed(c)) {
                    v.active.push_back(c);
                }
                q = e;
            } else if (l[q] == ';') {
                std::string c = l.substr(q);
                while (c.back() == '\r') {
                    c.pop_back(); // blanks, as before a line end
                }
                v.comments.push_back(c);
                break;
            } else if (l[q] != ' ' && l[q] != '\t' && l[q] != '\r') {
                raw = raw || l[q] == '*';
                block += l[q];
            }
        }
        if (sends && !block.empty()) {
            // A block with a string or checksum is compared byte for byte.
            v.blocks.push_back(raw ? l : block);
        }
    }
    return v;
}

std::string show(const std::string &s) {
    std::string r;
    for (unsigned char c : s.substr(0, 400)) {
        char b[8];
        snprintf(b, sizeof b, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
        r += b;
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    Bytes b{data + 1, size - 1};
    const unsigned mode = data[0];
    reflow::Options opt;
    opt.lf = (mode & 4) != 0;
    opt.stripComments = (mode & 8) != 0;
    opt.dropTapeMarks = (mode & 16) != 0;
    std::string job;
    bool generated = true;
    switch (mode % 3) {
    case 0:
        opt.format = reflow::Format::Hpgl;
        opt.stripComments = false;
        job = hpglJob(b);
        break;
    case 1:
        opt.format = reflow::Format::Gcode;
        job = gcodeJob(b);
        break;
    default:
        opt.format = (mode & 32) != 0 ? reflow::Format::Hpgl : reflow::Format::Gcode;
        opt.stripComments = opt.stripComments && opt.format == reflow::Format::Gcode;
        job.assign(reinterpret_cast<const char *>(data + 1), size - 1);
        generated = false;
    }
    {
        reflow::Detector d;
        d.feed(job.data(), job.size());
        std::string why;
        d.finish(why);
    }
    editcheck::Options co;
    co.syntax =
        opt.format == reflow::Format::Hpgl ? editcheck::Syntax::Hpgl : editcheck::Syntax::Gcode;
    co.lf = opt.lf;
    co.dropTapeMarks = opt.dropTapeMarks;
    editcheck::Check check(co);
    Memory out;
    out.job = &job;
    out.check = &check;
    reflow::Formatter f(opt, out);
    // in uneven chunks, as reads return them
    for (size_t at = 0, k = 1; at < job.size(); k = k * 7 % 61 + 1) {
        const size_t n = std::min(k, job.size() - at);
        check.job(job.data() + at, n);
        f.feed(job.data() + at, n);
        at += n;
    }
    f.finish();
    const std::string proof = check.finish();
    lastJob = job;
    lastResult = out.out;
    if (out.faults > 0) {
        return 0; // nothing would be written
    }
    if (!proof.empty()) {
        if (generated && job.find('\0') == std::string::npos) {
            fail(("the check refused a formatted job: " + proof).c_str(), show(job), show(out.out));
        }
        return 0;
    }
    // Every line sent goes out in one piece.
    std::vector<std::string> lines;
    sentText(out.out, &lines);
    for (const std::string &l : lines) {
        if (l.size() > 2 && l[0] != '#' && l.size() > PIECE_MAX) {
            if (l.find('\0') == std::string::npos) {
                // a line the formatter left alone may be long only if the job's was
                if (job.find(l) == std::string::npos) {
                    fail("a long line in the result", show(job), show(out.out));
                }
            }
        }
    }
    // With --drop-tape-marks, a line of '%' alone is meant to go.
    std::string meant;
    for (size_t at = 0; at < job.size();) {
        size_t e = job.find('\n', at);
        e = e == std::string::npos ? job.size() : e + 1;
        const std::string l = job.substr(at, e - at);
        if (!(opt.dropTapeMarks && (l == "%" || l == "%\n" || l == "%\r\n"))) {
            meant += l;
        }
        at = e;
    }
    if (opt.format == reflow::Format::Hpgl) {
        const std::vector<std::string> a = plotterItems(sentText(meant), opt.lf);
        const std::vector<std::string> r = plotterItems(sentText(out.out), opt.lf);
        if (a != r) {
            size_t i = 0;
            while (i < a.size() && i < r.size() && a[i] == r[i]) {
                i++;
            }
            fprintf(stderr, "item %zu: job %s, result %s\n", i,
                    i < a.size() ? show(a[i]).c_str() : "none",
                    i < r.size() ? show(r[i]).c_str() : "none");
            fail("the plotter would draw something else", show(job), show(out.out));
        }
    } else {
        GcodeView a = controllerView(meant), r = controllerView(out.out);
        if (a.blocks != r.blocks) {
            fail("the controller would run other blocks", show(job), show(out.out));
        }
        if (a.active != r.active) {
            fail("a comment the controller acts on left its block", show(job), show(out.out));
        }
        // Moved to a line before their block, comments may come in another order.
        std::sort(a.comments.begin(), a.comments.end());
        std::sort(r.comments.begin(), r.comments.end());
        if (a.comments != r.comments) {
            fail("the comments differ", show(job), show(out.out));
        }
    }
    return 0;
}
