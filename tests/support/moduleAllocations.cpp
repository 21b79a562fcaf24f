// The replaced allocation functions behind moduleAllocations.hpp. Each
// replacement takes its memory from malloc, so that failing one never
// depends on another; operator delete frees it there.
#include "moduleAllocations.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "modulePath.hpp"

namespace moduleAllocations {
namespace {

const void* moduleBase = nullptr;  // set once the module is found
thread_local uint64_t counted = 0;
thread_local uint64_t failAt = 0;  // 1-based; 0: none fails
thread_local uint64_t nothrowCounted = 0;
thread_local uint64_t nothrowFailAt = 0;

bool fromModule(const void* caller) {
    Dl_info info;
    return moduleBase != nullptr && dladdr(caller, &info) != 0 && info.dli_fbase == moduleBase;
}

// True when this allocation, made by the code at `caller`, is to fail.
bool fails(const void* caller) {
    if (moduleBase == nullptr || !fromModule(caller)) return false;
    return ++counted == failAt;
}

bool nothrowFails() { return ++nothrowCounted == nothrowFailAt; }

void* allocate(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

}  // namespace

bool findModule() {
    void* handle = dlopen(kvtest::modulePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    Dl_info info;
    const bool found = dladdr(dlsym(handle, "kvxFunction"), &info) != 0;
    if (found) moduleBase = info.dli_fbase;
    dlclose(handle);
    return found;
}

void failNth(uint64_t n) {
    counted = 0;
    failAt = n;
}

uint64_t count() { return counted; }

void failNthNothrowRequest(uint64_t n) {
    nothrowCounted = 0;
    nothrowFailAt = n;
}

uint64_t nothrowRequests() { return nothrowCounted; }

}  // namespace moduleAllocations

void* operator new(std::size_t size) {
    if (moduleAllocations::fails(__builtin_return_address(0))) throw std::bad_alloc();
    void* p = moduleAllocations::allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (moduleAllocations::fails(__builtin_return_address(0))) return nullptr;
    return moduleAllocations::allocate(size);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (moduleAllocations::nothrowFails()) return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}
