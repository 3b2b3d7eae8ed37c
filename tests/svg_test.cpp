// SPDX-License-Identifier: MIT
// trazolin-check --svg: the picture of small jobs, read back with a reader of its own and held
// against the strokes each job makes; where the file goes, and what is refused. The preview of
// a resumed job, drawn by the library itself.
#include "drawing.h"
#include "harness.h"
#include "jobmodel.h"
#include "svg.h"

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using harness::Output;
using harness::runIn;
using harness::TempDir;

const std::string CHECK = TRAZOLIN_CHECK_BIN;

// --- a small XML reader, enough to say that the file is well formed ---------------------

struct Element {
    std::string name;
    std::map<std::string, std::string> attrs;
    std::vector<Element> children;
    std::string text;
};

struct XmlReader {
    const std::string &s;
    size_t i = 0;
    std::string fault;

    explicit XmlReader(const std::string &src) : s(src) {}

    bool failAt(const std::string &why) {
        if (fault.empty()) {
            fault = why + " at byte " + std::to_string(i);
        }
        return false;
    }

    void blanks() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) {
            i++;
        }
    }

    std::string name() {
        const size_t from = i;
        while (i < s.size() && (isalnum((unsigned char)s[i]) || s[i] == '-' || s[i] == ':' ||
                                s[i] == '_' || s[i] == '.')) {
            i++;
        }
        return s.substr(from, i - from);
    }

    bool unescape(const std::string &raw, std::string &out) {
        for (size_t k = 0; k < raw.size(); k++) {
            if (raw[k] == '<') {
                return failAt("'<' in text");
            }
            if (raw[k] != '&') {
                out += raw[k];
                continue;
            }
            const size_t e = raw.find(';', k);
            if (e == std::string::npos) {
                return failAt("unended entity");
            }
            const std::string ent = raw.substr(k + 1, e - k - 1);
            static const std::map<std::string, char> known = {
                {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
            if (known.count(ent) == 0) {
                return failAt("unknown entity &" + ent + ";");
            }
            out += known.at(ent);
            k = e;
        }
        return true;
    }

    bool element(Element &e) {
        if (i >= s.size() || s[i] != '<') {
            return failAt("expected '<'");
        }
        i++;
        e.name = name();
        if (e.name.empty()) {
            return failAt("element without a name");
        }
        for (;;) {
            blanks();
            if (i >= s.size()) {
                return failAt("unended tag");
            }
            if (s[i] == '/') {
                if (s.compare(i, 2, "/>") != 0) {
                    return failAt("bad '/'");
                }
                i += 2;
                return true;
            }
            if (s[i] == '>') {
                i++;
                break;
            }
            const std::string a = name();
            if (a.empty() || i >= s.size() || s[i] != '=') {
                return failAt("bad attribute");
            }
            i++;
            if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) {
                return failAt("unquoted attribute");
            }
            const char q = s[i++];
            const size_t end = s.find(q, i);
            if (end == std::string::npos) {
                return failAt("unended attribute");
            }
            std::string v;
            if (!unescape(s.substr(i, end - i), v)) {
                return false;
            }
            if (!e.attrs.emplace(a, v).second) {
                return failAt("attribute given twice: " + a);
            }
            i = end + 1;
        }
        for (;;) {
            const size_t lt = s.find('<', i);
            if (lt == std::string::npos) {
                return failAt("element " + e.name + " never closed");
            }
            if (!unescape(s.substr(i, lt - i), e.text)) {
                return false;
            }
            i = lt;
            if (s.compare(i, 2, "</") == 0) {
                i += 2;
                if (name() != e.name) {
                    return failAt("closing tag does not match " + e.name);
                }
                blanks();
                if (i >= s.size() || s[i] != '>') {
                    return failAt("bad closing tag");
                }
                i++;
                return true;
            }
            e.children.emplace_back();
            if (!element(e.children.back())) {
                return false;
            }
        }
    }

    bool document(Element &root) {
        if (s.compare(0, 5, "<?xml") == 0) {
            i = s.find("?>");
            if (i == std::string::npos) {
                return failAt("unended declaration");
            }
            i += 2;
        }
        blanks();
        if (!element(root)) {
            return false;
        }
        blanks();
        return i == s.size() || failAt("bytes after the root element");
    }
};

