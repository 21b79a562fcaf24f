// Backing a large per-call array with 2 MiB pages. The searches reach the
// leaf-ordered copy's leaves, and the flat leaf list's runs, in no
// sequential order; with 4 KiB pages almost every such read of an array of
// tens of MiB misses the address translation cache.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

namespace kdsearch {

// Asks the system to back the whole 2 MiB pages of [memory, memory + bytes)
// with large pages, before they are first written. Only a hint: it may be
// refused or ignored, and no result depends on it.
inline void askForLargePages(void* memory, size_t bytes) noexcept {
    constexpr uintptr_t kLargePage = uintptr_t(1) << 21;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(memory) + kLargePage - 1) & ~(kLargePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(memory) + bytes) & ~(kLargePage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace kdsearch
