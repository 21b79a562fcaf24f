// The answer check of the fuzz target: first the error a well-formed call
// must raise (counts, an empty X or Y, K of 0, K beyond the points the tree
// holds, an output too large), then, call by call and query by query, the
// rows the oracle predicts, compared with the module's outputs bit for bit.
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
        for (const auto& leaf : plan_.leaves) entries_.insert(entries_.end(), leaf.begin(), leaf.end());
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

    void mismatch(const std::string& what) {
        std::ostringstream out;
        out << what << " [mode " << int(plan_.mode) << ", D " << D_ << ", ny " << ny_ << ", K " << k_ << ", P "
            << plan_.p << ", radius " << plan_.radius << ", " << entries_.size() << " listed points, "
            << plan_.leaves.size() << " leaves" << (plan_.boundsInfinite ? ", infinite boxes" : "")
            << (plan_.pointInTwoLeaves ? ", a point in two leaves" : "") << "]";
        out_.mismatch = out.str();
        if (plan_.mode == Mode::Ties && negativePower()) {
            out_.kind = "ties-negative-exponent";
        } else if (plan_.mode == Mode::Ties && !plan_.boxesHoldTheirPoints && !plan_.pointInTwoLeaves) {
            out_.kind = "ties-unsound-boxes";
        } else if (plan_.pointInTwoLeaves) {
            out_.kind = "two-leaves";
        }
    }

    // Whether every listed point's distance from query y is free of NaN, in
    // every coordinate: otherwise the order of the rows is not defined.
    bool orderDefined(const T* y) const {
        const kvtest::Minkowski<T> metric(plan_.p);
        for (const uint32_t i : entries_) {
            const T* x = X_ + size_t(i) * D_;
            for (uint32_t j = 0; j < D_; ++j) {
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
    bool visitsEveryLeaf() const { return plan_.rootIsLeaf || (plan_.boundsInfinite && negativePower()); }

    void checkQuery(uint32_t i) {
        const T* y = Y_ + size_t(i) * D_;
        Rows<T> got = rowsOf(i);
        if (!out_.mismatch.empty()) return;
        if (plan_.wasNaNY[i] != 0) return checkFiller(i, got);
        if (!orderDefined(y)) return;
        const bool exact = pruningExact() || visitsEveryLeaf();
        kvtest::Expected<T> want;
        switch (plan_.mode) {
        case Mode::Knn:
            if (!exact && k_ < entries_.size()) return;
            want = kvtest::expectedKnn(X_, D_, entries_, y, 1, k_, plan_.p);
            break;
        case Mode::Ties: {
            if (!exact && !tiesEndAmongCandidates(y)) return;
            want = kvtest::expectedTies(X_, D_, entries_, y, 1, k_, plan_.p);
            break;
        }
        case Mode::Radius: {
            const bool everything = std::isinf(kvtest::Minkowski<T>(plan_.p).accumulatedRadius(plan_.radius));
            if (!exact && !everything) return;
            want = kvtest::expectedRadius(X_, D_, entries_, y, 1, plan_.radius, plan_.p);
            break;
        }
        }
        compare(i, got, want.idx[0], want.dist[0]);
    }

    // The ties mode visits every leaf for a negative exponent too when its
    // widened K-nearest search asks for every listed point and the run of
    // ties ends among them, so that no radius search follows.
    bool tiesEndAmongCandidates(const T* y) const {
        const uint64_t m = k_ <= 2 ? 2 : (k_ < 5 ? k_ : 5);
        uint64_t count = uint64_t(k_) + m;
        if (count > plan_.nxNoNaN) count = plan_.nxNoNaN;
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
    std::vector<uint32_t> entries_;  // every listed point, as often as listed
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
