// The module's one way out for an error: a message-id object is made on the
// frame that detects the failure and handed to the host, which does not
// return but unwinds the call, destroying every object the call holds. A
// failure to get memory is the host's own out-of-memory error instead.
#pragma once

#include <cstdint>

#include "kv.h"
#include "qltamsel_res.hpp"

namespace kdsearch {

namespace msg = tamsel::KDTreeSearcher::orvik;

template <typename MsgId>
[[noreturn]] inline void raise() {
    const MsgId id;
    kvErrMsgId(id);
}

// The host's own out-of-memory error, for memory the module could not get
// for itself: the host raises that error whenever it cannot make an array,
// so the module asks it for one that no host can make (2^32 - 1 by 2^32 - 1
// elements, beyond every address space) and the failure reaches the caller
// exactly as a failed creation of an output does.
[[noreturn]] inline void raiseOutOfMemory() {
    kvArray* impossible = kvCreateNumericMatrix_730(UINT32_MAX, UINT32_MAX, kvUINT8_CLASS, kvREAL);
    // Not reached on any host; should one make it, the call still fails.
    kvDestroyArray(impossible);
    raise<tamsel::KDTreeSearcher::orvik::OutputTooLarge>();
}

}  // namespace kdsearch
