// Copying a message into a fixed buffer, as the host's C interfaces hand back
// error texts: the copy always ends in a NUL, and a cut never splits a UTF-8
// sequence, so a truncated text is still valid for the caller (Python decodes
// it). Needs no memory, so it serves for out-of-memory reports too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace kv {

inline void copyTruncated(char* dst, std::size_t capacity, const char* src) noexcept {
    const std::size_t full = src == nullptr ? 0 : std::strlen(src);
    std::size_t length = std::min(full, capacity - 1);
    if (length < full) {
        while (length > 0 && (static_cast<unsigned char>(src[length]) & 0xC0u) == 0x80u) --length;
    }
    if (length > 0) std::memcpy(dst, src, length);
    dst[length] = '\0';
}

}  // namespace kv
