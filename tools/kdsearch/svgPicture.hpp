// A picture of a 2-D search as plain SVG text: the training points, the
// tree's leaf cells, the first queries with lines to their neighbours and, in
// radius mode, the ball of the radius in the search's metric. The drawing
// covers the finite extent of the points; unbounded cells are clipped to it.
#pragma once

#include <string>

#include "kdTreeBuilder.hpp"
#include "neighbourSearch.hpp"
#include "pointSet.hpp"

namespace kdsearch {

constexpr size_t kSvgMaxQueries = 300;

std::string drawSvg(const PointSet& train, const PointSet& queries, const kdtree::KdTree& tree,
                    const Neighbours& result, const Query& query);

}  // namespace kdsearch
