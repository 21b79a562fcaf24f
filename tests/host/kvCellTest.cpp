// Cell ownership: a cell owns what is stored in it, an unset element is not an
// empty array, and every way of replacing or destroying elements leaves the
// live-array count exactly where ownership says it should be.
#include <gtest/gtest.h>

#include <vector>

#include "kv.h"
#include "kvHost.hpp"
#include "kvHostControl.h"
#include "kvHostError.hpp"

namespace {

using kv::Array;

class CellTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(kvLiveArrayCount(), live_) << "arrays leaked or freed twice"; }
    uint64_t live_ = kvLiveArrayCount();
};

TEST_F(CellTest, UnsetIsDistinctFromEmpty) {
    std::vector<Array> elements;
    elements.push_back(nullptr);
    elements.push_back(kv::makeEmpty());
    const Array cell = kv::makeCell(2, 1, std::move(elements));
    EXPECT_EQ(kvGetCell(cell.get(), 0), nullptr);
    const kvArray* empty = kvGetCell(cell.get(), 1);
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(kvIsEmpty(empty));
    EXPECT_EQ(kvGetCell(cell.get(), 2), nullptr) << "out of range reads as unset";
    EXPECT_EQ(kvGetCell(empty, 0), nullptr) << "a non-cell has no elements";
}

TEST_F(CellTest, DestroyingTheCellFreesNestedElements) {
    Array inner = kv::makeCell(1, 2, [] {
        std::vector<Array> e;
        e.push_back(kv::makeScalar(1));
        e.push_back(kv::makeString("x"));
        return e;
    }());
    std::vector<Array> outerElements;
    outerElements.push_back(std::move(inner));
    outerElements.push_back(kv::makeDouble(1, 3, {1, 2, 3}));
    Array outer = kv::makeCell(1, 2, std::move(outerElements));
    EXPECT_EQ(kvLiveArrayCount(), live_ + 5);
    EXPECT_EQ(kv::toDoubles(kvGetCell(kvGetCell(outer.get(), 0), 1)), (std::vector<double>{'x'}));
    outer.reset();
}

TEST_F(CellTest, StoringReplacesAndDestroysThePreviousElement) {
    const Array cell = Array(kvCreateCellMatrix_730(1, 1));
    kvSetCell_730(cell.get(), 0, kv::makeScalar(1).release());
    kvArray* second = kv::makeScalar(2).release();
    kvSetCell_730(cell.get(), 0, second);
    EXPECT_EQ(kvLiveArrayCount(), live_ + 2);
    kvSetCell_730(cell.get(), 0, second);  // storing the same array again changes nothing
    EXPECT_EQ(kvGetScalar(kvGetCell(cell.get(), 0)), 2.0);
    kvSetCell_730(cell.get(), 0, nullptr);
    EXPECT_EQ(kvGetCell(cell.get(), 0), nullptr);
    EXPECT_EQ(kvLiveArrayCount(), live_ + 1);
}

TEST_F(CellTest, DestroyingAStoredElementUnsetsItsSlot) {
    const Array cell = Array(kvCreateCellMatrix_730(2, 1));
    kvArray* element = kv::makeScalar(3).release();
    kvSetCell_730(cell.get(), 1, element);
    kvDestroyArray(element);
    EXPECT_EQ(kvGetCell(cell.get(), 1), nullptr);
}

TEST_F(CellTest, RefusedStoresChangeNothing) {
    const Array a = Array(kvCreateCellMatrix_730(1, 1));
    const Array c = Array(kvCreateCellMatrix_730(1, 1));
    kvArray* b = kvCreateCellMatrix_730(1, 1);
    ASSERT_EQ(kvSetCell_730(a.get(), 0, b), 0);  // a owns b
    const Array x = kv::makeScalar(1);
    const Array notCell = kv::makeScalar(2);

    const auto refused = [](int rc) {
        EXPECT_NE(rc, 0);
        EXPECT_STREQ(kvLastErrorIdentifier(), "kv:badArgument");
    };
    refused(kvSetCell_730(a.get(), 1, x.get()));     // index out of range
    refused(kvSetCell_730(notCell.get(), 0, x.get()));  // not a cell
    refused(kvSetCell_730(nullptr, 0, x.get()));     // no cell at all
    refused(kvSetCell_730(c.get(), 0, c.get()));     // a cell inside itself
    refused(kvSetCell_730(b, 0, a.get()));           // a cycle through two cells
    refused(kvSetCell_730(c.get(), 0, b));           // b already belongs to a
    EXPECT_EQ(kvGetCell(a.get(), 0), b);
    EXPECT_EQ(kvGetCell(b, 0), nullptr);
    EXPECT_EQ(kvGetCell(c.get(), 0), nullptr);
    EXPECT_EQ(kvGetScalar(x.get()), 1.0);
}

}  // namespace
