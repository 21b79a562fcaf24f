// Where the tests find the search module: the build passes the module file's
// path in at compile time, so tests load exactly the module built with them.
#pragma once

#include <string>

#include "kvHost.hpp"

namespace kvtest {

// The module's path, or an empty string when this build has no module target.
std::string modulePath();

// The module, loaded on first use and kept for the whole test program. Throws
// std::runtime_error when there is no module or it cannot be loaded.
const kv::Module& searchModule();

}  // namespace kvtest
