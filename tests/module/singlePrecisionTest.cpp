// Single precision rounds at fixed points: the exponent once, each
// difference, square and sum, the root exponent 1/P before the power, and the
// cut values the descent compares with. Each case here is one where computing
// in double and rounding at the end would give another answer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "searchHarness.hpp"

namespace kvtest {
namespace {

using kdtree::Mode;

float nearestDistance(const std::vector<float>& X, uint32_t D, const std::vector<float>& q, double p) {
    const SearchProblem<float> problem(D, X, q, 50);
    const kv::CallResult got = problem.run(Mode::Knn, 1, p);
    EXPECT_TRUE(got.ok());
    return got.ok() ? elementsOf<float>(got.outputs[1].get())[0] : std::nanf("");
}

TEST(SinglePrecision, ExponentIsRoundedToSingleFirst) {
    // 2.00000001 is 2 in single: squares and a square root, not powers.
    const std::vector<float> X = uniformPoints<float>(3, 200, 301);
    const std::vector<float> Y = uniformPoints<float>(3, 20, 302);
    const SearchProblem<float> problem(3, X, Y, 10);
    const kv::CallResult rounded = problem.run(Mode::Knn, 5, 2.00000001);
    const kv::CallResult two = problem.run(Mode::Knn, 5, 2);
    ASSERT_TRUE(rounded.ok() && two.ok());
    for (size_t o = 0; o < 2; ++o) {
        EXPECT_EQ(elementsOf<float>(rounded.outputs[o].get()), elementsOf<float>(two.outputs[o].get()));
    }
    expectMatrices(rounded, problem.expected(Mode::Knn, 5, 2.00000001), 5);
}

TEST(SinglePrecision, RootExponentIsOneOverPInSingle) {
    // Find a distance whose cube root differs between the exponents 1/3f and
    // 1/3; the module must give the former.
    SeededRandom random(303);
    for (int attempt = 0; attempt < 100000; ++attempt) {
        const float d = static_cast<float>(random.uniform(0.5, 100));
        const float acc = toFloat(std::pow(static_cast<double>(d), 3.0));
        const float viaSingle = toFloat(std::pow(static_cast<double>(acc), static_cast<double>(1.0f / 3.0f)));
        const float viaDouble = toFloat(std::pow(static_cast<double>(acc), 1.0 / 3.0));
        if (viaSingle == viaDouble) continue;
        EXPECT_TRUE(sameBits(nearestDistance({d}, 1, {0.0f}, 3), viaSingle)) << "d = " << d;
        return;
    }
    FAIL() << "no distinguishing case found";
}

TEST(SinglePrecision, SumsAreRoundedAfterEveryTerm) {
    SeededRandom random(304);
    for (int attempt = 0; attempt < 100000; ++attempt) {
        std::vector<float> x(3);
        for (float& c : x) c = static_cast<float>(random.uniform(-3, 3));
        float single = 0;
        double wide = 0;
        for (float c : x) {
            single += c * c;
            wide += static_cast<double>(c) * c;
        }
        const float viaDouble = toFloat(std::sqrt(static_cast<double>(toFloat(wide))));
        const float viaSingle = toFloat(std::sqrt(static_cast<double>(single)));
        if (viaSingle == viaDouble) continue;
        EXPECT_TRUE(sameBits(nearestDistance(x, 3, {0, 0, 0}, 2), viaSingle));
        return;
    }
    FAIL() << "no distinguishing case found";
}

// Two leaves cut at x = 0.1 (double). The query's x is 0.1f, above the double
// cut but equal to the cut rounded to single, so single precision starts in
// the left leaf and double in the right. The points form a cycle under the
// neighbour ordering once a NaN distance is involved (a before c by
// distance, c before b and b before a by index), so K = 1 keeps the point
// the scan order favours: the one in the start leaf's run.
TEST(SinglePrecision, DescentComparesWithTheCutValueRoundedToSingle) {
    const float x = 0.1f;
    const std::vector<float> Xs{x, 2, x, std::nanf(""), x, 1};  // c (#1), b (#2), a (#3)
    const std::vector<double> Xd(Xs.begin(), Xs.end());
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<kv::Array> tree;
    tree.push_back(kv::makeDouble(1, 3, {1, 0, 0}));
    tree.push_back(kv::makeDouble(1, 3, {0.1, 0, 0}));
    tree.push_back(kv::makeDouble(2, 3, {-inf, -inf, -inf, -inf, 0.1, -inf}));
    tree.push_back(kv::makeDouble(2, 3, {inf, inf, 0.1, inf, inf, inf}));
    tree.push_back(kv::makeDouble(1, 3, {2, 0, 0}));
    tree.push_back(kv::makeDouble(1, 3, {3, 0, 0}));
    tree.push_back(kv::makeLogical(1, 3, {0, 1, 1}));
    std::vector<kv::Array> cells;
    cells.push_back(kv::makeDouble(1, 0, {}));
    cells.push_back(kv::makeDouble(1, 2, {1, 2}));  // left: c, b
    cells.push_back(kv::makeDouble(1, 1, {3}));     // right: a
    tree.push_back(kv::makeCell(3, 1, std::move(cells)));
    tree.push_back(kv::makeScalar(3));

    const kv::Array xs = kv::makeSingle(2, 3, Xs);
    const kv::Array ys = kv::makeSingle(2, 1, {x, 0});
    const kv::CallResult single =
        searchModule().call(2, kdtree::SearchInputs(xs.get(), ys.get(), tree, Mode::Knn, 1, 2).handles());
    ASSERT_TRUE(single.ok());
    // Left first: c, then b (NaN, larger index: dropped), then a (nearer).
    EXPECT_EQ(elementsOf<float>(single.outputs[0].get()), std::vector<float>{3});
    EXPECT_EQ(elementsOf<float>(single.outputs[1].get()), std::vector<float>{1});

    const kv::Array xd = kv::makeDouble(2, 3, Xd);
    const kv::Array yd = kv::makeDouble(2, 1, {static_cast<double>(x), 0});
    const kv::CallResult wide =
        searchModule().call(2, kdtree::SearchInputs(xd.get(), yd.get(), tree, Mode::Knn, 1, 2).handles());
    ASSERT_TRUE(wide.ok());
    // Right first: a, then c (farther: dropped), then b (NaN, smaller index).
    EXPECT_EQ(elementsOf<double>(wide.outputs[0].get()), std::vector<double>{2});
    EXPECT_TRUE(std::isnan(elementsOf<double>(wide.outputs[1].get())[0]));
}

TEST(SinglePrecision, PointNumbersAbove2To24AreRounded) {
    // Point number 2^24 + 1 is not a single value: it is reported as 2^24.
    const uint32_t nx = (1u << 24) + 1;
    const kv::Array X = kv::makeSingle(1, nx, std::vector<float>(nx, 1.0f));
    const kv::Array Y = kv::makeSingle(1, 1, {0.0f});
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<kv::Array> tree;
    tree.push_back(kv::makeDouble(1, 1, {0}));
    tree.push_back(kv::makeDouble(1, 1, {0}));
    tree.push_back(kv::makeDouble(1, 1, {-inf}));
    tree.push_back(kv::makeDouble(1, 1, {inf}));
    tree.push_back(kv::makeDouble(1, 1, {0}));
    tree.push_back(kv::makeDouble(1, 1, {0}));
    tree.push_back(kv::makeLogical(1, 1, {1}));
    std::vector<kv::Array> cells;
    cells.push_back(kv::makeDouble(1, 2, {double(nx), double(nx - 1)}));
    tree.push_back(kv::makeCell(1, 1, std::move(cells)));
    tree.push_back(kv::makeScalar(2));
    for (Mode mode : {Mode::Knn, Mode::Ties, Mode::Radius}) {
        const kv::CallResult got =
            searchModule().call(2, kdtree::SearchInputs(X.get(), Y.get(), tree, mode, mode == Mode::Knn ? 2 : 1, 2)
                                       .handles());
        ASSERT_TRUE(got.ok());
        const kvArray* idx = mode == Mode::Knn ? got.outputs[0].get() : kvGetCell(got.outputs[0].get(), 0);
        // Equal distances: the smaller 0-based index (2^24 - 1, number 2^24) first.
        const std::vector<float> expected = {16777216.0f, 16777216.0f};
        EXPECT_EQ(elementsOf<float>(idx), expected) << static_cast<int>(mode);
    }
}

}  // namespace
}  // namespace kvtest
