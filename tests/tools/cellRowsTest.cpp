// The rows of a cell laid end to end: offsets and values in element order,
// unset and empty elements as empty rows, and a refusal (never a throw) for
// anything that is not a cell of rows of the asked class or does not fit.
#include <gtest/gtest.h>

#include <vector>

#include "cellRows.hpp"
#include "kvHost.hpp"

namespace {

kv::Array threeRows() {
    std::vector<kv::Array> elements;
    elements.push_back(kv::makeDouble(1, 2, {5, 6}));
    elements.push_back(nullptr);                           // unset (a NaN query in ties mode)
    elements.push_back(kv::makeDouble(1, 0, {}));          // no hit
    elements.push_back(kv::makeDouble(1, 3, {7, 8, 9}));
    return kv::makeCell(4, 1, std::move(elements));
}

TEST(CellRows, OffsetsAndValuesFollowTheElementOrder) {
    const kv::Array cell = threeRows();
    std::vector<uint64_t> offsets(5, 99);
    ASSERT_EQ(kvCellRowOffsets(cell.get(), kvDOUBLE_CLASS, offsets.data()), 0);
    EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 2, 2, 2, 5}));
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
    uint64_t offset = 7;
    EXPECT_EQ(kvCellRowOffsets(empty.get(), kvDOUBLE_CLASS, &offset), 0);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(kvCellRowValues(empty.get(), kvDOUBLE_CLASS, nullptr, 0), 0);
}

TEST(CellRows, RefusesWhatIsNotACellOfRowsOfTheClassOrDoesNotFit) {
    const kv::Array cell = threeRows();
    std::vector<uint64_t> offsets(5);
    std::vector<double> values(5);
    EXPECT_NE(kvCellRowOffsets(cell.get(), kvSINGLE_CLASS, offsets.data()), 0);
    EXPECT_NE(kvCellRowValues(cell.get(), kvSINGLE_CLASS, values.data(), 5), 0);
    EXPECT_NE(kvCellRowValues(cell.get(), kvDOUBLE_CLASS, values.data(), 4), 0);
    EXPECT_NE(kvCellRowValues(cell.get(), kvDOUBLE_CLASS, nullptr, 5), 0);

    const kv::Array matrix = kv::makeDouble(1, 1, {1});
    EXPECT_NE(kvCellRowOffsets(matrix.get(), kvDOUBLE_CLASS, offsets.data()), 0);
    EXPECT_NE(kvCellRowOffsets(nullptr, kvDOUBLE_CLASS, offsets.data()), 0);
    EXPECT_NE(kvCellRowOffsets(cell.get(), kvDOUBLE_CLASS, nullptr), 0);

    std::vector<kv::Array> elements;
    elements.push_back(kv::makeComplexDouble(1, 1, {1}, {2}));
    const kv::Array complexRows = kv::makeCell(1, 1, std::move(elements));
    EXPECT_NE(kvCellRowOffsets(complexRows.get(), kvDOUBLE_CLASS, offsets.data()), 0);
}

}  // namespace
