// The host-side kd-tree builder. One permutation array of 0-based point
// indices is partitioned in place, node by node, so that every node owns a
// contiguous range of it; nodes are numbered in preorder (a left child is
// always its parent's number plus one). Every point without NaN ends in
// exactly one leaf, and every point lies inside the box of each node above it.
// The tree does not depend on the number of threads, to the bit: threads build
// disjoint subtrees over disjoint ranges, which are then put together in
// preorder.
#include "kdTreeBuilder.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace kdtree {

namespace {

struct PendingNode {
    size_t begin;    // range of the permutation array owned by the node
    size_t end;
    size_t parent;   // 0-based node index of the parent; unused for the root
    bool isRight;    // which child of the parent this node is
    uint8_t buffer;  // which of the two point buffers holds the node's range
};

// Spread of one coordinate. Equal extremes have none, even when both are the
// same infinity: Inf - Inf would be NaN, which no comparison can rank.
inline double spreadOf(double lo, double hi) { return lo == hi ? 0.0 : hi - lo; }

template <typename T>
bool columnHasNaN(const T* column, uint32_t D) {
    for (uint32_t j = 0; j < D; ++j)
        if (std::isnan(column[j])) return true;
    return false;
}

// A point is a handful of values: a plain loop beats a library copy call.
template <typename T>
inline void copyPoint(const T* from, uint32_t D, T* to) {
    for (uint32_t j = 0; j < D; ++j) to[j] = from[j];
}

// Joins its threads however the scope is left, so that none outlives the
// buffers it works on.
class ThreadGroup {
public:
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    ~ThreadGroup() {
        for (std::thread& t : threads_) t.join();
    }

    // Starts up to n threads running f; fewer when the system gives no more,
    // which only slows the build, as the tree does not depend on them.
    template <typename F>
    void start(unsigned n, const F& f) {
        threads_.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            try {
                threads_.emplace_back(f);
            } catch (const std::system_error&) {
                return;
            }
        }
    }

private:
    std::vector<std::thread> threads_;
};

// Runs f(0) to f(chunks - 1), on up to `chunks` threads, the caller's among
// them; returns when all have run. f must not throw: it works on memory made
// before the call.
template <typename F>
void forEachChunk(unsigned chunks, const F& f) {
    std::atomic<unsigned> next{0};
    const auto work = [&] {
        for (unsigned k; (k = next.fetch_add(1)) < chunks;) f(k);
    };
    if (chunks > 1) {
        ThreadGroup helpers;
        helpers.start(chunks - 1, work);
        work();
    } else {
        work();
    }
}

// The range of chunk k of `count` items in `chunks` near-equal chunks.
inline size_t chunkBegin(size_t k, size_t count, unsigned chunks) { return k * count / chunks; }

