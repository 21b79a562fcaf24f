// Blocks of one call's queries searched on threads (see blockSearch.hpp).
// Every block has one slot, written by the thread that searched it and read
// by the caller only after the slot says it is done, under one mutex; the
// threads share nothing else but the counter of the next block.
#include "blockSearch.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cellRows.hpp"
#include "kvHost.hpp"
#include "searchInputs.hpp"
#include "slabOrder.hpp"

namespace {

// Runs a search module over blocks of query columns on worker threads and hands each block's rows
// to the caller. kvBlockSearchStart checks the inputs, fixes the query order and the block bounds,
// then starts the workers; each loops in work(), where search() builds a block's inputs and calls
// the module, read() flattens the outputs and finish() publishes the slot. The caller learns of a
// finished block through kvBlockSearchWait or kvBlockSearchNext, copies it out with
// kvBlockSearchTake, and calls kvBlockSearchEnd last, which joins the workers before freeing what
// they use.
constexpr size_t kInputs = kdtree::kInputCount;
constexpr const char* kOutOfMemoryId = "kv:outOfMemory";
constexpr const char* kBadOutputId = "kv:badOutput";

// Accepts a null error, so callers pass theirs on untested. Text longer than the fixed arrays is
// cut, and stays terminated.
void setError(kvCallError* error, const char* identifier, const std::string& message) {
    if (error == nullptr) return;
    std::snprintf(error->identifier, sizeof error->identifier, "%s", identifier);
    std::snprintf(error->message, sizeof error->message, "%s", message.c_str());
}

// A slot leaves Waiting once, through finish(), for Done, Failed or Skipped. Only
// kvBlockSearchTake moves it on, from Done to Taken; Failed and Skipped are final.
enum class State { Waiting, Done, Failed, Skipped, Taken };

struct Block {
    State state = State::Waiting;
    kvCallError error{};
    std::vector<int64_t> offsets;  // queries + 1
    std::vector<int64_t> index;  // empty when only the lengths are kept
    // Held as bytes so that one Block type serves both double and single queries.
    std::vector<unsigned char> distances;  // entries values of Y's class
};

// A point number as the module hands it back (1-based, a whole number held
// in T) to a 0-based index; false for anything else, NaN included.
template <typename T>
bool toIndex(T value, int64_t& index) {
    const double v = static_cast<double>(value);
    // Written as a negated range test because a NaN fails both comparisons and so is refused here,
    // before the cast. The upper bound is 2^53, up to which a double holds every whole number
    // exactly.
    if (!(v >= 1.0 && v <= 9007199254740992.0)) return false;
    index = static_cast<int64_t>(v) - 1;
    // Refuses fractions: 2.5 is cut to 2, giving index 1, and 1 + 1 is not 2.5. A value of 3 gives
    // index 2 and passes.
    return static_cast<double>(index + 1) == v;
}

// Stops at the first bad value, leaving the rest of out unset, so out is usable only when this
// returns true.
template <typename T>
bool toIndices(const T* values, size_t count, int64_t* out) {
    for (size_t k = 0; k < count; ++k)
        if (!toIndex(values[k], out[k])) return false;
    return true;
}

}  // namespace

struct kvBlockSearch {
    kvModule* module = nullptr;
    std::array<const kvArray*, kInputs> inputs{};
    int flags = 0;
    kvClassID classId = kvDOUBLE_CLASS;
    size_t elementSize = 0;
    uint32_t D = 0;
    std::vector<uint32_t> order;  // slab order of Y's columns
    std::vector<uint64_t> starts;  // blocks + 1 positions in `order`
    // Sized before the first thread starts and not resized afterwards, so blockCount() needs no
    // lock. The slots' contents are read and written under mutex.
    std::vector<Block> blocks;

    // Each increment hands a block number to exactly one worker, which is why a block can be
    // searched without holding the mutex.
    std::atomic<uint32_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable searched;
    std::vector<std::thread> threads;

    uint32_t blockCount() const { return static_cast<uint32_t>(blocks.size()); }
    void work();
    // Searches block b into `block` (not yet shared); false on a failure,
    // with block.error set.
    bool search(uint32_t b, Block& block) const;
    template <typename T>
    bool read(const kvArray* index, const kvArray* distances, uint64_t queries, Block& block) const;
    void finish(uint32_t b, Block&& block, State state);
};

