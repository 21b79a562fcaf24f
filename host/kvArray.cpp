// The host's array store: every kvArray is the header of a Record that owns its
// dimensions, element storage, sparse indices and cell elements. A record, its
// dimensions and the elements of a small array are one heap block, so that
// the rows a module makes per query cost one allocation and one free each,
// and as little memory as their bookkeeping needs. An array is
// owned by exactly one party at a time: the open call scope of the thread that
// created it, a cell that stores it, or the caller the scope handed it to; a
// Record removes itself from whichever of these holds it when it is destroyed,
// so no owner is ever left with a dangling handle.
//
// Failures inside a module call (a call scope open on this thread) are raised
// as kv::HostError, which the call layer catches; outside one, every exported
// function returns its failure result instead, so that no exception ever
// reaches a caller that cannot catch it (C, or Python through ctypes).
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kv.h"
#include "kvHostControl.h"
#include "kvHostError.hpp"
#include "truncatedCopy.hpp"

namespace {

struct Record;

// The arrays created on one thread while its call scope is open. Membership is
// intrusive (each Record knows its slot) so that recording, removal and the
// end of a call cost O(1) per array with no lock: a module creating millions
// of small rows per call must not pay for a hash lookup or a global mutex.
struct CallScope {
    bool open = false;
    std::vector<Record*> members;

    CallScope() = default;
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    // A thread that ends with its scope open leaves the arrays alive but
    // unrecorded, so nothing refers to this scope once it is gone.
    ~CallScope();
};

// Blocks of small arrays this thread has freed, kept for its next
// creations: a caller that makes and frees many small arrays (one call per
// query, or a cell of short rows read and dropped at once) then takes each
// block back warm, for a few instructions, instead of from malloc. Blocks
// are kept by size, in steps of kPoolStep bytes up to kPoolLargest, and up
// to kPoolBytes in all per thread; a block freed on another thread than its
// creator's simply joins that thread's pool. Under AddressSanitizer nothing
// is kept, so that it still sees every use of a freed array.
class BlockPool {
public:
    static constexpr std::size_t kPoolStep = 32;
    static constexpr std::size_t kPoolLargest = 1280;
    static constexpr std::size_t kPoolBytes = std::size_t{512} << 10;

    BlockPool() = default;
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    // A thread's arrays may outlive its state (a static destroyed after it):
    // their blocks then go straight back to free.
    ~BlockPool() {
        closed_ = true;
        for (FreeBlock*& head : heads_) {
            while (head != nullptr) {
                FreeBlock* next = head->next;
                std::free(head);
                head = next;
            }
        }
    }

    // The size a block of `bytes` is made with: a whole step when it may be kept.
    static std::size_t blockSize(std::size_t bytes) {
        return bytes <= kPoolLargest ? (bytes + kPoolStep - 1) / kPoolStep * kPoolStep : bytes;
    }

    // A block of blockSize(bytes), kept or new; null when none can be had.
    void* take(std::size_t bytes) {
        const std::size_t size = blockSize(bytes);
        if (kEnabled && size <= kPoolLargest) {
            FreeBlock*& head = heads_[size / kPoolStep];
            if (FreeBlock* block = head) {
                head = block->next;
                held_ -= size;
                return block;
            }
        }
        return std::malloc(size);
    }