// Sets extent (D lower values, then D upper values) to that of `count`
// points. One dimension at a time, so the running minimum and maximum stay in
// registers instead of being stored and reloaded for every point.
template <typename T>
void extentOf(const T* points, size_t count, uint32_t D, double* extent) {
    for (uint32_t j = 0; j < D; ++j) {
        double lo = std::numeric_limits<double>::infinity();
        double hi = -lo;
        for (const T* x = points + j, *xEnd = x + count * D; x != xEnd; x += D) {
            const double v = static_cast<double>(*x);
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        extent[j] = lo;
        extent[D + j] = hi;
    }
}

// extentOf over chunks of the points side by side. Each chunk keeps, like
// extentOf, the first seen of equal extremes, and the chunks are combined in
// order with the same strict comparisons, so the extent is the same bits.
template <typename T>
void extentOfChunks(const T* points, size_t count, uint32_t D, unsigned chunks, double* extent) {
    if (chunks <= 1) {
        extentOf(points, count, D, extent);
        return;
    }
    std::vector<double> parts(size_t(chunks) * 2 * D);
    forEachChunk(chunks, [&](unsigned k) {
        const size_t b = chunkBegin(k, count, chunks), e = chunkBegin(k + 1, count, chunks);
        extentOf(points + b * D, e - b, D, parts.data() + size_t(k) * 2 * D);
    });
    std::copy_n(parts.begin(), 2 * size_t(D), extent);
    for (unsigned k = 1; k < chunks; ++k) {
        const double* part = parts.data() + size_t(k) * 2 * D;
        for (uint32_t j = 0; j < D; ++j) {
            extent[j] = part[j] < extent[j] ? part[j] : extent[j];
            extent[D + j] = part[D + j] > extent[D + j] ? part[D + j] : extent[D + j];
        }
    }
}

// The nearest coordinate to a cut on one side: the first seen of the side's
// extreme values (std::max and std::min keep the earlier of equals).
template <typename T>
struct Nearest {
    T value;  // what an empty side would report
    bool seen = false;
    void takeMax(T v) {
        value = seen ? std::max(value, v) : v;
        seen = true;
    }
    void takeMin(T v) {
        value = seen ? std::min(value, v) : v;
        seen = true;
    }
};

// What decides a split on one coordinate: the median of the node's
// coordinates, how many lie below it and at or below it, and each side's
// nearest coordinate to the cut under both placements of the points equal to
// the median.
template <typename T>
struct SplitTally {
    T median;
    size_t less = 0, lessOrEqual = 0;
    Nearest<T> below{median}, atOrBelow{median}, above{median}, atOrAbove{median};

    explicit SplitTally(T m) : median(m) {}

    // One pass gathers what either placement of the equal points needs, each
    // nearest coordinate the first seen among equals (so which of -0 and +0
    // is kept depends only on the order of `keys`).
    void add(const T* keys, size_t count) {
        for (size_t k = 0; k < count; ++k) {
            const T v = keys[k];
            if (v < median) {
                ++less;
                ++lessOrEqual;
                below.takeMax(v);
                atOrBelow.takeMax(v);
            } else if (v == median) {
                ++lessOrEqual;
                atOrBelow.takeMax(v);
                atOrAbove.takeMin(v);
            } else {
                above.takeMin(v);
                atOrAbove.takeMin(v);
            }
        }
    }
};

// The split by selection over all of a node's keys: the reference procedure,
// which every shortcut below must reproduce. The tally reads the keys in the
// order std::nth_element leaves them, which decides the sign of a zero kept.
template <typename T>
SplitTally<T> tallyBySelection(const T* points, size_t count, uint32_t D, uint32_t dim, T* keys) {
    const size_t half = count / 2;
    for (size_t k = 0; k < count; ++k) keys[k] = points[k * D + dim];
    std::nth_element(keys, keys + half, keys + count);
    SplitTally<T> tally(keys[half]);
    tally.add(keys, count);
    return tally;
}

// A chunk of fewer points is not worth a thread of its own.
constexpr size_t kMinChunkPoints = size_t(1) << 15;

// Below this many points a node's selection runs over all its keys, which
// then fit in the first-level cache.
constexpr size_t kSampledSelectionPoints = 4096;

// The counts of one chunk's pass: keys below the bracket, keys inside it
// (gathered at the start of the chunk's own range of `keys`), and the
// nearest keys outside it on either side.
template <typename T>
struct BracketCounts {
    size_t lessThanLo = 0;
    size_t inside = 0;
    T belowLo = -std::numeric_limits<T>::infinity();
    T aboveHi = std::numeric_limits<T>::infinity();
};

template <typename T>
BracketCounts<T> countBracket(const T* points, size_t begin, size_t end, uint32_t D, uint32_t dim, T lo, T hi,
                              T* keys) {
    BracketCounts<T> c;
    T* gathered = keys + begin;
    for (size_t k = begin; k < end; ++k) {
        const T v = points[k * D + dim];
        const bool isBelow = v < lo, isAbove = v > hi;
        gathered[c.inside] = v;
        c.inside += static_cast<size_t>(!isBelow) & static_cast<size_t>(!isAbove);
        c.lessThanLo += static_cast<size_t>(isBelow);
        c.belowLo = isBelow && v > c.belowLo ? v : c.belowLo;
        c.aboveHi = isAbove && v < c.aboveHi ? v : c.aboveHi;
    }
    return c;
}

// The same tally with a selection among a few keys only. Two coordinates of
// an even sample bracket the median; one branch-free pass counts the keys
// below the bracket, keeps the extremes outside it, and gathers those inside,
// among which the median is selected and the tally is made. Every count and
// nonzero coordinate equals the full selection's (equal nonzero coordinates
// are the same bits); a zero might not, as the full selection keeps the first
// seen of -0 and +0 in an order this one does not make, so a tally that would
// keep a zero is refused (false), and so is a bracket that misses the median.
template <typename T>
bool tallyBySample(const T* points, size_t count, uint32_t D, uint32_t dim, unsigned chunks, T* keys,
                   std::vector<T>& sample, SplitTally<T>& tally) {
    const size_t half = count / 2;
    // A sample of count^(2/3) keys, bracketed by three standard deviations of
    // the median's rank in it each way, leaves about 3 * count^(2/3) keys to
    // select among: the cheapest sum of the two selections and the pass.
    const size_t side = static_cast<size_t>(std::cbrt(static_cast<double>(count)));
    const size_t m = side * side;
    const size_t spread = static_cast<size_t>(1.5 * static_cast<double>(side)) + 1;
    sample.resize(m);
    for (size_t k = 0; k < m; ++k) sample[k] = points[(k * count / m) * D + dim];
    const size_t rankLo = m / 2 > spread ? m / 2 - spread : 0;
    const size_t rankHi = std::min(m - 1, m / 2 + spread);
    std::nth_element(sample.begin(), sample.begin() + std::ptrdiff_t(rankLo), sample.end());
    const T lo = sample[rankLo];
    std::nth_element(sample.begin() + std::ptrdiff_t(rankLo), sample.begin() + std::ptrdiff_t(rankHi), sample.end());
    const T hi = sample[rankHi];

    // The pass over chunks side by side; their gathered keys are then moved
    // together in chunk order, which is the order one pass would gather.
    std::vector<BracketCounts<T>> counts(chunks);
    forEachChunk(chunks, [&](unsigned k) {
        counts[k] = countBracket(points, chunkBegin(k, count, chunks), chunkBegin(k + 1, count, chunks), D, dim,
                                 lo, hi, keys);
    });
    size_t lessThanLo = 0, inside = 0;
    T belowLo = counts[0].belowLo, aboveHi = counts[0].aboveHi;
    for (unsigned k = 0; k < chunks; ++k) {
        const BracketCounts<T>& c = counts[k];
        const T* gathered = keys + chunkBegin(k, count, chunks);
        if (gathered != keys + inside) std::copy(gathered, gathered + c.inside, keys + inside);
        inside += c.inside;
        lessThanLo += c.lessThanLo;
        belowLo = c.belowLo > belowLo ? c.belowLo : belowLo;
        aboveHi = c.aboveHi < aboveHi ? c.aboveHi : aboveHi;
    }
    if (!(lessThanLo <= half && half < lessThanLo + inside)) return false;
    const size_t rank = half - lessThanLo;
    std::nth_element(keys, keys + rank, keys + inside);
    tally = SplitTally<T>(keys[rank]);
    tally.add(keys, inside);
    tally.less += lessThanLo;
    tally.lessOrEqual += lessThanLo;
    // Every key below the bracket lies below the median, so the nearest of
    // them counts only when the bracket holds none below it; likewise above.
    if (!tally.below.seen && lessThanLo > 0) tally.below.takeMax(belowLo);
    if (!tally.above.seen && lessThanLo + inside < count) tally.above.takeMin(aboveHi);
    const auto zero = [](const Nearest<T>& n) { return n.seen && n.value == 0; };
    return !(tally.median == 0 || zero(tally.below) || zero(tally.above));
}

void appendNode(KdTree& tree, uint32_t D) {
    tree.cutDim.push_back(0);
    tree.cutVal.push_back(0);
    tree.leftChildren.push_back(0);
    tree.rightChildren.push_back(0);
    tree.leafNode.push_back(0);
    tree.idx.emplace_back();
    tree.lowerBounds.resize(tree.lowerBounds.size() + D);
    tree.upperBounds.resize(tree.upperBounds.size() + D);
}

// The points in two buffers, each point moved whole along with its number: a
// node's points then lie contiguously, so partitions read memory in sequence
// instead of chasing indices. A split moves its range from one buffer to the
// same range of the other (ranges of pending nodes never overlap, so neither
// do the ranges of subtrees built at the same time), and nothing is copied
// back. The keys of a node's selection use the same range of `keys`.
// Their memory is left uninitialised: every range is written before it is
// read. Nodes with a large share of the points work over chunks on several
// threads, so that the top of the tree, where fewer nodes than threads
// exist, does not leave threads idle.
template <typename T>
struct PointBuffers {
    std::unique_ptr<T[]> pts[2];
    std::unique_ptr<uint32_t[]> nums[2];
    std::unique_ptr<T[]> keys;
    size_t total = 0;      // points in the tree
    unsigned threads = 1;  // threads of the whole build

    // Chunks for a node of `count` points: its share of the threads.
    unsigned chunksFor(size_t count) const {
        const size_t share = std::min(threads * count / total, count / kMinChunkPoints);
        return static_cast<unsigned>(std::max<size_t>(share, 1));
    }
};

// The sides of one split: which points go left, and the move of a range of
// them to the other buffer. Stable: each side keeps the points in the order
// they had.
template <typename T>
struct Sides {
    const T* points;
    const uint32_t* nums;
    uint32_t D;
    uint32_t dim;
    T median;
    bool equalsLeft;

    // Branch-free: the side of a point is a coin flip to the predictor.
    size_t goesLeft(size_t k) const {
        const T v = points[k * D + dim];
        return static_cast<size_t>(v < median) | (static_cast<size_t>(v == median) & static_cast<size_t>(equalsLeft));
    }
    size_t countLeft(size_t begin, size_t end) const {
        size_t n = 0;
        for (size_t k = begin; k < end; ++k) n += goesLeft(k);
        return n;
    }
    // Points begin to end go to slots from `left` and from `right` on.
    void move(size_t begin, size_t end, size_t left, size_t right, T* toPts, uint32_t* toNums) const {
        for (size_t k = begin; k < end; ++k) {
            const size_t l = goesLeft(k);
            const size_t slot = l ? left : right;
            left += l;
            right += 1 - l;
            toNums[slot] = nums[k];
            copyPoint(points + k * D, D, toPts + slot * D);
        }
    }
};

// Where a part of the tree starts: its root's range, buffer, cell and extent
// (each D lower values, then D upper values).
struct PartStart {
    size_t begin = 0;
    size_t end = 0;
    uint8_t buffer = 0;
    std::vector<double> cell;
    std::vector<double> extent;
};

// A subtree, numbered in preorder from 0 within itself. A node whose own
// subtree is another part is a stand-in for that part's root: its fields stay
// unset, and the part takes its place when the parts are put together.
struct TreePart {
    KdTree nodes;
    std::vector<std::pair<size_t, size_t>> standIns;  // (node, part), in node order
};

// Builds the subtree below `start` into `part`. Nodes below the part's root
// with more than `grain` points are handed to `defer` (which gives back the
// number of the part that will build them) and left as stand-ins.
template <typename T, typename Defer>
void buildPart(PointBuffers<T>& buffers, uint32_t D, const BuildOptions& options, const PartStart& start,
               size_t grain, TreePart& part, Defer&& defer) {
    const size_t bucket = std::max<uint32_t>(options.bucketSize, 1);
    KdTree& tree = part.nodes;
    tree.dim = D;
    std::vector<T> sample;

    // Extents of the pending nodes, lower then upper (2 * D values per
    // entry), kept in step with the stack.
    std::vector<double> extents = start.extent;

    // Depth-first with the right child pushed first, so nodes come off the
    // stack in preorder and a node's number is known the moment it is popped.
    std::vector<PendingNode> stack;
    stack.push_back({start.begin, start.end, 0, false, start.buffer});
    std::vector<double> lo(D), hi(D);
    std::vector<double> cellLower, cellUpper;  // D values per node, like the boxes
    while (!stack.empty()) {
        const PendingNode node = stack.back();
        stack.pop_back();
        std::copy_n(extents.end() - 2 * std::ptrdiff_t(D), D, lo.begin());
        std::copy_n(extents.end() - std::ptrdiff_t(D), D, hi.begin());
        extents.resize(extents.size() - 2 * size_t(D));

        const size_t self = tree.cutDim.size();
        appendNode(tree, D);
        if (self != 0) {
            auto& link = node.isRight ? tree.rightChildren : tree.leftChildren;
            link[node.parent] = static_cast<double>(self + 1);
        }

        // The cell: the region the cuts above select. Every node's box starts
        // as its cell; a leaf's box must contain its cell, since a search stops
        // after its start leaf when the ball lies inside that leaf's box, which
        // presumes the query lies inside it.
        cellLower.resize(cellLower.size() + D);
        cellUpper.resize(cellUpper.size() + D);
        double* lower = cellLower.data() + self * D;
        double* upper = cellUpper.data() + self * D;
        if (self == 0) {
            std::copy_n(start.cell.begin(), D, lower);
            std::copy_n(start.cell.begin() + std::ptrdiff_t(D), D, upper);
        } else {
            const double* pLower = cellLower.data() + node.parent * D;
            const double* pUpper = cellUpper.data() + node.parent * D;
            std::copy(pLower, pLower + D, lower);
            std::copy(pUpper, pUpper + D, upper);
            const size_t cut = static_cast<size_t>(tree.cutDim[node.parent]) - 1;
            (node.isRight ? lower : upper)[cut] = tree.cutVal[node.parent];
        }

        const size_t count = node.end - node.begin;
        if (self != 0 && count > grain) {
            PartStart below{node.begin, node.end, node.buffer, {}, {}};
            below.cell.assign(lower, lower + D);
            below.cell.insert(below.cell.end(), upper, upper + D);
            below.extent = lo;
            below.extent.insert(below.extent.end(), hi.begin(), hi.end());
            part.standIns.emplace_back(self, defer(std::move(below)));
            continue;
        }
        std::copy(lower, lower + D, tree.lowerBounds.data() + self * D);
        std::copy(upper, upper + D, tree.upperBounds.data() + self * D);

        uint32_t splitDim = 0;
        double widest = 0;
        for (uint32_t j = 0; j < D; ++j) {
            const double s = spreadOf(lo[j], hi[j]);
            if (s > widest) {
                widest = s;
                splitDim = j;
            }
        }

        const uint32_t* from = buffers.nums[node.buffer].get() + node.begin;
        // Points that are all equal cannot be separated by any cut, so such a
        // node stays a leaf whatever its size.
        if (count <= bucket || !(widest > 0)) {
            tree.leafNode[self] = 1;
            std::vector<double>& numbers = tree.idx[self];
            numbers.reserve(count);
            for (size_t k = 0; k < count; ++k) numbers.push_back(static_cast<double>(from[k]) + 1);
            continue;
        }

        if (options.boxes == BoxKind::TightBounds) {
            // An internal node's box only prunes, so it may shrink to the
            // points' bounding box within the cell.
            double* boxLower = tree.lowerBounds.data() + self * D;
            double* boxUpper = tree.upperBounds.data() + self * D;
            for (uint32_t j = 0; j < D; ++j) {
                boxLower[j] = std::max(boxLower[j], lo[j]);
                boxUpper[j] = std::min(boxUpper[j], hi[j]);
            }
        }

        const T* fromPts = buffers.pts[node.buffer].get() + node.begin * D;
        T* keys = buffers.keys.get() + node.begin;
        const unsigned chunks = buffers.chunksFor(count);
        const size_t half = count / 2;
        // The median by selection on the split coordinate alone; the points
        // themselves then move in one sequential pass. Points equal to the
        // median all go to one side, the side that leaves the split closer to
        // even, and the cut lies midway between the two sides' nearest
        // coordinates. So equal coordinates never straddle a cut, and points
        // (and queries) on the data's own coordinates never lie on one: on
        // data with many equal coordinates a search then does not have to
        // visit every cell that touches the query's point.
        SplitTally<T> tally(fromPts[splitDim]);
        if (count < kSampledSelectionPoints ||
            !tallyBySample(fromPts, count, D, splitDim, chunks, keys, sample, tally))
            tally = tallyBySelection(fromPts, count, D, splitDim, keys);
        const T median = tally.median;
        const size_t less = tally.less, lessOrEqual = tally.lessOrEqual;
        const auto imbalance = [half](size_t n) { return n > half ? n - half : half - n; };
        // The widest spread is positive, so at least one of the two splits
        // leaves both sides non-empty.
        const bool equalsLeft = less == 0 || (lessOrEqual < count && imbalance(lessOrEqual) < imbalance(less));
        const size_t leftCount = equalsLeft ? lessOrEqual : less;
        const T leftMax = (equalsLeft ? tally.atOrBelow : tally.below).value;
        const T rightMin = (equalsLeft ? tally.above : tally.atOrAbove).value;
        // The midpoint in T, halves first so that it cannot overflow; with an
        // infinite side (where it is NaN or lands outside) the left side's
        // largest coordinate serves.
        T cut = static_cast<T>(leftMax / 2 + rightMin / 2);
        if (!(cut >= leftMax && cut <= rightMin)) cut = leftMax;

        const uint8_t to = node.buffer ^ 1;
        uint32_t* toNums = buffers.nums[to].get() + node.begin;
        T* toPts = buffers.pts[to].get() + node.begin * D;
        const Sides<T> sides{fromPts, from, D, splitDim, median, equalsLeft};
        if (chunks == 1) {
            sides.move(0, count, 0, leftCount, toPts, toNums);
        } else {
            // Each chunk's points go where one pass would put them: after
            // the points of the chunks before it that go the same way.
            std::vector<size_t> lefts(chunks);
            forEachChunk(chunks, [&](unsigned k) {
                lefts[k] = sides.countLeft(chunkBegin(k, count, chunks), chunkBegin(k + 1, count, chunks));
            });
            std::vector<size_t> firstLeft(chunks);
            for (unsigned k = 1; k < chunks; ++k) firstLeft[k] = firstLeft[k - 1] + lefts[k - 1];
            forEachChunk(chunks, [&](unsigned k) {
                const size_t b = chunkBegin(k, count, chunks), e = chunkBegin(k + 1, count, chunks);
                sides.move(b, e, firstLeft[k], leftCount + (b - firstLeft[k]), toPts, toNums);
            });
        }
        // Right child's extent first: it is pushed first.
        const size_t base = extents.size();
        extents.resize(base + 4 * size_t(D));
        extentOfChunks(toPts + leftCount * D, count - leftCount, D, buffers.chunksFor(count - leftCount),
                       extents.data() + base);
        extentOfChunks(toPts, leftCount, D, buffers.chunksFor(leftCount), extents.data() + base + 2 * size_t(D));

        tree.cutDim[self] = static_cast<double>(splitDim) + 1;
        tree.cutVal[self] = static_cast<double>(cut);
        const size_t mid = node.begin + leftCount;
        stack.push_back({mid, node.end, self, true, to});
        stack.push_back({node.begin, mid, self, false, to});
    }
}

// Puts the parts together in preorder, each stand-in replaced by the whole
// part it stands for. A part's stand-ins name parts made after it, so sizes
// are summed from the last part back.
KdTree assemble(std::deque<TreePart>& parts, uint32_t D, double nxNoNaN) {
    const size_t numParts = parts.size();
    std::vector<size_t> sizes(numParts);
    for (size_t p = numParts; p-- > 0;) {
        size_t n = parts[p].nodes.numNodes() - parts[p].standIns.size();
        for (const auto& standIn : parts[p].standIns) n += sizes[standIn.second];
        sizes[p] = n;
    }
    const size_t total = sizes[0];
    KdTree tree;
    tree.dim = D;
    tree.nxNoNaN = nxNoNaN;
    tree.cutDim.resize(total);
    tree.cutVal.resize(total);
    tree.leftChildren.resize(total);
    tree.rightChildren.resize(total);
    tree.leafNode.resize(total);
    tree.idx.resize(total);
    tree.lowerBounds.resize(total * D);
    tree.upperBounds.resize(total * D);

    std::vector<std::pair<size_t, size_t>> todo = {{0, 0}};  // (part, number of its root in the tree)
    std::vector<size_t> placed;
    while (!todo.empty()) {
        const auto [p, first] = todo.back();
        todo.pop_back();
        KdTree& nodes = parts[p].nodes;
        const size_t n = nodes.numNodes();
        placed.resize(n);
        size_t shift = first;
        auto standIn = parts[p].standIns.begin();
        for (size_t i = 0; i < n; ++i) {
            placed[i] = i + shift;
            if (standIn != parts[p].standIns.end() && standIn->first == i) {
                todo.emplace_back(standIn->second, placed[i]);
                shift += sizes[standIn->second] - 1;
                ++standIn;
            }
        }
        const auto child = [&](double local) {
            return local == 0 ? 0.0 : static_cast<double>(placed[size_t(local) - 1] + 1);
        };
        standIn = parts[p].standIns.begin();
        for (size_t i = 0; i < n; ++i) {
            if (standIn != parts[p].standIns.end() && standIn->first == i) {
                ++standIn;
                continue;
            }
            const size_t at = placed[i];
            tree.cutDim[at] = nodes.cutDim[i];
            tree.cutVal[at] = nodes.cutVal[i];
            tree.leftChildren[at] = child(nodes.leftChildren[i]);
            tree.rightChildren[at] = child(nodes.rightChildren[i]);
            tree.leafNode[at] = nodes.leafNode[i];
            tree.idx[at] = std::move(nodes.idx[i]);
            std::copy_n(nodes.lowerBounds.data() + i * D, D, tree.lowerBounds.data() + at * D);
            std::copy_n(nodes.upperBounds.data() + i * D, D, tree.upperBounds.data() + at * D);
        }
    }
    return tree;
}

// The parts still to build and those made, shared by the threads. A part is
// open from the moment it is deferred until its build has ended; the work is
// done when none is open. After a failure the parts not yet begun are dropped
// and the first exception is kept for the caller.
template <typename T>
class PartQueue {
public:
    PartQueue(PointBuffers<T>& buffers, uint32_t D, const BuildOptions& options, size_t grain, PartStart root)
        : buffers_(buffers), D_(D), options_(options), grain_(grain) {
        parts_.emplace_back();
        waiting_.emplace_back(0, std::move(root));
        open_ = 1;
    }

    // Builds parts until none is open; run by every thread, the caller's too.
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !waiting_.empty() || open_ == 0; });
            if (error_) {
                open_ -= waiting_.size();
                waiting_.clear();
                if (open_ == 0) changed_.notify_all();
            }
            if (waiting_.empty()) {
                if (open_ == 0) return;
                continue;
            }
            const auto [number, start] = std::move(waiting_.front());
            waiting_.pop_front();
            TreePart& part = parts_[number];  // a deque's elements stay where they are
            lock.unlock();
            std::exception_ptr failure;
            try {
                buildPart(buffers_, D_, options_, start, grain_, part, [this](PartStart&& below) {
                    const std::lock_guard<std::mutex> guard(mutex_);
                    parts_.emplace_back();
                    waiting_.emplace_back(parts_.size() - 1, std::move(below));
                    ++open_;
                    changed_.notify_one();
                    return parts_.size() - 1;
                });
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            if (failure && !error_) error_ = failure;
            if (--open_ == 0) changed_.notify_all();
        }
    }

    // The whole tree, or the first failure of any thread; once every thread has returned.
    KdTree result(double nxNoNaN) {
        if (error_) std::rethrow_exception(error_);
        return assemble(parts_, D_, nxNoNaN);
    }

