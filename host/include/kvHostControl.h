// Host-side controls of libkv, for the call layer and for tests: the call
// scope that decides which arrays a call leaves behind, injected allocation
// faults, and a cap on the size of one array. All settings are per thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kv.h"

extern "C" {

// Opens a call scope on this thread: from now on every array created on this
// thread is recorded as belonging to the call. Scopes do not nest.
KV_API void kvBeginCallScope(void);
// Closes the scope. The `keepCount` arrays in `keep` (null entries allowed)
// are handed to the caller; every other array created in the scope and still
// owned at top level (not destroyed, not stored in a cell) is destroyed.
// With keepCount 0 everything created in the scope is destroyed.
KV_API void kvEndCallScope(kvArray* const* keep, size_t keepCount);

// Whether `a` was created on this thread while its call scope is open and
// the scope still holds it (it is neither stored in a cell nor destroyed):
// such an array is new to the caller, and none of the call's inputs.
KV_API bool kvHeldByCallScope(const kvArray* a);

// Fault injection: the n-th array creation or allocation from now on (1-based)
// on this thread fails with the host's out-of-memory error (raised inside a
// call, a null result outside one; see kv.h); 0 switches it off.
KV_API void kvFailNthAllocation(uint64_t n);
// How many creations/allocations were made on this thread since the last
// kvFailNthAllocation call (or thread start).
KV_API uint64_t kvAllocationCount(void);
// Arrays whose element storage would exceed `bytes` fail with the host's
// out-of-memory error instead of being allocated; 0 means no cap.
KV_API void kvSetArrayByteLimit(uint64_t bytes);

// Number of arrays currently alive on all threads (created, not yet destroyed).
KV_API uint64_t kvLiveArrayCount(void);

enum { kvLAST_ERROR_ID_CAPACITY = 64, kvLAST_ERROR_MESSAGE_CAPACITY = 256 };
// Why the last libkv function that failed on this thread outside a call scope
// (a null creation, a refused store) failed: an identifier such as
// "kv:outOfMemory" or "kv:badArgument" and a sentence; empty strings before
// any failure. Later successes leave them as they are.
KV_API const char* kvLastErrorIdentifier(void);
KV_API const char* kvLastErrorMessage(void);

}  // extern "C"
