// The row gather: rows in the order asked for, any row size, and positions
// outside the table refused before anything is written.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rowGather.hpp"

namespace {

// Gathers rows from small tables and compares the whole output, so a wrong row, a wrong order or a
// stray write shows. One case covers valid requests, the other refused ones.
TEST(RowGather, CopiesTheRowsAskedForInTheirOrder) {
    const std::vector<double> table{0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32};  // 4 rows of 3
    // Row 3 is asked for twice and row 1 not at all, so positions need be neither unique nor
    // complete.
    const std::vector<int64_t> positions{3, 0, 3, 2};
    std::vector<double> out(12, -1);
    ASSERT_EQ(kvGatherRows(table.data(), 4, 3 * sizeof(double), positions.data(), 4, out.data()), 0);
    EXPECT_EQ(out, (std::vector<double>{30, 31, 32, 0, 1, 2, 30, 31, 32, 20, 21, 22}));

    const std::vector<float> narrow{1, 2, 3};  // rows of one float
    const std::vector<int64_t> back{2, 1, 0};
    std::vector<float> reversed(3, 0);
    ASSERT_EQ(kvGatherRows(narrow.data(), 3, sizeof(float), back.data(), 3, reversed.data()), 0);
    EXPECT_EQ(reversed, (std::vector<float>{3, 2, 1}));
    EXPECT_EQ(kvGatherRows(nullptr, 0, 8, nullptr, 0, nullptr), 0) << "nothing to copy";
}

TEST(RowGather, RefusesAPositionOutsideTheTableAndWritesNothing) {
    const std::vector<double> table{1, 2, 3, 4};  // 2 rows of 2
    for (const int64_t bad : {int64_t{2}, int64_t{-1}, INT64_MAX}) {
        // The valid position comes first: a gather that checked each position only as it copied
        // would already have written row 1, {3, 4}, before refusing.
        const std::vector<int64_t> positions{1, bad};
        std::vector<double> out(4, -1);
        EXPECT_NE(kvGatherRows(table.data(), 2, 2 * sizeof(double), positions.data(), 2, out.data()), 0) << bad;
        EXPECT_EQ(out, std::vector<double>(4, -1)) << bad;
    }
    const std::vector<int64_t> one{0};
    double out[2] = {};
    // Each pointer is null in turn while the counts are not zero, unlike the empty call above,
    // which succeeds.
    EXPECT_NE(kvGatherRows(nullptr, 2, 16, one.data(), 1, out), 0);
    EXPECT_NE(kvGatherRows(table.data(), 2, 16, nullptr, 1, out), 0);
    EXPECT_NE(kvGatherRows(table.data(), 2, 16, one.data(), 1, nullptr), 0);
}

}  // namespace