private:
    PointBuffers<T>& buffers_;
    const uint32_t D_;
    const BuildOptions& options_;
    const size_t grain_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<TreePart> parts_;
    std::deque<std::pair<size_t, PartStart>> waiting_;
    size_t open_ = 0;
    std::exception_ptr error_;
};

// Parts smaller than this are not worth a hand-over between threads.
constexpr size_t kMinPartPoints = 1024;

}  // namespace

template <typename T>
KdTree buildKdTree(const T* X, uint32_t D, uint32_t nx, const BuildOptions& options) {
    const double inf = std::numeric_limits<double>::infinity();

    std::vector<uint32_t> perm;
    perm.reserve(nx);
    for (uint32_t i = 0; i < nx; ++i)
        if (!columnHasNaN(X + size_t(i) * D, D)) perm.push_back(i);
    const double nxNoNaN = static_cast<double>(perm.size());

    if (perm.empty()) {
        // Nothing to search: one empty leaf whose box is everything, so the
        // arrays keep their usual shapes.
        KdTree tree;
        tree.dim = D;
        appendNode(tree, D);
        std::fill(tree.lowerBounds.begin(), tree.lowerBounds.end(), -inf);
        std::fill(tree.upperBounds.begin(), tree.upperBounds.end(), inf);
        tree.leafNode[0] = 1;
        return tree;
    }

    const size_t total = perm.size();
    const unsigned threads = std::max(options.threads, 1u);
    PointBuffers<T> buffers;
    buffers.total = total;
    buffers.threads = threads;
    for (auto& p : buffers.pts) p.reset(new T[total * D]);
    for (auto& n : buffers.nums) n.reset(new uint32_t[total]);
    buffers.keys.reset(new T[total]);
    const unsigned chunks = buffers.chunksFor(total);
    forEachChunk(chunks, [&](unsigned k) {
        for (size_t i = chunkBegin(k, total, chunks), e = chunkBegin(k + 1, total, chunks); i < e; ++i) {
            copyPoint(X + size_t(perm[i]) * D, D, buffers.pts[0].get() + i * D);
            buffers.nums[0][i] = perm[i];
        }
    });
    perm = {};

    PartStart root{0, total, 0, std::vector<double>(D, -inf), std::vector<double>(2 * size_t(D))};
    root.cell.resize(2 * size_t(D), inf);
    extentOfChunks(buffers.pts[0].get(), total, D, chunks, root.extent.data());

    // About eight parts per thread at the bottom, so that threads finishing
    // early find more to do where the tree is uneven.
    const size_t grain = std::max(kMinPartPoints, total / (size_t(threads) * 8));
    if (threads == 1 || total / 2 <= grain) {
        TreePart whole;
        buildPart(buffers, D, options, root, std::numeric_limits<size_t>::max(), whole,
                  [](PartStart&&) -> size_t { return 0; });
        whole.nodes.nxNoNaN = nxNoNaN;
        return std::move(whole.nodes);
    }
    PartQueue<T> queue(buffers, D, options, grain, std::move(root));
    {
        ThreadGroup helpers;
        // No more helpers than parts at the bottom of the tree.
        helpers.start(static_cast<unsigned>(std::min<size_t>(threads - 1, total / grain)), [&queue] { queue.work(); });
        queue.work();
    }
    return queue.result(nxNoNaN);
}