    // Takes back a block made by take(bytes).
    void give(void* block, std::size_t bytes) noexcept {
        const std::size_t size = blockSize(bytes);
        if (!kEnabled || closed_ || size > kPoolLargest || held_ + size > kPoolBytes) {
            std::free(block);
            return;
        }
        FreeBlock*& head = heads_[size / kPoolStep];
        head = new (block) FreeBlock{head};
        held_ += size;
    }

private:
#if defined(__SANITIZE_ADDRESS__)
    static constexpr bool kEnabled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    static constexpr bool kEnabled = false;
#else
    static constexpr bool kEnabled = true;
#endif
#else
    static constexpr bool kEnabled = true;
#endif
    struct FreeBlock {
        FreeBlock* next;
    };
    std::array<FreeBlock*, kPoolLargest / kPoolStep + 1> heads_{};
    std::size_t held_ = 0;
    bool closed_ = false;
};

// One thread_local object rather than several: in a shared library every
// distinct thread_local costs its own address lookup on the creation path.
struct ThreadState {
    BlockPool pool;  // first: destroyed last, after the scope's arrays are let go
    CallScope scope;
    uint64_t allocationCount = 0;
    uint64_t failAt = 0;
    uint64_t byteLimit = 0;
    // The last failure returned outside a call scope; fixed buffers, so that
    // recording an out-of-memory failure needs no memory.
    char lastErrorId[kvLAST_ERROR_ID_CAPACITY] = "";
    char lastErrorMessage[kvLAST_ERROR_MESSAGE_CAPACITY] = "";
};
thread_local ThreadState tState;

std::atomic<uint64_t> gLiveArrays{0};

constexpr uint32_t kNotInScope = std::numeric_limits<uint32_t>::max();

// A scope keeps this much of its member list between calls, so that a call
// creating a few arrays allocates nothing for their bookkeeping; a larger
// list is given back when its call ends.
constexpr std::size_t kKeptScopeSlots = 16;

// Element storage as 8-byte words, aligned for every element type the host
// stores. It comes from calloc: large zero-filled arrays are then fresh zero
// pages, and creating a big output the module overwrites anyway costs no
// zero-filling pass.
struct FreeDeleter {
    void operator()(uint64_t* p) const noexcept { std::free(p); }
};
using Storage = std::unique_ptr<uint64_t[], FreeDeleter>;

// Element storage up to this size lives in the record's own block (zeroed
// there); larger storage comes from calloc (above).
constexpr uint64_t kInlineBytes = 1024;

// Dimension sizes as a creation is given them; the record keeps a copy in its
// block. Inline for up to four dimensions, so that making the shape of a
// matrix allocates nothing.
class Dims {
public:
    Dims() = default;
    Dims(uint32_t m, uint32_t n) : count_(2) {
        small_[0] = m;
        small_[1] = n;
    }
    Dims(const uint32_t* d, std::size_t count) : count_(count) {
        if (count <= small_.size()) {
            std::copy(d, d + count, small_.begin());
        } else {
            large_.assign(d, d + count);
        }
    }
    const uint32_t* data() const { return count_ <= small_.size() ? small_.data() : large_.data(); }
    std::size_t size() const { return count_; }
    uint32_t operator[](std::size_t i) const { return data()[i]; }
    const uint32_t* begin() const { return data(); }
    const uint32_t* end() const { return data() + count_; }

private:
    std::size_t count_ = 0;  // beside the sizes it counts
    std::array<uint32_t, 4> small_{};
    std::vector<uint32_t> large_;
};

// What only complex and sparse arrays need, kept out of line so the common
// real dense record stays small.
struct Extras {
    Storage imag;
    std::vector<uint32_t> ir;
    std::vector<uint32_t> jc;
};

struct Record {
    kvArray_tag header{};
    kvClassID resolved = kvUNKNOWN_CLASS;  // layout class (the stored id, or what an id above 16 resolves to)
    uint32_t elementSize = 0;
    // The product of dims, fixed at creation (below 2^32): modules ask for it
    // on every input and every cell they read, and it sits beside the header.
    uint32_t elements = 0;
    uint32_t dimCount = 0;  // at least two; the sizes follow the record in its block
    CallScope* scope = nullptr;  // the scope recording this array, if any
    Record* parent = nullptr;    // the cell storing this array, if any
    uint32_t scopeSlot = kNotInScope;
    uint32_t parentIndex = 0;
    std::size_t blockBytes = 0;  // what the block was asked for (BlockPool::take)
    Storage real;  // element storage too large for the block; else null
    std::unique_ptr<Extras> extras;

