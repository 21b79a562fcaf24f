// The plot's long side is fixed and the short side follows the data, but
// never below a quarter of the long side, so a thin strip of data stays
// visible (the range of its short axis is widened around it). y points up as
// in a plot. Cells are the tree's partition, rebuilt from the root by its cut
// values and clipped to the drawn range, so they tile the picture whatever
// boxes the tree stores; the depth limit is the deepest at which the cells
// still number at most kSvgMaxCells.
#include "svgPicture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "shownText.hpp"

namespace kdsearch {

namespace {

// Lengths here are in SVG units, one to a pixel at the picture's natural size.
constexpr double kPlotLong = 720;
constexpr double kPlotMinShort = kPlotLong / 4;
// The margins hold what is drawn outside the frame: the captions at y 20 and 38 above it, the tick
// labels and axis name 18 and 40 below it, and the y labels to its left.
constexpr double kLeft = 72, kTop = 52, kBottom = 52, kGap = 24, kLegendWidth = 210;
constexpr const char* kPointColour = "#404040";
constexpr const char* kQueryColour = "#d02020";
constexpr const char* kNeighbourColour = "#2060c0";
constexpr const char* kCellColour = "#a8a8a8";

// Maps data coordinates to the canvas. One scale serves both axes, so a ball keeps its shape.
// SVG's y grows downwards, so y0 maps to kTop + plotH, the frame's bottom edge.
struct View {
    double x0, y0, scale, plotW, plotH;
    double x(double v) const { return kLeft + (v - x0) * scale; }
    double y(double v) const { return kTop + plotH - (v - y0) * scale; }
};

// Takes up to four doubles, and the ones a format doesn't use are ignored. Output past 255
// characters is cut, so formats are kept short and names, colours and counts are joined on as
// strings.
std::string fmt(const char* format, double a = 0, double b = 0, double c = 0, double d = 0) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, a, b, c, d);
    return buffer;
}

// Escapes text between tags only. Quotes pass through unchanged, so the result does not belong
// inside an attribute value.
std::string xmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

std::string count(uint64_t n) { return std::to_string(n); }

std::string ordinal(uint64_t n) {
    const uint64_t tens = n % 100, units = n % 10;
    // 11 to 13 are tested on the last two digits before the units are looked at: 21 gives "21st",
    // but 111 gives "111th".
    const char* suffix = tens >= 11 && tens <= 13 ? "th" : units == 1 ? "st" : units == 2 ? "nd" : units == 3 ? "rd" : "th";
    return count(n) + suffix;
}

// The sphere of radius r in the p-norm around (cx, cy), as polygon points.
std::string ballPolygon(const View& v, double cx, double cy, double r, double p) {
    std::string pts;
    // A multiple of 8, so some steps fall exactly on the axes and the diagonals, where the corners
    // of the p = 1 diamond and the p = infinity square lie.
    constexpr int kSteps = 96;
    for (int i = 0; i < kSteps; ++i) {
        const double t = 2 * M_PI * i / kSteps;
        const double c = std::cos(t), s = std::sin(t);
        double x, y;
        // The general formula has no usable value at infinite p, so the maximum norm is taken
        // directly: at 45 degrees it gives the corner (1, 1), whereas p = 1 gives n = 1.414 and
        // the point (0.5, 0.5).
        if (std::isinf(p)) {
            const double m = std::max(std::fabs(c), std::fabs(s));
            x = c / m;
            y = s / m;
        } else {
            // Scale the unit direction so |x|^p + |y|^p = 1.
            const double n = std::pow(std::pow(std::fabs(c), p) + std::pow(std::fabs(s), p), 1 / p);
            x = c / n;
            y = s / n;
        }
        pts += fmt("%.2f,%.2f ", v.x(cx + r * x), v.y(cy + r * y));
    }
    return pts;
}

// Tick positions at a round step (1, 2 or 5 times a power of ten), about six
// to an axis, and the decimals their labels need.
struct Ticks {
    std::vector<double> at;
    int decimals = 0;
};

