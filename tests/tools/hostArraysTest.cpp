// The tree as host arrays, through the C++ conversion and the C entry, and
// the sixteen assembled inputs: classes and shapes are what the module
// validates first, so a wrong one here would make every search call fail.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kdTreeBuilder.hpp"
#include "randomData.hpp"
#include "searchInputs.hpp"

namespace {

using kdtree::BoxKind;
using kdtree::BuildOptions;

// The class, row count and column count an array is expected to have.
struct Shape {
    kvClassID cls;
    uint32_t m;
    uint32_t n;
};

// The ASSERT leaves only this helper, not its caller. A caller that goes on to read the array must
// therefore check for null or for an earlier failure itself.
void expectShape(const kvArray* a, Shape s, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(kvStoredClassID(a), s.cls);
    EXPECT_EQ(kvGetM(a), s.m);
    EXPECT_EQ(kvGetN(a), s.n);
}

// The nine arrays must hold the tree's values in the shapes the module takes.
void expectTreeArrays(const kdtree::KdTree& tree, const std::vector<kvArray*>& arrays) {
    // Stops here on a wrong count, since the checks below index all nine slots.
    ASSERT_EQ(arrays.size(), 9u);
    // Node arrays are n-by-1 columns, while the boxes are D-by-n with one column for each node.
    const uint32_t n = tree.numNodes(), D = tree.dim;
    expectShape(arrays[0], {kvDOUBLE_CLASS, n, 1}, "CutDim");
    expectShape(arrays[1], {kvDOUBLE_CLASS, n, 1}, "CutVal");
    expectShape(arrays[2], {kvDOUBLE_CLASS, D, n}, "LowerBounds");
    expectShape(arrays[3], {kvDOUBLE_CLASS, D, n}, "UpperBounds");
    expectShape(arrays[4], {kvDOUBLE_CLASS, n, 1}, "LeftChildren");
    expectShape(arrays[5], {kvDOUBLE_CLASS, n, 1}, "RightChildren");
    expectShape(arrays[6], {kvLOGICAL_CLASS, n, 1}, "LeafNode");
    expectShape(arrays[7], {kvCELL_CLASS, n, 1}, "Idx");
    expectShape(arrays[8], {kvDOUBLE_CLASS, 1, 1}, "NXNoNAN");
    if (::testing::Test::HasFailure()) return;
    EXPECT_EQ(kv::toDoubles(arrays[0]), tree.cutDim);
    EXPECT_EQ(kv::toDoubles(arrays[1]), tree.cutVal);
    // The comparison is of flat element order: the D bounds of one node lie next to each other,
    // then those of the next node.
    EXPECT_EQ(kv::toDoubles(arrays[2]), tree.lowerBounds);
    EXPECT_EQ(kv::toDoubles(arrays[3]), tree.upperBounds);
    EXPECT_EQ(kv::toDoubles(arrays[4]), tree.leftChildren);
    EXPECT_EQ(kv::toDoubles(arrays[5]), tree.rightChildren);
    // Logical values are read as one byte each, which matches the uint8_t flags in the tree.
    const auto* leaf = static_cast<const uint8_t*>(kvGetData(arrays[6]));
    EXPECT_EQ(std::vector<uint8_t>(leaf, leaf + n), tree.leafNode);
    for (uint32_t i = 0; i < n; ++i) {
        SCOPED_TRACE(::testing::Message() << "Idx of node " << i + 1);
        // The cell index is 0-based, while the trace above names the node by its 1-based number.
        const kvArray* row = kvGetCell(arrays[7], i);
        // Internal nodes too get a real (1-by-0) row, never an unset cell.
        expectShape(row, {kvDOUBLE_CLASS, 1, static_cast<uint32_t>(tree.idx[i].size())}, "row");
        // Needed although expectShape asserts the same: its assertion does not end this loop, and
        // a null row must not be read.
        if (row != nullptr) {
            EXPECT_EQ(kv::toDoubles(row), tree.idx[i]);
        }
    }
    EXPECT_EQ(kvGetScalar(arrays[8]), tree.nxNoNaN);
}

// The pointers are borrowed, so the owning vector must outlive their use.
std::vector<kvArray*> handles(const std::vector<kv::Array>& owned) {
    std::vector<kvArray*> out;
    for (const auto& a : owned) out.push_back(a.get());
    return out;
}

TEST(TreeHostArrays, ClassesShapesAndValues) {
    auto X = kvtest::gridPoints<double>(3, 200, 4, 21);
    // Points with NaN are left out of the leaves, so nxNoNaN and the rows are also tested on data
    // where not every point is kept.
    kvtest::sprinkleNaN(X, 3, 0.05, 22);
    const auto tree = kdtree::buildKdTree(X.data(), 3, 200, BuildOptions{4, BoxKind::TightBounds});
    // The temporary arrays live until the end of the full expression, so the borrowed handles stay
    // valid throughout the check.
    expectTreeArrays(tree, handles(kdtree::toHostArrays(tree)));

    // No element type can be deduced from nullptr, hence the explicit one. With no points the tree
    // is a single empty leaf, so the arrays have n = 1 and one 1-by-0 row.
    const auto empty = kdtree::buildKdTree<double>(nullptr, 3, 0);
    expectTreeArrays(empty, handles(kdtree::toHostArrays(empty)));
}

// Both C entries must give the tree that the C++ builder gives for the same values, bucket size
// and box kind.
TEST(TreeCEntry, BuildsFromDoubleAndSingle) {
    const auto Xd = kvtest::clusteredPoints<double>(2, 300, 3, 31);
    const auto Xs = kvtest::clusteredPoints<float>(2, 300, 3, 31);
    const kv::Array ad = kv::makeDouble(2, 300, Xd);
    const kv::Array as = kv::makeSingle(2, 300, Xs);
    // The C entry takes the box kind as an int: 0 stands for CellBounds and 1 for TightBounds.
    for (int tight : {0, 1}) {
        const BuildOptions options{7, tight ? BoxKind::TightBounds : BoxKind::CellBounds};
        struct Input {
            const kvArray* X;
            kdtree::KdTree expected;
        };
        // Each class gets its own expected tree, built from its own values, because rounding to
        // float can move the cuts.
        const Input inputs[] = {{ad.get(), kdtree::buildKdTree(Xd.data(), 2, 300, options)},
                                {as.get(), kdtree::buildKdTree(Xs.data(), 2, 300, options)}};
        for (const Input& in : inputs) {
            std::vector<kvArray*> out(9, nullptr);
            ASSERT_EQ(kvBuildKdTree(in.X, 7, tight, out.data()), 0);
            std::vector<kv::Array> owned;
            // The caller owns the returned arrays. Wrapping them here frees them at the end of the
            // iteration, while the raw pointers in out stay usable for the check.
            for (kvArray* a : out) owned.emplace_back(a);
            expectTreeArrays(in.expected, out);
            // A thread count of 0 is accepted too, and each count must give the same tree.
            for (uint32_t threads : {0u, 1u, 4u}) {
                SCOPED_TRACE(::testing::Message() << threads << " threads");
                std::vector<kvArray*> onThreads(9, nullptr);
                ASSERT_EQ(kvBuildKdTreeOnThreads(in.X, 7, tight, threads, onThreads.data()), 0);
                for (kvArray* a : onThreads) owned.emplace_back(a);
                expectTreeArrays(in.expected, onThreads);
            }
        }
    }
}

TEST(TreeCEntry, RejectsWhatIsNotADenseRealMatrix) {
    const auto values = std::vector<double>{1, 2, 3, 4};
    // Four elements, like the 2-by-2 cases, but spread over three dimensions.
    const uint32_t dims3[3] = {2, 1, 2};
    struct Case {
        const char* name;
        kv::Array X;
    };
    Case cases[] = {
        {"char", kv::makeString("abcd")},
        {"cell", kv::makeCell(1, 1, [] {
             // Pushing a temporary lets the handle be moved in, whereas a braced list would copy
             // it.
             std::vector<kv::Array> v;
             v.push_back(kv::makeScalar(1));
             return v;
         }())},
        {"logical", kv::makeLogical(2, 2, {1, 0, 1, 0})},
        {"int32", kv::makeNumeric(kvINT32_CLASS, 2, 2, values)},
        {"sparse", kv::makeSparseDouble(2, 2, values)},
        {"complex", kv::makeComplexDouble(2, 2, values, values)},
        {"three dimensions", kv::Array(kvCreateNumericArray_730(3, dims3, kvDOUBLE_CLASS, kvREAL))},
        // A host class holding doubles is still not a plain double matrix.
        {"host class", kv::Array(kvCreateHostClassMatrix(2, 2, static_cast<kvClassID>(20), kvDOUBLE_CLASS))},
        {"null", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both entries write to the same null-filled vector, which is checked after the second
        // call, so a pointer left there by either would show.
        std::vector<kvArray*> out(9, nullptr);
        EXPECT_NE(kvBuildKdTree(c.X.get(), 10, 0, out.data()), 0);
        EXPECT_NE(kvBuildKdTreeOnThreads(c.X.get(), 10, 0, 4, out.data()), 0);
        for (kvArray* a : out) EXPECT_EQ(a, nullptr) << "nothing is written on failure";
    }
}

TEST(SearchInputsAssembly, EveryModeFillsTheSixteenSlots) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto Xv = kvtest::uniformPoints<double>(2, 20, 41);
    const kv::Array X = kv::makeDouble(2, 20, Xv);
    // The columns are (0, 0), (NaN, 1) and (2, 2), so only the second is flagged: wasNaNY must be
    // {0, 1, 0}.
    const kv::Array Y = kv::makeDouble(2, 3, {0, 0, nan, 1, 2, 2});
    const auto tree = kdtree::toHostArrays(kdtree::buildKdTree(Xv.data(), 2, 20));

    // The value goes to NumNN in the Knn and Ties modes and to radius in the Radius mode.
    struct Case {
        kdtree::Mode mode;
        Shape numNN, ties, radius;
        double value;
    };
    // A slot the mode does not use still holds a 0-by-0 array of the right class, never null. In
    // the Radius mode this goes for IncludeTies as well as NumNN.
    const Case cases[] = {
        {kdtree::Mode::Knn, {kvDOUBLE_CLASS, 1, 1}, {kvLOGICAL_CLASS, 1, 1}, {kvDOUBLE_CLASS, 0, 0}, 3},
        {kdtree::Mode::Ties, {kvDOUBLE_CLASS, 1, 1}, {kvLOGICAL_CLASS, 1, 1}, {kvDOUBLE_CLASS, 0, 0}, 3},
        {kdtree::Mode::Radius, {kvDOUBLE_CLASS, 0, 0}, {kvLOGICAL_CLASS, 0, 0}, {kvDOUBLE_CLASS, 1, 1}, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        kdtree::SearchInputs inputs(X.get(), Y.get(), tree, c.mode, c.value, 1.5);
        const auto& h = inputs.handles();
        ASSERT_EQ(h.size(), size_t(kdtree::kInputCount));
        EXPECT_EQ(h[kdtree::kX], X.get());
        EXPECT_EQ(h[kdtree::kY], Y.get());
        // The nine tree arrays take consecutive slots from kCutDim, in the order toHostArrays
        // returns them. Comparing pointers shows that they are passed on and not copied, so the
        // tree has to outlive the inputs.
        for (size_t i = 0; i < tree.size(); ++i) EXPECT_EQ(h[kdtree::kCutDim + i], tree[i].get());
        expectShape(h[kdtree::kNumNN], c.numNN, "NumNN");
        expectShape(h[kdtree::kExp], {kvDOUBLE_CLASS, 1, 1}, "Exp");
        EXPECT_EQ(kvGetScalar(h[kdtree::kExp]), 1.5);
        expectShape(h[kdtree::kWasNaNY], {kvLOGICAL_CLASS, 3, 1}, "wasNaNY");
        const auto* flags = static_cast<const uint8_t*>(kvGetData(h[kdtree::kWasNaNY]));
        EXPECT_EQ(std::vector<uint8_t>(flags, flags + 3), (std::vector<uint8_t>{0, 1, 0}));
        expectShape(h[kdtree::kIncludeTies], c.ties, "IncludeTies");
        expectShape(h[kdtree::kRadius], c.radius, "radius");
        // Scalars are read only from the slots this mode fills, since a 0-by-0 array has no value
        // to read.
        if (c.mode == kdtree::Mode::Radius) {
            EXPECT_EQ(kvGetScalar(h[kdtree::kRadius]), 0.5);
        } else {
            EXPECT_EQ(kvGetScalar(h[kdtree::kNumNN]), 3);
            EXPECT_EQ(kvGetScalar(h[kdtree::kIncludeTies]), c.mode == kdtree::Mode::Ties ? 1 : 0);
        }

        // Replacing a slot hands over an array, and null is allowed, which lets a test present a
        // wrong or absent input.
        inputs.replace(kdtree::kExp, kv::makeString("p"));
        EXPECT_EQ(kvStoredClassID(inputs.handles()[kdtree::kExp]), kvCHAR_CLASS);
        inputs.replace(kdtree::kExp, nullptr);
        EXPECT_EQ(inputs.handles()[kdtree::kExp], nullptr);
        // Borrowing stores a pointer that stays owned by the test. X now fills both the X and the
        // Y slot.
        inputs.borrow(kdtree::kY, X.get());
        EXPECT_EQ(inputs.handles()[kdtree::kY], X.get());
    }
}

TEST(SearchInputsAssembly, NanColumnsOfEachClass) {
    const float fnan = std::numeric_limits<float>::quiet_NaN();
    // Values run down the columns: (1, 2, 3), (4, NaN, 6) and three NaNs. One NaN is enough to
    // flag a column, hence {0, 1, 1}.
    const kv::Array single = kv::makeSingle(3, 3, {1, 2, 3, 4, fnan, 6, fnan, fnan, fnan});
    EXPECT_EQ(kdtree::nanColumns(single.get(), 3), (std::vector<uint8_t>{0, 1, 1}));
    // Integers cannot hold NaN, so every column gets a 0, but there is still one flag for each
    // column.
    const kv::Array ints = kv::makeNumeric(kvINT32_CLASS, 2, 2, {1, 2, 3, 4});
    EXPECT_EQ(kdtree::nanColumns(ints.get(), 2), (std::vector<uint8_t>{0, 0}));
    // Without columns there are no flags, and the result is an empty vector.
    const kv::Array none = kv::makeDouble(2, 0, {});
    EXPECT_TRUE(kdtree::nanColumns(none.get(), 2).empty());
}

}  // namespace
