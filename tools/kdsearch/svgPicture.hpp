// A picture of a 2-D search as plain SVG text: axes with ticks, the training
// points, the tree's cells, the first queries with lines to their neighbours
// and, in radius mode, the ball of the radius in the search's metric, with a
// legend. Both axes share one scale, so distances look as the search measures
// them, and the canvas takes the data's aspect. Whatever the size of the
// data, the file stays small enough to view: at scale it draws an even sample
// of the points and the cells only down to a readable depth, and says so.
#pragma once

#include <string>

#include "kdTreeBuilder.hpp"
#include "neighbourSearch.hpp"
#include "pointSet.hpp"

namespace kdsearch {

constexpr size_t kSvgMaxQueries = 300;
constexpr size_t kSvgMaxPoints = 10000;
constexpr size_t kSvgMaxCells = 512;

std::string drawSvg(const PointSet& train, const PointSet& queries, const kdtree::KdTree& tree,
                    const Neighbours& result, const Query& query);

}  // namespace kdsearch
