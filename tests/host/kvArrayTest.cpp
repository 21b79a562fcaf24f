// Arrays as modules see them: the class, shape and contents each builder
// produces, zero-filled creation, the size limit of an array, and the scalar
// read the module uses on every option input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "kv.h"
#include "kvHost.hpp"
#include "kvHostControl.h"
#include "kvHostError.hpp"

namespace {

using kv::Array;

// Arrays are made through the C++ builders and the C creation functions, then read back through
// the accessors a module would use. The builder table feeds one parameterized test, and the
// separate tests cover sparse layout, zeroing, reuse of freed blocks, refused creations and the
// scalar read. Most arrays are held by kv::Array, which frees them at the end of their scope, so
// several tests can compare kvLiveArrayCount before and after. The byte limit and the call scope
// are host state that outlives a statement, so the test that sets them also restores them.
struct BuilderCase {
    const char* name;
    Array (*build)();
    kvClassID classId;
    std::vector<uint32_t> dims;
    std::vector<double> contents;  // as toDoubles reads them
    bool sparse;
    bool complex;
};

const std::vector<BuilderCase>& builderCases() {
    // The integer rows pin the conversion from double: values saturate (200 becomes 127 in int8),
    // halves round away from zero (2.5 to 3, -2.5 to -3) and NaN becomes 0. Logical turns every
    // nonzero value into 1. The 64-bit maxima are written as doubles, so 9223372036854775807.0 is
    // really 2^63, which is also what the stored maximum becomes when read as a double. The
    // lambdas capture nothing, as the plain function pointer in the row requires, and build the
    // array only when the test runs.
    static const std::vector<BuilderCase> cases = {
        {"double", [] { return kv::makeDouble(2, 3, {1, 2, 3, 4, 5, -6.5}); }, kvDOUBLE_CLASS, {2, 3},
         {1, 2, 3, 4, 5, -6.5}, false, false},
        {"single", [] { return kv::makeSingle(1, 2, {0.25f, -3.f}); }, kvSINGLE_CLASS, {1, 2}, {0.25, -3}, false,
         false},
        {"scalar", [] { return kv::makeScalar(-0.0); }, kvDOUBLE_CLASS, {1, 1}, {-0.0}, false, false},
        {"emptyDouble", [] { return kv::makeEmpty(); }, kvDOUBLE_CLASS, {0, 0}, {}, false, false},
        {"emptyLogical", [] { return kv::makeEmpty(kvLOGICAL_CLASS); }, kvLOGICAL_CLASS, {0, 0}, {}, false, false},
        {"emptyChar", [] { return kv::makeEmpty(kvCHAR_CLASS); }, kvCHAR_CLASS, {0, 0}, {}, false, false},
        {"emptyCell", [] { return kv::makeEmpty(kvCELL_CLASS); }, kvCELL_CLASS, {0, 0}, {}, false, false},
        {"emptyStruct", [] { return kv::makeEmpty(kvSTRUCT_CLASS); }, kvSTRUCT_CLASS, {0, 0}, {}, false, false},
        {"emptyInt32", [] { return kv::makeEmpty(kvINT32_CLASS); }, kvINT32_CLASS, {0, 0}, {}, false, false},
        {"logical", [] { return kv::makeLogical(3, 1, {0, 1, 7}); }, kvLOGICAL_CLASS, {3, 1}, {0, 1, 1}, false,
         false},
        {"logicalScalar", [] { return kv::makeLogicalScalar(true); }, kvLOGICAL_CLASS, {1, 1}, {1}, false, false},
        {"string", [] { return kv::makeString("abc"); }, kvCHAR_CLASS, {1, 3}, {97, 98, 99}, false, false},
        {"emptyString", [] { return kv::makeString(""); }, kvCHAR_CLASS, {1, 0}, {}, false, false},
        {"int8Saturates", [] { return kv::makeNumeric(kvINT8_CLASS, 1, 4, {200, -200, 2.5, -2.5}); },
         kvINT8_CLASS, {1, 4}, {127, -128, 3, -3}, false, false},
        {"uint8", [] { return kv::makeNumeric(kvUINT8_CLASS, 1, 3, {-1, 255.4, NAN}); }, kvUINT8_CLASS, {1, 3},
         {0, 255, 0}, false, false},
        {"int16", [] { return kv::makeNumeric(kvINT16_CLASS, 1, 2, {-40000, 12}); }, kvINT16_CLASS, {1, 2},
         {-32768, 12}, false, false},
        {"uint16", [] { return kv::makeNumeric(kvUINT16_CLASS, 1, 1, {65535}); }, kvUINT16_CLASS, {1, 1}, {65535},
         false, false},
        {"int32", [] { return kv::makeNumeric(kvINT32_CLASS, 2, 1, {-7, 3e10}); }, kvINT32_CLASS, {2, 1},
         {-7, 2147483647}, false, false},
        {"uint32", [] { return kv::makeNumeric(kvUINT32_CLASS, 1, 1, {4294967295.0}); }, kvUINT32_CLASS, {1, 1},
         {4294967295.0}, false, false},
        {"int64", [] { return kv::makeNumeric(kvINT64_CLASS, 1, 2, {-5, 1e30}); }, kvINT64_CLASS, {1, 2},
         {-5, 9223372036854775807.0}, false, false},
        {"uint64", [] { return kv::makeNumeric(kvUINT64_CLASS, 1, 1, {1e30}); }, kvUINT64_CLASS, {1, 1},
         {18446744073709551615.0}, false, false},
        {"numericSingle", [] { return kv::makeNumeric(kvSINGLE_CLASS, 1, 1, {0.1}); }, kvSINGLE_CLASS, {1, 1},
         {static_cast<double>(0.1f)}, false, false},
        {"numericLogical", [] { return kv::makeNumeric(kvLOGICAL_CLASS, 1, 2, {0, -3}); }, kvLOGICAL_CLASS, {1, 2},
         {0, 1}, false, false},
        {"sparse", [] { return kv::makeSparseDouble(2, 3, {0, 5, 0, 0, NAN, -1}); }, kvDOUBLE_CLASS, {2, 3},
         {0, 5, 0, 0, NAN, -1}, true, false},
        {"sparseAllZero", [] { return kv::makeSparseDouble(2, 2, {0, 0, 0, 0}); }, kvDOUBLE_CLASS, {2, 2},
         {0, 0, 0, 0}, true, false},
        {"complex", [] { return kv::makeComplexDouble(1, 2, {1, 2}, {3, 4}); }, kvDOUBLE_CLASS, {1, 2}, {1, 2},
         false, true},
    };
    return cases;
}

// Compares bytes rather than values, so -0.0 and 0.0 count as different, which the scalar row
// depends on. Two NaNs match whatever their payload bits, where == would reject them. Vectors of
// different length are unequal, and two empty ones are equal.
bool sameDoubles(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0 && !(std::isnan(a[i]) && std::isnan(b[i]))) return false;
    }
    return true;
}

