// SPDX-License-Identifier: MIT
#include "svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace svg {

namespace {

using drawing::Kind;
using drawing::Layer;
using drawing::Mark;
using drawing::Picture;

// Red is kept for the lines trazolin cuts.
const char *const CUT = "#e00000";
const char *const MOVE = "#a0a0a0";
// What was done before the line a job resumes at, and where it resumes.
const char *const DONE = "#c8c8c8";
const char *const RESUME = "#ff6a00";
const char *const PENS[] = {"#000000", "#1f4fd8", "#138a36", "#8e2bbf",
                            "#d98200", "#0097a7", "#7a4b1c", "#c2185b"};

// A number as short as it can be written and still be read back to within 1/10000.
std::string num(double v) {
    char b[48];
    snprintf(b, sizeof b, "%.4f", v);
    std::string t = b;
    while (t.back() == '0') {
        t.pop_back();
    }
    if (t.back() == '.') {
        t.pop_back();
    }
    return t == "-0" ? "0" : t;
}

// Text as XML character data: markup escaped, control bytes and broken UTF-8 as U+FFFD.
void putText(std::string &o, const std::string &t) {
    const auto *s = reinterpret_cast<const unsigned char *>(t.data());
    const size_t n = t.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c == '&') {
            o += "&amp;";
        } else if (c == '<') {
            o += "&lt;";
        } else if (c == '>') {
            o += "&gt;";
        } else if (c == '"') {
            o += "&quot;";
        } else if (c >= 0x20 && c < 0x7f) {
            o += (char)c;
        } else if (c >= 0xc2 && c <= 0xf4) {
            const size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
            bool ok = i + len <= n;
            for (size_t k = 1; ok && k < len; k++) {
                ok = (s[i + k] & 0xc0) == 0x80;
            }
            // No overlong forms, surrogates or code points past U+10FFFF.
            ok = ok && !(c == 0xe0 && s[i + 1] < 0xa0) && !(c == 0xed && s[i + 1] >= 0xa0) &&
                 !(c == 0xf0 && s[i + 1] < 0x90) && !(c == 0xf4 && s[i + 1] >= 0x90);
            if (ok) {
                o.append(t, i, len);
                i += len;
                continue;
            }
            o += "\xef\xbf\xbd";
        } else {
            o += "\xef\xbf\xbd";
        }
        i++;
    }
}

std::string penColour(int pen) {
    if (pen <= 0) {
        return PENS[0];
    }
    return PENS[(size_t)(pen - 1) % (sizeof PENS / sizeof PENS[0])];
}

// Deeper is darker: from a light blue at the highest feed to a dark one at the lowest.
std::string depthColour(double t) {
    const double light[3] = {0x9e, 0xca, 0xe1}, dark[3] = {0x08, 0x30, 0x6b};
    char b[8];
    int c[3];
    for (int k = 0; k < 3; k++) {
        c[k] = (int)std::lround(light[k] + (dark[k] - light[k]) * t);
    }
    snprintf(b, sizeof b, "#%02x%02x%02x", c[0], c[1], c[2]);
    return b;
}

void putPaths(std::string &o, const Layer &l, const std::string &attrs) {
    for (const std::string &d : l.paths) {
        o += "<path";
        o += attrs;
        o += " d=\"";
        o += d;
        o += "\"/>\n";
    }
}

// A text at the job's (x, y), upright.
void putLabel(std::string &o, double x, double y, double size, const std::string &text,
              const char *extra = "") {
    o += "<text x=\"" + num(x) + "\" y=\"" + num(-y) + "\" font-size=\"" + num(size) +
         "\" transform=\"scale(1 -1)\"" + extra + ">";
    putText(o, text);
    o += "</text>\n";
}

} // namespace

