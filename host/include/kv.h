// The host array library (libkv): the array type every module and host program
// exchanges, its inline reads, and the operations a module may call.
//
// A kvArray is column-major. Its first fields are read inline by modules
// (stored class id, real data, sparse flag, complex flag with imaginary data);
// everything else goes through the exported functions below. Arrays created
// while a module call is in progress belong to that call until they are handed
// back as outputs or stored in a cell (see kvHostControl.h).
//
// How the exported functions fail. No exception leaves any of them except
// inside a module call: while a call scope is open on the thread (the call
// layer opens one around kvxFunction), a failing creation or store raises the
// host's error (kv::HostError: "kv:outOfMemory", "kv:badArgument"), which
// does not return to the module and which the call layer turns into the
// call's error result, as kvErrMsgId does. Outside a module call they never
// raise: a creation returns null, kvSetCell_730 returns non-zero, and
// kvLastErrorIdentifier / kvLastErrorMessage (kvHostControl.h) tell why. The
// queries take a valid array; a null handle is the caller's error (the call
// layer refuses null inputs before a module sees them).
#pragma once

#include <cstddef>
#include <cstdint>

#define KV_API __attribute__((visibility("default")))

enum kvClassID : int {
    kvUNKNOWN_CLASS = 0,
    kvCELL_CLASS = 1,
    kvSTRUCT_CLASS = 2,
    kvLOGICAL_CLASS = 3,
    kvCHAR_CLASS = 4,
    kvVOID_CLASS = 5,
    kvDOUBLE_CLASS = 6,
    kvSINGLE_CLASS = 7,
    kvINT8_CLASS = 8,
    kvUINT8_CLASS = 9,
    kvINT16_CLASS = 10,
    kvUINT16_CLASS = 11,
    kvINT32_CLASS = 12,
    kvUINT32_CLASS = 13,
    kvINT64_CLASS = 14,
    kvUINT64_CLASS = 15,
    kvFUNCTION_CLASS = 16,
    // Stored ids above 16 name host-defined classes (objects, opaque values);
    // kvArray_tag::_get_class_id_non_trivial resolves them.
    kvOBJECT_CLASS = 17,
};

enum kvComplexity : int { kvREAL = 0, kvCOMPLEX = 1 };

class BaseMsgID;

struct KV_API kvArray_tag {
    kvClassID classId;     // stored class id
    void* realData;        // element storage; for a cell, kvArray* per element (null = unset)
    void* imagData;        // imaginary part, null unless complex
    uint8_t sparse;        // non-zero for sparse storage (realData holds nzmax values)
    uint8_t complexFlag;   // non-zero when the array was created complex
    void* hostPrivate;     // the host's own bookkeeping; never touched by modules

    // Dimension sizes, at least two; the first is the number of rows.
    const uint32_t* get_dimensions() const;
    // The class of an array whose stored id is above 16 (the host's own
    // classes); for the others it returns the stored id.
    kvClassID _get_class_id_non_trivial() const;
};
typedef struct kvArray_tag kvArray;

// Inline reads: no library call.
inline kvClassID kvStoredClassID(const kvArray* a) { return a->classId; }
inline void* kvGetData(const kvArray* a) { return a->realData; }
inline bool kvIsSparse(const kvArray* a) { return a->sparse != 0; }
inline bool kvIsComplex(const kvArray* a) { return a->complexFlag != 0 && a->imagData != nullptr; }

extern "C" {

// ---- Queries -------------------------------------------------------------
KV_API bool kvIsEmpty(const kvArray* a);                   // no elements
KV_API uint32_t kvGetM(const kvArray* a);                  // rows
KV_API uint32_t kvGetN(const kvArray* a);                  // product of all dimensions but the first
KV_API uint32_t kvGetNumberOfDimensions(const kvArray* a);
KV_API uint32_t kvGetNumberOfElements(const kvArray* a);
KV_API size_t kvGetElementSize(const kvArray* a);         // bytes per element (handle size for cells)
// First element as double whatever the numeric, logical or char class (a
// sparse array's element (0,0)); 0 for an empty array, a cell or a structure.
KV_API double kvGetScalar(const kvArray* a);
KV_API double kvGetNaN(void);
KV_API double kvGetInf(void);
KV_API bool kvIsInf(double v);
KV_API bool kvIsNaN(double v);

// ---- Creation and destruction ----------------------------------------------
// Each creation gives a new array or fails as described above (too large, out
// of memory, an injected fault: "kv:outOfMemory"; a class, complexity or
// shape it cannot make: "kv:badArgument").
// Numeric (double, single, intN, uintN) or logical (kvLOGICAL_CLASS, real
// only) matrices, zero-filled.
KV_API kvArray* kvCreateNumericMatrix_730(uint32_t m, uint32_t n, kvClassID classId, kvComplexity complexity);
KV_API kvArray* kvCreateNumericArray_730(uint32_t ndim, const uint32_t* dims, kvClassID classId,
                                         kvComplexity complexity);
KV_API kvArray* kvCreateLogicalMatrix_730(uint32_t m, uint32_t n);
// Cell matrix; every element is unset until stored.
KV_API kvArray* kvCreateCellMatrix_730(uint32_t m, uint32_t n);
// 1-by-strlen char row (one byte per character, as the host stores text here).
KV_API kvArray* kvCreateString(const char* text);
// Sparse double with room for nzmax non-zeros; all zero until filled through
// kvGetData (values), kvGetIr (row of each value) and kvGetJc (n+1 column starts).
KV_API kvArray* kvCreateSparse_730(uint32_t m, uint32_t n, uint32_t nzmax, kvComplexity complexity);
// An array of a host-defined class: stored id above 16, resolving to
// `resolvesTo`, holding an m-by-n matrix of that class.
KV_API kvArray* kvCreateHostClassMatrix(uint32_t m, uint32_t n, kvClassID storedId, kvClassID resolvesTo);

KV_API void* kvGetImagData(const kvArray* a);
KV_API uint32_t* kvGetIr(const kvArray* a);
KV_API uint32_t* kvGetJc(const kvArray* a);

// The cell array takes ownership of value; a value already stored there is
// destroyed. Returns 0. A refused store (not a cell, index out of range, value
// already in a cell, a cell inside itself) changes nothing: the value stays
// the caller's, and the function returns non-zero (or raises, inside a call).
KV_API int kvSetCell_730(kvArray* cell, uint32_t index, kvArray* value);
// Null when the element is unset (distinct from an empty array).
KV_API kvArray* kvGetCell(const kvArray* cell, uint32_t index);
// Frees an array and everything it owns (cell elements included); null is ignored.
KV_API void kvDestroyArray(kvArray* a);

// Non-inline forms of the inline reads, for callers without C++ (ctypes).
KV_API int kvGetClassIDStored(const kvArray* a);
KV_API void* kvGetDataPtr(const kvArray* a);
KV_API const uint32_t* kvGetDimensions(const kvArray* a);

}  // extern "C"

// Raises the error the message-id object names. Does not return: it throws
// kv::HostError, which unwinds the module's frames back to the host. For
// modules only, inside a call (a C++ function, not part of the C interface).
[[noreturn]] KV_API void kvErrMsgId(const BaseMsgID& id);