template KdTree buildKdTree<double>(const double*, uint32_t, uint32_t, const BuildOptions&);
template KdTree buildKdTree<float>(const float*, uint32_t, uint32_t, const BuildOptions&);

std::vector<kv::Array> toHostArrays(const KdTree& tree) {
    const uint32_t n = tree.numNodes();
    std::vector<kv::Array> arrays;
    arrays.reserve(9);
    arrays.push_back(kv::makeDouble(n, 1, tree.cutDim));
    arrays.push_back(kv::makeDouble(n, 1, tree.cutVal));
    arrays.push_back(kv::makeDouble(tree.dim, n, tree.lowerBounds));
    arrays.push_back(kv::makeDouble(tree.dim, n, tree.upperBounds));
    arrays.push_back(kv::makeDouble(n, 1, tree.leftChildren));
    arrays.push_back(kv::makeDouble(n, 1, tree.rightChildren));
    arrays.push_back(kv::makeLogical(n, 1, tree.leafNode));
    std::vector<kv::Array> rows;
    rows.reserve(n);
    for (const auto& numbers : tree.idx)
        rows.push_back(kv::makeDouble(1, static_cast<uint32_t>(numbers.size()), numbers));
    arrays.push_back(kv::makeCell(n, 1, std::move(rows)));
    arrays.push_back(kv::makeScalar(tree.nxNoNaN));
    return arrays;
}

}  // namespace kdtree

