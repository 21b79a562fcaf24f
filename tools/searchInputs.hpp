// The sixteen inputs of one search-module call, assembled as a host would:
// the points, the query options, the tree's nine arrays and the per-query
// NaN flags. Inputs can be replaced one by one, which is how tests make
// malformed calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvHost.hpp"

namespace kdtree {

enum class Mode { Knn, Ties, Radius };

// Input positions, in the module's order.
enum InputIndex : size_t {
    kX = 0, kY, kNumNN, kExp, kCutDim, kCutVal, kLowerBounds, kUpperBounds, kLeftChildren,
    kRightChildren, kLeafNode, kIdx, kNXNoNAN, kWasNaNY, kIncludeTies, kRadius, kInputCount
};

class SearchInputs {
public:
    // X and Y are borrowed (they must outlive this object), as are the nine
    // tree arrays (toHostArrays order). `value` is K for Knn and Ties, the
    // radius for Radius. wasNaNY is computed from Y (D = rows of X).
    SearchInputs(const kvArray* X, const kvArray* Y, const std::vector<kv::Array>& treeArrays, Mode mode,
                 double value, double p);

    // Puts `a` at position `index` (owned from now on); a null `a` leaves
    // that handle null.
    void replace(size_t index, kv::Array a);
    // Borrows `a` for position `index`.
    void borrow(size_t index, const kvArray* a);

    // The sixteen handles in input order.
    const std::vector<const kvArray*>& handles() const { return handles_; }

private:
    std::vector<kv::Array> owned_;            // one slot per input
    std::vector<const kvArray*> handles_;     // kInputCount
};

// True per query column (D rows each) that holds a NaN: the wasNaNY flags.
std::vector<uint8_t> nanColumns(const kvArray* Y, uint32_t D);

}  // namespace kdtree