const Element *findId(const Element &e, const std::string &id) {
    const auto it = e.attrs.find("id");
    if (it != e.attrs.end() && it->second == id) {
        return &e;
    }
    for (const Element &c : e.children) {
        if (const Element *f = findId(c, id)) {
            return f;
        }
    }
    return nullptr;
}

void collect(const Element &e, const std::string &name, std::vector<const Element *> &out) {
    if (e.name == name) {
        out.push_back(&e);
    }
    for (const Element &c : e.children) {
        collect(c, name, out);
    }
}

using Point = std::pair<double, double>;
using Polyline = std::vector<Point>;

// The polylines of path data made of absolute M and L commands, the only ones the picture
// uses; anything else fails the test.
std::vector<Polyline> polylines(const std::string &d) {
    std::vector<Polyline> out;
    std::istringstream in(d);
    char cmd = 0;
    for (;;) {
        in >> std::ws;
        const int c = in.peek();
        if (c == EOF) {
            break;
        }
        if (isalpha(c)) {
            cmd = (char)in.get();
            EXPECT_TRUE(cmd == 'M' || cmd == 'L') << "path command " << cmd;
            if (cmd == 'M') {
                out.emplace_back();
            }
            continue;
        }
        double x = 0, y = 0;
        if (!(in >> x >> y)) {
            ADD_FAILURE() << "bad path data: " << d;
            break;
        }
        if (out.empty()) {
            ADD_FAILURE() << "path data without M: " << d;
            break;
        }
        out.back().emplace_back(x, y);
        if (cmd == 'M') {
            cmd = 'L';
        }
    }
    return out;
}

// The polylines of every path in group id, joined where one ends where the next starts; with
// only set, just the paths of class "move" (true) or those of none (false).
std::vector<Polyline> groupLines(const Element &root, const std::string &id, int only = -1) {
    std::vector<Polyline> out;
    const Element *g = findId(root, id);
    if (g == nullptr) {
        return out;
    }
    std::vector<const Element *> paths;
    collect(*g, "path", paths);
    for (const Element *p : paths) {
        const auto cls = p->attrs.find("class");
        const bool move = cls != p->attrs.end() && cls->second == "move";
        if (only >= 0 && move != (only == 1)) {
            continue;
        }
        for (Polyline &l : polylines(p->attrs.at("d"))) {
            if (!out.empty() && out.back().back() == l.front()) {
                out.back().insert(out.back().end(), l.begin() + 1, l.end());
            } else {
                out.push_back(l);
            }
        }
    }
    return out;
}

std::string show(const std::vector<Polyline> &lines) {
    std::ostringstream o;
    for (size_t k = 0; k < lines.size(); k++) {
        o << (k > 0 ? " | " : "");
        for (size_t j = 0; j < lines[k].size(); j++) {
            o << (j > 0 ? " " : "") << lines[k][j].first << "," << lines[k][j].second;
        }
    }
    return o.str();
}

struct Drawn {
    Output run;
    Element root;
    bool ok = false;
};

Drawn draw(const TempDir &dir, const std::string &name, const std::string &job) {
    Drawn d;
    dir.file(name, job);
    d.run = runIn(dir.path, {CHECK, "--svg", "out.svg", name});
    const std::string svg = harness::slurp(dir.path + "/out.svg");
    XmlReader r(svg);
    d.ok = r.document(d.root);
    EXPECT_TRUE(d.ok) << r.fault << "\n" << svg;
    return d;
}

// --- the table: each job's strokes, group by group ----------------------------------------

struct Case {
    const char *name;
    const char *file;
    std::string job;
    // group id -> the polylines it must hold, as show() writes them; "" for none at all.
    std::map<std::string, std::string> groups;
    bool warns; // the report has a drawing warning, and the SVG a note
};
NAMED_CASE(Case)

