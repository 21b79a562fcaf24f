// The exception the host raises for an error: kvErrMsgId throws it with the
// identifier and message of a message-id object, and the host's own failures
// (out of memory) throw it with an identifier of the host's. Modules never
// catch it; the call layer turns it into an error result.
#pragma once

#include <stdexcept>
#include <string>

#include "kv.h"

namespace kv {

class KV_API HostError : public std::runtime_error {
public:
    HostError(std::string identifier, const std::string& message);
    const std::string& identifier() const noexcept { return identifier_; }

private:
    std::string identifier_;
};

// Identifier of the host's own out-of-memory error.
inline constexpr const char* kOutOfMemoryId = "kv:outOfMemory";

}  // namespace kv
