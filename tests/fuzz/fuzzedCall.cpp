// Decoding of fuzzer bytes into a search-module call. The reading order is
// fixed, so a byte string always names the same call; what the bytes choose
// is capped (D <= 16, nx <= 64 from bytes or <= 4096 generated, ny <= 24, at
// most 300 made-up nodes) so that one execution stays fast and the fuzzer
// explores shapes rather than sizes, while still reaching every dimension the
// module specialises, the dimension taken at run time, and the lazily read
// tree with up to 16 queries.
#include "fuzzedCall.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "byteReader.hpp"
#include "kdTreeBuilder.hpp"
#include "kvHostControl.h"
#include "searchInputs.hpp"

namespace kvfuzz {
namespace {

using kdtree::InputIndex;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The values the checks and searches treat specially: non-finite, beyond
// every integer type, just past 2^32, negative, fractional, zero of both signs.
constexpr double kSpecialValues[] = {
    kNaN, kInf, -kInf, 1e300, -1e300, 4294967298.0, 4294967295.0, 2147483648.0, 1e-300, 0.0,
    -0.0, -1.0, 1.0, 2.0, 3.0, 0.5, 2.5, 7.0, 64.0, 1e30,
};
constexpr uint32_t kSpecialCount = sizeof(kSpecialValues) / sizeof(kSpecialValues[0]);

double specialValue(ByteReader& in) { return kSpecialValues[in.below(kSpecialCount)]; }

// Exponents: each class the module evaluates apart (2, 1, infinite, the
// general power), including the values where a power no longer orders
// distances as the boxes do (0, negative, NaN).
constexpr double kExponents[] = {2, 2, 2, 1, 1, 3, kInf, -kInf, 0.5, 1.5, 0, -1, -2, -0.5, kNaN, 0.25, 4, 2.5};
constexpr uint32_t kExponentCount = sizeof(kExponents) / sizeof(kExponents[0]);

double exponent(ByteReader& in) { return in.oneIn(6) ? specialValue(in) : kExponents[in.below(kExponentCount)]; }

// Output counts: the valid ones most often, then the edges of the check.
constexpr int kOutputCounts[] = {2, 2, 2, 1, 1, 0, -1, 3, 2, 100};
constexpr uint32_t kOutputCountChoices = sizeof(kOutputCounts) / sizeof(kOutputCounts[0]);

// A coordinate: mostly a coarse grid, so equal coordinates and equal
// distances are common, sometimes a special value.
double coordinate(ByteReader& in) {
    const uint8_t b = in.byte();
    if (b < 224) return (double(b % 32) - 16.0) / 4.0;
    return kSpecialValues[b % kSpecialCount];
}

// A 1-based number near the valid range [1, limit]: below, inside or past it.
double nearNumber(ByteReader& in, uint32_t limit) {
    if (in.oneIn(8)) return specialValue(in);
    return double(in.below(limit + 3)) - 1.0;
}

// Integer classes cannot hold NaN or huge values; the host would have
// refused to make them, so they are clamped first.
std::vector<double> integerSafe(std::vector<double> values) {
    for (double& v : values) v = std::isfinite(v) ? std::fmax(-100.0, std::fmin(100.0, std::trunc(v))) : 0.0;
    return values;
}

// Makes an m-by-n array of the given class from doubles.
kv::Array arrayOf(kvClassID cls, uint32_t m, uint32_t n, const std::vector<double>& values) {
    switch (cls) {
    case kvDOUBLE_CLASS: return kv::makeDouble(m, n, values);
    case kvSINGLE_CLASS: return kv::makeNumeric(kvSINGLE_CLASS, m, n, values);
    case kvLOGICAL_CLASS: return kv::makeNumeric(kvLOGICAL_CLASS, m, n, values);
    case kvCELL_CLASS: {
        std::vector<kv::Array> cells(values.size());
        for (size_t i = 0; i < values.size(); ++i) cells[i] = kv::makeScalar(values[i]);
        return kv::makeCell(m, n, std::move(cells));
    }
    case kvCHAR_CLASS: return kv::makeString(std::string(std::max<size_t>(values.size(), 1), 'a'));
    default: return kv::makeNumeric(cls, m, n, integerSafe(values));
    }
}

// Double first: the point-number cells take any class but it (the module
// reads each integer class's own way).
constexpr kvClassID kOtherClasses[] = {kvDOUBLE_CLASS, kvSINGLE_CLASS, kvLOGICAL_CLASS, kvCELL_CLASS,  kvCHAR_CLASS,
                                       kvINT32_CLASS,  kvUINT8_CLASS,  kvINT64_CLASS,   kvINT8_CLASS,  kvINT16_CLASS,
                                       kvUINT16_CLASS, kvUINT32_CLASS, kvUINT64_CLASS};
constexpr uint32_t kOtherClassCount = sizeof(kOtherClasses) / sizeof(kOtherClasses[0]);

// An array of a host-defined class (stored id above 16) laid out as `cls`
// (double where cls has no such form), holding `values`: the module must
// test the stored id, and read scalars through the host.
kv::Array hostClassArray(ByteReader& in, kvClassID cls, uint32_t m, uint32_t n, const std::vector<double>& values) {
    const kvClassID layout = cls == kvCELL_CLASS || cls == kvCHAR_CLASS ? kvDOUBLE_CLASS : cls;
    const kv::Array plain = arrayOf(layout, m, n, values);
    const auto stored = static_cast<kvClassID>(17 + in.below(40));
    kvArray* made = kvCreateHostClassMatrix(m, n, stored, layout);
    if (made == nullptr) throw std::runtime_error(kvLastErrorMessage());
    kv::Array a(made);
    const size_t bytes = size_t(kvGetNumberOfElements(plain.get())) * kvGetElementSize(plain.get());
    if (bytes > 0) std::memcpy(kvGetData(a.get()), kvGetData(plain.get()), bytes);
    return a;
}

// An array meant to be `cls`, m-by-n, holding `values`, often as intended
// and otherwise in one of the forms a careless host might pass: empty, of
// another class, sparse, complex, with elements missing, or reshaped.
kv::Array damagedArray(ByteReader& in, kvClassID cls, uint32_t m, uint32_t n, std::vector<double> values,
                       bool damage) {
    if (!damage) return arrayOf(cls, m, n, values);
    switch (in.below(9)) {
    case 0: return kv::makeEmpty(in.oneIn(2) ? cls : kOtherClasses[in.below(kOtherClassCount)]);
    case 1: return arrayOf(kOtherClasses[in.below(kOtherClassCount)], m, n, values);
    case 2: return kv::makeSparseDouble(m, n, values);
    case 3: return kv::makeComplexDouble(m, n, values, std::vector<double>(values.size(), 1.0));
    case 4: {  // short: the last elements cut off, kept as a column
        const uint32_t keep = values.empty() ? 0 : in.below(uint32_t(values.size()));
        values.resize(keep);
        return arrayOf(cls, keep, keep == 0 ? 0 : 1, values);
    }
    case 5: return arrayOf(cls, n, m, values);  // transposed
    case 6: return hostClassArray(in, cls, m, n, values);
    case 7: {  // sparse with the first value stored in row 1, so element (0,0) is zero
        std::vector<double> column{0.0};
        column.insert(column.end(), values.begin(), values.end());
        return kv::makeSparseDouble(uint32_t(column.size()), 1, column);
    }
    default: {  // one more element than asked for, as a row
        values.push_back(specialValue(in));
        return arrayOf(cls, 1, uint32_t(values.size()), values);
    }
    }
}

// Points of one class: D-by-n coordinates.
std::vector<double> points(ByteReader& in, uint32_t D, uint32_t n) {
    std::vector<double> v(size_t(D) * n);
    for (double& x : v) x = coordinate(in);
    return v;
}

// Many points from two bytes: a linear congruential sequence mapped to the
// same coarse grid, with a special value now and then. Calls with few
// queries on a few hundred points take the module's path that reads the
// tree lazily, which bytes alone (one per coordinate) could not reach.
std::vector<double> generatedPoints(ByteReader& in, uint32_t D, uint32_t n) {
    uint32_t state = (uint32_t(in.byte()) << 8) | in.byte();
    std::vector<double> v(size_t(D) * n);
    for (double& x : v) {
        state = state * 1664525u + 1013904223u;
        const uint32_t r = state >> 16;
        x = r % 97 == 0 ? kSpecialValues[r % kSpecialCount] : (double(r % 32) - 16.0) / 4.0;
    }
    return v;
}

// Whether a whole number lies in 1..limit.
bool numberIn(double v, uint32_t limit) { return v >= 1 && v <= limit && v == std::floor(v); }

// Walks the links of a tree from the root: onChild(parent, child, isLeft)
// for each child first reached, 0-based. Internal nodes whose cut dimension
// or children are not numbers in range are not followed, nor is a child
// already reached; the result says whether the walk met none of those.
template <typename F>
bool walkLinks(const kdtree::KdTree& t, F&& onChild) {
    const uint32_t nodes = t.numNodes();
    std::vector<uint8_t> reached(nodes, 0);
    std::vector<uint32_t> pending{0};
    reached[0] = 1;
    bool sound = true;
    while (!pending.empty()) {
        const uint32_t n = pending.back();
        pending.pop_back();
        if (t.leafNode[n] != 0) continue;
        if (!numberIn(t.cutDim[n], t.dim) || !numberIn(t.leftChildren[n], nodes) ||
            !numberIn(t.rightChildren[n], nodes)) {
            sound = false;
            continue;
        }
        for (const bool isLeft : {true, false}) {
            const uint32_t child = uint32_t(isLeft ? t.leftChildren[n] : t.rightChildren[n]) - 1;
            if (reached[child] != 0) {
                sound = false;
                continue;
            }
            reached[child] = 1;
            pending.push_back(child);
            onChild(n, child, isLeft);
        }
    }
    return sound;
}

// The boxes of a made-up tree: the cells its cuts select where its links form
// a tree (each node reached once from the root, cut dimensions in range), and
// elsewhere, or when the bytes say so, everything or values from the bytes.
void madeUpBounds(ByteReader& in, kdtree::KdTree& t) {
    const uint32_t nodes = t.numNodes();
    const uint32_t D = t.dim;
    t.lowerBounds.assign(size_t(D) * nodes, -kInf);
    t.upperBounds.assign(size_t(D) * nodes, kInf);
    switch (in.below(3)) {
    case 0: return;  // everything
    case 1:
        for (double& b : t.lowerBounds) b = coordinate(in);
        for (double& b : t.upperBounds) b = coordinate(in);
        return;
    default: break;
    }
    walkLinks(t, [&](uint32_t parent, uint32_t child, bool isLeft) {
        std::copy_n(t.lowerBounds.begin() + std::ptrdiff_t(size_t(parent) * D), D,
                    t.lowerBounds.begin() + std::ptrdiff_t(size_t(child) * D));
        std::copy_n(t.upperBounds.begin() + std::ptrdiff_t(size_t(parent) * D), D,
                    t.upperBounds.begin() + std::ptrdiff_t(size_t(child) * D));
        const size_t cut = size_t(child) * D + uint32_t(t.cutDim[parent]) - 1;
        (isLeft ? t.upperBounds : t.lowerBounds)[cut] = t.cutVal[parent];
    });
}

// A tree the builder made from X, or, when the bytes say so or the builder
// refuses, nodes made up from the bytes alone. `built` tells which.
kdtree::KdTree treeFor(ByteReader& in, kvClassID cls, uint32_t D, uint32_t nx, const std::vector<double>& X,
                       bool& built) {
    built = false;
    if (!in.oneIn(6) && nx > 0) {
        kdtree::BuildOptions options;
        options.bucketSize = in.oneIn(3) ? 1 : in.oneIn(4) ? 1 + in.below(64) : 1 + in.below(8);
        options.boxes = in.oneIn(2) ? kdtree::BoxKind::TightBounds : kdtree::BoxKind::CellBounds;
        try {
            built = true;
            if (cls == kvSINGLE_CLASS) {
                const std::vector<float> xf(X.begin(), X.end());
                return kdtree::buildKdTree<float>(xf.data(), D, nx, options);
            }
            return kdtree::buildKdTree<double>(X.data(), D, nx, options);
        } catch (const std::exception&) {
            built = false;  // fall through to a made-up tree
        }
    }
    kdtree::KdTree t;
    t.dim = D;
    const uint32_t nodes = 1 + (in.oneIn(4) ? in.below(300) : in.below(32));
    // Shaped: children numbered in order, so the links form a tree whose cuts
    // and boxes are the bytes' own; otherwise any numbers near the range.
    const bool shaped = in.oneIn(2);
    uint32_t nextFree = 1;  // shaped: the first node no parent has claimed yet (0-based)
    for (uint32_t i = 0; i < nodes; ++i) {
        const bool leaf = in.oneIn(2) || (shaped && nextFree + 2 > nodes);
        const uint32_t first = nextFree;
        if (shaped && !leaf) nextFree += 2;
        t.cutDim.push_back(leaf ? 0.0 : shaped ? double(1 + in.below(D)) : nearNumber(in, D));
        t.cutVal.push_back(leaf ? 0.0 : coordinate(in));
        t.leftChildren.push_back(leaf ? 0.0 : shaped ? double(first + 1) : nearNumber(in, nodes));
        t.rightChildren.push_back(leaf ? 0.0 : shaped ? double(first + 2) : nearNumber(in, nodes));
        t.leafNode.push_back(leaf ? 1 : 0);
        std::vector<double> row;
        if (leaf)
            for (uint32_t j = in.below(6); j > 0; --j) row.push_back(nearNumber(in, nx));
        t.idx.push_back(std::move(row));
    }
    madeUpBounds(in, t);
    t.nxNoNaN = nx;
    return t;
}

// Changes to a built tree that keep it within what the module's caller
// guarantees: a point listed by a second leaf, or boxes that are everything
// (as a caller without boxes would pass them). Either way the boxes no longer
// hold just their own leaves' points.
void soundTreeEdit(ByteReader& in, kdtree::KdTree& t, WellFormedCall& plan) {
    const uint32_t nodes = t.numNodes();
    if (in.oneIn(2)) {
        std::fill(t.lowerBounds.begin(), t.lowerBounds.end(), -kInf);
        std::fill(t.upperBounds.begin(), t.upperBounds.end(), kInf);
        plan.boxesHoldTheirPoints = false;
        return;
    }
    const uint32_t from = in.below(nodes), to = in.below(nodes);
    if (t.leafNode[from] == 0 || t.leafNode[to] == 0 || t.idx[from].empty()) return;
    const double point = t.idx[from][in.below(uint32_t(t.idx[from].size()))];
    auto& list = t.idx[to];
    list.insert(list.begin() + std::ptrdiff_t(in.below(uint32_t(list.size()) + 1)), point);
    plan.boxesHoldTheirPoints = false;
}

// Whether a tree keeps to what the module's caller guarantees (see
// WellFormedCall), so that its searches are defined step by step.
bool keepsToTheContract(const kdtree::KdTree& t, uint32_t nx) {
    const uint32_t nodes = t.numNodes();
    if (nodes == 0) return false;
    for (uint32_t n = 0; n < nodes; ++n) {
        if (t.leafNode[n] == 0) continue;
        for (const double number : t.idx[n])
            if (!numberIn(number, nx)) return false;
    }
    return walkLinks(t, [](uint32_t, uint32_t, bool) {});
}

// Damages the links and values of a tree: numbers out of range, cycles,
// children shared by two parents, flipped leaf flags, bad point numbers.
void damageTree(ByteReader& in, kdtree::KdTree& t, uint32_t nx) {
    const uint32_t nodes = t.numNodes();
    if (nodes == 0) return;
    for (uint32_t edits = in.below(4); edits > 0; --edits) {
        const uint32_t i = in.below(nodes);
        switch (in.below(10)) {
        case 0: t.cutDim[i] = nearNumber(in, t.dim); break;
        case 1: t.cutVal[i] = specialValue(in); break;
        case 2: {
            auto& bounds = in.oneIn(2) ? t.lowerBounds : t.upperBounds;
            if (!bounds.empty()) bounds[in.below(uint32_t(bounds.size()))] = specialValue(in);
            break;
        }
        case 3: (in.oneIn(2) ? t.leftChildren : t.rightChildren)[i] = nearNumber(in, nodes); break;
        case 4: (in.oneIn(2) ? t.leftChildren : t.rightChildren)[i] = 1.0 + in.below(i + 1); break;  // cycle
        case 5: t.leftChildren[i] = t.rightChildren[in.below(nodes)]; break;  // shared child
        case 6: t.leafNode[i] = t.leafNode[i] != 0 ? 0 : 1; break;
        case 7:
            if (!t.idx[i].empty()) t.idx[i][in.below(uint32_t(t.idx[i].size()))] = nearNumber(in, nx);
            break;
        case 8: t.idx[i] = t.idx[in.below(nodes)]; break;  // a point held by two leaves
        default: t.nxNoNaN = nearNumber(in, nx); break;
        }
    }
}

// The point-number cell: a numNodes-by-1 cell of 1-by-n double rows, some of
// which may be unset, of another class, empty or shaped wrongly.
kv::Array idxCell(ByteReader& in, const kdtree::KdTree& t, bool damage) {
    const uint32_t nodes = t.numNodes();
    std::vector<kv::Array> rows(nodes);
    const uint32_t damagedRow = damage ? in.below(nodes + 1) : nodes;
    for (uint32_t i = 0; i < nodes; ++i) {
        const std::vector<double>& numbers = t.idx[i];
        const uint32_t count = uint32_t(numbers.size());
        if (i != damagedRow) {
            if (t.leafNode[i] != 0 || count > 0) rows[i] = kv::makeDouble(1, count, numbers);
            continue;
        }
        switch (in.below(4)) {
        case 0: break;  // unset
        case 1: rows[i] = arrayOf(kOtherClasses[1 + in.below(kOtherClassCount - 1)], 1, count, numbers); break;
        case 2: rows[i] = kv::makeDouble(count, 1, numbers); break;
        default: rows[i] = kv::makeSparseDouble(1, count, numbers); break;
        }
    }
    if (damagedRow == nodes && damage && nodes > 1) {
        rows.pop_back();  // one row short
        return kv::makeCell(nodes - 1, 1, std::move(rows));
    }
    return kv::makeCell(nodes, 1, std::move(rows));
}

std::vector<double> flagsOf(const std::vector<uint8_t>& flags) { return std::vector<double>(flags.begin(), flags.end()); }

}  // namespace

FuzzedCall decodeCall(const uint8_t* data, size_t size) {
    ByteReader in(data, size);
    FuzzedCall call;
    call.nOutputs = kOutputCounts[in.below(kOutputCountChoices)];
    call.nInputs = in.oneIn(24) ? int(in.below(20)) : int(kdtree::kInputCount);
    if (in.oneIn(6)) {
        call.fault = Fault(1 + in.below(3));
        call.faultAt = 1 + (call.fault == Fault::ModuleAllocation ? in.below(256) : in.below(64));
    }

    const kvClassID cls = in.oneIn(2) ? kvSINGLE_CLASS : kvDOUBLE_CLASS;
    // Dimensions 1 to 8 have code of their own; beyond that it is taken at run time.
    const uint32_t D = in.oneIn(6) ? 9 + in.below(8) : 1 + in.below(8);
    // Mostly points from the bytes; now and then many generated points with
    // few queries (the lazily read tree serves when there are at least 256
    // points per query) or a medium set with more queries (the converted tree).
    const uint32_t shape = in.below(8);
    const bool many = shape >= 5;
    uint32_t nx = 0, ny = 0;
    if (shape < 5) {
        nx = in.oneIn(3) ? in.below(9) : in.below(65);  // a handful of points: every tie and count edge
        ny = in.below(9);
    } else if (shape < 7) {
        nx = 256 + in.below(3841);
        ny = 1 + in.below(nx / 256);
    } else {
        nx = 64 + in.below(449);
        ny = 1 + in.below(24);
    }
    const kdtree::Mode mode = kdtree::Mode(in.below(3));

    // Which inputs are damaged: often none, otherwise a few.
    std::vector<bool> damaged(kdtree::kInputCount, false);
    if (!in.oneIn(2))
        for (uint32_t n = 1 + in.below(3); n > 0; --n) damaged[in.below(kdtree::kInputCount)] = true;
    const uint32_t treeChange = in.below(6);  // 0, 1: damage; 2: a sound edit; otherwise none

    const std::vector<double> X = many ? generatedPoints(in, D, nx) : points(in, D, nx);
    const std::vector<double> Y = points(in, D, ny);
    bool built = false;
    kdtree::KdTree tree = treeFor(in, cls, D, nx, X, built);
    WellFormedCall& plan = call.plan;
    plan.boxesHoldTheirPoints = true;
    if (treeChange < 2) damageTree(in, tree, nx);
    if (treeChange == 2 && built) soundTreeEdit(in, tree, plan);
    const uint32_t nodes = tree.numNodes();

    std::vector<kv::Array>& a = call.inputs;
    a.resize(kdtree::kInputCount);
    a[kdtree::kX] = damagedArray(in, cls, D, nx, X, damaged[kdtree::kX]);
    const kvClassID yClass = in.oneIn(16) ? kOtherClasses[in.below(kOtherClassCount)] : cls;
    a[kdtree::kY] = damagedArray(in, yClass, D, ny, Y, damaged[kdtree::kY]);

    const double k = in.oneIn(6) ? specialValue(in) : double(1 + in.below(nx + 2));
    const bool numNNGiven = mode != kdtree::Mode::Radius || in.oneIn(8);
    a[kdtree::kNumNN] = numNNGiven ? damagedArray(in, kvDOUBLE_CLASS, 1, 1, {k}, damaged[kdtree::kNumNN])
                                   : kv::makeEmpty(kvDOUBLE_CLASS);
    const double p = exponent(in);
    a[kdtree::kExp] = damagedArray(in, kvDOUBLE_CLASS, 1, 1, {p}, damaged[kdtree::kExp]);

    a[kdtree::kCutDim] = damagedArray(in, kvDOUBLE_CLASS, nodes, 1, tree.cutDim, damaged[kdtree::kCutDim]);
    a[kdtree::kCutVal] = damagedArray(in, kvDOUBLE_CLASS, nodes, 1, tree.cutVal, damaged[kdtree::kCutVal]);
    a[kdtree::kLowerBounds] =
        damagedArray(in, kvDOUBLE_CLASS, D, nodes, tree.lowerBounds, damaged[kdtree::kLowerBounds]);
    a[kdtree::kUpperBounds] =
        damagedArray(in, kvDOUBLE_CLASS, D, nodes, tree.upperBounds, damaged[kdtree::kUpperBounds]);
    a[kdtree::kLeftChildren] =
        damagedArray(in, kvDOUBLE_CLASS, nodes, 1, tree.leftChildren, damaged[kdtree::kLeftChildren]);
    a[kdtree::kRightChildren] =
        damagedArray(in, kvDOUBLE_CLASS, nodes, 1, tree.rightChildren, damaged[kdtree::kRightChildren]);
    a[kdtree::kLeafNode] =
        damagedArray(in, kvLOGICAL_CLASS, nodes, 1, flagsOf(tree.leafNode), damaged[kdtree::kLeafNode]);
    a[kdtree::kIdx] = damaged[kdtree::kIdx] && in.oneIn(3)
                          ? damagedArray(in, kvCELL_CLASS, nodes, 1, tree.cutDim, true)
                          : idxCell(in, tree, damaged[kdtree::kIdx]);
    a[kdtree::kNXNoNAN] = damagedArray(in, kvDOUBLE_CLASS, 1, 1, {tree.nxNoNaN}, damaged[kdtree::kNXNoNAN]);

    // The NaN flags as the host computes them, or flipped.
    std::vector<double> wasNaN = flagsOf(kdtree::nanColumns(a[kdtree::kY].get(), D));
    if (!wasNaN.empty() && in.oneIn(8)) {
        double& f = wasNaN[in.below(uint32_t(wasNaN.size()))];
        f = f != 0 ? 0 : 1;
    }
    a[kdtree::kWasNaNY] = damagedArray(in, kvLOGICAL_CLASS, uint32_t(wasNaN.size()), 1, wasNaN,
                                       damaged[kdtree::kWasNaNY]);

    const bool ties = mode == kdtree::Mode::Ties;
    const bool tiesGiven = mode != kdtree::Mode::Radius || !in.oneIn(8);
    a[kdtree::kIncludeTies] = tiesGiven ? damagedArray(in, kvLOGICAL_CLASS, 1, 1, {ties ? 1.0 : 0.0},
                                                       damaged[kdtree::kIncludeTies])
                                        : kv::makeEmpty(kvLOGICAL_CLASS);
    const double radius = in.oneIn(4) ? specialValue(in) : double(in.below(16)) / 2.0;
    const bool radiusGiven = mode == kdtree::Mode::Radius || in.oneIn(8);
    a[kdtree::kRadius] = radiusGiven ? damagedArray(in, kvDOUBLE_CLASS, 1, 1, {radius}, damaged[kdtree::kRadius])
                                     : kv::makeEmpty(kvDOUBLE_CLASS);

    // Inputs claimed beyond the sixteen are empty arrays, made here rather
    // than by the call so that an injected fault meets only the call's own
    // creations.
    while (a.size() < size_t(call.nInputs)) a.push_back(kv::makeEmpty());
    for (const kv::Array& input : a) call.handles.push_back(input.get());

    // What the answer check needs, the mode as the inputs select it: a K
    // given in the radius mode makes it a K mode.
    bool anyDamage = false;
    for (const bool d : damaged) anyDamage = anyDamage || d;
    call.wellFormed = !anyDamage && yClass == cls && keepsToTheContract(tree, nx);
    if (!call.wellFormed) return call;
    plan.mode = !numNNGiven ? kdtree::Mode::Radius : (ties && tiesGiven ? kdtree::Mode::Ties : kdtree::Mode::Knn);
    plan.numNN = k;
    plan.p = p;
    plan.radius = radius;
    plan.nxNoNaN = tree.nxNoNaN;
    plan.wasNaNY.assign(wasNaN.begin(), wasNaN.end());
    plan.boxesHoldTheirPoints = plan.boxesHoldTheirPoints && built && treeChange >= 2;
    kvtest::NodeTable& table = plan.tree;
    table.D = D;
    table.cutDim = tree.cutDim;
    table.cutVal = tree.cutVal;
    table.lowerBounds = tree.lowerBounds;
    table.upperBounds = tree.upperBounds;
    table.leftChildren = tree.leftChildren;
    table.rightChildren = tree.rightChildren;
    table.leafNode = tree.leafNode;
    table.idx = tree.idx;
    return call;
}

}  // namespace kvfuzz
