// SPDX-License-Identifier: MIT
// The picture of a job: what a pen plotter draws from the HP-GL that trazolin sends, or the XY
// projection of a G-code toolpath, built from the pieces a scan hands out. Where the machine's
// state cannot be known from the job (an encoded polyline, an unknown command, an axis that
// has no position yet) the drawing leaves the move out and keeps a note instead.
#ifndef TRAZOLIN_DRAWING_H
#define TRAZOLIN_DRAWING_H

#include "jobmodel.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace drawing {

enum class Format { Unknown, Hpgl, Gcode };

// What a stroke is: drawn (pen down, feed move) or a move (pen up, rapid); on a line trazolin
// sends in several pieces, which the drawing shows in red.
enum class Kind { Draw, Move, CutDraw, CutMove };

// Coordinates are kept in tenths of a unit: points closer than that are one point.
using Tenths = long long;

// The strokes of one pen (HP-GL) or one depth (G-code) and kind, as SVG path data: "M x y L x
// y x y ...", a new path every few thousand points.
struct Layer {
    Kind kind = Kind::Draw;
    int pen = 0;        // HP-GL pen; -1 before any SP
    Tenths z = 0;       // G-code depth of the feed moves
    bool knownZ = true; // false: feed moves at a depth the job does not give
    bool done = false;  // of the lines before the one a job resumes at
    std::vector<std::string> paths;
    bool open = false; // the last path ends at (lastX, lastY)
    Tenths lastX = 0, lastY = 0;
    size_t points = 0; // in the last path
};

struct Mark {
    double x = 0, y = 0;
    size_t line = 0;
    std::string text;
    double size = 0; // a label's character height in drawing units
};

struct Note {
    size_t line = 0; // 0 for the job as a whole
    std::string text;
};

struct Picture {
    Format format = Format::Unknown;
    std::vector<Layer> layers;
    std::vector<Mark> labels; // HP-GL labels at their start point
    std::vector<Mark> tools;  // G-code tool changes
    std::vector<Mark> holes;  // G-code drilling cycles, at the hole
    std::vector<Note> notes;
    bool stopped = false; // the job stops before its end, at stopAt
    Mark stopAt;
    // With Builder::resumeAt: where the pen or tool is when the resume line starts, when that
    // is known; the layers of the lines before it are marked done.
    bool resumed = false;
    Mark resumeAt;
    // The bounding box of everything drawn, in tenths; the origin is always in it.
    Tenths minX = 0, minY = 0, maxX = 0, maxY = 0;
};

// Builds the picture from the pieces of one scan. warn is called with each note as it is made,
// for the report.
struct Builder {
    explicit Builder(std::function<void(const Note &)> warn);
    ~Builder();
    Builder(const Builder &) = delete;
    Builder &operator=(const Builder &) = delete;

    // Before the first piece: the job resumes at line (from 1). The strokes of the commands that
    // begin on the lines before it go to layers marked done, and the position where the first
    // command beginning at or after it starts is kept in picture.resumeAt (or a note says it
    // is not known). A job that ends before line is done as a whole, and resumes at its end.
    void resumeAt(size_t line);
    // A piece as the scan hands it out, in file order; pieces that are not sent are ignored.
    void piece(const jobmodel::Piece &p);
    // After the scan: the last line is drawn, and the stop marked.
    void finish(const jobmodel::Job &job);

    Picture picture;

    struct State;

  private:
    std::unique_ptr<State> s_;
};

// The name a reader sees for a format.
const char *formatName(Format f);

} // namespace drawing

#endif