// Thread body: takes block numbers until they run out. The result is built in a local Block and
// reaches the shared slot only in finish(), so the mutex is not held during a module call.
void kvBlockSearch::work() {
    for (uint32_t b = next++; b < blockCount(); b = next++) {
        // A skipped block is still published, and the loop goes on to the remaining numbers,
        // because a caller waiting on a slot left at Waiting would never wake.
        if (stop.load()) {
            // Every block below b was handed out before this one, so none
            // of them is skipped: the caller meets the failure first.
            finish(b, Block{}, State::Skipped);
            continue;
        }
        Block block;
        bool ok = false;
        // An exception leaving a thread's function would end the process, so it is turned into the
        // block's error here.
        try {
            ok = search(b, block);
        } catch (const std::bad_alloc&) {
            setError(&block.error, kOutOfMemoryId, "out of memory while searching a block of queries");
        } catch (const std::exception& e) {
            setError(&block.error, kvCALL_UNHANDLED_EXCEPTION_ID, e.what());
        }
        if (!ok) {
            // Rows read before the failure are dropped; only the error is kept for the caller.
            block.offsets.clear();
            block.index.clear();
            block.distances.clear();
            stop.store(true);
        }
        finish(b, std::move(block), ok ? State::Done : State::Failed);
    }
}

// Stores the block under the mutex, with its state set first, so a caller that sees a state other
// than Waiting also sees the complete contents. All waiters are woken because they may be waiting
// for different blocks.
void kvBlockSearch::finish(uint32_t b, Block&& block, State state) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        block.state = state;
        blocks[b] = std::move(block);
    }
    searched.notify_all();
}

// Copies the block's columns into a matrix of its own, swaps that and its NaN flags into a copy of
// the shared inputs, and calls the module. The other inputs are passed as the caller gave them,
// and the temporary arrays live until the outputs have been read.
bool kvBlockSearch::search(uint32_t b, Block& block) const {
    const uint64_t first = starts[b];
    const uint32_t count = static_cast<uint32_t>(starts[b + 1] - first);
    // The block's columns of Y, gathered in slab order.
    const kv::Array Y(kvCreateNumericMatrix_730(D, count, classId, kvREAL));
    if (!Y) throw std::bad_alloc();
    const auto* all = static_cast<const unsigned char*>(kvGetData(inputs[kdtree::kY]));
    auto* mine = static_cast<unsigned char*>(kvGetData(Y.get()));
    const size_t column = size_t(D) * elementSize;
    // order maps a place in the block to a column of the caller's Y. With D = 3 doubles a column
    // is 24 bytes, so query 5 is copied from byte 120.
    for (uint32_t i = 0; i < count; ++i)
        std::memcpy(mine + i * column, all + order[first + i] * column, column);
    const std::vector<uint8_t> wasNaN = kdtree::nanColumns(Y.get(), D);
    const kv::Array nanFlags = kv::makeLogical(count, 1, wasNaN);

    std::array<const kvArray*, kInputs> in = inputs;
    in[kdtree::kY] = Y.get();
    in[kdtree::kWasNaNY] = nanFlags.get();
    const bool distances = (flags & kvBLOCK_SEARCH_DISTANCES) != 0;
    // Starts as nulls, so an output the module did not set is recognised below.
    std::array<kvArray*, 2> raw{};
    if (kvModuleCall(module, distances ? 2 : 1, raw.data(), static_cast<int>(kInputs), in.data(), &block.error) != 0)
        return false;
    const kv::Array index(raw[0]);
    const kv::Array dist(raw[1]);
    if (!index || (distances && !dist)) {
        setError(&block.error, kBadOutputId, "the module set no output");
        return false;
    }
    return classId == kvDOUBLE_CLASS ? read<double>(index.get(), dist.get(), count, block)
                                     : read<float>(index.get(), dist.get(), count, block);
}

