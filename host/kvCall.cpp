// The call layer: a loaded module and the host's way of calling it. A call runs
// inside a call scope and catches everything the module can throw, so that on
// return either the caller owns exactly the outputs, or the call failed and
// every array it created has been freed; no exception crosses into the caller.
#include "kvCall.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "kvHostControl.h"
#include "kvHostError.hpp"
#include "truncatedCopy.hpp"

namespace {

using EntryPoint = void (*)(int nOutputs, kvArray** outputs, int nInputs, const kvArray** inputs);

void report(kvCallError* error, const char* identifier, const char* message) {
    if (error == nullptr) return;
    kv::copyTruncated(error->identifier, sizeof error->identifier, identifier);
    kv::copyTruncated(error->message, sizeof error->message, message);
}

void clearError(kvCallError* error) {
    if (error == nullptr) return;
    error->identifier[0] = '\0';
    error->message[0] = '\0';
}

// The caller will own every output separately, so an output that is one of
// the caller's own inputs, or fills two slots, would be freed twice later.
// An output the call's scope still holds was made during the call, after
// every input existed: only another output can be the same array.
bool handsBackOnlyNewArrays(kvArray* const* outputs, std::size_t slots, int nInputs, const kvArray* const* inputs) {
    for (std::size_t i = 0; i < slots; ++i) {
        if (outputs[i] == nullptr) continue;
        for (std::size_t j = i + 1; j < slots; ++j) {
            if (outputs[j] == outputs[i]) return false;
        }
        if (kvHeldByCallScope(outputs[i])) continue;
        for (int j = 0; j < nInputs; ++j) {
            if (inputs[j] == outputs[i]) return false;
        }
    }
    return true;
}

}  // namespace

struct kvModule {
    void* handle = nullptr;
    EntryPoint entry = nullptr;
};

extern "C" {

kvModule* kvModuleLoad(const char* path, kvCallError* error) {
    clearError(error);
    if (path == nullptr) {
        report(error, kvCALL_LOAD_ERROR_ID, "No module path given.");
        return nullptr;
    }
    dlerror();
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    // Building the messages needs memory; without it the reason is shorter,
    // but nothing is thrown to a caller that may not be C++.
    try {
        if (handle == nullptr) {
            const char* why = dlerror();
            const std::string message =
                std::string("Cannot load module '") + path + "': " + (why ? why : "unknown reason");
            report(error, kvCALL_LOAD_ERROR_ID, message.c_str());
            return nullptr;
        }
        dlerror();
        void* symbol = dlsym(handle, "kvxFunction");
        const char* why = dlerror();
        if (symbol == nullptr || why != nullptr) {
            const std::string message = std::string("Module '") + path + "' has no entry kvxFunction" +
                                        (why ? std::string(": ") + why : std::string());
            dlclose(handle);
            handle = nullptr;
            report(error, kvCALL_LOAD_ERROR_ID, message.c_str());
            return nullptr;
        }
        auto module = std::make_unique<kvModule>();
        module->handle = handle;
        module->entry = reinterpret_cast<EntryPoint>(symbol);
        return module.release();
    } catch (const std::exception&) {
        if (handle != nullptr) dlclose(handle);
        report(error, kvCALL_LOAD_ERROR_ID, "Out of memory while loading the module.");
        return nullptr;
    }
}

void kvModuleUnload(kvModule* module) {
    if (module == nullptr) return;
    std::unique_ptr<kvModule> owned(module);
    dlclose(owned->handle);
}

int kvModuleCall(kvModule* module, int nOutputs, kvArray** outputs, int nInputs, const kvArray* const* inputs,
                 kvCallError* error) {
    clearError(error);
    if (module == nullptr || outputs == nullptr) {
        report(error, kvCALL_BAD_ARGUMENT_ID, module == nullptr ? "No module given." : "No output slots given.");
        return 1;
    }
    const std::size_t slots = static_cast<std::size_t>(std::max(nOutputs, 1));
    std::fill(outputs, outputs + slots, nullptr);
    // A host never passes a null handle and modules rely on that: each input
    // is read without a test, so a null one is refused before the module runs.
    for (int i = 0; i < nInputs; ++i) {
        if (inputs != nullptr && inputs[i] != nullptr) continue;
        char message[kvCALL_MESSAGE_CAPACITY];
        std::snprintf(message, sizeof message, "Input %d of %d is a null handle; every input must be an array.",
                      i + 1, nInputs);
        report(error, kvCALL_BAD_ARGUMENT_ID, message);
        return 1;
    }

    kvBeginCallScope();
    try {
        module->entry(nOutputs, outputs, nInputs, const_cast<const kvArray**>(inputs));
        if (!handsBackOnlyNewArrays(outputs, slots, nInputs, inputs)) {
            throw kv::HostError("kv:badOutput", "The module returned an input, or one array in two output slots.");
        }
        kvEndCallScope(outputs, slots);
        return 0;
    } catch (const kv::HostError& e) {
        report(error, e.identifier().c_str(), e.what());
    } catch (const std::exception& e) {
        report(error, kvCALL_UNHANDLED_EXCEPTION_ID, e.what());
    } catch (...) {
        report(error, kvCALL_UNHANDLED_EXCEPTION_ID, "The module raised an exception that is not a std::exception.");
    }
    // Whatever the module wrote into the slots was created in this scope (or
    // is not ours to free), so ending the scope with nothing kept frees it all.
    kvEndCallScope(nullptr, 0);
    std::fill(outputs, outputs + slots, nullptr);
    return 1;
}

}  // extern "C"
