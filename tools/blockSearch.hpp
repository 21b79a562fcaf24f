// One search-module call's queries searched as blocks of query columns, one
// module call per block, on threads of its own, for a host that cannot run
// its own threads in parallel (Python, whose interpreter lock every thread
// would wait for before and after each call). The blocks are runs of the
// queries in slab order (slabOrder.hpp); each block's inputs are those of
// the whole call but for its columns of Y and their NaN flags. The module
// answers each query on its own, so the results are those of one call over
// all queries, whatever the number of blocks and threads. Each block's
// outputs are read into flat rows and destroyed on the thread that made
// them; the caller takes the blocks in order while later ones are searched.
// Nothing here throws: every failure is a result.
#pragma once

#include <cstdint>

#include "kv.h"
#include "kvCall.h"

extern "C" {

typedef struct kvBlockSearch kvBlockSearch;

enum {
    // Read the distances (the second output) too; otherwise only the
    // point numbers are asked for.
    kvBLOCK_SEARCH_DISTANCES = 1,
    // Each row's point numbers in ascending order instead of nearest first
    // (without distances only).
    kvBLOCK_SEARCH_SORT_BY_INDEX = 2,
    // Only the rows' lengths: no point numbers are kept (nor distances).
    kvBLOCK_SEARCH_LENGTHS_ONLY = 4,
};

// Starts searching. `inputs` are the module's sixteen inputs, borrowed until
// kvBlockSearchEnd; inputs[1] (Y) holds every query, a dense real double or
// single matrix of D = rows-of-X rows, and inputs[13] is not read: each
// block's wasNaNY flags its columns that hold a NaN. The queries are cut
// into `blocks` blocks (at most one per query, at least one) searched on
// min(threads, blocks) threads, each taking the next block as it finishes.
// Returns null, with *error filled in, when the arguments are refused.
KV_API kvBlockSearch* kvBlockSearchStart(kvModule* module, const kvArray* const* inputs, uint32_t blocks,
                                         uint32_t threads, int flags, kvCallError* error);

// The number of blocks the queries were cut into.
KV_API uint32_t kvBlockSearchBlocks(const kvBlockSearch* search);

// Waits until block b has been searched. Returns 0 with its number of
// queries and of entries (the rows' lengths summed) set; non-zero, with
// *error filled in, when its module call or the reading of its outputs
// failed, or when it was not searched because another block failed first
// (the lowest-numbered failing block reports its own error, so a caller
// taking the blocks in order meets it first).
KV_API int kvBlockSearchWait(kvBlockSearch* search, uint32_t b, uint64_t* queries, uint64_t* entries,
                             kvCallError* error);

// Waits until some block not taken yet has been searched, so that a caller
// busy with one block does not wait on a slow one while others are ready:
// sets *b to the lowest-numbered such block, with its numbers of queries and
// entries, and returns 0. Returns non-zero, with *error filled in, once every
// block below the lowest-numbered failing one has been taken (that block's
// error: the one a caller taking the blocks in order meets), or when every
// block has been taken.
KV_API int kvBlockSearchNext(kvBlockSearch* search, uint32_t* b, uint64_t* queries, uint64_t* entries,
                             kvCallError* error);

// Copies a searched block out and frees it (once per block, after a
// successful wait or next): `positions` (its queries' column numbers in Y, 0-based),
// `offsets` (queries + 1 values; row i is [offsets[i], offsets[i + 1])),
// `index` (0-based point numbers; not written when only the lengths were
// asked for) and, when asked for at the start, `distances` (entries values
// of Y's class). Returns non-zero when the block
// is not ready or was taken already.
KV_API int kvBlockSearchTake(kvBlockSearch* search, uint32_t b, int64_t* positions, int64_t* offsets,
                             int64_t* index, void* distances);

// Stops handing out blocks, waits for those being searched and frees
// everything, the blocks not taken included. Accepts null.
KV_API void kvBlockSearchEnd(kvBlockSearch* search);
}
