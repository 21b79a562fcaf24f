// Assembly of the sixteen inputs of a search-module call. Every slot holds a
// handle that is either borrowed from the caller or owned by the object, so a
// test can swap any one input for a malformed one without touching the rest.
#include "searchInputs.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace kdtree {

SearchInputs::SearchInputs(const kvArray* X, const kvArray* Y, const std::vector<kv::Array>& treeArrays, Mode mode,
                           double value, double p)
    : owned_(kInputCount), handles_(kInputCount, nullptr) {
    if (treeArrays.size() != 9) throw std::invalid_argument("SearchInputs: the tree takes nine arrays");
    borrow(kX, X);
    borrow(kY, Y);
    replace(kNumNN, mode == Mode::Radius ? kv::makeEmpty(kvDOUBLE_CLASS) : kv::makeScalar(value));
    replace(kExp, kv::makeScalar(p));
    for (size_t i = 0; i < treeArrays.size(); ++i) borrow(kCutDim + i, treeArrays[i].get());

    const uint32_t D = X != nullptr ? kvGetM(X) : 0;
    const std::vector<uint8_t> wasNaN = nanColumns(Y, D);
    replace(kWasNaNY, kv::makeLogical(static_cast<uint32_t>(wasNaN.size()), 1, wasNaN));

    switch (mode) {
    case Mode::Knn:
        replace(kIncludeTies, kv::makeLogicalScalar(false));
        replace(kRadius, kv::makeEmpty(kvDOUBLE_CLASS));
        break;
    case Mode::Ties:
        replace(kIncludeTies, kv::makeLogicalScalar(true));
        replace(kRadius, kv::makeEmpty(kvDOUBLE_CLASS));
        break;
    case Mode::Radius:
        replace(kIncludeTies, kv::makeEmpty(kvLOGICAL_CLASS));
        replace(kRadius, kv::makeScalar(value));
        break;
    }
}

void SearchInputs::replace(size_t index, kv::Array a) {
    owned_.at(index) = std::move(a);
    handles_.at(index) = owned_[index].get();
}

void SearchInputs::borrow(size_t index, const kvArray* a) {
    owned_.at(index).reset();
    handles_.at(index) = a;
}

namespace {

template <typename T>
std::vector<uint8_t> nanFlags(const T* data, uint32_t D, uint32_t ny) {
    std::vector<uint8_t> flags(ny, 0);
    for (uint32_t q = 0; q < ny; ++q)
        for (uint32_t j = 0; j < D; ++j)
            if (std::isnan(data[size_t(q) * D + j])) {
                flags[q] = 1;
                break;
            }
    return flags;
}

}  // namespace

std::vector<uint8_t> nanColumns(const kvArray* Y, uint32_t D) {
    if (Y == nullptr) return {};
    // A Y whose row count is wrong is still cut into columns of D values, so a
    // malformed call gets flags as the host would have computed them.
    const uint32_t ny = D != 0 ? kvGetNumberOfElements(Y) / D : kvGetN(Y);
    const kvClassID cls = kvStoredClassID(Y);
    if (kvIsSparse(Y) || kvGetData(Y) == nullptr || D == 0) return std::vector<uint8_t>(ny, 0);
    if (cls == kvDOUBLE_CLASS) return nanFlags(static_cast<const double*>(kvGetData(Y)), D, ny);
    if (cls == kvSINGLE_CLASS) return nanFlags(static_cast<const float*>(kvGetData(Y)), D, ny);
    // Integer, logical and char data hold no NaN.
    return std::vector<uint8_t>(ny, 0);
}

}  // namespace kdtree
