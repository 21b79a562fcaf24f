// The host call layer: loads a module by path, finds its entry kvxFunction by
// name, and calls it as a host does. A call either succeeds, and the caller
// owns the outputs it returns, or fails with the raised error's identifier and
// message, and then every array created during the call has been freed. Arrays
// the module created but did not hand back are freed in both cases. A C++
// exception escaping the module (std::bad_alloc, std::length_error, ...) is an
// error result too, never a crash. Plain C interface, usable from C, C++ and
// Python (ctypes). Thread-safe: calls on different threads are independent.
#pragma once

#include <stddef.h>

#include "kv.h"

extern "C" {

typedef struct kvModule kvModule;

enum { kvCALL_ID_CAPACITY = 256, kvCALL_MESSAGE_CAPACITY = 1024 };

typedef struct kvCallError {
    char identifier[kvCALL_ID_CAPACITY];     // e.g. "tamsel:KDTreeSearcher:orvik:BadNumNN"
    char message[kvCALL_MESSAGE_CAPACITY];
} kvCallError;

// Identifier given to a C++ exception that escaped the module (message: what()).
#define kvCALL_UNHANDLED_EXCEPTION_ID "kv:unhandledException"
// Identifier given to a failure to load a module or find its entry.
#define kvCALL_LOAD_ERROR_ID "kv:loadError"
// Identifier given to a call refused before the module runs (no module, no
// output slots, a null input handle).
#define kvCALL_BAD_ARGUMENT_ID "kv:badArgument"

// Loads the shared library at `path` and resolves kvxFunction. Null on
// failure, with the reason in *error (when error is not null). No function
// here throws; every failure is a result.
KV_API kvModule* kvModuleLoad(const char* path, kvCallError* error);
KV_API void kvModuleUnload(kvModule* module);

// Calls kvxFunction(nOutputs, outputs, nInputs, inputs). `outputs` must have
// room for max(nOutputs, 1) handles; they are set to null before the call.
// Every one of the nInputs input handles must be an array: a null `inputs` or
// a null handle among them is refused with kvCALL_BAD_ARGUMENT_ID and the
// module is not called.
// Returns 0 on success: outputs[i] for i < max(nOutputs, 1) are then owned by
// the caller (null where the module wrote nothing). Returns non-zero on an
// error, with every output null and *error filled in (when not null).
KV_API int kvModuleCall(kvModule* module, int nOutputs, kvArray** outputs, int nInputs,
                        const kvArray* const* inputs, kvCallError* error);

}  // extern "C"
