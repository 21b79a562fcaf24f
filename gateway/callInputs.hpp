// What the input phase leaves for the rest of a call: the query points, the
// converted scalars and the tree, either checked and converted (the eager
// model) or, for a call of few queries on a large tree, left as the caller's
// arrays for a lazy view to read as the walks reach them. Everything here is
// a view into the host's arrays except the eager model's node records and
// leaf lists, which live as long as this object, that is for the call.
#pragma once

#include <cstdint>

#include "kv.h"
#include "gateway/nodeReads.hpp"
#include "search/treeView.hpp"

namespace kdsearch {

template <typename T>
struct CallInputs {
    const kvArray* X = nullptr;      // its class is the class of every numeric output
    const T* queries = nullptr;      // Y: dim values per query
    uint32_t numQueries = 0;         // ny
    uint32_t k = 0;                  // 0 when NumNN is empty: radius mode
    T p = 0;                         // Minkowski exponent, rounded to T
    uint32_t nx = 0;                 // columns of X
    NodeArrays nodeArrays{};         // the caller's tree arrays, checked for size
    bool treeBuilt = false;          // tree and pointsHeld are set (the eager model)
    TreeView<T> tree;
    uint64_t pointsHeld = 0;         // leaf points reachable from the root
    uint32_t nxNoNaN = 0;
    const uint8_t* wasNaNY = nullptr;  // one flag per query
    bool tiesRequested = false;      // IncludeTies given and its first element non-zero
    double radius = 0;               // as the caller gave it
    bool radiusGiven = false;        // false: the radius is 0, untransformed
    bool distancesWanted = true;     // two outputs asked for: the cell modes make distance rows
};

// Validates inputs 2 to 15 in their fixed order, raising the first failure,
// and converts them. X and Y have been checked by the entry point.
template <typename T>
void readInputs(const kvArray** inputs, CallInputs<T>& call);

// Builds the eager model from call.nodeArrays when the input phase left it
// to a lazy view, for the cases a lazy view cannot serve.
template <typename T>
void buildEagerTree(CallInputs<T>& call);

}  // namespace kdsearch