    Record() { gLiveArrays.fetch_add(1, std::memory_order_relaxed); }
    ~Record();
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    bool isCell() const { return header.classId == kvCELL_CLASS; }
    std::size_t elementCount() const { return elements; }
    kvArray** cells() const { return static_cast<kvArray**>(header.realData); }
    const uint32_t* dims() const { return reinterpret_cast<const uint32_t*>(this + 1); }
    uint32_t* dims() { return reinterpret_cast<uint32_t*>(this + 1); }
};

// The block: the record, its dimension sizes (padded to 8 bytes), then the
// elements when they live there.
static_assert(sizeof(Record) % alignof(uint64_t) == 0, "the sizes after the record stay 8-byte aligned");
static_assert(alignof(Record) <= alignof(std::max_align_t), "malloc aligns the block for the record");

uint64_t dimsBytes(std::size_t dimCount) { return (uint64_t{dimCount} * sizeof(uint32_t) + 7) / 8 * 8; }

// Ends a record and gives its block back to this thread's pool.
struct RecordDeleter {
    void operator()(Record* r) const noexcept;
};
using OwnedRecord = std::unique_ptr<Record, RecordDeleter>;

void RecordDeleter::operator()(Record* r) const noexcept {
    const std::size_t bytes = r->blockBytes;
    r->~Record();
    tState.pool.give(r, bytes);
}

Record* recordOf(const kvArray* a) { return static_cast<Record*>(a->hostPrivate); }

// Takes back ownership of a handle given out by release().
OwnedRecord adopt(kvArray* a) { return OwnedRecord(recordOf(a)); }

void leaveScope(Record& r) {
    if (r.scope == nullptr) return;
    std::vector<Record*>& members = r.scope->members;
    Record* last = members.back();
    members[r.scopeSlot] = last;
    last->scopeSlot = r.scopeSlot;
    members.pop_back();
    r.scope = nullptr;
    r.scopeSlot = kNotInScope;
}

Record::~Record() {
    leaveScope(*this);
    if (parent != nullptr) parent->cells()[parentIndex] = nullptr;
    if (isCell()) {
        kvArray** stored = cells();
        const std::size_t count = elementCount();
        for (std::size_t i = 0; i < count; ++i) {
            if (stored[i] == nullptr) continue;
            Record* child = recordOf(stored[i]);
            child->parent = nullptr;  // this cell is going away; the child need not unlink
            adopt(stored[i]).reset();
        }
    }
    gLiveArrays.fetch_sub(1, std::memory_order_relaxed);
}

CallScope::~CallScope() {
    for (Record* r : members) {
        r->scope = nullptr;
        r->scopeSlot = kNotInScope;
    }
}

[[noreturn]] void outOfMemory(const std::string& what) {
    throw kv::HostError(kv::kOutOfMemoryId, "Out of memory: " + what + ".");
}

[[noreturn]] void badArgument(const std::string& what) { throw kv::HostError("kv:badArgument", what); }

void recordFailure(const char* identifier, const char* message) noexcept {
    kv::copyTruncated(tState.lastErrorId, sizeof tState.lastErrorId, identifier);
    kv::copyTruncated(tState.lastErrorMessage, sizeof tState.lastErrorMessage, message);
}

// Runs the body of an exported function that can fail. Inside a call scope a
// failure is raised as the host's error (std::bad_alloc becoming the host's
// out-of-memory error), for the call layer to catch; outside one it is
// recorded for kvLastErrorIdentifier and `failed` is returned.
template <typename R, typename F>
R guarded(R failed, F&& body) {
    try {
        return body();
    } catch (const kv::HostError& e) {
        if (tState.scope.open) throw;
        recordFailure(e.identifier().c_str(), e.what());
    } catch (const std::bad_alloc&) {
        if (tState.scope.open) throw kv::HostError(kv::kOutOfMemoryId, "Out of memory.");
        recordFailure(kv::kOutOfMemoryId, "Out of memory.");
    } catch (const std::exception& e) {
        if (tState.scope.open) throw kv::HostError("kv:badArgument", e.what());
        recordFailure("kv:badArgument", e.what());
    }
    return failed;
}

// Every creation passes here first, so a fault injected on the n-th one fires
// before anything has been allocated.
void countAllocation(ThreadState& state) {
    ++state.allocationCount;
    if (state.failAt != 0 && state.allocationCount == state.failAt) outOfMemory("injected allocation failure");
}

std::size_t elementSizeOf(kvClassID c) {
    switch (c) {
    case kvLOGICAL_CLASS:
    case kvCHAR_CLASS:
    case kvINT8_CLASS:
    case kvUINT8_CLASS: return 1;
    case kvINT16_CLASS:
    case kvUINT16_CLASS: return 2;
    case kvINT32_CLASS:
    case kvUINT32_CLASS:
    case kvSINGLE_CLASS: return 4;
    case kvINT64_CLASS:
    case kvUINT64_CLASS:
    case kvDOUBLE_CLASS: return 8;
    case kvCELL_CLASS:
    case kvSTRUCT_CLASS:
    case kvFUNCTION_CLASS: return sizeof(kvArray*);  // handles; only cells own theirs
    default: return 0;
    }
}

bool isNumeric(kvClassID c) { return c >= kvDOUBLE_CLASS && c <= kvUINT64_CLASS; }

uint64_t wordsFor(uint64_t bytes) { return (bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t); }

Storage allocateWords(uint64_t bytes) {
    // Never empty, so the data pointer is valid even for an empty array.
    const uint64_t words = std::max<uint64_t>(wordsFor(bytes), 1);
    void* p = std::calloc(static_cast<std::size_t>(words), sizeof(uint64_t));
    if (p == nullptr) throw std::bad_alloc();
    return Storage(static_cast<uint64_t*>(p));
}

// What a creation makes. The sizes are the caller's, read in place: a copy
// of them, stored in narrower pieces and read back as one wider load, made
// each creation of a matrix wait until those stores had drained.
struct Shape {
    kvClassID stored;
    kvClassID resolved;
    const Dims& dims;  // at least two
    bool complex = false;
    bool sparse = false;
    uint32_t nzmax = 0;
};

// Makes room for one more member, growing geometrically so that a call which
// creates n arrays it never stores moves O(n) pointers in all.
void reserveMember(CallScope& scope) {
    std::vector<Record*>& members = scope.members;
    // A slot number is 32 bits, one value of which means "in no scope".
    if (members.size() >= std::size_t{kNotInScope}) throw std::bad_alloc();
    if (members.size() < members.capacity()) return;
    members.reserve(std::max<std::size_t>(kKeptScopeSlots, 2 * members.capacity()));
}

// Zeroes a block's elements (a whole number of 8-byte words, at most
// kInlineBytes) 16 bytes at a time. Written as a plain loop or a memset, the
// compiler made it one string instruction, whose start-up costs more than
// these few stores; the empty asm keeps the loop a loop.
void zeroInline(unsigned char* data, std::size_t bytes) noexcept {
    const uint64_t zero[2] = {0, 0};
    std::size_t at = 0;
    for (; at + sizeof zero <= bytes; at += sizeof zero) {
        std::memcpy(data + at, zero, sizeof zero);
        asm("" : : "r"(data) : "memory");
    }
    if (at < bytes) std::memcpy(data + at, zero, sizeof(uint64_t));
}

// The one creation path: checks the size, counts the creation, allocates
// everything before the array becomes visible to any owner, and records it in
// the open scope last, so a failure at any step leaves nothing behind.
kvArray* create(const Shape& shape) {
    // One lookup of the thread's state: in a shared library each use of a
    // thread_local may otherwise cost a call of its own.
    ThreadState& state = tState;
    countAllocation(state);
    uint64_t count = 1;
    for (uint32_t d : shape.dims) {
        count *= d;
        if (count > std::numeric_limits<uint32_t>::max()) outOfMemory("array has more than 2^32-1 elements");
    }
    const std::size_t elementSize = elementSizeOf(shape.resolved);
    const uint64_t stored = shape.sparse ? shape.nzmax : count;
    const uint64_t planeBytes = stored * elementSize;
    uint64_t totalBytes = planeBytes * (shape.complex ? 2 : 1);
    if (shape.sparse) totalBytes += (uint64_t{shape.nzmax} + shape.dims[1] + 1) * sizeof(uint32_t);
    if (state.byteLimit != 0 && totalBytes > state.byteLimit) {
        outOfMemory("array of " + std::to_string(totalBytes) + " bytes exceeds the limit of " +
                    std::to_string(state.byteLimit) + " bytes");
    }
    try {
        const bool fitsInline = planeBytes <= kInlineBytes;
        const uint64_t sizesBytes = dimsBytes(shape.dims.size());
        // Never empty, so the data pointer is valid even for an empty array.
        const uint64_t inlineBytes = fitsInline ? std::max<uint64_t>(wordsFor(planeBytes), 1) * sizeof(uint64_t) : 0;
        const uint64_t blockBytes = sizeof(Record) + sizesBytes + inlineBytes;
        if (blockBytes > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
        void* block = state.pool.take(static_cast<std::size_t>(blockBytes));
        if (block == nullptr) throw std::bad_alloc();
        OwnedRecord r(new (block) Record());
        r->blockBytes = static_cast<std::size_t>(blockBytes);
        r->resolved = shape.resolved;
        r->elementSize = static_cast<uint32_t>(elementSize);
        r->elements = static_cast<uint32_t>(count);
        r->dimCount = static_cast<uint32_t>(shape.dims.size());
        std::copy(shape.dims.begin(), shape.dims.end(), r->dims());
        unsigned char* inlineData = static_cast<unsigned char*>(block) + sizeof(Record) + sizesBytes;
        if (fitsInline) {
            zeroInline(inlineData, static_cast<std::size_t>(inlineBytes));
        } else {
            r->real = allocateWords(planeBytes);
        }
        if (shape.complex || shape.sparse) r->extras = std::make_unique<Extras>();
        if (shape.complex) r->extras->imag = allocateWords(planeBytes);
        if (shape.sparse) {
            r->extras->ir.assign(shape.nzmax == 0 ? 1 : shape.nzmax, 0);
            r->extras->jc.assign(std::size_t{shape.dims[1]} + 1, 0);
        }
        if (state.scope.open) reserveMember(state.scope);

        kvArray_tag& h = r->header;
        h.classId = shape.stored;
        h.realData = fitsInline ? static_cast<void*>(inlineData) : static_cast<void*>(r->real.get());
        h.imagData = shape.complex ? r->extras->imag.get() : nullptr;
        h.sparse = shape.sparse ? 1 : 0;
        h.complexFlag = shape.complex ? 1 : 0;
        h.hostPrivate = r.get();
        if (state.scope.open) {
            r->scope = &state.scope;
            r->scopeSlot = static_cast<uint32_t>(state.scope.members.size());
            state.scope.members.push_back(r.get());  // cannot throw: reserved above
        }
        return &r.release()->header;
    } catch (const std::bad_alloc&) {
        outOfMemory("cannot allocate " + std::to_string(totalBytes) + " bytes");
    } catch (const std::length_error&) {
        outOfMemory("cannot allocate " + std::to_string(totalBytes) + " bytes");
    }
}

// Trailing singleton dimensions beyond the second carry no information and
// are dropped, so equal shapes always have equal dimension vectors.
Dims normaliseDims(uint32_t ndim, const uint32_t* dims) {
    if (ndim > 0 && dims == nullptr) badArgument("Dimension sizes are missing.");
    if (ndim == 0) return Dims(0u, 0u);
    if (ndim == 1) return Dims(dims[0], 1);
    std::size_t count = ndim;
    while (count > 2 && dims[count - 1] == 1) --count;
    return Dims(dims, count);
}

Shape numericShape(const Dims& dims, kvClassID classId, kvComplexity complexity) {
    // Char is accepted here too: the host needs char matrices of any shape
    // (an empty 0-by-0 char, for one) and has no other way to make them.
    const bool realOnly = classId == kvLOGICAL_CLASS || classId == kvCHAR_CLASS;
    if (!isNumeric(classId) && !realOnly) badArgument("Class " + std::to_string(classId) + " is not numeric.");
    if (complexity != kvREAL && complexity != kvCOMPLEX) badArgument("Complexity must be kvREAL or kvCOMPLEX.");
    if (realOnly && complexity == kvCOMPLEX) badArgument("Logical and char arrays cannot be complex.");
    Shape s{classId, classId, dims};
    s.complex = complexity == kvCOMPLEX;
    return s;
}

const Record& cellRecord(const kvArray* cell) {
    if (cell == nullptr || cell->classId != kvCELL_CLASS) badArgument("Not a cell array.");
    return *recordOf(cell);
}

template <typename T>
double firstAs(const void* data) {
    T v;
    std::memcpy(&v, data, sizeof(T));
    return static_cast<double>(v);
}

double elementAsDouble(kvClassID c, const void* data) {
    switch (c) {
    case kvDOUBLE_CLASS: return firstAs<double>(data);
    case kvSINGLE_CLASS: return firstAs<float>(data);
    case kvINT8_CLASS: return firstAs<int8_t>(data);
    case kvUINT8_CLASS: return firstAs<uint8_t>(data);
    case kvINT16_CLASS: return firstAs<int16_t>(data);
    case kvUINT16_CLASS: return firstAs<uint16_t>(data);
    case kvINT32_CLASS: return firstAs<int32_t>(data);
    case kvUINT32_CLASS: return firstAs<uint32_t>(data);
    case kvINT64_CLASS: return firstAs<int64_t>(data);
    case kvUINT64_CLASS: return firstAs<uint64_t>(data);
    case kvLOGICAL_CLASS: return firstAs<uint8_t>(data) != 0 ? 1.0 : 0.0;
    case kvCHAR_CLASS: return firstAs<unsigned char>(data);
    default: return 0.0;
    }
}

}  // namespace

// ---- Members -----------------------------------------------------------------

const uint32_t* kvArray_tag::get_dimensions() const { return recordOf(this)->dims(); }

kvClassID kvArray_tag::_get_class_id_non_trivial() const {
    return classId > kvFUNCTION_CLASS ? recordOf(this)->resolved : classId;
}

extern "C" {

// ---- Queries -------------------------------------------------------------------

bool kvIsEmpty(const kvArray* a) { return recordOf(a)->elements == 0; }

uint32_t kvGetM(const kvArray* a) { return recordOf(a)->dims()[0]; }

uint32_t kvGetN(const kvArray* a) {
    const Record& r = *recordOf(a);
    const uint32_t* d = r.dims();
    uint32_t n = 1;
    for (std::size_t i = 1; i < r.dimCount; ++i) n *= d[i];  // cannot overflow: checked at creation
    return n;
}

uint32_t kvGetNumberOfDimensions(const kvArray* a) { return recordOf(a)->dimCount; }

uint32_t kvGetNumberOfElements(const kvArray* a) { return recordOf(a)->elements; }

size_t kvGetElementSize(const kvArray* a) { return recordOf(a)->elementSize; }

double kvGetScalar(const kvArray* a) {
    const Record& r = *recordOf(a);
    if (kvIsEmpty(a)) return 0.0;
    if (a->sparse != 0) {
        // Element (0,0) is stored only if column 0 holds a value whose row is 0.
        const std::vector<uint32_t>& jc = r.extras->jc;
        const std::vector<uint32_t>& ir = r.extras->ir;
        if (jc[1] > jc[0] && ir[jc[0]] == 0) return elementAsDouble(r.resolved, static_cast<const double*>(a->realData) + jc[0]);
        return 0.0;
    }
    return elementAsDouble(r.resolved, a->realData);
}

double kvGetNaN(void) { return std::numeric_limits<double>::quiet_NaN(); }
double kvGetInf(void) { return std::numeric_limits<double>::infinity(); }
bool kvIsInf(double v) { return std::isinf(v); }
bool kvIsNaN(double v) { return std::isnan(v); }

// ---- Creation and destruction -------------------------------------------------

kvArray* kvCreateNumericMatrix_730(uint32_t m, uint32_t n, kvClassID classId, kvComplexity complexity) {
    return guarded<kvArray*>(nullptr, [&] { return create(numericShape(Dims(m, n), classId, complexity)); });
}

kvArray* kvCreateNumericArray_730(uint32_t ndim, const uint32_t* dims, kvClassID classId, kvComplexity complexity) {
    return guarded<kvArray*>(nullptr,
                             [&] { return create(numericShape(normaliseDims(ndim, dims), classId, complexity)); });
}

kvArray* kvCreateLogicalMatrix_730(uint32_t m, uint32_t n) {
    return guarded<kvArray*>(nullptr, [&] { return create(numericShape(Dims(m, n), kvLOGICAL_CLASS, kvREAL)); });
}

kvArray* kvCreateCellMatrix_730(uint32_t m, uint32_t n) {
    return guarded<kvArray*>(nullptr, [&] { return create(Shape{kvCELL_CLASS, kvCELL_CLASS, Dims(m, n)}); });
}

kvArray* kvCreateString(const char* text) {
    return guarded<kvArray*>(nullptr, [&] {
        const std::size_t length = text == nullptr ? 0 : std::strlen(text);
        if (length > std::numeric_limits<uint32_t>::max()) outOfMemory("string too long");
        kvArray* a = create(Shape{kvCHAR_CLASS, kvCHAR_CLASS, Dims(1, static_cast<uint32_t>(length))});
        if (length > 0) std::memcpy(a->realData, text, length);
        return a;
    });
}

kvArray* kvCreateSparse_730(uint32_t m, uint32_t n, uint32_t nzmax, kvComplexity complexity) {
    return guarded<kvArray*>(nullptr, [&] {
        const Dims dims(m, n);
        Shape s = numericShape(dims, kvDOUBLE_CLASS, complexity);
        s.sparse = true;
        s.nzmax = nzmax;
        return create(s);
    });
}

// Besides the host's classes proper (stored id above 16), this makes arrays of
// the built-in classes that have no creation function of their own (structure,
// function handle): stored id equal to resolvesTo, elements all null handles.
kvArray* kvCreateHostClassMatrix(uint32_t m, uint32_t n, kvClassID storedId, kvClassID resolvesTo) {
    return guarded<kvArray*>(nullptr, [&] {
        const bool builtinOpaque =
            storedId == resolvesTo && (storedId == kvSTRUCT_CLASS || storedId == kvFUNCTION_CLASS);
        if (storedId <= kvFUNCTION_CLASS && !builtinOpaque) badArgument("Host class ids are above 16.");
        const bool layoutKnown = elementSizeOf(resolvesTo) != 0 && resolvesTo != kvCELL_CLASS;
        if (!layoutKnown) badArgument("A host class must resolve to a built-in class other than cell.");
        return create(Shape{storedId, resolvesTo, Dims(m, n)});
    });
}

void* kvGetImagData(const kvArray* a) { return a->imagData; }

uint32_t* kvGetIr(const kvArray* a) { return a->sparse != 0 ? recordOf(a)->extras->ir.data() : nullptr; }

uint32_t* kvGetJc(const kvArray* a) { return a->sparse != 0 ? recordOf(a)->extras->jc.data() : nullptr; }

int kvSetCell_730(kvArray* cell, uint32_t index, kvArray* value) {
    return guarded<int>(1, [&] {
        // All checks come before any change, so a refused store leaves both
        // the cell and the value with their previous owners.
        Record& c = const_cast<Record&>(cellRecord(cell));
        if (index >= kvGetNumberOfElements(cell)) {
            badArgument("Cell index " + std::to_string(index) + " is out of range.");
        }
        kvArray*& slot = c.cells()[index];
        if (value == slot) return 0;
        if (value != nullptr) {
            Record& v = *recordOf(value);
            if (v.parent != nullptr) badArgument("The array is already stored in a cell.");
            for (const Record* p = &c; p != nullptr; p = p->parent) {
                if (p == &v) badArgument("A cell cannot contain itself.");
            }
        }
        if (slot != nullptr) adopt(slot).reset();  // unlinks itself from this slot
        if (value != nullptr) {
            Record& v = *recordOf(value);
            leaveScope(v);
            v.parent = &c;
            v.parentIndex = index;
        }
        slot = value;
        return 0;
    });
}

kvArray* kvGetCell(const kvArray* cell, uint32_t index) {
    if (cell == nullptr || cell->classId != kvCELL_CLASS || index >= kvGetNumberOfElements(cell)) return nullptr;
    return recordOf(cell)->cells()[index];
}

void kvDestroyArray(kvArray* a) {
    if (a != nullptr) adopt(a).reset();
}

int kvGetClassIDStored(const kvArray* a) { return a->classId; }
void* kvGetDataPtr(const kvArray* a) { return a->realData; }
const uint32_t* kvGetDimensions(const kvArray* a) { return a->get_dimensions(); }

// ---- Host controls --------------------------------------------------------------

void kvBeginCallScope(void) {
    // Scopes do not nest: opening an open scope keeps what it has recorded.
    tState.scope.open = true;
}

bool kvHeldByCallScope(const kvArray* a) {
    const CallScope& scope = tState.scope;
    return scope.open && recordOf(a)->scope == &scope;
}

void kvEndCallScope(kvArray* const* keep, size_t keepCount) {
    ThreadState& state = tState;
    state.scope.open = false;
    for (std::size_t i = 0; keep != nullptr && i < keepCount; ++i) {
        if (keep[i] == nullptr) continue;
        Record& r = *recordOf(keep[i]);
        if (r.scope == &state.scope) leaveScope(r);
    }
    std::vector<Record*> leftovers;
    leftovers.swap(state.scope.members);
    for (Record* r : leftovers) {
        r->scope = nullptr;
        r->scopeSlot = kNotInScope;
    }
    for (Record* r : leftovers) OwnedRecord(r).reset();
    // Destroying the leftovers touched no scope: each had left it above.
    if (leftovers.capacity() <= kKeptScopeSlots) {
        leftovers.clear();
        leftovers.swap(state.scope.members);
    }
}

void kvFailNthAllocation(uint64_t n) {
    tState.failAt = n;
    tState.allocationCount = 0;
}

uint64_t kvAllocationCount(void) { return tState.allocationCount; }

void kvSetArrayByteLimit(uint64_t bytes) { tState.byteLimit = bytes; }

uint64_t kvLiveArrayCount(void) { return gLiveArrays.load(std::memory_order_relaxed); }

const char* kvLastErrorIdentifier(void) { return tState.lastErrorId; }
const char* kvLastErrorMessage(void) { return tState.lastErrorMessage; }

}  // extern "C"