std::string render(const Picture &p, const std::string &title) {
    const double minX = (double)p.minX / 10, maxX = (double)p.maxX / 10;
    const double minY = (double)p.minY / 10, maxY = (double)p.maxY / 10;
    const double extent = std::max({maxX - minX, maxY - minY, 1.0});
    const double margin = extent * 0.05;
    const double w = maxX - minX + 2 * margin, h = maxY - minY + 2 * margin;
    const double px = 800 / std::max(w, h);
    const double line = extent / 400, thin = extent / 1500, mark = extent / 60;
    const double font = extent / 40;
    const bool hpgl = p.format == drawing::Format::Hpgl;

    std::string o;
    o += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    o += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
         num(std::round(w * px)) + "\" height=\"" + num(std::round(h * px)) + "\" viewBox=\"" +
         num(minX - margin) + " " + num(-(maxY + margin)) + " " + num(w) + " " + num(h) + "\">\n";
    o += "<title>";
    putText(o, title);
    o += "</title>\n<desc>";
    putText(o, std::string(drawing::formatName(p.format)) + " job drawn by trazolin-check, in " +
                   (hpgl ? "plotter units" : "the job's units") + ", y up");
    o += "</desc>\n";
    o += "<rect x=\"" + num(minX - margin) + "\" y=\"" + num(-(maxY + margin)) + "\" width=\"" +
         num(w) + "\" height=\"" + num(h) + "\" fill=\"#ffffff\"/>\n";
    o += "<g id=\"job\" transform=\"scale(1 -1)\" fill=\"none\" stroke-linecap=\"round\" "
         "stroke-linejoin=\"round\">\n";

    const std::string dash =
        " stroke-dasharray=\"" + num(extent / 150) + " " + num(extent / 150) + "\"";
    if (std::any_of(p.layers.begin(), p.layers.end(), [](const Layer &l) { return l.done; })) {
        // Beneath the rest, all in grey: what a resumed job has done already.
        o += "<g id=\"done\" stroke=\"" + std::string(DONE) + "\" stroke-width=\"" + num(line) +
             "\">\n";
        for (const Layer &l : p.layers) {
            if (!l.done) {
                continue;
            }
            if (l.kind == Kind::Draw || l.kind == Kind::CutDraw) {
                putPaths(o, l, "");
            } else {
                putPaths(o, l, " class=\"move\" stroke-width=\"" + num(thin) + "\"" + dash);
            }
        }
        o += "</g>\n";
    }
    o += "<g id=\"moves\" stroke=\"" + std::string(MOVE) + "\" stroke-width=\"" + num(thin) + "\"" +
         dash + ">\n";
    for (const Layer &l : p.layers) {
        if (l.kind == Kind::Move && !l.done) {
            putPaths(o, l, "");
        }
    }
    o += "</g>\n";

    double zmin = 0, zmax = 0;
    bool anyZ = false;
    for (const Layer &l : p.layers) {
        if (l.kind == Kind::Draw && l.knownZ && !hpgl && !l.done) {
            const double z = (double)l.z / 10;
            zmin = anyZ ? std::min(zmin, z) : z;
            zmax = anyZ ? std::max(zmax, z) : z;
            anyZ = true;
        }
    }
    if (hpgl) {
        // One group a pen, in the order the pens are first used.
        std::vector<int> pens;
        for (const Layer &l : p.layers) {
            if (l.kind == Kind::Draw && !l.done &&
                std::find(pens.begin(), pens.end(), l.pen) == pens.end()) {
                pens.push_back(l.pen);
            }
        }
        for (int pen : pens) {
            o += "<g id=\"" +
                 (pen < 0 ? std::string("pen-default") : "pen-" + std::to_string(pen)) +
                 "\" stroke=\"" + penColour(pen) + "\" stroke-width=\"" + num(line) + "\">\n";
            for (const Layer &l : p.layers) {
                if (l.kind == Kind::Draw && l.pen == pen && !l.done) {
                    putPaths(o, l, "");
                }
            }
            o += "</g>\n";
        }
    } else {
        o += "<g id=\"feed\" stroke-width=\"" + num(line) + "\">\n";
        for (const Layer &l : p.layers) {
            if (l.kind != Kind::Draw || l.done) {
                continue;
            }
            if (!l.knownZ) {
                putPaths(o, l, " stroke=\"#b07d00\" data-z=\"unknown\"");
                continue;
            }
            const double z = (double)l.z / 10;
            const double t = zmax > zmin ? (zmax - z) / (zmax - zmin) : 1;
            putPaths(o, l, " stroke=\"" + depthColour(t) + "\" data-z=\"" + num(z) + "\"");
        }
        o += "</g>\n";
    }

    o += "<g id=\"cut\" stroke=\"" + std::string(CUT) + "\" stroke-width=\"" + num(line * 1.5) +
         "\">\n";
    for (const Layer &l : p.layers) {
        if (l.done) {
            continue;
        }
        if (l.kind == Kind::CutDraw) {
            putPaths(o, l, "");
        } else if (l.kind == Kind::CutMove) {
            putPaths(o, l, " class=\"move\" stroke-width=\"" + num(thin * 2) + "\"" + dash);
        }
    }
    o += "</g>\n";

    if (!p.holes.empty()) {
        o += "<g id=\"holes\" stroke=\"#08306b\" stroke-width=\"" + num(line) + "\">\n";
        for (const Mark &m : p.holes) {
            o += "<circle cx=\"" + num(m.x) + "\" cy=\"" + num(m.y) + "\" r=\"" + num(mark / 3) +
                 "\"/>\n";
        }
        o += "</g>\n";
    }
    if (!p.labels.empty()) {
        o += "<g id=\"labels\" fill=\"#000000\" stroke=\"none\" font-family=\"sans-serif\">\n";
        for (const Mark &m : p.labels) {
            putLabel(o, m.x, m.y, m.size > 0 ? m.size : font, m.text);
        }
        o += "</g>\n";
    }
    if (!p.tools.empty()) {
        o += "<g id=\"tools\" stroke=\"#8e2bbf\" stroke-width=\"" + num(line) + "\">\n";
        for (const Mark &m : p.tools) {
            o += "<circle cx=\"" + num(m.x) + "\" cy=\"" + num(m.y) + "\" r=\"" + num(mark) +
                 "\"/>\n";
            putLabel(o, m.x + mark * 1.5, m.y, font, m.text,
                     " fill=\"#8e2bbf\" stroke=\"none\" font-family=\"sans-serif\"");
        }
        o += "</g>\n";
    }
    o += "<g id=\"origin\" stroke=\"#008000\" stroke-width=\"" + num(line) + "\">\n";
    o += "<path d=\"M" + num(-mark) + " 0L" + num(mark) + " 0M0 " + num(-mark) + "L0 " + num(mark) +
         "\"/>\n<circle cx=\"0\" cy=\"0\" r=\"" + num(mark / 2) + "\"/>\n</g>\n";
    if (p.stopped) {
        o += "<g id=\"stop\" fill=\"" + std::string(CUT) + "\" stroke=\"none\">\n";
        o += "<circle cx=\"" + num(p.stopAt.x) + "\" cy=\"" + num(p.stopAt.y) + "\" r=\"" +
             num(mark) + "\"/>\n";
        putLabel(o, p.stopAt.x + mark * 1.5, p.stopAt.y, font, p.stopAt.text,
                 " font-family=\"sans-serif\"");
        o += "</g>\n";
    }
    if (p.resumed) {
        const double rx = p.resumeAt.x, ry = p.resumeAt.y, r = mark / 2;
        o += "<g id=\"resume\" stroke=\"" + std::string(RESUME) + "\" stroke-width=\"" + num(line) +
             "\">\n";
        o += "<path d=\"M" + num(rx - r) + " " + num(ry - r) + "L" + num(rx + r) + " " +
             num(ry + r) + "M" + num(rx - r) + " " + num(ry + r) + "L" + num(rx + r) + " " +
             num(ry - r) + "\"/>\n";
        o += "<circle cx=\"" + num(rx) + "\" cy=\"" + num(ry) + "\" r=\"" + num(mark) + "\"/>\n";
        const std::string look =
            " fill=\"" + std::string(RESUME) + "\" stroke=\"none\" font-family=\"sans-serif\"";
        putLabel(o, rx + mark * 1.5, ry, font, p.resumeAt.text, look.c_str());
        o += "</g>\n";
    }
    if (!p.notes.empty()) {
        o += "<g id=\"notes\" fill=\"#b00000\" stroke=\"none\" font-family=\"sans-serif\">\n";
        double y = maxY + margin - font * 1.2;
        for (const drawing::Note &n : p.notes) {
            const std::string t =
                n.line > 0 ? "line " + std::to_string(n.line) + ": " + n.text : n.text;
            putLabel(o, minX - margin + font * 0.5, y, font * 0.8, t);
            y -= font;
        }
        o += "</g>\n";
    }
    o += "</g>\n</svg>\n";
    return o;
}

} // namespace svg
