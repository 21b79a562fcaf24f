// A growable run of trivially copyable elements whose first N live inside the
// object: a call of one query on a large tree sizes its walk stack, leaf
// buffer, result list and search order within that, and so allocates
// nothing for them; a larger size moves the elements to the heap. Growing
// leaves the new elements unset (every user writes an element before it
// reads it), and the storage only grows: shrinking keeps it for the next
// query.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace kdsearch {

template <typename E, size_t N>
class InlineVector {
    static_assert(std::is_trivially_copyable_v<E>, "elements are moved by copying their bytes");

public:
    InlineVector() noexcept = default;
    // The data pointer may point into the object itself: a copy would share
    // it. A move takes over the heap storage, or copies the inline elements.
    InlineVector(const InlineVector&) = delete;
    InlineVector& operator=(const InlineVector&) = delete;
    InlineVector(InlineVector&& other) noexcept
        : heap_(std::move(other.heap_)), size_(other.size_), capacity_(other.capacity_) {
        if (!heap_.empty()) {
            data_ = heap_.data();
        } else {
            std::copy_n(other.inline_, size_, inline_);
        }
        other.data_ = other.inline_;
        other.size_ = 0;
        other.capacity_ = N;
    }
    InlineVector& operator=(InlineVector&&) = delete;

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    E* data() noexcept { return data_; }
    const E* data() const noexcept { return data_; }
    E* begin() noexcept { return data_; }
    E* end() noexcept { return data_ + size_; }
    const E* begin() const noexcept { return data_; }
    const E* end() const noexcept { return data_ + size_; }
    E& operator[](size_t i) noexcept { return data_[i]; }
    const E& operator[](size_t i) const noexcept { return data_[i]; }

    void reserve(size_t n) {
        if (n > capacity_) grow(n);
    }
    // New elements are left unset.
    void resize(size_t n) {
        reserve(n);
        size_ = n;
    }
    void push_back(const E& e) {
        if (size_ == capacity_) grow(2 * capacity_);
        data_[size_++] = e;
    }
    void clear() noexcept { size_ = 0; }

private:
    // The heap part is a std::vector: its memory comes through the module's
    // own operator new calls, as every other container's does.
    void grow(size_t n) {
        std::vector<E> larger(n);
        std::copy_n(data_, size_, larger.data());
        heap_.swap(larger);
        data_ = heap_.data();
        capacity_ = n;
    }

    E inline_[N];
    std::vector<E> heap_;
    E* data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = N;
};

}  // namespace kdsearch
