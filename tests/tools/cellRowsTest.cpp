// The rows of a cell laid end to end: offsets and values in element order,
// unset and empty elements as empty rows, and a refusal (never a throw) for
// anything that is not a cell of rows of the asked class or does not fit.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "cellRows.hpp"
#include "kvHost.hpp"

namespace {

// Four elements despite the name: rows of 2 and 3 values with an unset and an empty element
// between them. Laid end to end they give 5 values, and the tests below rely on these counts.
kv::Array threeRows() {
    std::vector<kv::Array> elements;
    elements.push_back(kv::makeDouble(1, 2, {5, 6}));
    elements.push_back(nullptr);                           // unset (a NaN query in ties mode)
    elements.push_back(kv::makeDouble(1, 0, {}));          // no hit
    elements.push_back(kv::makeDouble(1, 3, {7, 8, 9}));
    return kv::makeCell(4, 1, std::move(elements));
}

// Offsets have one entry more than the cell has elements, and entry i to entry i + 1 bounds row i.
// The last row is thus values[2] up to values[5], and the two rows without values repeat the
// offset 2.
TEST(CellRows, OffsetsAndValuesFollowTheElementOrder) {
    const kv::Array cell = threeRows();
    // Filled with 99 so that an entry left unwritten, the leading 0 included, would show.
    std::vector<uint64_t> offsets(5, 99);
    ASSERT_EQ(kvCellRowOffsets(cell.get(), kvDOUBLE_CLASS, offsets.data()), 0);
    EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 2, 2, 2, 5}));
    // The last offset, 5, is the size the value buffer needs, so a caller can ask for the offsets
    // first and allocate from them.
    std::vector<double> values(5);
    ASSERT_EQ(kvCellRowValues(cell.get(), kvDOUBLE_CLASS, values.data(), values.size()), 0);
    EXPECT_EQ(values, (std::vector<double>{5, 6, 7, 8, 9}));
}

TEST(CellRows, SingleRowsAndAnEmptyCell) {
    std::vector<kv::Array> elements;
    elements.push_back(kv::makeSingle(1, 2, {1.5f, 2.5f}));
    const kv::Array cell = kv::makeCell(1, 1, std::move(elements));
    std::vector<float> values(2);
    ASSERT_EQ(kvCellRowValues(cell.get(), kvSINGLE_CLASS, values.data(), 2), 0);
    EXPECT_EQ(values, (std::vector<float>{1.5f, 2.5f}));

    const kv::Array empty = kv::makeCell(0, 1, {});
    // Even a cell without elements has one offset to write. Starting at 7 shows that the 0 really
    // comes from the call.
    uint64_t offset = 7;
    EXPECT_EQ(kvCellRowOffsets(empty.get(), kvDOUBLE_CLASS, &offset), 0);
    EXPECT_EQ(offset, 0u);
    // A null buffer is accepted here because there is nothing to write. With 5 values to write,
    // the next test expects it to be refused.
    EXPECT_EQ(kvCellRowValues(empty.get(), kvDOUBLE_CLASS, nullptr, 0), 0);
}

TEST(CellRows, RefusesWhatIsNotACellOfRowsOfTheClassOrDoesNotFit) {
    const kv::Array cell = threeRows();
    std::vector<uint64_t> offsets(5);
    std::vector<double> values(5);
    // The rows hold doubles, so asking for singles must fail instead of converting them.
    EXPECT_NE(kvCellRowOffsets(cell.get(), kvSINGLE_CLASS, offsets.data()), 0);
    EXPECT_NE(kvCellRowValues(cell.get(), kvSINGLE_CLASS, values.data(), 5), 0);
    // Room for 4 values is one short of the 5 in the cell.
    EXPECT_NE(kvCellRowValues(cell.get(), kvDOUBLE_CLASS, values.data(), 4), 0);
    EXPECT_NE(kvCellRowValues(cell.get(), kvDOUBLE_CLASS, nullptr, 5), 0);

    const kv::Array matrix = kv::makeDouble(1, 1, {1});
    EXPECT_NE(kvCellRowOffsets(matrix.get(), kvDOUBLE_CLASS, offsets.data()), 0);
    EXPECT_NE(kvCellRowOffsets(nullptr, kvDOUBLE_CLASS, offsets.data()), 0);
    EXPECT_NE(kvCellRowOffsets(cell.get(), kvDOUBLE_CLASS, nullptr), 0);

    std::vector<kv::Array> elements;
    // Complex rows are refused even when the double class is asked for.
    elements.push_back(kv::makeComplexDouble(1, 1, {1}, {2}));
    const kv::Array complexRows = kv::makeCell(1, 1, std::move(elements));
    EXPECT_NE(kvCellRowOffsets(complexRows.get(), kvDOUBLE_CLASS, offsets.data()), 0);
}

