// The input phase: each input's tests run in a fixed order and the first
// failure names its identifier; inputs the checks accept lead to the results
// their converted values give.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "searchHarness.hpp"

namespace kvtest {
namespace {

using kdtree::SearchInputs;
// Replaces inputs of a valid search call and checks what the module makes of them. One table lists
// the refusals in checking order and is run with several faults at once, so the identifier
// reported shows which test ran first. A second table holds unusual but accepted inputs, whose
// results must equal those the harness expects for a plain call. The remaining tests cover counts
// at the edges of the 32-bit conversion and the exponent check in radius mode.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Several literals in the tests follow from these sizes. With 5 queries, the right length of the
// WasNaNY input is 5 and the wrong one 4; with 2 coordinates, a Y of 3 rows is wrong. Change them
// together.
struct InputPhase : ::testing::Test {
    SearchProblem<double> problem{2, uniformPoints<double>(2, 60, 11), uniformPoints<double>(2, 5, 12), 4};
    uint32_t numNodes() const { return problem.tree.numNodes(); }
    // Filler for arrays that must fail on class, storage or size, so their values do not matter.
    std::vector<double> zeros(size_t n) const { return std::vector<double>(n, 0.0); }
};

// One way to spoil one input. `make` is a function rather than a stored array because a row is
// used several times, once as the fault under test and again behind earlier rows, and each use
// hands a new array to the inputs.
struct Breakage {
    size_t input;
    const char* id;
    std::function<kv::Array()> make;
};

TEST_F(InputPhase, EachFailureIsReportedBeforeEveryLaterInputsFailure) {
    const uint32_t nodes = numNodes();
    // Two coordinates per node, so each bounds array needs 2 * nodes values; 2 * nodes - 1 is the
    // nearest wrong size.
    const uint32_t bounds = 2 * nodes;
    auto doubles = [this](uint32_t n) { return kv::makeDouble(1, n, zeros(n)); };
    // In checking order; for each input its first listed failure is the one
    // applied alongside earlier inputs' failures.
    const std::vector<Breakage> breakages = {
        {kdtree::kY, "BadYSize", [] { return kv::makeDouble(3, 5, std::vector<double>(15, 0.0)); }},
        {kdtree::kNumNN, "BadNumNN", [] { return kv::makeScalar(0); }},
        {kdtree::kExp, "EmptyExp", [] { return kv::makeEmpty(); }},
        {kdtree::kCutDim, "EmptyCutDim", [] { return kv::makeEmpty(); }},
        {kdtree::kCutDim, "BadCutDim", [&] { return kv::makeSingle(1, nodes, std::vector<float>(nodes, 1)); }},
        {kdtree::kCutDim, "SparseTreeInput", [&] { return kv::makeSparseDouble(1, nodes, zeros(nodes)); }},
        {kdtree::kCutVal, "EmptyCutVal", [] { return kv::makeEmpty(); }},
        {kdtree::kCutVal, "BadCutValType", [&] { return kv::makeNumeric(kvINT32_CLASS, 1, nodes, zeros(nodes)); }},
        {kdtree::kCutVal, "SparseTreeInput", [&] { return kv::makeSparseDouble(1, nodes, zeros(nodes)); }},
        {kdtree::kCutVal, "BadCutValSize", [&] { return doubles(nodes - 1); }},
        {kdtree::kLowerBounds, "EmptyLowerBounds", [] { return kv::makeEmpty(); }},
        {kdtree::kLowerBounds, "BadLowerBoundType", [&] { return kv::makeSingle(1, 1, {0}); }},
        {kdtree::kLowerBounds, "BadLowerBoundsSize", [&] { return doubles(bounds - 1); }},
        {kdtree::kUpperBounds, "EmptyUpperBounds", [] { return kv::makeEmpty(); }},
        {kdtree::kUpperBounds, "BadUpperBoundType", [&] { return kv::makeLogical(1, 1, {1}); }},
        {kdtree::kUpperBounds, "BadUpperBoundsSize", [&] { return doubles(bounds - 1); }},
        {kdtree::kLeftChildren, "EmptyLeftChildren", [] { return kv::makeEmpty(); }},
        {kdtree::kLeftChildren, "BadLeftChildrenType", [&] { return kv::makeLogical(1, 1, {1}); }},
        {kdtree::kLeftChildren, "BadLeftChildrenSize", [&] { return doubles(nodes - 1); }},
        {kdtree::kRightChildren, "EmptyRightChildren", [] { return kv::makeEmpty(); }},
        {kdtree::kRightChildren, "BadRightChildrenType", [&] { return kv::makeString("x"); }},
        {kdtree::kRightChildren, "BadRightChildrenSize", [&] { return doubles(nodes - 1); }},
        {kdtree::kLeafNode, "EmptyLeafNode", [] { return kv::makeEmpty(kvLOGICAL_CLASS); }},
        {kdtree::kLeafNode, "BadChildrenType", [&] { return doubles(nodes); }},
        {kdtree::kLeafNode, "BadLeafNodeSize",
         [&] { return kv::makeLogical(1, nodes - 1, std::vector<uint8_t>(nodes - 1, 1)); }},
        {kdtree::kIdx, "EmptyIdx", [] { return kv::makeCell(0, 0, {}); }},
        {kdtree::kIdx, "BadIdxType", [&] { return doubles(nodes); }},
        {kdtree::kIdx, "BadIdxSize", [&] { return kv::makeCell(nodes - 1, 1, std::vector<kv::Array>(nodes - 1)); }},
        {kdtree::kNXNoNAN, "EmptyNXNoNAN", [] { return kv::makeEmpty(); }},
        {kdtree::kNXNoNAN, "BadNXNoNAN", [] { return kv::makeSingle(1, 1, {60}); }},
        {kdtree::kWasNaNY, "EmptywasNaNY", [] { return kv::makeEmpty(kvLOGICAL_CLASS); }},
        {kdtree::kWasNaNY, "BadWasNaNY", [] { return kv::makeDouble(5, 1, std::vector<double>(5, 0.0)); }},
        {kdtree::kWasNaNY, "BadWasNaNYSize", [] { return kv::makeLogical(4, 1, std::vector<uint8_t>(4, 0)); }},
        {kdtree::kIncludeTies, "BadIncludeTiesType", [] { return kv::makeScalar(1); }},
    };
    // Row r is the fault expected to win, and every input listed after it is broken too. For the
    // BadCutDim row, Y, NumNN and Exp stay valid, CutDim is the single-precision array, and
    // CutVal, LowerBounds and the rest are replaced by empty ones. Any later input tested too
    // early would then report its own identifier instead.
    for (size_t r = 0; r < breakages.size(); ++r) {
        SCOPED_TRACE(std::string("row ") + breakages[r].id);
        SearchInputs in = problem.inputs(kdtree::Mode::Knn, 3, 2);
        in.replace(breakages[r].input, breakages[r].make());
        size_t lastInput = breakages[r].input;
        for (size_t later = r + 1; later < breakages.size(); ++later) {
            // Skips further rows of the input under test, which would overwrite its fault, and all
            // but the first row of each later input. This relies on the rows of one input standing
            // next to each other in the table.
            if (breakages[later].input == lastInput || breakages[later].input == breakages[r].input) continue;
            lastInput = breakages[later].input;
            in.replace(lastInput, breakages[later].make());
        }
        expectError(searchModule().call(2, in.handles()), breakages[r].id);
    }
}

TEST_F(InputPhase, NumNNValuesThatTruncateToZeroAreRejected) {
    // All of these become 0 as a 32-bit count: 0.7 and -0.2 truncate to 0, NaN and the infinities
    // have no integer value, and 4294967296 is 2^32, whose low 32 bits are 0.
    for (double v : {0.0, 0.7, -0.2, std::nan(""), kInf, -kInf, 4294967296.0}) {
        SCOPED_TRACE(v);
        SearchInputs in = problem.inputs(kdtree::Mode::Knn, 1, 2);
        in.replace(kdtree::kNumNN, kv::makeScalar(v));
        expectError(searchModule().call(2, in.handles()), "BadNumNN");
    }
}

// The table above runs in fixed-K mode only. Here the radius 0.5 is valid, so the empty exponent
// is the one fault.
TEST_F(InputPhase, EmptyExpIsReportedInRadiusModeToo) {
    SearchInputs in = problem.inputs(kdtree::Mode::Radius, 0.5, 2);
    in.replace(kdtree::kExp, kv::makeEmpty());
    expectError(searchModule().call(2, in.handles()), "EmptyExp");
}

// Inputs the checks accept, each giving the same outputs as the plain call
// they stand for.
TEST_F(InputPhase, AcceptedForms) {
    // `mode` and `value` build the call, `input` and `make` replace one array in it, and the
    // sameAs pair describes the plain call whose results are expected.
    struct Case {
        const char* what;
        kdtree::Mode mode;
        double value;
        size_t input;
        std::function<kv::Array()> make;
        kdtree::Mode sameAsMode;
        double sameAsValue;
    };
    // Most rows already build the call with the expected value, so the replaced array is the only
    // difference. In {2, 0, 9} the 0 would be refused if it were read as the count. The infinite
    // radius row passes minus infinity and expects the results of plus infinity.
    const Case cases[] = {
        {"NumNN 3.9 is K = 3", kdtree::Mode::Knn, 3, kdtree::kNumNN, [] { return kv::makeScalar(3.9); },
         kdtree::Mode::Knn, 3},
        {"NumNN of class int8", kdtree::Mode::Knn, 3, kdtree::kNumNN,
         [] { return kv::makeNumeric(kvINT8_CLASS, 1, 1, {3}); }, kdtree::Mode::Knn, 3},
        {"only the first element of NumNN", kdtree::Mode::Knn, 2, kdtree::kNumNN,
         [] { return kv::makeDouble(1, 3, {2, 0, 9}); }, kdtree::Mode::Knn, 2},
        {"Exp of class int32", kdtree::Mode::Knn, 4, kdtree::kExp,
         [] { return kv::makeNumeric(kvINT32_CLASS, 1, 1, {2}); }, kdtree::Mode::Knn, 4},
        {"NXNoNAN 0 in fixed-K mode", kdtree::Mode::Knn, 4, kdtree::kNXNoNAN, [] { return kv::makeScalar(0); },
         kdtree::Mode::Knn, 4},
        {"NXNoNAN -1 in fixed-K mode", kdtree::Mode::Knn, 4, kdtree::kNXNoNAN, [] { return kv::makeScalar(-1); },
         kdtree::Mode::Knn, 4},
        {"empty IncludeTies", kdtree::Mode::Knn, 4, kdtree::kIncludeTies,
         [] { return kv::makeEmpty(kvLOGICAL_CLASS); }, kdtree::Mode::Knn, 4},
        {"radius of class int8", kdtree::Mode::Radius, 1, kdtree::kRadius,
         [] { return kv::makeNumeric(kvINT8_CLASS, 1, 1, {1}); }, kdtree::Mode::Radius, 1},
        {"radius in fixed-K mode is ignored", kdtree::Mode::Knn, 4, kdtree::kRadius,
         [] { return kv::makeScalar(std::nan("")); }, kdtree::Mode::Knn, 4},
        {"infinite radius", kdtree::Mode::Radius, kInf, kdtree::kRadius, [] { return kv::makeScalar(-kInf); },
         kdtree::Mode::Radius, kInf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SearchInputs in = problem.inputs(c.mode, c.value, 2);
        in.replace(c.input, c.make());
        const kv::CallResult got = searchModule().call(2, in.handles());
        // Worked out from the plain values, never from the replaced array, so a wrong conversion
        // in the module cannot carry over into the expectation.
        const Expected<double> want = problem.expected(c.sameAsMode, c.sameAsValue, 2);
        // Fixed-K results are matrices with K entries per query, while a radius search returns
        // cells because the number of neighbours varies. The cast to a count belongs inside this
        // branch: one radius row has an infinite value, which has no defined conversion to
        // uint32_t.
        if (c.sameAsMode == kdtree::Mode::Knn) {
            expectMatrices(got, want, static_cast<uint32_t>(c.sameAsValue));
        } else {
            expectCells(got, want);
        }
    }
}

TEST_F(InputPhase, NegativeNumNNIsAHugeK) {
    // -1 is K = 4294967295, which passes the NumNN check and is then too large
    // for the output.
    SearchInputs in = problem.inputs(kdtree::Mode::Knn, 1, 2);
    // The low 32 bits of -1 are all ones, so 5 queries would need 5 * 4294967295 = 21474836475
    // elements per output. This K also exceeds the 60 points, so the expected identifier puts the
    // output size test ahead of the comparison with the points held.
    in.replace(kdtree::kNumNN, kv::makeScalar(-1));
    expectError(searchModule().call(2, in.handles()), "OutputTooLarge");
}

}  // namespace
}  // namespace kvtest
