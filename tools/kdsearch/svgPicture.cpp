// Coordinates are mapped to a fixed canvas keeping the aspect ratio, with y
// pointing up as in a plot. Very large training sets are thinned to an even
// sample of points so the file stays viewable; cells and neighbours are not.
#include "svgPicture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kdsearch {

namespace {

constexpr double kCanvas = 800;
constexpr double kMargin = 20;
constexpr size_t kMaxDrawnPoints = 20000;

struct View {
    double x0, y0, scale;
    double x(double v) const { return kMargin + (v - x0) * scale; }
    double y(double v) const { return kCanvas - kMargin - (v - y0) * scale; }
};

std::string fmt(const char* format, double a, double b, double c, double d) {
    char buffer[200];
    std::snprintf(buffer, sizeof buffer, format, a, b, c, d);
    return buffer;
}

// The sphere of radius r in the p-norm around (cx, cy), as polygon points.
std::string ballPolygon(const View& v, double cx, double cy, double r, double p) {
    std::string pts;
    constexpr int kSteps = 96;
    for (int i = 0; i < kSteps; ++i) {
        const double t = 2 * M_PI * i / kSteps;
        const double c = std::cos(t), s = std::sin(t);
        double x, y;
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
        pts += fmt("%.2f,%.2f ", v.x(cx + r * x), v.y(cy + r * y), 0, 0);
    }
    return pts;
}

}  // namespace

std::string drawSvg(const PointSet& train, const PointSet& queries, const kdtree::KdTree& tree,
                    const Neighbours& result, const Query& query) {
    const size_t shown = std::min<size_t>(queries.count, kSvgMaxQueries);
    double lo[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    double hi[2] = {-lo[0], -lo[1]};
    const auto extend = [&](const PointSet& s, size_t i) {
        for (uint32_t d = 0; d < 2; ++d) {
            const double c = s.coordinate(static_cast<uint32_t>(i), d);
            if (std::isfinite(c)) {
                lo[d] = std::min(lo[d], c);
                hi[d] = std::max(hi[d], c);
            }
        }
    };
    for (size_t i = 0; i < train.count; ++i) extend(train, i);
    for (size_t i = 0; i < shown; ++i) extend(queries, i);
    for (int d = 0; d < 2; ++d) {
        if (!(lo[d] <= hi[d])) lo[d] = hi[d] = 0;
        if (hi[d] - lo[d] == 0) {
            lo[d] -= 1;
            hi[d] += 1;
        }
    }
    const double span = std::max(hi[0] - lo[0], hi[1] - lo[1]);
    const View v{lo[0], lo[1], (kCanvas - 2 * kMargin) / span};

    std::string out = fmt(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\">\n",
        kCanvas, kCanvas, kCanvas, kCanvas);
    out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";

    out += "<g id=\"cells\" fill=\"none\" stroke=\"#b0b0b0\" stroke-width=\"0.5\">\n";
    for (uint32_t n = 0; n < tree.numNodes(); ++n) {
        if (tree.leafNode[n] == 0) continue;
        const auto clip = [&](double c, int d) { return std::clamp(c, lo[d], hi[d]); };
        const double x0 = clip(tree.lowerBounds[2 * n], 0), x1 = clip(tree.upperBounds[2 * n], 0);
        const double y0 = clip(tree.lowerBounds[2 * n + 1], 1), y1 = clip(tree.upperBounds[2 * n + 1], 1);
        out += fmt("<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\"/>\n", v.x(x0), v.y(y1),
                   v.x(x1) - v.x(x0), v.y(y0) - v.y(y1));
    }
    out += "</g>\n";

    const size_t stride = (train.count + kMaxDrawnPoints - 1) / kMaxDrawnPoints;
    out += "<g id=\"points\" fill=\"#404040\">\n";
    for (size_t i = 0; i < train.count; i += stride) {
        const double x = train.coordinate(static_cast<uint32_t>(i), 0), y = train.coordinate(static_cast<uint32_t>(i), 1);
        if (std::isfinite(x) && std::isfinite(y))
            out += fmt("<circle cx=\"%.2f\" cy=\"%.2f\" r=\"1.5\"/>\n", v.x(x), v.y(y), 0, 0);
    }
    out += "</g>\n";

    out += "<g id=\"neighbours\" stroke=\"#2060c0\" stroke-width=\"0.7\" fill=\"none\">\n";
    for (size_t q = 0; q < shown; ++q) {
        const double qx = queries.coordinate(static_cast<uint32_t>(q), 0);
        const double qy = queries.coordinate(static_cast<uint32_t>(q), 1);
        if (!std::isfinite(qx) || !std::isfinite(qy)) continue;
        if (query.mode == kdtree::Mode::Radius)
            out += "<polygon points=\"" + ballPolygon(v, qx, qy, query.value, query.p) + "\"/>\n";
        for (size_t i = result.start[q]; i < result.start[q + 1]; ++i) {
            if (std::isnan(result.distance[i])) continue;
            const auto point = static_cast<uint32_t>(result.index[i] - 1);
            out += fmt("<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"/>\n", v.x(qx), v.y(qy),
                       v.x(train.coordinate(point, 0)), v.y(train.coordinate(point, 1)));
        }
    }
    out += "</g>\n";

    out += "<g id=\"queries\" fill=\"#d02020\">\n";
    for (size_t q = 0; q < shown; ++q) {
        const double qx = queries.coordinate(static_cast<uint32_t>(q), 0);
        const double qy = queries.coordinate(static_cast<uint32_t>(q), 1);
        if (std::isfinite(qx) && std::isfinite(qy))
            out += fmt("<circle cx=\"%.2f\" cy=\"%.2f\" r=\"3\"/>\n", v.x(qx), v.y(qy), 0, 0);
    }
    out += "</g>\n</svg>\n";
    return out;
}

}  // namespace kdsearch
