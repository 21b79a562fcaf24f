// The standard allocator, except that growing a vector by resize() leaves
// the new elements of a trivial type unset instead of writing zeros: for a
// list that is sized once and then written in full, as the flat leaf list
// is (tens of MiB on a large tree), the zeros would be one more pass over
// its memory for nothing.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace kdsearch {

template <typename E>
struct UninitializedAllocator : std::allocator<E> {
    static_assert(std::is_trivial_v<E>, "only elements that need no construction are left unset");

    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };

    UninitializedAllocator() noexcept = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

    // Value-initialisation (resize, the sized constructor): left unset.
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

}  // namespace kdsearch