Ticks ticksFor(double lo, double hi) {
    Ticks t;
    const double raw = (hi - lo) / 6;
    // Written as a negation so that NaN is caught too; an empty, reversed or non-finite range gets
    // no ticks.
    if (!(raw > 0) || !std::isfinite(raw)) return t;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double norm = raw / magnitude;
    // `norm` lies from 1 up to 10 and is rounded to a near round number. For 0 to 100, raw is
    // 16.7, magnitude 10 and norm 1.67, so the step is 20 and the ticks are 0, 20, ... 100.
    const double step = (norm < 1.5 ? 1 : norm < 3.5 ? 2 : norm < 7.5 ? 5 : 10) * magnitude;
    // A step of 0.05 has logarithm -1.3, floored to -2, so two decimals; a step of 20 would give
    // -1 and is clamped to 0. The 1e-9 keeps an exact power of ten from falling to the next
    // decimal through rounding.
    t.decimals = std::clamp(static_cast<int>(-std::floor(std::log10(step) + 1e-9)), 0, 12);
    // Each tick is a multiple of the step, not a running sum, so errors do not build up. The small
    // allowance keeps a last tick that rounding puts just past `hi`.
    for (double k = std::ceil(lo / step); k * step <= hi + step * 1e-9; k += 1) t.at.push_back(k * step);
    return t;
}

std::string tickLabel(double value, int decimals) {
    // Negative zero compares equal to 0 and is replaced by plain zero. It does occur: with lo = -3
    // and step 20, ceil(-0.15) is -0.
    if (value == 0) value = 0;  // no "-0"
    char buffer[64];
    if (std::fabs(value) >= 1e7) std::snprintf(buffer, sizeof buffer, "%.3g", value);
    else std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// A rectangle in data coordinates; index 0 is x and 1 is y.
struct Cell {
    double lo[2], hi[2];
};

// The tree's cells down to `maxDepth` (leaves above it are cells as they are).
std::vector<Cell> cellsTo(const kdtree::KdTree& tree, const Cell& root, uint32_t maxDepth) {
    std::vector<Cell> cells;
    struct Pending {
        uint32_t node;
        uint32_t depth;
        Cell cell;
    };
    // Node 0 is the root. An explicit stack keeps a deep, unbalanced tree from using up the call
    // stack.
    std::vector<Pending> stack{{0, 0, root}};
    while (!stack.empty()) {
        // A copy, because pop_back() ends the life of the element.
        const Pending p = stack.back();
        stack.pop_back();
        // Tested before the cut is read, so the cut and child entries are used only for inner
        // nodes.
        if (tree.leafNode[p.node] != 0 || p.depth == maxDepth) {
            cells.push_back(p.cell);
            continue;
        }
        // The tree numbers dimensions and children from 1, hence the subtractions here and below.
        // The cut dimension must be 1 or 2, since a Cell has two axes.
        const auto d = static_cast<size_t>(tree.cutDim[p.node]) - 1;
        // A cut outside the cell would turn one half inside out. Clamped, a cut at 12 in a cell
        // from 0 to 10 gives halves 0 to 10 and 10 to 10, which still tile it.
        const double cut = std::clamp(tree.cutVal[p.node], p.cell.lo[d], p.cell.hi[d]);
        Pending left = p, right = p;
        left.node = static_cast<uint32_t>(tree.leftChildren[p.node]) - 1;
        right.node = static_cast<uint32_t>(tree.rightChildren[p.node]) - 1;
        left.depth = right.depth = p.depth + 1;
        left.cell.hi[d] = cut;
        right.cell.lo[d] = cut;
        // The right half is pushed first so that the left is taken first and cells come out in
        // left-to-right tree order.
        stack.push_back(right);
        stack.push_back(left);
    }
    return cells;
}

// The deepest level whose cells number at most kSvgMaxCells, and whether it
// reaches every leaf.
uint32_t readableDepth(const kdtree::KdTree& tree, bool& allLeaves) {
    // Nodes and leaves counted per depth over the whole tree; one pass is enough to know the cell
    // count for every possible depth.
    std::vector<uint64_t> nodesAt, leavesAt;
    struct Pending {
        uint32_t node, depth;
    };
    std::vector<Pending> stack{{0, 0}};
    while (!stack.empty()) {
        const Pending p = stack.back();
        stack.pop_back();
        // A child is one level below its parent, which was counted before it, so the vectors grow
        // by one level at a time.
        if (nodesAt.size() <= p.depth) {
            nodesAt.resize(p.depth + 1, 0);
            leavesAt.resize(p.depth + 1, 0);
        }
        ++nodesAt[p.depth];
        if (tree.leafNode[p.node] != 0) {
            ++leavesAt[p.depth];
            continue;
        }
        stack.push_back({static_cast<uint32_t>(tree.leftChildren[p.node]) - 1, p.depth + 1});
        stack.push_back({static_cast<uint32_t>(tree.rightChildren[p.node]) - 1, p.depth + 1});
    }
    uint32_t best = 0;
    uint64_t leavesAbove = 0;
    for (uint32_t d = 0; d < nodesAt.size(); ++d) {
        // Stopping at depth d leaves all nodes of that depth plus the leaves above it. With two
        // nodes at depth 1, one of them a leaf, and two at depth 2, the counts are 1, 2 and 3.
        // Going deeper swaps an inner node for two children, so the count does not fall and the
        // first excess ends the search.
        if (leavesAbove + nodesAt[d] > kSvgMaxCells) break;
        best = d;
        leavesAbove += leavesAt[d];
    }
    // True when the deepest level was accepted, so that the cells are exactly the leaves.
    allLeaves = best + 1 == nodesAt.size();
    return best;
}

}  // namespace

