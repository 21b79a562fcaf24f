// Decoding of fuzzer bytes into a search-module call. The reading order is
// fixed, so a byte string always names the same call; what the bytes choose
// is capped small (D <= 4, nx <= 64 from bytes or <= 768 generated, ny <= 8,
// at most 32 made-up nodes) so that one execution stays fast and the fuzzer
// explores shapes rather than sizes.
#include "fuzzedCall.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "byteReader.hpp"
#include "kdTreeBuilder.hpp"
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

constexpr kvClassID kOtherClasses[] = {kvDOUBLE_CLASS, kvSINGLE_CLASS, kvLOGICAL_CLASS, kvCELL_CLASS,
                                       kvCHAR_CLASS,   kvINT32_CLASS,  kvUINT8_CLASS,   kvINT64_CLASS};

// An array meant to be `cls`, m-by-n, holding `values`, often as intended
// and otherwise in one of the forms a careless host might pass: empty, of
// another class, sparse, complex, with elements missing, or reshaped.
kv::Array damagedArray(ByteReader& in, kvClassID cls, uint32_t m, uint32_t n, std::vector<double> values,
                       bool damage) {
    if (!damage) return arrayOf(cls, m, n, values);
    switch (in.below(7)) {
    case 0: return kv::makeEmpty(in.oneIn(2) ? cls : kOtherClasses[in.below(8)]);
    case 1: return arrayOf(kOtherClasses[in.below(8)], m, n, values);
    case 2: return kv::makeSparseDouble(m, n, values);
    case 3: return kv::makeComplexDouble(m, n, values, std::vector<double>(values.size(), 1.0));
    case 4: {  // short: the last elements cut off, kept as a column
        const uint32_t keep = values.empty() ? 0 : in.below(uint32_t(values.size()));
        values.resize(keep);
        return arrayOf(cls, keep, keep == 0 ? 0 : 1, values);
    }
    case 5: return arrayOf(cls, n, m, values);  // transposed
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

// A tree the builder made from X, or, when the bytes say so or the builder
// refuses, nodes made up from the bytes alone.
kdtree::KdTree treeFor(ByteReader& in, kvClassID cls, uint32_t D, uint32_t nx, const std::vector<double>& X) {
    if (!in.oneIn(6) && nx > 0) {
        kdtree::BuildOptions options;
        options.bucketSize = 1 + in.below(8);
        options.boxes = in.oneIn(2) ? kdtree::BoxKind::TightBounds : kdtree::BoxKind::CellBounds;
        try {
            if (cls == kvSINGLE_CLASS) {
                const std::vector<float> xf(X.begin(), X.end());
                return kdtree::buildKdTree<float>(xf.data(), D, nx, options);
            }
            return kdtree::buildKdTree<double>(X.data(), D, nx, options);
        } catch (const std::exception&) {
            // fall through to a made-up tree
        }
    }
    kdtree::KdTree t;
    t.dim = D;
    const uint32_t nodes = 1 + in.below(32);
    for (uint32_t i = 0; i < nodes; ++i) {
        const bool leaf = in.oneIn(2);
        t.cutDim.push_back(leaf ? 0.0 : nearNumber(in, D));
        t.cutVal.push_back(leaf ? 0.0 : coordinate(in));
        t.leftChildren.push_back(leaf ? 0.0 : nearNumber(in, nodes));
        t.rightChildren.push_back(leaf ? 0.0 : nearNumber(in, nodes));
        t.leafNode.push_back(leaf ? 1 : 0);
        std::vector<double> row;
        if (leaf)
            for (uint32_t j = in.below(6); j > 0; --j) row.push_back(nearNumber(in, nx));
        t.idx.push_back(std::move(row));
    }
    t.lowerBounds.assign(size_t(D) * nodes, -kInf);
    t.upperBounds.assign(size_t(D) * nodes, kInf);
    t.nxNoNaN = nx;
    return t;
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
        case 1: rows[i] = arrayOf(kOtherClasses[1 + in.below(7)], 1, count, numbers); break;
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
    call.nOutputs = int(in.below(4));

    const kvClassID cls = in.oneIn(2) ? kvSINGLE_CLASS : kvDOUBLE_CLASS;
    const uint32_t D = 1 + in.below(4);
    // Now and then few queries on many points, as the lazy tree path needs.
    const bool many = in.oneIn(4);
    const uint32_t nx = many ? 256 + in.below(513) : in.below(65);
    const uint32_t ny = many ? 1 + in.below(2) : in.below(9);
    const kdtree::Mode mode = kdtree::Mode(in.below(3));

    // Which inputs are damaged: a few, often none.
    std::vector<bool> damaged(kdtree::kInputCount, false);
    for (uint32_t n = in.below(4); n > 0; --n) damaged[in.below(kdtree::kInputCount)] = true;
    const bool treeEdits = in.oneIn(2);

    const std::vector<double> X = many ? generatedPoints(in, D, nx) : points(in, D, nx);
    const std::vector<double> Y = points(in, D, ny);
    kdtree::KdTree tree = treeFor(in, cls, D, nx, X);
    if (treeEdits) damageTree(in, tree, nx);
    const uint32_t nodes = tree.numNodes();

    std::vector<kv::Array>& a = call.inputs;
    a.resize(kdtree::kInputCount);
    a[kdtree::kX] = damagedArray(in, cls, D, nx, X, damaged[kdtree::kX]);
    a[kdtree::kY] = damagedArray(in, in.oneIn(16) ? kOtherClasses[in.below(8)] : cls, D, ny, Y, damaged[kdtree::kY]);

    const double k = in.oneIn(4) ? specialValue(in) : double(1 + in.below(nx + 2));
    const bool numNNGiven = mode != kdtree::Mode::Radius || in.oneIn(8);
    a[kdtree::kNumNN] = numNNGiven ? damagedArray(in, kvDOUBLE_CLASS, 1, 1, {k}, damaged[kdtree::kNumNN])
                                   : kv::makeEmpty(kvDOUBLE_CLASS);
    const double p = in.oneIn(3) ? specialValue(in) : double(1 + in.below(3));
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
    a[kdtree::kIncludeTies] = mode == kdtree::Mode::Radius && !in.oneIn(8)
                                  ? kv::makeEmpty(kvLOGICAL_CLASS)
                                  : damagedArray(in, kvLOGICAL_CLASS, 1, 1, {ties ? 1.0 : 0.0},
                                                 damaged[kdtree::kIncludeTies]);
    const double radius = in.oneIn(3) ? specialValue(in) : double(in.below(16)) / 2.0;
    a[kdtree::kRadius] = mode == kdtree::Mode::Radius || in.oneIn(8)
                             ? damagedArray(in, kvDOUBLE_CLASS, 1, 1, {radius}, damaged[kdtree::kRadius])
                             : kv::makeEmpty(kvDOUBLE_CLASS);

    for (const kv::Array& input : a) call.handles.push_back(input.get());
    return call;
}

}  // namespace kvfuzz
