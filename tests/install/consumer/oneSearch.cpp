// One K-nearest search through the call layer, as a program built against
// kdsearch makes it: the builder's tree, the module loaded from the path the
// build was given, the neighbours checked against a hand-worked answer.
// Exits 0 when the answer matches.
#include <cmath>
#include <cstdio>
#include <exception>
#include <vector>

#include "kdTreeBuilder.hpp"
#include "kvHost.hpp"
#include "searchInputs.hpp"

int main() {
    try {
        // Four 2-D points, one per column. The query (0.9, 0.1) has point 2,
        // (1, 0), nearest and point 1, (0, 0), next.
        const std::vector<double> points = {0, 0, 1, 0, 0, 2, 3, 3};
        const std::vector<double> query = {0.9, 0.1};
        const kv::Array X = kv::makeDouble(2, 4, points);
        const kv::Array Y = kv::makeDouble(2, 1, query);
        kdtree::BuildOptions options;
        options.bucketSize = 1;  // a tree of several nodes, not one leaf
        const std::vector<kv::Array> tree = kdtree::toHostArrays(kdtree::buildKdTree(points.data(), 2, 4, options));
        const kdtree::SearchInputs inputs(X.get(), Y.get(), tree, kdtree::Mode::Knn, 2, 2);

        const kv::Module module(KDSEARCH_MODULE_PATH);
        const kv::CallResult result = module.call(2, inputs.handles());
        if (!result.ok()) {
            std::fprintf(stderr, "search failed: %s: %s\n", result.error->identifier.c_str(),
                         result.error->message.c_str());
            return 1;
        }
        const std::vector<double> index = kv::toDoubles(result.outputs[0].get());
        const std::vector<double> distance = kv::toDoubles(result.outputs[1].get());
        const double dx2 = points[2] - query[0], dy2 = points[3] - query[1];
        const double dx1 = points[0] - query[0], dy1 = points[1] - query[1];
        const std::vector<double> expectedIndex = {2, 1};
        const std::vector<double> expectedDistance = {std::sqrt(dx2 * dx2 + dy2 * dy2), std::sqrt(dx1 * dx1 + dy1 * dy1)};
        if (index != expectedIndex || distance != expectedDistance) {
            std::fprintf(stderr, "wrong neighbours: %g %g at %.17g %.17g\n", index.at(0), index.at(1),
                         distance.at(0), distance.at(1));
            return 1;
        }
        std::printf("one search through %s: neighbours 2 and 1, as expected\n", KDSEARCH_MODULE_PATH);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