const std::vector<Case> CASES = {
    {"pa_pr_two_pens",
     "two.plo",
     "IN;SP1;PU0,0;PD100,0,100,100;\nSP2;PR-50,0,0,-50;\nPU;PA300,300;\n",
     {{"pen-1", "0,0 100,0 100,100"},
      {"pen-2", "100,100 50,100 50,50"},
      {"moves", "50,50 300,300"},
      {"cut", ""}},
     false},
    {"signs_separate_numbers",
     "signs.plo",
     "IN;SP1;PU0,0;PD;PR+10-5+10-5;\n",
     {{"pen-1", "0,0 10,-5 20,-10"}},
     false},
    {"arc",
     "arc.plo",
     "IN;SP1;PU100,0;PD;AA0,0,90,30;\n",
     {{"pen-1", "100,0 86.6,50 50,86.6 0,100"}},
     false},
    {"arc_relative_clockwise",
     "ar.plo",
     "IN;SP1;PU0,0;PD;AR0,100,-90,45;\n",
     {{"pen-1", "0,0 -70.7,29.3 -100,100"}},
     false},
    {"circle",
     "circle.plo",
     "IN;SP1;PU200,200;CI50,90;PU300,200;\n",
     {{"pen-1", "250,200 200,250 150,200 200,150 250,200"},
      {"moves", "200,200 250,200 | 200,200 300,200"}},
     false},
    {"scaling",
     "scale.plo",
     "IN;IP0,0,4000,4000;SC0,100,0,100;SP1;PU10,10;PD20,10;PR0,10;\n",
     {{"pen-1", "400,400 800,400 800,800"}},
     false},
    {"scaling_point_factor",
     "factor.plo",
     "IN;IP1000,1000,2000,2000;SC0,40,0,40,2;SP1;PU0,0;PD10,0;\n",
     {{"pen-1", "1000,1000 1400,1000"}},
     false},
    {"scaling_without_ip",
     "noip.plo",
     "IN;SC0,100,0,100;SP1;PU10,10;PD20,10;\n",
     {{"pen-1", ""}},
     true},
    {"encoded_polyline",
     "pe.plo",
     "IN;SP1;PU0,0;PD10,10;PE<=?@;PD20,20;PA30,30;\n",
     {{"pen-1", "0,0 10,10 | 20,20 30,30"}},
     true},
    {"vendor_code",
     "vendor.plo",
     "IN;SP1;PU0,0;PD10,0;ZZ5;PR10,0;PA40,0,50,0;\n",
     {{"pen-1", "0,0 10,0 | 40,0 50,0"}},
     true},
    {"cut_line",
     "cut.plo",
     "IN;SP1;PU0,0;\nPD10,0,20,0,30,0,40,0,50,0,60,0,70,0,80,0,90,0,100,0,110,0,120,0,130,0,140,0,"
     "150,0,160,0,170,0,180,0;\nPD180,10;\n",
     {{"cut", "0,0 10,0 20,0 30,0 40,0 50,0 60,0 70,0 80,0 90,0 100,0 110,0 120,0 130,0 "
              "140,0 150,0 160,0 170,0 180,0"},
      {"pen-1", "180,0 180,10"}},
     false},
    {"gcode",
     "part.nc",
     "G21 G90 G17\nG0 X0 Y0 Z5\nG1 Z-1 F100\nG1 X10 Y0\nG1 Z-2\nG1 Y10\nG91 G1 X5\nG90\n"
     "T2 M6\nG0 X30 Y10\n",
     {{"feed", "0,0 10,0 10,10 15,10"}, {"moves", "15,10 30,10"}},
     false},
    {"gcode_cut_line",
     "cut.nc",
     "G90 G21\nG0 X0 Y0 Z1\nG1 Z-1 F100\nG1 X10 (a comment long enough to have the line sent in "
     "two pieces, which is more than ninety-eight bytes)\nG1 Y10\n",
     {{"cut", "0,0 10,0"}, {"feed", "10,0 10,10"}},
     false},
    {"gcode_axis_without_position",
     "axis.nc",
     "G90\nG1 X10 F100\nG1 Y5\nG1 X20 Y5\n",
     {{"feed", "10,5 20,5"}},
     true},
    {"gcode_inches_after_mm",
     "units.nc",
     "G21 G90\nG0 X0 Y0 Z1\nG1 Z0\nG20\nG1 X1\n",
     {{"feed", "0,0 25.4,0"}},
     false},
};

class Svg : public ::testing::TestWithParam<Case> {};