// Fixes the drawn range first, since the view, the cells and the ticks all depend on it, then
// appends the groups in painting order: later marks cover earlier ones, so queries lie over lines,
// points and cells. Only coordinates 0 and 1 are read. `tree` and the numbers in `result` must
// refer to `train`, and the rows of `result` to `queries` in the same order.
std::string drawSvg(const PointSet& train, const PointSet& queries, const kdtree::KdTree& tree,
                    const Neighbours& result, const Query& query) {
    const size_t shown = std::min<size_t>(queries.count, kSvgMaxQueries);
    // The range starts inside out, so the first finite coordinate sets both ends.
    double lo[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    double hi[2] = {-lo[0], -lo[1]};
    const auto extend = [&](const PointSet& s, size_t i) {
        for (uint32_t d = 0; d < 2; ++d) {
            const double c = s.coordinate(static_cast<uint32_t>(i), d);
            // One infinity would stretch the range without limit and bring the scale to 0, so such
            // coordinates are left out here and their points are skipped when drawing.
            if (std::isfinite(c)) {
                lo[d] = std::min(lo[d], c);
                hi[d] = std::max(hi[d], c);
            }
        }
    };
    for (size_t i = 0; i < train.count; ++i) extend(train, i);
    for (size_t i = 0; i < shown; ++i) extend(queries, i);
    for (int d = 0; d < 2; ++d) {
        // Still inside out means no finite coordinate on this axis; it becomes 0 and then, like
        // any single value, gets a span of 2, so that the scale does not divide by 0.
        if (!(lo[d] <= hi[d])) lo[d] = hi[d] = 0;
        if (hi[d] - lo[d] == 0) {
            lo[d] -= 1;
            hi[d] += 1;
        }
    }
    // A margin of 3 % of the larger span keeps points off the frame.
    const double pad = 0.03 * std::max(hi[0] - lo[0], hi[1] - lo[1]);
    for (int d = 0; d < 2; ++d) {
        lo[d] -= pad;
        hi[d] += pad;
    }
    const int longAxis = hi[0] - lo[0] >= hi[1] - lo[1] ? 0 : 1;
    const int shortAxis = 1 - longAxis;
    const double scale = kPlotLong / (hi[longAxis] - lo[longAxis]);
    const double minShortSpan = kPlotMinShort / scale;
    // Data spanning 100 by 10 is padded to 106 by 16, which makes the scale 6.79 and the short
    // side 109 units. That is below 180, so its range is widened to 26.5 about the same middle.
    if (hi[shortAxis] - lo[shortAxis] < minShortSpan) {
        const double middle = (lo[shortAxis] + hi[shortAxis]) / 2;
        lo[shortAxis] = middle - minShortSpan / 2;
        hi[shortAxis] = middle + minShortSpan / 2;
    }
    // Built only now, because it copies the range and the steps above still change it.
    const View v{lo[0], lo[1], scale, (hi[0] - lo[0]) * scale, (hi[1] - lo[1]) * scale};

    // Both divisions round up: 25,000 points give a stride of 3 and 8334 drawn, which stays within
    // kSvgMaxPoints.
    const size_t stride = (train.count + kSvgMaxPoints - 1) / kSvgMaxPoints;
    const size_t drawnPoints = (train.count + stride - 1) / stride;
    bool allLeaves = true;
    const uint32_t depth = readableDepth(tree, allLeaves);
    const Cell root{{lo[0], lo[1]}, {hi[0], hi[1]}};
    const std::vector<Cell> cells = cellsTo(tree, root, depth);
    uint64_t leaves = 0;
    // Counts the leaves of the whole tree, not only those reached at the drawn depth; the captions
    // need the full number.
    for (uint8_t leaf : tree.leafNode) leaves += leaf != 0;

    const double legendHeight = 4 * 40 + 20;
    const double width = kLeft + v.plotW + kGap + kLegendWidth;
    // The legend's four rows need 180 units, so a low plot does not cut them off. A plot of 720 by
    // 180 makes a canvas of 1026 by 284.
    const double height = kTop + std::max(v.plotH, legendHeight) + kBottom;
    std::string out = fmt("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                          "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"12\">\n",
                          width, height, width, height);
    out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    // Cells, points and neighbour lines refer to this clip by its id; a radius ball can reach well
    // past the frame and is cut there.
    out += fmt("<clipPath id=\"plot\"><rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\"/></clipPath>\n",
               kLeft, kTop, v.plotW, v.plotH);

    // What is drawn of how much, stated above the plot.
    std::string caption1 = count(train.count) + " training points";
    caption1 += stride > 1 ? ", a sample of " + count(drawnPoints) + " drawn (every " + ordinal(stride) + ")"
                           : ", all drawn";
    caption1 += "; " + (shown < queries.count ? "the first " + count(shown) + " of " + count(queries.count) + " queries"
                                              : std::string(queries.count == 1 ? "the query" : "all " + count(queries.count) + " queries"));
    const std::string caption2 = allLeaves ? "the tree's " + count(leaves) + " leaf cells"
                                           : "the tree's cells to depth " + count(depth) + " (" + count(cells.size()) +
                                                 " cells; it has " + count(leaves) + " leaves)";
    out += fmt("<text x=\"%.2f\" y=\"20\">", kLeft) + xmlEscaped(caption1) + "</text>\n";
    out += fmt("<text x=\"%.2f\" y=\"38\" fill=\"#606060\">", kLeft) + xmlEscaped(caption2) + "</text>\n";

    out += std::string("<g id=\"cells\" fill=\"none\" stroke=\"") + kCellColour +
           "\" stroke-width=\"0.6\" clip-path=\"url(#plot)\">\n";
    for (const Cell& c : cells) {
        // With y flipped, the cell's upper bound gives the rectangle's top edge, and the height is
        // lower minus upper so that it is not negative.
        out += fmt("<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\"/>\n", v.x(c.lo[0]), v.y(c.hi[1]),
                   v.x(c.hi[0]) - v.x(c.lo[0]), v.y(c.lo[1]) - v.y(c.hi[1]));
    }
    out += "</g>\n";

    const double pointRadius = drawnPoints <= 2000 ? 2.0 : 1.1;
    out += std::string("<g id=\"points\" fill=\"") + kPointColour + "\" clip-path=\"url(#plot)\">\n";
    // Must use the same stride as drawnPoints, which the caption and the legend quote.
    for (size_t i = 0; i < train.count; i += stride) {
        const double x = train.coordinate(static_cast<uint32_t>(i), 0), y = train.coordinate(static_cast<uint32_t>(i), 1);
        if (std::isfinite(x) && std::isfinite(y))
            out += fmt("<circle cx=\"%.2f\" cy=\"%.2f\" r=\"%.1f\"/>\n", v.x(x), v.y(y), pointRadius);
    }
    out += "</g>\n";

    out += std::string("<g id=\"neighbours\" stroke=\"") + kNeighbourColour +
           "\" stroke-width=\"0.8\" fill=\"none\" clip-path=\"url(#plot)\">\n";
    for (size_t q = 0; q < shown; ++q) {
        const double qx = queries.coordinate(static_cast<uint32_t>(q), 0);
        const double qy = queries.coordinate(static_cast<uint32_t>(q), 1);
        // A query without a finite position has nowhere to start a line, so its ball and
        // neighbours are skipped with it.
        if (!std::isfinite(qx) || !std::isfinite(qy)) continue;
        if (query.mode == kdtree::Mode::Radius)
            out += "<polygon points=\"" + ballPolygon(v, qx, qy, query.value, query.p) + "\"/>\n";
        for (size_t i = result.start[q]; i < result.start[q + 1]; ++i) {
            // An entry with a NaN distance gets no line, and its index is not used.
            if (std::isnan(result.distance[i])) continue;
            // Neighbour numbers count from 1, coordinate() from 0.
            const auto point = static_cast<uint32_t>(result.index[i] - 1);
            const double px = train.coordinate(point, 0), py = train.coordinate(point, 1);
            if (!std::isfinite(px) || !std::isfinite(py)) continue;
            out += fmt("<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"/>\n", v.x(qx), v.y(qy), v.x(px), v.y(py));
        }
    }
    out += "</g>\n";

    // This group needs no clip: the queries shown helped set the range, and the margin leaves room
    // for their whole marker.
    out += std::string("<g id=\"queries\" fill=\"") + kQueryColour + "\">\n";
    for (size_t q = 0; q < shown; ++q) {
        const double qx = queries.coordinate(static_cast<uint32_t>(q), 0);
        const double qy = queries.coordinate(static_cast<uint32_t>(q), 1);
        if (std::isfinite(qx) && std::isfinite(qy))
            out += fmt("<circle cx=\"%.2f\" cy=\"%.2f\" r=\"3.2\"/>\n", v.x(qx), v.y(qy));
    }
    out += "</g>\n";

    // The frame, ticks and their labels, and the axis names (a CSV header's,
    // else the coordinate numbers).
    out += "<g id=\"axes\" stroke=\"black\" stroke-width=\"1\">\n";
    out += fmt("<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"none\"/>\n", kLeft, kTop, v.plotW,
               v.plotH);
    // Taken from the padded and widened range, so ticks cover the whole frame and not just the
    // data.
    const Ticks xTicks = ticksFor(lo[0], hi[0]), yTicks = ticksFor(lo[1], hi[1]);
    for (double t : xTicks.at) {
        const double x = v.x(t), y = kTop + v.plotH;
        out += fmt("<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"/>\n", x, y, x, y + 5);
        // stroke="none" cancels the group's black outline, which would otherwise thicken the
        // letters.
        out += fmt("<text x=\"%.2f\" y=\"%.2f\" stroke=\"none\" text-anchor=\"middle\">", x, y + 18) +
               tickLabel(t, xTicks.decimals) + "</text>\n";
    }
    for (double t : yTicks.at) {
        const double y = v.y(t);
        out += fmt("<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"/>\n", kLeft - 5, y, kLeft, y);
        // The 4 units lower the baseline so that the label sits level with its tick.
        out += fmt("<text x=\"%.2f\" y=\"%.2f\" stroke=\"none\" text-anchor=\"end\">", kLeft - 8, y + 4) +
               tickLabel(t, yTicks.decimals) + "</text>\n";
    }
    const bool named = train.names.size() == 2;
    // labelText() runs before xmlEscaped(): it removes control characters, which XML mostly
    // forbids, and cutting after escaping could split an entity such as &amp;.
    const std::string xName = named ? labelText(train.names[0], 40) : "coordinate 1";
    const std::string yName = named ? labelText(train.names[1], 40) : "coordinate 2";
    out += fmt("<text x=\"%.2f\" y=\"%.2f\" stroke=\"none\" text-anchor=\"middle\">", kLeft + v.plotW / 2,
               kTop + v.plotH + 40) + xmlEscaped(xName) + "</text>\n";
    // The text is centred on the origin that translate moves to the left margin; the turn by -90
    // then makes it read upwards.
    out += fmt("<text transform=\"translate(%.2f %.2f) rotate(-90)\" stroke=\"none\" text-anchor=\"middle\">", 16,
               kTop + v.plotH / 2) + xmlEscaped(yName) + "</text>\n";
    out += "</g>\n";

    // The legend: a symbol and a line of text per kind of mark.
    const double lx = kLeft + v.plotW + kGap;
    std::string legend = "<g id=\"legend\">\n";
    // `symbol` is markup and goes in as it is, while `name` and `detail` are escaped. Rows are 40
    // apart: row 0 is centred at y 64, row 3 at 184.
    const auto entry = [&](int row, const std::string& symbol, const std::string& name, const std::string& detail) {
        const double y = kTop + 12 + row * 40;
        legend += symbol;
        legend += fmt("<text x=\"%.2f\" y=\"%.2f\">", lx + 22, y + 4) + xmlEscaped(name) + "</text>\n";
        if (!detail.empty())
            legend += fmt("<text x=\"%.2f\" y=\"%.2f\" fill=\"#606060\" font-size=\"11\">", lx + 22, y + 19) +
                      xmlEscaped(detail) + "</text>\n";
    };
    // Repeats the row formula in `entry`, because the symbol's markup is built before the call;
    // change both together or symbols drift from their text.
    const auto at = [&](int row) { return kTop + 12 + row * 40; };
    entry(0, fmt("<circle cx=\"%.2f\" cy=\"%.2f\" r=\"2.5\" fill=\"", lx + 8, at(0)) + kPointColour + "\"/>\n",
          "training points", stride > 1 ? count(drawnPoints) + " of " + count(train.count) + " drawn" : "");
    entry(1, fmt("<circle cx=\"%.2f\" cy=\"%.2f\" r=\"3.2\" fill=\"", lx + 8, at(1)) + kQueryColour + "\"/>\n",
          "queries", shown < queries.count ? "the first " + count(shown) + " of " + count(queries.count) : "");
    const std::string neighbourName = query.mode == kdtree::Mode::Radius ? "neighbours, radius ball"
                                      : query.mode == kdtree::Mode::Ties ? "neighbours with ties"
                                                                         : "neighbours";
    entry(2, fmt("<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" stroke=\"", lx, at(2), lx + 16, at(2)) +
                 kNeighbourColour + "\" stroke-width=\"1.5\"/>\n",
          neighbourName, "");
    // Raised by 6, half the box's height, to centre it on the row.
    entry(3, fmt("<rect x=\"%.2f\" y=\"%.2f\" width=\"16\" height=\"12\" fill=\"none\" stroke=\"", lx, at(3) - 6) +
                 kCellColour + "\"/>\n",
          allLeaves ? "leaf cells" : "cells", allLeaves ? count(leaves) + " leaves"
                                                        : "to depth " + count(depth) + " of the tree");
    out += legend + "</g>\n</svg>\n";
    return out;
}

}  // namespace kdsearch
