// The host's error: an identifier plus a message, thrown by kvErrMsgId and by
// the host's own failures. kvErrMsgId copies both strings out of the message-id
// object, so the error outlives the object the module built on its stack.
#include "kvHostError.hpp"

#include <utility>

#include "qltamsel_res.hpp"

namespace kv {

HostError::HostError(std::string identifier, const std::string& message)
    : std::runtime_error(message), identifier_(std::move(identifier)) {}

}  // namespace kv

void kvErrMsgId(const BaseMsgID& id) { throw kv::HostError(id.identifier(), id.message()); }