class BuilderTest : public ::testing::TestWithParam<BuilderCase> {};

TEST_P(BuilderTest, ClassShapeAndContents) {
    const BuilderCase& c = GetParam();
    const Array a = c.build();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(kvStoredClassID(a.get()), c.classId);
    // Both class reads agree here because no row uses a host class. They differ for an array whose
    // id resolves to another layout class, as HostClassResolvesToItsLayoutClass shows.
    EXPECT_EQ(a->_get_class_id_non_trivial(), c.classId);
    EXPECT_EQ(kv::dims(a.get()), c.dims);
    EXPECT_EQ(kvIsSparse(a.get()), c.sparse);
    EXPECT_EQ(kvIsComplex(a.get()), c.complex);
    // One zero dimension is enough: the empty string is 1 by 0 and must read as empty just like a
    // 0 by 0 array.
    EXPECT_EQ(kvIsEmpty(a.get()), c.dims[0] * c.dims[1] == 0);
    EXPECT_NE(kvGetData(a.get()), nullptr) << "even empty arrays have a data pointer";
    // Cells and structs have no numeric contents to convert, so their rows leave contents empty
    // and it is not compared.
    if (c.classId != kvCELL_CLASS && c.classId != kvSTRUCT_CLASS) {
        EXPECT_TRUE(sameDoubles(kv::toDoubles(a.get()), c.contents));
    }
}