// Turns the module's output into offsets and flat rows, from either a cell with one row per query
// or a K by queries matrix. T must match classId, as search() ensures. On false, block.error is
// set and the block may be half filled, which work() clears.
template <typename T>
bool kvBlockSearch::read(const kvArray* index, const kvArray* distances, uint64_t queries, Block& block) const {
    block.offsets.resize(queries + 1);
    std::vector<T> values;
    const bool cells = kvStoredClassID(index) == kvCELL_CLASS;
    if (cells) {
        // Rows of any length, one cell element per query.
        std::vector<uint64_t> offsets(queries + 1);
        if (kvGetNumberOfElements(index) != queries || kvCellRowOffsets(index, classId, offsets.data()) != 0) {
            setError(&block.error, kBadOutputId, "the module returned a cell that does not hold a row per query");
            return false;
        }
        std::copy(offsets.begin(), offsets.end(), block.offsets.begin());
        // The offsets alone give the lengths, so the point numbers are neither copied nor checked
        // in this mode.
        if ((flags & kvBLOCK_SEARCH_LENGTHS_ONLY) != 0) return true;
        values.resize(offsets[queries]);
        if (kvCellRowValues(index, classId, values.data(), values.size()) != 0) {
            setError(&block.error, kBadOutputId, "the module returned a cell whose rows cannot be read");
            return false;
        }
    } else {
        // K rows by one column per query.
        const uint64_t K = kvGetM(index);
        // The data is read below as a plain array of T with K * queries elements, so class,
        // storage and count must all hold before the pointer is used.
        if (kvStoredClassID(index) != classId || kvIsSparse(index) || kvIsComplex(index) ||
            kvGetNumberOfElements(index) != K * queries) {
            setError(&block.error, kBadOutputId, "the module returned an index matrix of the wrong shape or class");
            return false;
        }
        // Every row has length K: with K = 3 and two queries the offsets are 0, 3, 6.
        for (uint64_t i = 0; i <= queries; ++i) block.offsets[i] = static_cast<int64_t>(i * K);
        if ((flags & kvBLOCK_SEARCH_LENGTHS_ONLY) != 0) return true;
        const T* data = static_cast<const T*>(kvGetData(index));
        values.assign(data, data + K * queries);
    }
    block.index.resize(values.size());
    if (!toIndices(values.data(), values.size(), block.index.data())) {
        setError(&block.error, kBadOutputId, "the module returned a point number that is not a whole number from 1");
        return false;
    }
    // Sorts within each row only. kvBlockSearchStart refuses this flag together with distances,
    // since the distances would no longer line up with the sorted point numbers.
    if ((flags & kvBLOCK_SEARCH_SORT_BY_INDEX) != 0)
        for (uint64_t i = 0; i < queries; ++i)
            std::sort(block.index.begin() + block.offsets[i], block.index.begin() + block.offsets[i + 1]);
    if (distances == nullptr) return true;
    block.distances.resize(values.size() * sizeof(T));
    // For cells this test also copies the values into block.distances; for a matrix it only checks
    // class and size, and the copy follows below.
    const bool same = cells ? kvStoredClassID(distances) == kvCELL_CLASS &&
                                  kvCellRowValues(distances, classId, block.distances.data(), values.size()) == 0
                            : kvStoredClassID(distances) == classId && !kvIsSparse(distances) &&
                                  kvGetNumberOfElements(distances) == values.size();
    if (!same) {
        setError(&block.error, kBadOutputId, "the module returned distances that do not match its point numbers");
        return false;
    }
    if (!cells && !values.empty()) std::memcpy(block.distances.data(), kvGetData(distances), block.distances.size());
    return true;
}

