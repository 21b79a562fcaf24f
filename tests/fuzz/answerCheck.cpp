// The answer check of the fuzz target: first the error a well-formed call
// must raise (counts, an empty X or Y, K of 0, K beyond the points the tree
// holds, an output too large), then, query by query, the rows the oracles
// predict, compared with the module's outputs bit for bit: the step-by-step
// searches always, and the brute-force search where it applies, which also
// checks the step-by-step oracle against the plain one.
#include "answerCheck.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "bruteForce.hpp"
#include "stepwiseSearch.hpp"
#include "kv.h"

namespace kvfuzz {
namespace {

using kdtree::Mode;

const std::string kModuleIds = "tamsel:KDTreeSearcher:orvik:";

// The module's conversion of a count: truncation toward zero to a signed
// 64-bit integer, low 32 bits kept; NaN, infinities and values outside that
// range give 0.
uint32_t truncToUint32(double v) {
    if (!(v > -9223372036854775808.0 && v < 9223372036854775808.0)) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(v)));
}

template <typename T>
bool sameBits(T a, T b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <typename T>
T asElement(double v) {
    if constexpr (std::is_same_v<T, float>) {
        return kvtest::toFloat(v);
    } else {
        return v;
    }
}

template <typename T>
std::string rowText(const std::vector<double>& idx, const std::vector<T>& dist) {
    std::ostringstream out;
    out.precision(17);
    out << "[";
    for (size_t i = 0; i < idx.size(); ++i) out << (i ? " " : "") << idx[i];
    out << " |";
    for (size_t i = 0; i < dist.size(); ++i) out << " " << dist[i];
    out << "]";
    return out.str();
}

// One query's rows as the module gave them, read from a K-by-ny matrix
// column or from a pair of cells; `present` is false for an unset cell.
template <typename T>
struct Rows {
    bool present = false;
    std::vector<double> idx;
    std::vector<T> dist;
    bool haveDist = false;
};

template <typename T>
class Checker {
public:
    Checker(const FuzzedCall& call, const kv::CallResult& result, AnswerCheck& out)
        : call_(call), plan_(call.plan), result_(result), out_(out) {}

    void run() {
        const kvArray* X = call_.inputs[kdtree::kX].get();
        const kvArray* Y = call_.inputs[kdtree::kY].get();
        D_ = kvGetM(X);
        ny_ = kvGetN(Y);
        X_ = static_cast<const T*>(kvGetData(X));
        Y_ = static_cast<const T*>(kvGetData(Y));
        p_ = asElement<T>(plan_.p);
        collectReachablePoints();
        const std::string expectedError = errorToExpect(kvIsEmpty(X) || kvIsEmpty(Y));
        out_.compared = true;
        if (!result_.ok()) {
            const std::string& id = result_.error->identifier;
            if (id == "kv:outOfMemory") return;  // injected, or an output over the fuzzer's cap
            if (id != expectedError) mismatch("raised " + id + " (" + result_.error->message + "), expected " +
                                              (expectedError.empty() ? "a result" : expectedError));
            return;
        }
        if (!expectedError.empty()) return mismatch("gave a result, expected " + expectedError);
        for (uint32_t i = 0; i < ny_ && out_.mismatch.empty(); ++i) checkQuery(i);
    }

private:
    // The error the module must raise, or "" for a result, in the order its
    // checks run.
    std::string errorToExpect(bool emptyPoints) {
        if (call_.nInputs != int(kdtree::kInputCount)) return kModuleIds + "BadNumberOfInputs";
        if (call_.nOutputs > 2) return kModuleIds + "TooManyOutputs";
        if (emptyPoints) return kModuleIds + "EmptyXorY";
        if (plan_.mode == Mode::Radius) return "";
        k_ = truncToUint32(plan_.numNN);
        if (k_ == 0) return kModuleIds + "BadNumNN";
        if (plan_.mode == Mode::Knn && uint64_t(k_) * ny_ >= (uint64_t(1) << 30)) return kModuleIds + "OutputTooLarge";
        if (k_ > entries_.size()) return kModuleIds + "NumNNExceedsPoints";
        return "";
    }

    // The points of the leaves reached from the root, as often as listed:
    // all a search can meet, and what the brute-force search measures.
    void collectReachablePoints() {
        const kvtest::NodeTable& t = plan_.tree;
        std::vector<uint32_t> pending{0};
        while (!pending.empty()) {
            const uint32_t n = pending.back();
            pending.pop_back();
            if (t.leafNode[n] != 0) {
                for (const double number : t.idx[n]) entries_.push_back(uint32_t(number) - 1);
                continue;
            }
            pending.push_back(uint32_t(t.rightChildren[n]) - 1);
            pending.push_back(uint32_t(t.leftChildren[n]) - 1);
        }
        rootIsLeaf_ = t.leafNode[0] != 0;
        boundsInfinite_ = true;
        for (const double b : t.lowerBounds) boundsInfinite_ = boundsInfinite_ && b == -std::numeric_limits<double>::infinity();
        for (const double b : t.upperBounds) boundsInfinite_ = boundsInfinite_ && b == std::numeric_limits<double>::infinity();
    }

    void mismatch(const std::string& what) {
        std::ostringstream out;
        out << what << " [mode " << int(plan_.mode) << ", D " << D_ << ", ny " << ny_ << ", K " << k_ << ", P "
            << plan_.p << ", radius " << plan_.radius << ", NXNoNAN " << plan_.nxNoNaN << ", " << entries_.size()
            << " listed points reached, " << plan_.tree.cutDim.size() << " nodes"
            << (boundsInfinite_ ? ", infinite boxes" : "") << (plan_.boxesHoldTheirPoints ? ", built boxes" : "")
            << "]";
        out_.mismatch = out.str();
    }

    // Whether no listed point's distance from query y is NaN (otherwise the
    // order of the rows is not defined) and, when `everyTerm`, no term of one
    // either (a NaN term can be replaced under the maximum, which a box's
    // distance does not bound).
    bool noNaN(const T* y, bool everyTerm) const {
        const kvtest::Minkowski<T> metric(plan_.p);
        for (const uint32_t i : entries_) {
            const T* x = X_ + size_t(i) * D_;
            for (uint32_t j = 0; j < D_ && everyTerm; ++j) {
                const T d = x[j] - y[j];
                if (std::isnan(d) || std::isnan(metric.term(d))) return false;
            }
            if (std::isnan(kvtest::accumulatedDistance(x, y, D_, metric))) return false;
        }
        return true;
    }

    // Whether the search cannot drop a point the oracle keeps.
    bool pruningExact() const { return plan_.boxesHoldTheirPoints && (std::isinf(p_) || p_ >= 0); }
    bool negativePower() const { return p_ < 0 && !std::isinf(p_); }
    bool visitsEveryLeaf() const { return rootIsLeaf_ || (boundsInfinite_ && negativePower()); }

    void checkQuery(uint32_t i) {
        const T* y = Y_ + size_t(i) * D_;
        Rows<T> got = rowsOf(i);
        if (!out_.mismatch.empty()) return;
        if (plan_.wasNaNY[i] != 0) return checkFiller(i, got);
        if (!noNaN(y, false)) return;
        // The ties search relies on K <= NXNoNAN <= the points held; outside
        // that the rows are the module's own choice.
        const uint32_t nxNoNaN = truncToUint32(plan_.nxNoNaN);
        if (plan_.mode == Mode::Ties && (k_ > nxNoNaN || nxNoNaN > entries_.size())) return;

        const kvtest::StepwiseMode stepMode = plan_.mode == Mode::Knn    ? kvtest::StepwiseMode::Knn
                                              : plan_.mode == Mode::Ties ? kvtest::StepwiseMode::Ties
                                                                         : kvtest::StepwiseMode::Radius;
        const double value = plan_.mode == Mode::Radius ? plan_.radius : double(k_);
        const kvtest::Expected<T> stepwise =
            kvtest::expectedStepwise(X_, plan_.tree, y, 1, stepMode, value, nxNoNaN, plan_.p);
        if (noNaN(y, true) && bruteForceApplies(y)) {
            const kvtest::Expected<T> brute = bruteForce(y);
            if (brute.idx[0] != stepwise.idx[0] || !sameRows(brute.dist[0], stepwise.dist[0])) {
                return mismatch("the oracles disagree, query " + std::to_string(i + 1) + ": brute force " +
                                rowText(brute.idx[0], brute.dist[0]) + ", step by step " +
                                rowText(stepwise.idx[0], stepwise.dist[0]));
            }
        }
        compare(i, got, stepwise.idx[0], stepwise.dist[0]);
    }

    static bool sameRows(const std::vector<T>& a, const std::vector<T>& b) {
        if (a.size() != b.size()) return false;
        for (size_t j = 0; j < a.size(); ++j)
            if (!sameBits(a[j], b[j])) return false;
        return true;
    }

    // Where the brute-force search gives the rows too: no prune or early stop
    // can drop a point it keeps.
    bool bruteForceApplies(const T* y) const {
        if (pruningExact() || visitsEveryLeaf()) return true;
        switch (plan_.mode) {
        case Mode::Knn: return k_ >= entries_.size();
        case Mode::Ties: return tiesEndAmongCandidates(y);
        case Mode::Radius: return std::isinf(kvtest::Minkowski<T>(plan_.p).accumulatedRadius(plan_.radius));
        }
        return false;
    }

    kvtest::Expected<T> bruteForce(const T* y) const {
        switch (plan_.mode) {
        case Mode::Knn: return kvtest::expectedKnn(X_, D_, entries_, y, 1, k_, plan_.p);
        case Mode::Ties: return kvtest::expectedTies(X_, D_, entries_, y, 1, k_, plan_.p);
        case Mode::Radius: break;
        }
        return kvtest::expectedRadius(X_, D_, entries_, y, 1, plan_.radius, plan_.p);
    }

    // The ties mode visits every leaf for a negative exponent too when its
    // widened K-nearest search asks for every listed point and the run of
    // ties ends among them, so that no radius search follows.
    bool tiesEndAmongCandidates(const T* y) const {
        const uint64_t m = k_ <= 2 ? 2 : (k_ < 5 ? k_ : 5);
        uint64_t count = uint64_t(k_) + m;
        if (count > truncToUint32(plan_.nxNoNaN)) count = truncToUint32(plan_.nxNoNaN);
        if (count < entries_.size() || count <= k_) return false;
        const auto sorted = kvtest::sortedNeighbours(X_, D_, entries_, y, plan_.p);
        for (uint64_t p = k_; p < count; ++p) {
            if (sorted[k_ - 1].acc < sorted[p].acc) return true;
        }
        return false;
    }

    Rows<T> rowsOf(uint32_t i) {
        Rows<T> r;
        const kvArray* first = result_.outputs.empty() ? nullptr : result_.outputs[0].get();
        const kvArray* second = result_.outputs.size() > 1 ? result_.outputs[1].get() : nullptr;
        const kvClassID cls = std::is_same_v<T, double> ? kvDOUBLE_CLASS : kvSINGLE_CLASS;
        if (first == nullptr) {
            mismatch("no first output");
            return r;
        }
        if ((second != nullptr) != (call_.nOutputs >= 2)) {
            mismatch("a second output for nOutputs " + std::to_string(call_.nOutputs) + ": " +
                     (second != nullptr ? "present" : "absent"));
            return r;
        }
        if (plan_.mode == Mode::Knn) {
            for (const kvArray* a : {first, second}) {
                if (a == nullptr) continue;
                if (kvStoredClassID(a) != cls || kvGetM(a) != k_ || kvGetN(a) != ny_) {
                    mismatch("a fixed-K output of the wrong class or shape");
                    return r;
                }
            }
            r.present = true;
            const T* idx = static_cast<const T*>(kvGetData(first)) + size_t(i) * k_;
            r.idx.assign(idx, idx + k_);
            if (second != nullptr) {
                const T* dist = static_cast<const T*>(kvGetData(second)) + size_t(i) * k_;
                r.dist.assign(dist, dist + k_);
                r.haveDist = true;
            }
            return r;
        }
        for (const kvArray* a : {first, second}) {
            if (a != nullptr && (kvStoredClassID(a) != kvCELL_CLASS || kvGetM(a) != ny_ || kvGetN(a) != 1)) {
                mismatch("a cell output of the wrong class or shape");
                return r;
            }
        }
        const kvArray* idxRow = kvGetCell(first, i);
        const kvArray* distRow = second != nullptr ? kvGetCell(second, i) : nullptr;
        if (idxRow == nullptr) return r;
        r.present = true;
        for (const kvArray* row : {idxRow, distRow}) {
            if (row != nullptr && (kvStoredClassID(row) != cls || kvGetM(row) != 1)) {
                mismatch("a row of the wrong class or shape for query " + std::to_string(i + 1));
                return r;
            }
        }
        const T* idx = static_cast<const T*>(kvGetData(idxRow));
        r.idx.assign(idx, idx + kvGetN(idxRow));
        if (second != nullptr) {
            if (distRow == nullptr) {
                mismatch("an index row without its distance row, query " + std::to_string(i + 1));
                return r;
            }
            const T* dist = static_cast<const T*>(kvGetData(distRow));
            r.dist.assign(dist, dist + kvGetN(distRow));
            r.haveDist = true;
        }
        return r;
    }

    // A flagged query is not searched: point numbers 1 to K with NaN
    // distances in fixed-K mode, two empty rows in radius mode, unset cells
    // in ties mode.
    void checkFiller(uint32_t i, const Rows<T>& got) {
        const std::string which = "flagged query " + std::to_string(i + 1);
        switch (plan_.mode) {
        case Mode::Knn: {
            std::vector<double> idx;
            for (uint32_t j = 0; j < k_; ++j) idx.push_back(double(j) + 1);
            return compare(i, got, idx, std::vector<T>(k_, std::numeric_limits<T>::quiet_NaN()));
        }
        case Mode::Radius: return compare(i, got, {}, {});
        case Mode::Ties:
            if (got.present) mismatch(which + ": cells set, expected unset");
            return;
        }
    }

    void compare(uint32_t i, const Rows<T>& got, const std::vector<double>& idx, const std::vector<T>& dist) {
        const std::string which = "query " + std::to_string(i + 1);
        if (!got.present) return mismatch(which + ": cells unset");
        bool same = got.idx.size() == idx.size();
        for (size_t j = 0; same && j < idx.size(); ++j) same = double(got.idx[j]) == double(asElement<T>(idx[j]));
        if (got.haveDist) {
            same = same && got.dist.size() == dist.size();
            for (size_t j = 0; same && j < dist.size(); ++j) same = sameBits(got.dist[j], dist[j]);
        }
        if (!same) {
            mismatch(which + ": got " + rowText(got.idx, got.dist) + ", expected " + rowText(idx, dist));
        }
        out_.compared = true;
    }

    const FuzzedCall& call_;
    const WellFormedCall& plan_;
    const kv::CallResult& result_;
    AnswerCheck& out_;
    uint32_t D_ = 0, ny_ = 0, k_ = 0;
    const T* X_ = nullptr;
    const T* Y_ = nullptr;
    T p_ = 0;
    std::vector<uint32_t> entries_;  // every point listed by a reached leaf, as often as listed
    bool rootIsLeaf_ = false;
    bool boundsInfinite_ = false;  // every lower bound -Inf and every upper +Inf
};

}  // namespace

AnswerCheck checkAnswer(const FuzzedCall& call, const kv::CallResult& result) {
    AnswerCheck check;
    if (!call.wellFormed) return check;
    if (kvStoredClassID(call.inputs[kdtree::kX].get()) == kvSINGLE_CLASS) {
        Checker<float>(call, result, check).run();
    } else {
        Checker<double>(call, result, check).run();
    }
    return check;
}

}  // namespace kvfuzz