TEST_P(Svg, StrokesAreTheJobs) {
    const Case &c = GetParam();
    TempDir dir;
    const Drawn d = draw(dir, c.file, c.job);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.root.name, "svg");
    for (const auto &g : c.groups) {
        EXPECT_EQ(show(groupLines(d.root, g.first)), g.second) << "group " << g.first;
    }
    const bool warned = d.run.out.find("warning: drawing: ") != std::string::npos;
    EXPECT_EQ(warned, c.warns) << d.run.out;
    EXPECT_EQ(findId(d.root, "notes") != nullptr, c.warns);
    if (c.warns) {
        EXPECT_EQ(d.run.status, 1);
    }
    EXPECT_NE(d.run.out.find("  drawing         out.svg"), std::string::npos) << d.run.out;
    EXPECT_TRUE(d.run.err.empty()) << d.run.err;
}

INSTANTIATE_TEST_SUITE_P(Jobs, Svg, ::testing::ValuesIn(CASES), harness::rowName);

// The root group turns y up, the only transform on the way to a path; the viewBox holds
// every point with a margin, and the origin.
TEST(SvgFrame, ViewBoxHoldsTheDrawingYUp) {
    TempDir dir;
    const Drawn d = draw(dir, "f.plo", "IN;SP1;PU100,200;PD500,200,500,900;\n");
    ASSERT_TRUE(d.ok);
    std::istringstream vb(d.root.attrs.at("viewBox"));
    double x = 0, y = 0, w = 0, h = 0;
    vb >> x >> y >> w >> h;
    // In SVG coordinates, y down: the job's y from 0 to 900 is -900 to 0.
    EXPECT_LT(x, 0);
    EXPECT_GT(x + w, 500);
    EXPECT_LT(y, -900);
    EXPECT_GT(y + h, 0);
    EXPECT_LT(w, 500 * 1.3);
    const Element *job = findId(d.root, "job");
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->attrs.at("transform"), "scale(1 -1)");
    std::vector<const Element *> gs;
    collect(*job, "g", gs);
    for (const Element *g : gs) {
        EXPECT_TRUE(g == job || g->attrs.count("transform") == 0) << g->attrs.at("id");
    }
    EXPECT_NE(findId(d.root, "origin"), nullptr);
}

TEST(SvgMarks, LabelToolChangeStopAndDepth) {
    TempDir dir;
    // A label, with & and < that must be escaped.
    Drawn d = draw(dir, "l.plo", "IN;SP1;PU30,40;LBa<b & c\x03;\n");
    ASSERT_TRUE(d.ok);
    std::vector<const Element *> texts;
    const Element *labels = findId(d.root, "labels");
    ASSERT_NE(labels, nullptr);
    collect(*labels, "text", texts);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0]->text, "a<b & c");
    EXPECT_EQ(texts[0]->attrs.at("x"), "30");
    EXPECT_EQ(texts[0]->attrs.at("y"), "-40"); // flipped back upright

    // A NUL stops the job: the stop is marked where the pen is, and nothing after is drawn.
    static const char stops[] = "IN;SP1;PU0,0;PD50,0;\nPD50,50;\x00\nPD0,50;\n";
    d = draw(dir, "s.plo", std::string(stops, sizeof stops - 1));
    ASSERT_TRUE(d.ok);
    const Element *stop = findId(d.root, "stop");
    ASSERT_NE(stop, nullptr);
    std::vector<const Element *> circles;
    collect(*stop, "circle", circles);
    ASSERT_EQ(circles.size(), 1u);
    EXPECT_EQ(circles[0]->attrs.at("cx"), "50");
    EXPECT_EQ(circles[0]->attrs.at("cy"), "0");
    EXPECT_EQ(show(groupLines(d.root, "pen-1")), "0,0 50,0");

    // G-code: a tool change where the tool is, and the deeper cut the darker.
    d = draw(dir, "t.nc", "G90 G21\nG0 X0 Y0 Z2\nG1 Z-1 F50\nG1 X10\nG1 Z-3\nG1 Y10\nT2 M6\n");
    ASSERT_TRUE(d.ok);
    const Element *tools = findId(d.root, "tools");
    ASSERT_NE(tools, nullptr);
    circles.clear();
    collect(*tools, "circle", circles);
    ASSERT_EQ(circles.size(), 1u);
    EXPECT_EQ(circles[0]->attrs.at("cx"), "10");
    EXPECT_EQ(circles[0]->attrs.at("cy"), "10");
    EXPECT_NE(tools->children.back().text.find("T2"), std::string::npos);
    std::vector<const Element *> paths;
    collect(*findId(d.root, "feed"), "path", paths);
    std::map<std::string, int> lightness;
    for (const Element *p : paths) {
        const std::string col = p->attrs.at("stroke");
        ASSERT_EQ(col.size(), 7u);
        const long v = strtol(col.c_str() + 1, nullptr, 16);
        lightness[p->attrs.at("data-z")] = (int)((v >> 16) + ((v >> 8) & 255) + (v & 255));
    }
    ASSERT_EQ(lightness.size(), 2u);
    EXPECT_LT(lightness["-3"], lightness["-1"]);
}

