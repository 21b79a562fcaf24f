// The module's one way out for an error: a message-id object is made on the
// frame that detects the failure and handed to the host, which does not
// return but unwinds the call, destroying every object the call holds.
#pragma once

#include "kv.h"
#include "qltamsel_res.hpp"

namespace kdsearch {

namespace msg = tamsel::KDTreeSearcher::orvik;

template <typename MsgId>
[[noreturn]] inline void raise() {
    const MsgId id;
    kvErrMsgId(id);
}

}  // namespace kdsearch
