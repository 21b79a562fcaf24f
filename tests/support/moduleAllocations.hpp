// Failing the search module's own memory requests, for the fault sweep and
// the fuzz target. A program that links this replaces operator new, its
// non-throwing form and the non-throwing array new; the module it loads binds
// to those replacements when the program exports them (ENABLE_EXPORTS). An
// allocation is the module's when the code calling operator new lies in the
// module's file (found by address), so the program's own allocations are
// never failed. All settings are per thread.
#pragma once

#include <cstdint>

namespace moduleAllocations {

// Finds the loaded module's file; until then nothing is failed. False when
// the module is not loaded.
bool findModule();

// The n-th allocation the module makes through operator new from now on
// (1-based) on this thread fails (std::bad_alloc, or null for the
// non-throwing form); 0 switches it off.
void failNth(uint64_t n);
// The module's allocations through operator new since the last failNth.
uint64_t count();

// The n-th non-throwing array request from now on (1-based) on this thread
// gets no memory (the module asks this way for memory it can do without);
// 0 switches it off.
void failNthNothrowRequest(uint64_t n);
// The non-throwing array requests since the last failNthNothrowRequest.
uint64_t nothrowRequests();

}  // namespace moduleAllocations