extern "C" KV_API int kvBuildKdTreeOnThreads(const kvArray* X, uint32_t bucketSize, int tightBounds,
                                             uint32_t threads, kvArray** out) {
    if (X == nullptr || out == nullptr) return 1;
    try {
        const kvClassID cls = kvStoredClassID(X);
        if ((cls != kvDOUBLE_CLASS && cls != kvSINGLE_CLASS) || kvIsSparse(X) || X->complexFlag != 0 ||
            kvGetNumberOfDimensions(X) != 2)
            return 2;
        const uint32_t D = kvGetM(X);
        const uint32_t nx = kvGetN(X);
        if (D != 0 && nx != 0 && kvGetData(X) == nullptr) return 2;
        kdtree::BuildOptions options;
        options.bucketSize = bucketSize;
        options.boxes = tightBounds ? kdtree::BoxKind::TightBounds : kdtree::BoxKind::CellBounds;
        options.threads = threads;
        const kdtree::KdTree tree =
            cls == kvDOUBLE_CLASS
                ? kdtree::buildKdTree(static_cast<const double*>(kvGetData(X)), D, nx, options)
                : kdtree::buildKdTree(static_cast<const float*>(kvGetData(X)), D, nx, options);
        std::vector<kv::Array> arrays = kdtree::toHostArrays(tree);
        // Only now, with every array made, does the caller get anything.
        for (size_t i = 0; i < arrays.size(); ++i) out[i] = arrays[i].release();
        return 0;
    } catch (...) {
        return 3;
    }
}

extern "C" KV_API int kvBuildKdTree(const kvArray* X, uint32_t bucketSize, int tightBounds, kvArray** out) {
    return kvBuildKdTreeOnThreads(X, bucketSize, tightBounds, 1, out);
}
