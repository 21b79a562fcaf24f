// Small reads of host arrays shared by the gateway: class tests against the
// stored class id, and typed views of element storage. Only the gateway
// touches host types; the search sees plain pointers.
#pragma once

#include <cstdint>

#include "kv.h"

namespace kdsearch {

inline bool hasClass(const kvArray* a, kvClassID id) { return kvStoredClassID(a) == id; }

// The class an output of the same class as `a` is created with: the stored id,
// resolved by the host for its own classes (ids above 16).
inline kvClassID outputClassOf(const kvArray* a) {
    const kvClassID stored = kvStoredClassID(a);
    return stored > kvFUNCTION_CLASS ? a->_get_class_id_non_trivial() : stored;
}

inline uint32_t rowsOf(const kvArray* a) { return a->get_dimensions()[0]; }

template <typename E>
inline const E* dataOf(const kvArray* a) {
    return static_cast<const E*>(kvGetData(a));
}

template <typename E>
inline E* mutableDataOf(kvArray* a) {
    return static_cast<E*>(kvGetData(a));
}

}  // namespace kdsearch