// Every refusal comes before any thread exists. On success the caller owns the handle and must
// pass it to kvBlockSearchEnd; the arrays behind inputs must stay alive until then, since only
// their pointers are copied.
extern "C" KV_API kvBlockSearch* kvBlockSearchStart(kvModule* module, const kvArray* const* inputs, uint32_t blocks,
                                                    uint32_t threads, int flags, kvCallError* error) {
    if (module == nullptr || inputs == nullptr) {
        setError(error, kvCALL_BAD_ARGUMENT_ID, "no module or no inputs");
        return nullptr;
    }
    // wasNaNY alone may be null, because search() puts each block's own flags in its place.
    for (size_t i = 0; i < kInputs; ++i)
        if (i != kdtree::kWasNaNY && inputs[i] == nullptr) {
            setError(error, kvCALL_BAD_ARGUMENT_ID, "input " + std::to_string(i) + " is null");
            return nullptr;
        }
    const kvArray* X = inputs[kdtree::kX];
    const kvArray* Y = inputs[kdtree::kY];
    const kvClassID classId = kvStoredClassID(Y);
    const uint32_t D = kvGetM(X);
    // Refusing an empty Y also keeps the clamp of the block count below valid, as its upper bound
    // is then at least 1.
    if ((classId != kvDOUBLE_CLASS && classId != kvSINGLE_CLASS) || kvIsSparse(Y) || kvIsComplex(Y) || D == 0 ||
        kvGetM(Y) != D || kvGetN(Y) == 0) {
        setError(error, kvCALL_BAD_ARGUMENT_ID, "Y must be a dense real double or single matrix of D rows");
        return nullptr;
    }
    const int kept = flags & (kvBLOCK_SEARCH_DISTANCES | kvBLOCK_SEARCH_SORT_BY_INDEX | kvBLOCK_SEARCH_LENGTHS_ONLY);
    // The first test refuses unknown bits, the second more than one known bit: 5 & 4 is 4 and is
    // refused, while 4 & 3 is 0 and passes.
    if (kept != flags || (kept != 0 && (kept & (kept - 1)) != 0)) {
        setError(error, kvCALL_BAD_ARGUMENT_ID, "the flags ask for distances, sorted rows or lengths alone, one of them");
        return nullptr;
    }
    try {
        auto search = std::make_unique<kvBlockSearch>();
        search->module = module;
        std::copy(inputs, inputs + kInputs, search->inputs.begin());
        search->flags = flags;
        search->classId = classId;
        search->elementSize = kvGetElementSize(Y);
        search->D = D;
        const uint32_t ny = kvGetN(Y);
        const uint32_t count = std::clamp<uint32_t>(blocks, 1, ny);
        // A single block holds every query anyway, so the columns keep their own order and no slab
        // order is computed.
        if (count == 1) {
            search->order.resize(ny);
            for (uint32_t q = 0; q < ny; ++q) search->order[q] = q;
        } else if (classId == kvDOUBLE_CLASS) {
            search->order = kdtree::slabOrder(static_cast<const double*>(kvGetData(Y)), D, ny);
        } else {
            search->order = kdtree::slabOrder(static_cast<const float*>(kvGetData(Y)), D, ny);
        }
        search->starts.resize(size_t(count) + 1);
        // Spreads the remainder over the blocks: 10 queries in 4 blocks start at 0, 2, 5, 7 and
        // end at 10. Multiplying in 64 bits avoids overflow, and as count is at most ny no block
        // is empty.
        for (uint32_t b = 0; b <= count; ++b) search->starts[b] = uint64_t(b) * ny / count;
        search->blocks.resize(count);
        const uint32_t workers = std::clamp<uint32_t>(threads, 1, count);
        search->threads.reserve(workers);
        // Workers begin at once and read the inputs, order and starts without a lock, so all of
        // these must be complete before this loop.
        for (uint32_t t = 0; t < workers; ++t) {
            try {
                search->threads.emplace_back([s = search.get()] { s->work(); });
            } catch (const std::system_error&) {
                // Without even one worker no block would ever be searched, so the start itself
                // fails.
                if (t == 0) throw;
                break;  // fewer threads search the same blocks
            }
        }
        return search.release();
    } catch (const std::exception&) {
        setError(error, kOutOfMemoryId, "out of memory or threads while starting a block search");
        return nullptr;
    }
}

extern "C" KV_API uint32_t kvBlockSearchBlocks(const kvBlockSearch* search) {
    return search == nullptr ? 0 : search->blockCount();
}

// Only reports on the block; its rows stay in the slot until kvBlockSearchTake. Returns 1 for a
// bad or taken block, 2 when its search failed and 3 when it was skipped.
extern "C" KV_API int kvBlockSearchWait(kvBlockSearch* search, uint32_t b, uint64_t* queries, uint64_t* entries,
                                        kvCallError* error) {
    if (search == nullptr || b >= search->blockCount()) {
        setError(error, kvCALL_BAD_ARGUMENT_ID, "no such block");
        return 1;
    }
    std::unique_lock<std::mutex> lock(search->mutex);
    // The state is tested before sleeping and after each wake, so a block finished earlier returns
    // at once and news of another block does not end the wait.
    search->searched.wait(lock, [&] { return search->blocks[b].state != State::Waiting; });
    const Block& block = search->blocks[b];
    switch (block.state) {
    case State::Done:
        if (queries != nullptr) *queries = block.offsets.size() - 1;
        if (entries != nullptr) *entries = static_cast<uint64_t>(block.offsets.back());
        return 0;
    case State::Failed:
        if (error != nullptr) *error = block.error;
        return 2;
    case State::Taken:
        setError(error, kvCALL_BAD_ARGUMENT_ID, "the block was taken already");
        return 1;
    default:
        setError(error, kvCALL_BAD_ARGUMENT_ID, "the block was not searched: an earlier one failed");
        return 3;
    }
}

