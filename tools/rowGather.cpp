// Copies chosen rows of a table (see rowGather.hpp).
#include "rowGather.hpp"

#include <cstring>

// Checks every position in one loop, then copies in a second; 1 reports a null pointer, 2 a
// position out of range.
extern "C" KV_API int kvGatherRows(const void* source, uint64_t sourceRows, uint64_t rowBytes,
                                   const int64_t* positions, uint64_t count, void* target) {
    // Tested before the pointers, so an empty gather succeeds even with nulls.
    if (count == 0) return 0;
    if (source == nullptr || positions == nullptr || target == nullptr) return 1;
    for (uint64_t i = 0; i < count; ++i)
        if (positions[i] < 0 || static_cast<uint64_t>(positions[i]) >= sourceRows) return 2;
    const auto* from = static_cast<const unsigned char*>(source);
    auto* to = static_cast<unsigned char*>(target);
    // The tables must not overlap, as memcpy requires. With rowBytes 8, position 2 reads from byte
    // 16.
    for (uint64_t i = 0; i < count; ++i)
        std::memcpy(to + i * rowBytes, from + static_cast<uint64_t>(positions[i]) * rowBytes, rowBytes);
    return 0;
}
