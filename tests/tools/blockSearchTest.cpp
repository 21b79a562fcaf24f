// The threaded block search: for every mode, precision and cut into blocks
// and threads, the rows put back in query order are the brute-force oracle's
// (point numbers exactly, distances to the bit), the NaN queries get their
// mode's fill, and a failing call reports the module's own error.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "blockSearch.hpp"
#include "module/searchHarness.hpp"

namespace kvtest {
namespace {

using kdtree::Mode;

struct ModuleUnloader {
    void operator()(kvModule* m) const noexcept { kvModuleUnload(m); }
};

// Loaded on the first call and shared by the tests in this file until the program ends. A failed
// load leaves a null module, which shows up as a search that does not start.
kvModule* loadedModule() {
    static const std::unique_ptr<kvModule, ModuleUnloader> module(kvModuleLoad(modulePath().c_str(), nullptr));
    return module.get();
}

// Ends the search when its owner leaves scope, including when an ASSERT returns early from a test.
struct SearchEnder {
    void operator()(kvBlockSearch* s) const noexcept { kvBlockSearchEnd(s); }
};
using BlockSearch = std::unique_ptr<kvBlockSearch, SearchEnder>;

// Rows per query as the blocks give them back, put in query order.
template <typename T>
struct Gathered {
    // Point numbers from 0; the rows stay empty when only lengths are asked for.
    std::vector<std::vector<int64_t>> index;
    // Holds zeros, not distances, when the search ran without the distances flag.
    std::vector<std::vector<T>> dist;
    std::vector<int64_t> lengths;
};

// Takes the blocks in order (kvBlockSearchWait), or as they are searched
// (kvBlockSearchNext) when `asSearched`.
template <typename T>
Gathered<T> searchInBlocks(const kdtree::SearchInputs& inputs, uint32_t ny, uint32_t blocks, uint32_t threads,
                           int flags, bool asSearched = false) {
    kvCallError error{};
    const BlockSearch search(kvBlockSearchStart(loadedModule(), inputs.handles().data(), blocks, threads, flags, &error));
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void. The rows are sized
    // before the null check below, so a caller can still index every query after a failed start.
    EXPECT_NE(search, nullptr) << error.identifier << ": " << error.message;
    Gathered<T> out;
    out.index.resize(ny);
    out.dist.resize(ny);
    out.lengths.resize(ny);
    const bool lengthsOnly = (flags & kvBLOCK_SEARCH_LENGTHS_ONLY) != 0;
    if (!search) return out;
    std::vector<bool> seen(ny, false);
    // The search is asked for its block count because it can be lower than requested: 50 blocks
    // over 5 queries become 5.
    for (uint32_t taken = 0; taken < kvBlockSearchBlocks(search.get()); ++taken) {
        // Used as it is when waiting by number; kvBlockSearchNext overwrites it with the block it
        // hands out.
        uint32_t b = taken;
        uint64_t queries = 0;
        uint64_t entries = 0;
        if (asSearched) {
            EXPECT_EQ(kvBlockSearchNext(search.get(), &b, &queries, &entries, &error), 0) << error.identifier;
        } else {
            EXPECT_EQ(kvBlockSearchWait(search.get(), b, &queries, &entries, &error), 0) << error.identifier;
        }
        // Offsets count from the start of the block and have one entry more than the queries: rows
        // of 5 and 3 entries give 0, 5, 8, and query i owns the entries from offsets[i] up to
        // offsets[i + 1].
        std::vector<int64_t> positions(queries), offsets(queries + 1), index(lengthsOnly ? 0 : entries);
        // Sized even when no distances are requested, because the copy into out.dist below reads
        // it in that case too.
        std::vector<T> dist(entries);
        EXPECT_EQ(kvBlockSearchTake(search.get(), b, positions.data(), offsets.data(),
                                    lengthsOnly ? nullptr : index.data(),
                                    (flags & kvBLOCK_SEARCH_DISTANCES) != 0 ? dist.data() : nullptr),
                  0);
        // A block can be taken only once. The second call is expected to be refused, so it gets no
        // buffers.
        EXPECT_NE(kvBlockSearchTake(search.get(), b, nullptr, nullptr, nullptr, nullptr), 0) << "taken twice";
        for (uint64_t i = 0; i < queries; ++i) {
            // The position is the query's number in the whole of Y, which is what puts the rows
            // back in query order.
            const auto q = static_cast<size_t>(positions[i]);
            EXPECT_FALSE(seen[q]) << "query " << q << " in two blocks";
            seen[q] = true;
            out.lengths[q] = offsets[i + 1] - offsets[i];
            if (lengthsOnly) continue;
            out.index[q].assign(index.begin() + offsets[i], index.begin() + offsets[i + 1]);
            out.dist[q].assign(dist.begin() + offsets[i], dist.begin() + offsets[i + 1]);
        }
    }
    // Together with the check for repeats above, this shows that the blocks split the queries with
    // none lost and none doubled.
    for (uint32_t q = 0; q < ny; ++q) EXPECT_TRUE(seen[q]) << "query " << q << " in no block";
    uint32_t b = 0;
    // With nothing left, the call has to return a failure instead of waiting for another block;
    // this holds also when the blocks were taken by number.
    EXPECT_NE(kvBlockSearchNext(search.get(), &b, nullptr, nullptr, &error), 0) << "every block taken";
    return out;
}

template <typename T>
struct BlockSearchTest : ::testing::Test {};
using ElementTypes = ::testing::Types<double, float>;
TYPED_TEST_SUITE(BlockSearchTest, ElementTypes);

// Each case is computed once by the oracle and then searched under every cut, three times per cut:
// with distances, sorted by point number, and for lengths only. The cut must not change any row.
TYPED_TEST(BlockSearchTest, EveryCutGivesTheOraclesRowsInQueryOrder) {
    using T = TypeParam;
    std::vector<T> X = uniformPoints<T>(3, 900, 301);
    sprinkleNaN(X, 3, 0.01, 302);
    // Thirty values are ten points: 0 to 9 are repeated as 100 to 109. Copying after the NaNs are
    // set keeps each pair identical, NaNs included.
    std::copy_n(X.begin(), 30, X.begin() + 300);  // repeated points: equal distances
    std::vector<T> Y = uniformPoints<T>(3, 97, 303, -1.1, 1.1);
    // The second coordinate of query 5, so that a NaN query sits among ordinary ones.
    Y[3 * 5 + 1] = std::numeric_limits<T>::quiet_NaN();
    Y[3 * 60] = std::numeric_limits<T>::infinity();
    // Queries 40 and 41 become copies of points 100 and 101, which also equal points 0 and 1, so
    // equal distances compete for the same ranks.
    std::copy_n(X.begin() + 300, 6, Y.begin() + 3 * 40);  // queries on repeated points
    const SearchProblem<T> problem(3, std::move(X), std::move(Y), 16);

    struct Case {
        Mode mode;
        double value;
        double p;
    };
    // The value is K for Knn and Ties and the radius for Radius.
    const Case cases[] = {{Mode::Knn, 5, 2}, {Mode::Knn, 1, 1}, {Mode::Ties, 3, 2},
                          {Mode::Ties, 2, std::numeric_limits<double>::infinity()},
                          {Mode::Radius, 0.3, 2}, {Mode::Radius, 0.25, 0.5}};
    // Pairs of blocks and threads. With 97 queries, 97 blocks hold one query each, and 500 asks
    // for more blocks than there are queries.
    const uint32_t cuts[][2] = {{1, 1}, {3, 2}, {7, 3}, {97, 4}, {500, 2}};
    for (const Case& c : cases) {
        const Expected<T> expected = problem.expected(c.mode, c.value, c.p);
        const kdtree::SearchInputs inputs = problem.inputs(c.mode, c.value, c.p);
        for (const auto& cut : cuts) {
            SCOPED_TRACE("mode " + std::to_string(int(c.mode)) + " value " + std::to_string(c.value) + " p " +
                         std::to_string(c.p) + " blocks " + std::to_string(cut[0]) + " threads " +
                         std::to_string(cut[1]));
            // Odd block counts take the blocks as they are searched, and the 500 cut takes them by
            // number, so both ways are compared with the oracle.
            const Gathered<T> got = searchInBlocks<T>(inputs, problem.ny, cut[0], cut[1], kvBLOCK_SEARCH_DISTANCES,
                                                      cut[0] % 2 == 1);
            for (uint32_t q = 0; q < problem.ny; ++q) {
                // ASSERT, because the loop below indexes the expected row by the length of the row
                // received.
                ASSERT_EQ(got.index[q].size(), expected.idx[q].size()) << "query " << q;
                for (size_t j = 0; j < got.index[q].size(); ++j) {
                    // The oracle numbers points from 1 and the block search from 0.
                    EXPECT_EQ(double(got.index[q][j] + 1), expected.idx[q][j]) << "query " << q << " rank " << j;
                    // Compared by bits, since a NaN distance would never equal itself under ==.
                    EXPECT_TRUE(sameBits(got.dist[q][j], expected.dist[q][j])) << "query " << q << " rank " << j;
                }
            }
            // Without distances, and with each row by ascending point number.
            const Gathered<T> sorted = searchInBlocks<T>(inputs, problem.ny, cut[0], cut[1],
                                                         kvBLOCK_SEARCH_SORT_BY_INDEX);
            for (uint32_t q = 0; q < problem.ny; ++q) {
                std::vector<int64_t> want;
                for (double v : expected.idx[q]) want.push_back(static_cast<int64_t>(v) - 1);
                // The oracle's row is in distance order, so it is put in point order before
                // comparing.
                std::sort(want.begin(), want.end());
                EXPECT_EQ(sorted.index[q], want) << "query " << q;
            }
            // No index or distance buffer is passed here; the lengths come from the offsets alone.
            const Gathered<T> lengths = searchInBlocks<T>(inputs, problem.ny, cut[0], cut[1],
                                                          kvBLOCK_SEARCH_LENGTHS_ONLY);
            for (uint32_t q = 0; q < problem.ny; ++q)
                EXPECT_EQ(size_t(lengths.lengths[q]), expected.idx[q].size()) << "query " << q;
        }
    }
}

// Starting succeeds although K is bad, because the module judges K only when a block is searched.
// The error therefore arrives through the wait or next call, and both ways are tried on separate
// searches.
TEST(BlockSearch, AFailingCallReportsTheModulesErrorAndTheLaterBlocksStop) {
    const SearchProblem<double> problem(2, uniformPoints<double>(2, 200, 311), uniformPoints<double>(2, 40, 312));
    kdtree::SearchInputs inputs = problem.inputs(Mode::Knn, 3, 2);
    inputs.replace(kdtree::kNumNN, kv::makeScalar(0));  // K = 0: refused by the input phase
    kvCallError error{};
    const BlockSearch search(kvBlockSearchStart(loadedModule(), inputs.handles().data(), 8, 3, 0, &error));
    ASSERT_NE(search, nullptr);
    ASSERT_NE(kvBlockSearchWait(search.get(), 0, nullptr, nullptr, &error), 0);
    EXPECT_EQ(std::string(error.identifier), errorId("BadNumNN")) << error.message;
    for (uint32_t b = 1; b < kvBlockSearchBlocks(search.get()); ++b)
        EXPECT_NE(kvBlockSearchWait(search.get(), b, nullptr, nullptr, &error), 0) << "block " << b;
    // Taken as they come, the blocks give the same error and no block.
    const BlockSearch again(kvBlockSearchStart(loadedModule(), inputs.handles().data(), 8, 3, 0, &error));
    ASSERT_NE(again, nullptr);
    uint32_t b = 99;
    // Cleared so that the identifier checked below must come from this call and not from the waits
    // above.
    error = kvCallError{};
    EXPECT_NE(kvBlockSearchNext(again.get(), &b, nullptr, nullptr, &error), 0);
    EXPECT_EQ(std::string(error.identifier), errorId("BadNumNN")) << error.message;
}

// Bad arguments are refused at the start, with a null search. Too many blocks are no error: the
// count is lowered instead.
TEST(BlockSearch, RefusesWhatItCannotCut) {
    const SearchProblem<double> problem(2, uniformPoints<double>(2, 50, 321), uniformPoints<double>(2, 5, 322));
    kvCallError error{};
    EXPECT_EQ(kvBlockSearchStart(nullptr, problem.inputs(Mode::Knn, 1, 2).handles().data(), 2, 2, 0, &error), nullptr);
    EXPECT_EQ(std::string(error.identifier), kvCALL_BAD_ARGUMENT_ID);

    // The replacement Y keeps the 2-by-5 shape, so only its int32 class can be the reason for the
    // refusal.
    kdtree::SearchInputs wrongY = problem.inputs(Mode::Knn, 1, 2);
    const kv::Array Y = kv::makeNumeric(kvINT32_CLASS, 2, 5, std::vector<double>(10, 1));
    wrongY.borrow(kdtree::kY, Y.get());
    EXPECT_EQ(kvBlockSearchStart(loadedModule(), wrongY.handles().data(), 2, 2, 0, &error), nullptr);
    EXPECT_EQ(std::string(error.identifier), kvCALL_BAD_ARGUMENT_ID);

    const kdtree::SearchInputs inputs = problem.inputs(Mode::Radius, 0.5, 2);
    // The named flags are each accepted alone in the test above; here it is their combinations
    // that must be refused.
    for (const int flags : {kvBLOCK_SEARCH_DISTANCES | kvBLOCK_SEARCH_SORT_BY_INDEX,
                            kvBLOCK_SEARCH_SORT_BY_INDEX | kvBLOCK_SEARCH_LENGTHS_ONLY, 8})
        EXPECT_EQ(kvBlockSearchStart(loadedModule(), inputs.handles().data(), 2, 2, flags, &error), nullptr)
            << "flags " << flags;
    // More blocks than queries: one query per block.
    const BlockSearch search(kvBlockSearchStart(loadedModule(), inputs.handles().data(), 50, 2, 0, &error));
    ASSERT_NE(search, nullptr);
    EXPECT_EQ(kvBlockSearchBlocks(search.get()), 5u);
    // Blocks are numbered from 0 to 4, so waiting for number 5 has to fail at once and not block.
    EXPECT_NE(kvBlockSearchWait(search.get(), 5, nullptr, nullptr, &error), 0);
}

}  // namespace
}  // namespace kvtest