// Rescans the slots from 0 after each wake and reports the first Done one. It does not reserve the
// block: until it is taken, another call can report the same one.
extern "C" KV_API int kvBlockSearchNext(kvBlockSearch* search, uint32_t* b, uint64_t* queries, uint64_t* entries,
                                        kvCallError* error) {
    if (search == nullptr || b == nullptr) {
        setError(error, kvCALL_BAD_ARGUMENT_ID, "no search or no block to set");
        return 1;
    }
    std::unique_lock<std::mutex> lock(search->mutex);
    for (;;) {
        // The blocks below the first failed one are each done, taken or
        // still being searched (none is skipped); those above may be skipped.
        bool waiting = false;
        for (uint32_t i = 0; i < search->blockCount(); ++i) {
            const Block& block = search->blocks[i];
            if (block.state == State::Done) {
                *b = i;
                if (queries != nullptr) *queries = block.offsets.size() - 1;
                if (entries != nullptr) *entries = static_cast<uint64_t>(block.offsets.back());
                return 0;
            }
            if (block.state == State::Waiting) waiting = true;
            if (block.state == State::Failed || block.state == State::Skipped) {
                // The failure is held back while a lower block is still being searched. With
                // states Taken, Waiting, Failed the call sleeps; block 1 is then reported once
                // done, and the error only after it has been taken.
                if (waiting) break;
                if (block.state == State::Failed && error != nullptr) *error = block.error;
                if (block.state == State::Skipped)
                    setError(error, kvCALL_BAD_ARGUMENT_ID, "the block was not searched: an earlier one failed");
                return 2;
            }
        }
        if (!waiting) {
            setError(error, kvCALL_BAD_ARGUMENT_ID, "every block has been taken");
            return 3;
        }
        // Needs no predicate, since the loop rescans every slot after any wake, a spurious one
        // included.
        search->searched.wait(lock);
    }
}

// Null output pointers are passed over, but the block is used up all the same, so whatever is not
// copied in this call is lost. The buffers must have room for the counts that wait or next
// reported.
extern "C" KV_API int kvBlockSearchTake(kvBlockSearch* search, uint32_t b, int64_t* positions, int64_t* offsets,
                                        int64_t* index, void* distances) {
    if (search == nullptr || b >= search->blockCount()) return 1;
    Block block;
    {
        // Only the move out of the slot happens under the mutex; the copying below does not hold
        // up workers that are publishing. Marking the slot Taken makes a second call return 2.
        std::lock_guard<std::mutex> lock(search->mutex);
        Block& slot = search->blocks[b];
        if (slot.state != State::Done) return 2;
        block = std::move(slot);
        slot = Block{};
        slot.state = State::Taken;
    }
    // starts and order no longer change once the workers run, so they are read without the lock.
    const uint64_t first = search->starts[b];
    const size_t queries = block.offsets.size() - 1;
    if (positions != nullptr)
        for (size_t i = 0; i < queries; ++i) positions[i] = search->order[first + i];
    if (offsets != nullptr) std::copy(block.offsets.begin(), block.offsets.end(), offsets);
    if (index != nullptr) std::copy(block.index.begin(), block.index.end(), index);
    if (distances != nullptr && !block.distances.empty())
        std::memcpy(distances, block.distances.data(), block.distances.size());
    return 0;
}

// Blocks already being searched run to their end, so this can take as long as a module call. No
// other call may be using the handle, which is gone afterwards.
extern "C" KV_API void kvBlockSearchEnd(kvBlockSearch* search) {
    if (search == nullptr) return;
    search->stop.store(true);
    // Joining must come before the delete, because the workers still use the slots, the mutex and
    // the borrowed inputs.
    for (std::thread& t : search->threads) t.join();
    delete search;
}