// The row names become part of the test names, so each must be unique and made of letters, digits
// or underscores, or GoogleTest rejects it.
INSTANTIATE_TEST_SUITE_P(EveryBuilder, BuilderTest, ::testing::ValuesIn(builderCases()),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(Builders, SparseStorageIsCompressedColumns) {
    // The values are listed column by column: {0, 1, 2}, {0, 0, 0}, {3, 0, 0}. Column j owns the
    // stored entries from jc[j] up to but not including jc[j + 1], so jc is 0, 2, 2, 3 and the
    // equal pair in the middle marks the empty column. The row indices in ir are 1 and 2 for the
    // first column and 0 for the last.
    const Array a = kv::makeSparseDouble(3, 3, {0, 1, 2, 0, 0, 0, 3, 0, 0});
    const uint32_t* ir = kvGetIr(a.get());
    const uint32_t* jc = kvGetJc(a.get());
    const double* v = static_cast<const double*>(kvGetData(a.get()));
    EXPECT_EQ(std::vector<uint32_t>(jc, jc + 4), (std::vector<uint32_t>{0, 2, 2, 3}));
    EXPECT_EQ(std::vector<uint32_t>(ir, ir + 3), (std::vector<uint32_t>{1, 2, 0}));
    EXPECT_EQ(std::vector<double>(v, v + 3), (std::vector<double>{1, 2, 3}));
}

TEST(Builders, ComplexKeepsImaginaryPart) {
    const Array a = kv::makeComplexDouble(1, 2, {1, 2}, {3, -4});
    // The imaginary parts sit in a plane of their own, in the same element order as the real ones,
    // rather than interleaved with them.
    const double* im = static_cast<const double*>(kvGetImagData(a.get()));
    EXPECT_EQ(std::vector<double>(im, im + 2), (std::vector<double>{3, -4}));
}

TEST(Builders, RefuseMismatchedValueCount) {
    // The unchanged count shows that a builder that throws leaves no half-made array, and that the
    // temporary scalar passed to toSingles is freed while the exception unwinds.
    const uint64_t live = kvLiveArrayCount();
    EXPECT_THROW(kv::makeDouble(2, 2, {1, 2, 3}), std::invalid_argument);
    EXPECT_THROW(kv::makeCell(1, 2, {}), std::invalid_argument);
    EXPECT_THROW(kv::toSingles(kv::makeScalar(1).get()), std::invalid_argument);
    EXPECT_EQ(kvLiveArrayCount(), live);
}

TEST(Creation, ZeroFillsEveryPlane) {
    const Array c = Array(kvCreateNumericMatrix_730(7, 5, kvDOUBLE_CLASS, kvCOMPLEX));
    const double* re = static_cast<const double*>(kvGetData(c.get()));
    const double* im = static_cast<const double*>(kvGetImagData(c.get()));
    for (int i = 0; i < 35; ++i) ASSERT_TRUE(re[i] == 0.0 && im[i] == 0.0) << i;
    const Array s = Array(kvCreateSparse_730(4, 6, 9, kvREAL));
    // jc has one entry more than there are columns, so seven for six columns, and the loop
    // includes j == 6.
    const uint32_t* jc = kvGetJc(s.get());
    for (int j = 0; j <= 6; ++j) ASSERT_EQ(jc[j], 0u) << "an all-zero sparse matrix stores nothing";
    const Array cell = Array(kvCreateCellMatrix_730(3, 2));
    for (uint32_t i = 0; i < 6; ++i) ASSERT_EQ(kvGetCell(cell.get(), i), nullptr);
}

// Small storage shares the record's block and larger storage is allocated
// apart; both start zeroed, also where the memory of an array just freed is
// handed out again.
TEST(Creation, ZeroFillsStorageInAndBeyondTheRecordsBlock) {
    // 127, 128 and 129 doubles take 1016, 1024 and 1032 bytes, so the sizes step closely across
    // 1024 bytes as well as covering one very small and one large array.
    for (const uint32_t n : {1u, 127u, 128u, 129u, 1000u}) {
        for (int round = 0; round < 2; ++round) {
            const Array a = Array(kvCreateNumericMatrix_730(1, n, kvDOUBLE_CLASS, kvREAL));
            double* values = static_cast<double*>(kvGetData(a.get()));
            for (uint32_t i = 0; i < n; ++i) {
                ASSERT_EQ(values[i], 0.0) << n << " elements, element " << i << ", round " << round;
                // Leaves a nonzero value in every element before the array is freed. If the second
                // round gets the same memory back uncleared, its zero check fails.
                values[i] = 1.0 + i;
            }
        }
    }
}

// A thread keeps the blocks of small arrays it frees for its next
// creations: an array freed on another thread than its creator's, or after
// its creator has ended, is freed all the same, and every block handed out
// again starts as a new array of its own shape, zeroed.
TEST(Creation, BlocksOfFreedArraysServeLaterCreationsOnAnyThread) {
    const uint64_t live = kvLiveArrayCount();
    std::vector<kvArray*> made;
    // Makes 201 arrays, of 0 to 200 doubles. The vector needs no lock, because this thread touches
    // it again only after the join.
    std::thread creator([&] {
        for (uint32_t n = 0; n <= 200; ++n) made.push_back(kvCreateNumericMatrix_730(1, n, kvDOUBLE_CLASS, kvREAL));
    });
    creator.join();  // its arrays outlive it
    EXPECT_EQ(kvLiveArrayCount(), live + made.size());
    for (kvArray* a : made) kvDestroyArray(a);
    EXPECT_EQ(kvLiveArrayCount(), live);
    for (int round = 0; round < 3; ++round) {
        // The step must divide 200: n is unsigned, so it has to land exactly on 0 to end the loop,
        // and a step that missed 0 would wrap to a huge count. These are columns of singles where
        // the freed arrays were rows of doubles, so a shape or contents left over in a reused
        // block would show.
        for (uint32_t n = 200; n > 0; n -= 8) {
            const Array a = Array(kvCreateNumericMatrix_730(n, 1, kvSINGLE_CLASS, kvREAL));
            ASSERT_EQ(kvGetM(a.get()), n);
            ASSERT_EQ(kvGetN(a.get()), 1u);
            float* values = static_cast<float*>(kvGetData(a.get()));
            for (uint32_t i = 0; i < n; ++i) {
                ASSERT_EQ(values[i], 0.0f) << n << " elements, round " << round;
                values[i] = 1.0f;
            }
        }
    }
    EXPECT_EQ(kvLiveArrayCount(), live);
}

TEST(Creation, DimensionsAndCounts) {
    const uint32_t d3[] = {2, 3, 4, 1, 1};
    const Array a = Array(kvCreateNumericArray_730(5, d3, kvUINT16_CLASS, kvREAL));
    EXPECT_EQ(kv::dims(a.get()), (std::vector<uint32_t>{2, 3, 4})) << "trailing singletons dropped";
    EXPECT_EQ(kvGetM(a.get()), 2u);
    EXPECT_EQ(kvGetN(a.get()), 12u) << "N is the product of all dimensions but the first";
    EXPECT_EQ(kvGetNumberOfElements(a.get()), 24u);
    EXPECT_EQ(kvGetElementSize(a.get()), 2u);

    // Only trailing singletons are dropped. The inner ones here stay because a larger dimension
    // follows them, and N is 1 * 3 * 1 * 2 * 2 = 12.
    const uint32_t d6[] = {2, 1, 3, 1, 2, 2};
    const Array six = Array(kvCreateNumericArray_730(6, d6, kvINT8_CLASS, kvREAL));
    EXPECT_EQ(kv::dims(six.get()), (std::vector<uint32_t>{2, 1, 3, 1, 2, 2}));
    EXPECT_EQ(kvGetN(six.get()), 12u);
    EXPECT_EQ(kvGetNumberOfElements(six.get()), 24u);

    // A single dimension is completed to a column, 5 by 1, since dims reports at least two
    // dimensions here.
    const uint32_t d1[] = {5};
    const Array column = Array(kvCreateNumericArray_730(1, d1, kvDOUBLE_CLASS, kvREAL));
    EXPECT_EQ(kv::dims(column.get()), (std::vector<uint32_t>{5, 1}));

    const uint32_t dz[] = {0, 7};
    const Array empty = Array(kvCreateNumericArray_730(2, dz, kvDOUBLE_CLASS, kvREAL));
    EXPECT_TRUE(kvIsEmpty(empty.get()));
    EXPECT_EQ(kvGetN(empty.get()), 7u) << "an empty array keeps its other dimensions";
}

// A creation outside a module call that fails returns null and records why.
void expectRefused(kvArray* a, const char* identifier) {
    // These checks do not return on failure, so the destroy still runs and an array returned by
    // mistake is not left alive to disturb a later count.
    EXPECT_EQ(a, nullptr);
    kvDestroyArray(a);
    EXPECT_STREQ(kvLastErrorIdentifier(), identifier);
    EXPECT_STRNE(kvLastErrorMessage(), "");
}

TEST(Creation, ElementCountAboveUint32IsOutOfMemory) {
    const uint64_t live = kvLiveArrayCount();
    // 2^32 elements wrap to 0 in 32 bits, so a count kept in a uint32_t would take this request
    // for an empty array.
    const uint32_t big[] = {65536, 65536};
    // The first two dimensions give only 6, so the overflow appears at the third. Wrapped to 32
    // bits the count would be 2, a plausible small array.
    const uint32_t justOver[] = {2, 3, 715827883};  // 6 * 715827883 = 2^32 + 2
    expectRefused(kvCreateNumericArray_730(2, big, kvUINT8_CLASS, kvREAL), kv::kOutOfMemoryId);
    expectRefused(kvCreateNumericArray_730(3, justOver, kvLOGICAL_CLASS, kvREAL), kv::kOutOfMemoryId);
    expectRefused(kvCreateCellMatrix_730(65536, 65537), kv::kOutOfMemoryId);
    EXPECT_EQ(kvLiveArrayCount(), live);
    // The largest count that fits is accepted as far as the size check goes.
    EXPECT_EQ(kvGetNumberOfElements(Array(kvCreateNumericMatrix_730(4294967295u, 0, kvDOUBLE_CLASS, kvREAL)).get()), 0u);
}

TEST(Creation, RefusesInvalidClasses) {
    expectRefused(kvCreateNumericMatrix_730(1, 1, kvCELL_CLASS, kvREAL), "kv:badArgument");
    expectRefused(kvCreateNumericMatrix_730(1, 1, kvLOGICAL_CLASS, kvCOMPLEX), "kv:badArgument");
    expectRefused(kvCreateNumericMatrix_730(1, 1, kvDOUBLE_CLASS, static_cast<kvComplexity>(2)), "kv:badArgument");
    expectRefused(kvCreateNumericArray_730(2, nullptr, kvDOUBLE_CLASS, kvREAL), "kv:badArgument");
    // The three host-class calls fail for different reasons: a built-in id, a layout class of
    // cell, and an unknown layout class. The struct id with itself is accepted, as a scalar case
    // further down relies on.
    expectRefused(kvCreateHostClassMatrix(1, 1, kvDOUBLE_CLASS, kvDOUBLE_CLASS), "kv:badArgument");
    expectRefused(kvCreateHostClassMatrix(1, 1, kvOBJECT_CLASS, kvCELL_CLASS), "kv:badArgument");
    expectRefused(kvCreateHostClassMatrix(1, 1, kvOBJECT_CLASS, kvUNKNOWN_CLASS), "kv:badArgument");
    expectRefused(kvCreateSparse_730(1, 1, 1, static_cast<kvComplexity>(7)), "kv:badArgument");
}

// Inside a module call (a call scope open) the same failures are raised, as
// the module relies on: it uses every creation's result without a test.
TEST(Creation, FailuresInsideACallAreRaised) {
    const uint64_t live = kvLiveArrayCount();
    // While the scope is open, failures arrive as exceptions. ADD_FAILURE records a missing one
    // without returning, so the test still reaches the end of the scope.
    kvBeginCallScope();
    try {
        kvCreateHostClassMatrix(1, 1, kvOBJECT_CLASS, kvCELL_CLASS);
        ADD_FAILURE() << "not raised";
    } catch (const kv::HostError& e) {
        EXPECT_EQ(e.identifier(), "kv:badArgument");
    }
    // Two doubles need 16 bytes, twice this limit. It is lifted before the cell is made, so it
    // plays no part in the store failure tested next or in later tests.
    kvSetArrayByteLimit(8);
    try {
        kvCreateNumericMatrix_730(1, 2, kvDOUBLE_CLASS, kvREAL);
        ADD_FAILURE() << "not raised";
    } catch (const kv::HostError& e) {
        EXPECT_EQ(e.identifier(), kv::kOutOfMemoryId);
    }
    kvSetArrayByteLimit(0);
    // Kept as a raw pointer because ending the scope with no outputs named frees it, as the final
    // count confirms. An owning Array would free it a second time.
    kvArray* cell = kvCreateCellMatrix_730(1, 1);
    // Index 1 is the first one past the end of a one-element cell.
    EXPECT_THROW(kvSetCell_730(cell, 1, nullptr), kv::HostError);
    kvEndCallScope(nullptr, 0);
    EXPECT_EQ(kvLiveArrayCount(), live);
}

// The C++ builders throw what the C functions report.
TEST(Creation, BuildersThrowTheRecordedFailure) {
    // Caught by hand rather than with EXPECT_THROW so that the identifier carried by the exception
    // can be checked too.
    try {
        kv::makeNumeric(kvCELL_CLASS, 1, 1, {1});
        ADD_FAILURE() << "not thrown";
    } catch (const kv::HostError& e) {
        EXPECT_EQ(e.identifier(), "kv:badArgument");
    }
}

TEST(Creation, HostClassResolvesToItsLayoutClass) {
    const Array a = Array(kvCreateHostClassMatrix(2, 2, static_cast<kvClassID>(23), kvSINGLE_CLASS));
    // The stored id stays 23, while element size and the reading of values follow the layout
    // class. The 2.5f written below comes back as 2.5 only if kvGetScalar reads the bytes as a
    // single.
    EXPECT_EQ(kvStoredClassID(a.get()), 23);
    EXPECT_EQ(a->_get_class_id_non_trivial(), kvSINGLE_CLASS);
    EXPECT_EQ(kvGetElementSize(a.get()), sizeof(float));
    static_cast<float*>(kvGetData(a.get()))[0] = 2.5f;
    EXPECT_EQ(kvGetScalar(a.get()), 2.5);
}

TEST(Creation, StringStoresOneBytePerCharacter) {
    const Array s = Array(kvCreateString("k-d"));
    EXPECT_EQ(kvGetElementSize(s.get()), 1u);
    EXPECT_EQ(std::memcmp(kvGetData(s.get()), "k-d", 3), 0);
    // A null pointer gives the same 1 by 0 char array as an empty string does.
    EXPECT_EQ(kv::dims(Array(kvCreateString(nullptr)).get()), (std::vector<uint32_t>{1, 0}));
}

// kvGetScalar is how a module reads every scalar option, whatever class the
// caller passed, so each class is checked with a value that would expose a
// wrong reinterpretation of the bytes.
TEST(Scalar, FirstElementAsDoublePerClass) {
    struct Case {
        const char* name;
        Array array;
        double expected;
    };
    // Read with the wrong signedness, 250 would come out as -6, 60000 as -5536 and 4e9 as
    // -294967296. The 64-bit values need more than 32 bits but stay below 2^53, so they convert to
    // double exactly. In the sparse cases the first stored value is not always element (0, 0): {0,
    // 7, 8, 9} stores 7 first but must read 0, and in {0, 6} the 6 belongs to the second column.
    // Empty arrays, cells and structs read as 0.
    Case cases[] = {
        {"double", kv::makeDouble(1, 2, {-2.75, 9}), -2.75},
        {"single", kv::makeSingle(1, 1, {0.1f}), static_cast<double>(0.1f)},
        {"int8", kv::makeNumeric(kvINT8_CLASS, 1, 1, {-3}), -3},
        {"uint8", kv::makeNumeric(kvUINT8_CLASS, 1, 1, {250}), 250},
        {"int16", kv::makeNumeric(kvINT16_CLASS, 1, 1, {-300}), -300},
        {"uint16", kv::makeNumeric(kvUINT16_CLASS, 1, 1, {60000}), 60000},
        {"int32", kv::makeNumeric(kvINT32_CLASS, 1, 1, {-70000}), -70000},
        {"uint32", kv::makeNumeric(kvUINT32_CLASS, 1, 1, {4e9}), 4e9},
        {"int64", kv::makeNumeric(kvINT64_CLASS, 1, 1, {-5e12}), -5e12},
        {"uint64", kv::makeNumeric(kvUINT64_CLASS, 1, 1, {9e15}), 9e15},
        {"logical", kv::makeLogicalScalar(true), 1},
        {"char", kv::makeString("A"), 65},
        {"complexRealPart", kv::makeComplexDouble(1, 1, {4}, {5}), 4},
        {"sparseStored00", kv::makeSparseDouble(2, 2, {3, 0, 0, 1}), 3},
        {"sparseUnstored00", kv::makeSparseDouble(2, 2, {0, 7, 8, 9}), 0},
        {"sparseColumn0Empty", kv::makeSparseDouble(1, 2, {0, 6}), 0},
        {"empty", kv::makeEmpty(), 0},
        {"emptyRow", kv::makeDouble(1, 0, {}), 0},
        {"cell", kv::makeCell(1, 1, [] { std::vector<Array> e; e.push_back(kv::makeScalar(5)); return e; }()), 0},
        {"struct", Array(kvCreateHostClassMatrix(1, 1, kvSTRUCT_CLASS, kvSTRUCT_CLASS)), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(kvGetScalar(c.array.get()), c.expected) << c.name;
    // NaN never compares equal, even to itself, so it cannot be a row of the table.
    EXPECT_TRUE(std::isnan(kvGetScalar(kv::makeScalar(kvGetNaN()).get())));
}

TEST(Scalar, NaNAndInfTests) {
    EXPECT_TRUE(kvIsNaN(kvGetNaN()));
    EXPECT_FALSE(kvIsInf(kvGetNaN()));
    EXPECT_TRUE(kvIsInf(kvGetInf()));
    EXPECT_TRUE(kvIsInf(-kvGetInf()));
    EXPECT_FALSE(kvIsNaN(kvGetInf()));
    // The edges of the finite range: the largest double has the highest exponent that still means
    // a number, and the smallest denormal has a nonzero mantissa with a zero exponent, so a test
    // that looked at the mantissa alone would take it for NaN.
    EXPECT_FALSE(kvIsNaN(std::numeric_limits<double>::max()) || kvIsInf(std::numeric_limits<double>::max()));
    EXPECT_FALSE(kvIsNaN(std::numeric_limits<double>::denorm_min()));
    // Quiet: the top mantissa bit is set.
    uint64_t bits;
    const double nan = kvGetNaN();
    // Copying the bytes reads the bit pattern without converting the value. The mantissa fills
    // bits 0 to 51 of a double, so the mask picks out bit 51.
    std::memcpy(&bits, &nan, sizeof bits);
    EXPECT_NE(bits & (uint64_t{1} << 51), 0u);
}

}  // namespace
