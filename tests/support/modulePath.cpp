// The module path, fixed when the test support library is compiled.
#include "modulePath.hpp"

#include <memory>
#include <stdexcept>

namespace kvtest {

std::string modulePath() {
#ifdef KV_MODULE_PATH
    return KV_MODULE_PATH;
#else
    return {};
#endif
}

const kv::Module& searchModule() {
    // Loaded once: every test program loads the module as one host would.
    static const std::unique_ptr<kv::Module> module = [] {
        const std::string path = modulePath();
        if (path.empty()) throw std::runtime_error("this build has no search module");
        return std::make_unique<kv::Module>(path);
    }();
    return *module;
}

}  // namespace kvtest
