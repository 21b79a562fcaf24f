// A reader that turns fuzzer bytes into choices. It never fails: past the end
// every read yields zero, so any byte string decodes to exactly one call and
// the same bytes always decode to the same call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvfuzz {

class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    // A choice in [0, n); n must be at least 1.
    uint32_t below(uint32_t n) { return n <= 256 ? byte() % n : ((uint32_t(byte()) << 8) | byte()) % n; }
    // True about once in `n` reads (n >= 1); with exhausted bytes, never.
    bool oneIn(uint32_t n) { return at_ < size_ && below(n) == 0; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace kvfuzz