// Rows of 1-based point numbers found for the 0-based points {4, 0, 2, 6}.
TEST(CellRows, PairsKeepEachLaterPointOfARowAndCountWhatDidNotFit) {
    const kv::Array cell = threeRows();  // rows {5, 6}, unset, {}, {7, 8, 9}
    // Row i belongs to points[i]. Row 0 is for point 4, and its entry 6 names point 5, giving the
    // pair (4, 5). Row 3 is for point 7, and its entry 9 names point 8, giving (7, 8).
    const std::vector<int64_t> points{4, 0, 2, 7};
    std::vector<int64_t> first(4, -1), second(4, -1);
    uint64_t needed = 99;
    ASSERT_EQ(kvCellRowPairs(cell.get(), kvDOUBLE_CLASS, points.data(), first.data(), second.data(), 4, &needed), 0);
    EXPECT_EQ(needed, 2u);  // 5 - 1 = 4 is the row's own point; 7 and 8 (6, 7) are not above 7
    EXPECT_EQ(std::vector<int64_t>(first.begin(), first.begin() + 2), (std::vector<int64_t>{4, 7}));
    EXPECT_EQ(std::vector<int64_t>(second.begin(), second.begin() + 2), (std::vector<int64_t>{5, 8}));

    std::vector<int64_t> one(1, -1), other(1, -1);
    ASSERT_EQ(kvCellRowPairs(cell.get(), kvDOUBLE_CLASS, points.data(), one.data(), other.data(), 1, &needed), 0);
    EXPECT_EQ(needed, 2u) << "a short capacity still counts every pair";
    EXPECT_EQ(one[0], 4);
    EXPECT_EQ(other[0], 5);
    // With capacity 0 both outputs may be null, so a first call can count the pairs and a second
    // can fill buffers of that size.
    ASSERT_EQ(kvCellRowPairs(cell.get(), kvDOUBLE_CLASS, points.data(), nullptr, nullptr, 0, &needed), 0);
    EXPECT_EQ(needed, 2u);
}

TEST(CellRows, PairsOfARowComeInAscendingOrder) {
    // Rows come nearest first; each row's pairs leave in point order, the
    // rows in their own order.
    std::vector<kv::Array> elements;
    // As 0-based points these are 2, 9, 3 and 6. Point 2 itself drops out, and the rest leave
    // sorted as 3, 6, 9.
    elements.push_back(kv::makeDouble(1, 4, {3, 10, 4, 7}));  // for point 2, whose own number is 3
    // As 0-based points these are 8, 1 and 5, all above 0, so all three stay and leave as 1, 5, 8.
    elements.push_back(kv::makeDouble(1, 3, {9, 2, 6}));      // for point 0
    const kv::Array cell = kv::makeCell(2, 1, std::move(elements));
    const std::vector<int64_t> points{2, 0};
    // Three pairs from each row fill the 6 places exactly, so the whole vectors can be compared
    // below.
    std::vector<int64_t> first(6, -1), second(6, -1);
    uint64_t needed = 0;
    ASSERT_EQ(kvCellRowPairs(cell.get(), kvDOUBLE_CLASS, points.data(), first.data(), second.data(), 6, &needed), 0);
    EXPECT_EQ(needed, 6u);
    EXPECT_EQ(first, (std::vector<int64_t>{2, 2, 2, 0, 0, 0}));
    EXPECT_EQ(second, (std::vector<int64_t>{3, 6, 9, 1, 5, 8}));
}

TEST(CellRows, PairsRefuseWhatNamesNoPoint) {
    const std::vector<int64_t> points{0};
    int64_t first = 0, second = 0;
    uint64_t needed = 0;
    // Point numbers must be whole and at least 1: 0 and -1 lie below the range, 2.5 is not whole,
    // 1e300 fits no 64-bit integer, and NaN fails every ordered comparison.
    for (const double bad : {0.0, 2.5, -1.0, 1e300, std::numeric_limits<double>::quiet_NaN()}) {
        std::vector<kv::Array> elements;
        // The leading 2 is a good entry, giving the pair (0, 1) that fits the capacity of 1, so
        // only the second entry can cause the refusal.
        elements.push_back(kv::makeDouble(1, 2, {2, bad}));
        const kv::Array cell = kv::makeCell(1, 1, std::move(elements));
        EXPECT_NE(kvCellRowPairs(cell.get(), kvDOUBLE_CLASS, points.data(), &first, &second, 1, &needed), 0) << bad;
    }
    const kv::Array cell = threeRows();
    EXPECT_NE(kvCellRowPairs(cell.get(), kvSINGLE_CLASS, points.data(), &first, &second, 1, &needed), 0);
    EXPECT_NE(kvCellRowPairs(cell.get(), kvDOUBLE_CLASS, nullptr, &first, &second, 1, &needed), 0);
    // The count is a required output, unlike the two pair buffers, which may be null at capacity
    // 0.
    EXPECT_NE(kvCellRowPairs(cell.get(), kvDOUBLE_CLASS, points.data(), &first, &second, 1, nullptr), 0);
    const kv::Array matrix = kv::makeDouble(1, 1, {1});
    EXPECT_NE(kvCellRowPairs(matrix.get(), kvDOUBLE_CLASS, points.data(), &first, &second, 1, &needed), 0);
}

}  // namespace