// A G2 arc: every vertex on the circle, clockwise, from its start to its end.
TEST(SvgMarks, GcodeArcIsOnItsCircle) {
    TempDir dir;
    const Drawn d = draw(dir, "a.nc", "G90 G21 G17\nG0 X10 Y0 Z0\nG2 X20 Y0 I5 J0 F100\n");
    ASSERT_TRUE(d.ok);
    const std::vector<Polyline> lines = groupLines(d.root, "feed");
    ASSERT_EQ(lines.size(), 1u);
    const Polyline &l = lines[0];
    ASSERT_GE(l.size(), 8u);
    EXPECT_EQ(l.front(), Point(10, 0));
    EXPECT_EQ(l.back(), Point(20, 0));
    // Clockwise from the left of the centre goes over the top: the angle only falls.
    double prev = 4;
    for (const Point &p : l) {
        EXPECT_NEAR(std::hypot(p.first - 15, p.second), 5, 0.1) << p.first << "," << p.second;
        const double a = std::atan2(p.second, p.first - 15);
        EXPECT_LT(a, prev + 1e-6) << p.first << "," << p.second;
        prev = a;
    }
}

// --- where the picture goes ----------------------------------------------------------------

TEST(SvgOutput, DashWritesToStandardOutputAndReportsOnStandardError) {
    TempDir dir;
    dir.file("j.plo", "IN;SP1;PU0,0;PD10,0;\n");
    const Output o = runIn(dir.path, {CHECK, "--svg", "-", "j.plo"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.compare(0, 5, "<?xml"), 0) << o.out;
    EXPECT_NE(o.err.find("j.plo: summary"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("  drawing         standard output, HP-GL"), std::string::npos);
}

// An existing file is replaced as trazolin-fmt -o replaces one: renamed into place with its
// mode and owner, through a symbolic link to the file it names.
TEST(SvgOutput, ReplacesAFileKeepingItsModeAndOwnerAndRefusesOthers) {
    TempDir dir;
    dir.file("j.plo", "IN;SP1;PU0,0;PD10,0;\n");
    const std::string out = dir.file("old.svg", "old");
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(out.c_str(), 4321, 4322), 0);
    }
    ASSERT_EQ(symlink("old.svg", (dir.path + "/link").c_str()), 0);
    for (const char *given : {"old.svg", "link"}) {
        struct stat before;
        ASSERT_EQ(stat(out.c_str(), &before), 0);
        ASSERT_EQ(truncate(out.c_str(), 0), 0);
        const Output o = runIn(dir.path, {CHECK, "--svg", given, "j.plo"});
        EXPECT_EQ(o.status, 0) << given << ": " << o.err;
        struct stat after;
        ASSERT_EQ(stat(out.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, 0640u) << given;
        EXPECT_NE(before.st_ino, after.st_ino) << given; // renamed into place, not written over
        if (root) {
            EXPECT_EQ(after.st_uid, 4321u) << given;
            EXPECT_EQ(after.st_gid, 4322u) << given;
        }
        EXPECT_EQ(harness::slurp(out).compare(0, 5, "<?xml"), 0) << given;
    }
    struct stat l;
    ASSERT_EQ(lstat((dir.path + "/link").c_str(), &l), 0);
    EXPECT_TRUE(S_ISLNK(l.st_mode)); // the link stays a link to the new file

    ASSERT_EQ(mkfifo((dir.path + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir.path + "/dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink("gone.svg", (dir.path + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink("j.plo", (dir.path + "/joblink").c_str()), 0);
    ASSERT_EQ(symlink("fifo", (dir.path + "/fifolink").c_str()), 0);
    const std::string svgNow = harness::slurp(out);
    for (const char *target :
         {"fifo", "dir", "dangling", "j.plo", "joblink", "fifolink", "/dev/null"}) {
        const Output o = runIn(dir.path, {CHECK, "--svg", target, "j.plo"});
        EXPECT_EQ(o.status, 1) << target;
        EXPECT_NE(o.err.find(std::string("trazolin-check: cannot write ") + target + ": "),
                  std::string::npos)
            << target << ": " << o.err;
    }
    EXPECT_EQ(harness::slurp(dir.path + "/j.plo"), "IN;SP1;PU0,0;PD10,0;\n");
    EXPECT_EQ(harness::slurp(out), svgNow);
    struct stat gone;
    EXPECT_NE(lstat((dir.path + "/gone.svg").c_str(), &gone), 0);
    // No temporary file is left beside a written or a refused target.
    const Output ls = runIn(dir.path, {"/bin/ls", "-A"});
    EXPECT_EQ(ls.out, "dangling\ndir\nfifo\nfifolink\nj.plo\njoblink\nlink\nold.svg\n");

    const Output o = runIn(dir.path, {CHECK, "--svg", "x.svg", "j.plo", "j.plo"});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("--svg draws one job file at a time"), std::string::npos) << o.err;
}

// Without --svg the report is the same as ever, and --svg adds only its own lines.
TEST(SvgOutput, ReportIsUnchangedBesideTheDrawing) {
    TempDir dir;
    dir.file("j.plo", "IN;SP1;\nPU0,0;PD10,0;\n");
    const Output plain = runIn(dir.path, {CHECK, "--plan", "j.plo"});
    const Output drawn = runIn(dir.path, {CHECK, "--plan", "--svg", "o.svg", "j.plo"});
    EXPECT_EQ(drawn.out, plain.out + "  drawing         o.svg, HP-GL\n");
    EXPECT_EQ(drawn.status, plain.status);
}

// --- the preview of a resumed job, from the drawing library ------------------------------

// Hands a scan's pieces to a builder, as trazolin-check does.
struct Feed : jobmodel::Events {
    drawing::Builder &builder;
    explicit Feed(drawing::Builder &b) : builder(b) {}
    void piece(const jobmodel::Piece &p) override {
        builder.piece(p);
    }
};

struct Preview {
    Element root;
    std::vector<std::string> notes;
    bool ok = false;
};

// The SVG of job resumed at line (0: not resumed), read back.
Preview preview(const std::string &job, size_t line) {
    Preview v;
    drawing::Builder b([&v](const drawing::Note &n) { v.notes.push_back(n.text); });
    if (line > 0) {
        b.resumeAt(line);
    }
    Feed feed(b);
    b.finish(jobmodel::analyze(job, feed));
    const std::string svg = svg::render(b.picture, "job");
    XmlReader r(svg);
    v.ok = r.document(v.root);
    EXPECT_TRUE(v.ok) << r.fault << "\n" << svg;
    return v;
}

struct ResumeCase {
    const char *name;
    std::string job;
    size_t line;
    std::string doneDraws, doneMoves; // as show() writes them
    std::map<std::string, std::string> groups;
    bool marked; // the resume point is known, and drawn at (x, y)
    double x, y;
};
NAMED_CASE(ResumeCase)

const std::vector<ResumeCase> RESUMES = {
    {"hpgl_mid_job",
     "IN;SP1;PU0,0;PD100,0;\nPU100,50;PD100,100;\nPU200,100;\nPD200,200;\n",
     3,
     "0,0 100,0 | 100,50 100,100",
     "100,0 100,50",
     {{"pen-1", "200,100 200,200"}, {"moves", "100,100 200,100"}},
     true,
     100,
     100},
    // Line 2 is a comment the program skips: what is done and where it resumes are as at 3.
    {"hpgl_skipped_line",
     "IN;SP1;PU0,0;PD10,0;\n# a comment\nPD10,10;\n",
     2,
     "0,0 10,0",
     "",
     {{"pen-1", "10,0 10,10"}},
     true,
     10,
     0},
    // A command is of the line it begins on: PD begun on line 1 and ended on line 2 is done
    // whole, and the job resumes after it, where the next command begins.
    {"hpgl_command_across_lines",
     "IN;SP1;PU0,0;PD10,0,\n20,0;\nPD20,10;\n",
     2,
     "0,0 10,0 20,0",
     "",
     {{"pen-1", "20,0 20,10"}},
     true,
     20,
     0},
    // After the end: all of it is done, and it resumes where the pen stopped.
    {"hpgl_past_the_end",
     "IN;SP2;PU5,5;PD15,5;\n",
     9,
     "5,5 15,5",
     "",
     {{"pen-2", ""}, {"moves", ""}},
     true,
     15,
     5},
    // At the first line nothing is done, and the pen is nowhere known yet.
    {"hpgl_first_line", "IN;SP1;PU0,0;PD10,0;\n", 1, "", "", {{"pen-1", "0,0 10,0"}}, false, 0, 0},
    {"gcode_mid_job",
     "G21 G90\nG0 X0 Y0 Z1\nG1 Z-1 F100\nG1 X10 Y0\nG0 Z1\nG0 X20 Y10\nG1 Z-1\nG1 X30 Y10\n",
     7,
     "0,0 10,0",
     "10,0 20,10",
     {{"feed", "20,10 30,10"}, {"moves", ""}},
     true,
     20,
     10},
    // A block cut into pieces is one line: done as a whole before the resume line.
    {"gcode_cut_block",
     "G90 G21\nG0 X0 Y0 Z1\nG1 Z-1 F100\nG1 X10 (a comment long enough to have the line sent in "
     "two pieces, which is more than ninety-eight bytes)\nG1 Y10\n",
     5,
     "0,0 10,0",
     "",
     {{"feed", "10,0 10,10"}, {"cut", ""}},
     true,
     10,
     0},
};

class Resume : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(Resume, DoneInGreyAndTheResumePointMarked) {
    const ResumeCase &c = GetParam();
    const Preview v = preview(c.job, c.line);
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(show(groupLines(v.root, "done", 0)), c.doneDraws);
    EXPECT_EQ(show(groupLines(v.root, "done", 1)), c.doneMoves);
    for (const auto &g : c.groups) {
        EXPECT_EQ(show(groupLines(v.root, g.first)), g.second) << "group " << g.first;
    }
    const Element *done = findId(v.root, "done");
    if (!c.doneDraws.empty() || !c.doneMoves.empty()) {
        ASSERT_NE(done, nullptr);
        // Grey: red, green and blue alike.
        const std::string col = done->attrs.at("stroke");
        ASSERT_EQ(col.size(), 7u) << col;
        EXPECT_TRUE(col.substr(1, 2) == col.substr(3, 2) && col.substr(3, 2) == col.substr(5, 2))
            << col;
    } else {
        EXPECT_EQ(done, nullptr);
    }
    const Element *mark = findId(v.root, "resume");
    if (!c.marked) {
        EXPECT_EQ(mark, nullptr);
        ASSERT_EQ(v.notes.size(), 1u);
        EXPECT_NE(v.notes[0].find("resumes here"), std::string::npos) << v.notes[0];
        return;
    }
    ASSERT_NE(mark, nullptr);
    EXPECT_TRUE(v.notes.empty()) << v.notes[0];
    std::vector<const Element *> circles, texts;
    collect(*mark, "circle", circles);
    collect(*mark, "text", texts);
    ASSERT_EQ(circles.size(), 1u);
    EXPECT_EQ(std::stod(circles[0]->attrs.at("cx")), c.x);
    EXPECT_EQ(std::stod(circles[0]->attrs.at("cy")), c.y);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0]->text, "resume at line " + std::to_string(c.line));
    // The cross is centred on the same point.
    std::vector<const Element *> paths;
    collect(*mark, "path", paths);
    ASSERT_EQ(paths.size(), 1u);
    const std::vector<Polyline> arms = polylines(paths[0]->attrs.at("d"));
    ASSERT_EQ(arms.size(), 2u);
    for (const Polyline &a : arms) {
        ASSERT_EQ(a.size(), 2u);
        EXPECT_NEAR((a[0].first + a[1].first) / 2, c.x, 1e-6);
        EXPECT_NEAR((a[0].second + a[1].second) / 2, c.y, 1e-6);
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, Resume, ::testing::ValuesIn(RESUMES), harness::rowName);

// Without a resume line the picture has neither group, and holds the same strokes.
TEST(ResumeOff, NoDoneNoMark) {
    const Preview v = preview(RESUMES[0].job, 0);
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(findId(v.root, "done"), nullptr);
    EXPECT_EQ(findId(v.root, "resume"), nullptr);
    EXPECT_EQ(show(groupLines(v.root, "pen-1")), "0,0 100,0 | 100,50 100,100 | 200,100 200,200");
}

} // namespace
