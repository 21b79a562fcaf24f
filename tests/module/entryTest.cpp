// The entry point: the module file exports kvxFunction and nothing else of its
// own, and the argument and point-array checks run in their fixed order.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "kvHostError.hpp"
#include "searchHarness.hpp"

namespace kvtest {
namespace {

// Lists the dynamic symbols of the built module with nm, then calls the module with wrong counts
// and wrong point arrays to see which error is raised first. Count errors go through entryError,
// which loads the module itself and passes raw handles, while the array cases go through
// searchModule(). Those cases start from the fixture's valid problem and swap X, Y or both, so
// what was swapped in decides the identifier.
std::set<std::string> definedDynamicSymbols(const std::string& file) {
    const std::string command = "nm -D --defined-only '" + file + "'";
    // unique_ptr calls pclose only on a non-null pipe. A failed popen gives the empty set, which
    // cannot equal the one expected name, so the export test fails rather than passing unchecked.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::set<std::string> names;
    if (!pipe) return names;
    char line[1024];
    while (fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        // A defined symbol's line reads as address, type, name; a line with fewer than three
        // fields adds nothing.
        if (fields >> address >> type >> name) names.insert(name);
    }
    return names;
}

TEST(ModuleFile, ExportsOnlyKvxFunction) {
    EXPECT_EQ(definedDynamicSymbols(KV_MODULE_FILE), std::set<std::string>{"kvxFunction"});
}

// A valid call whose X and Y the cases below replace.
struct EntryFixture : ::testing::Test {
    SearchProblem<double> problem{2, uniformPoints<double>(2, 40, 7), uniformPoints<double>(2, 5, 8), 4};
};

// The entry itself, called as the call layer calls it but without the call
// layer's refusal of null input handles, so that null handles can show that
// no input is read; the raised error's identifier, or "" when none.
std::string entryError(int nOutputs, int nInputs, const kvArray** inputs) {
    void* file = dlopen(KV_MODULE_FILE, RTLD_NOW | RTLD_LOCAL);
    // This text matches no expected identifier, so a load failure shows up in the comparison.
    if (file == nullptr) return "cannot load the module";
    using Entry = void (*)(int, kvArray**, int, const kvArray**);
    const auto entry = reinterpret_cast<Entry>(dlsym(file, "kvxFunction"));
    // Two slots are enough even for a count of 100, because the counts must be refused before any
    // output is written.
    kvArray* outputs[2] = {nullptr, nullptr};
    std::string id;
    try {
        entry(nOutputs, outputs, nInputs, inputs);
    } catch (const kv::HostError& e) {
        // The identifier is copied and the handler left before dlclose, so nothing of the
        // exception is used once the module may be unmapped.
        id = e.identifier();
    }
    dlclose(file);
    return id;
}

TEST_F(EntryFixture, InputAndOutputCountsAreCheckedBeforeAnyInputIsRead) {
    std::vector<const kvArray*> nulls(17, nullptr);  // any read would crash
    struct Case {
        int nOutputs;
        int nInputs;
        const char* id;
    };
    // {5, 15} has both counts wrong and expects the input error, which puts the input count first.
    // 15 and 17 lie either side of the accepted 16, and 3 is the first output count refused.
    const Case cases[] = {
        {5, 15, "BadNumberOfInputs"}, {1, 17, "BadNumberOfInputs"}, {1, 0, "BadNumberOfInputs"},
        {3, 16, "TooManyOutputs"},    {100, 16, "TooManyOutputs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(entryError(c.nOutputs, c.nInputs, nulls.data()), errorId(c.id));
    }
}

TEST_F(EntryFixture, OutputCountsUpToTwoPass) {
    for (int nOutputs : {-1, 0, 1, 2}) {
        const kv::CallResult r = problem.run(kdtree::Mode::Knn, 1, 2, nOutputs);
        EXPECT_TRUE(r.ok()) << nOutputs;
    }
}

TEST_F(EntryFixture, PointArraysAreCheckedInOrder) {
    const std::vector<double> six{1, 2, 3, 4, 5, 6};
    struct Case {
        const char* what;
        kv::Array x;  // null keeps the problem's X
        kv::Array y;
        const char* id;
    };
    // Rows with two faults fix the order: an empty int32 X, or an empty Y beside a sparse X, is
    // still EmptyXorY, so emptiness of both arrays comes before storage and class. The int32 pair
    // shows that equal classes are not enough. The table is not const because the loop moves its
    // arrays out.
    Case cases[] = {
        {"empty X", kv::makeDouble(3, 0, {}), nullptr, "EmptyXorY"},
        {"empty X of a wrong class", kv::makeNumeric(kvINT32_CLASS, 0, 0, {}), nullptr, "EmptyXorY"},
        {"empty Y", nullptr, kv::makeDouble(2, 0, {}), "EmptyXorY"},
        {"empty Y, sparse X", kv::makeSparseDouble(2, 3, six), kv::makeDouble(2, 0, {}), "EmptyXorY"},
        {"sparse X", kv::makeSparseDouble(2, 3, six), nullptr, "SparseOrComplexInput"},
        {"sparse Y", nullptr, kv::makeSparseDouble(2, 3, six), "SparseOrComplexInput"},
        {"complex X", kv::makeComplexDouble(2, 3, six, six), nullptr, "SparseOrComplexInput"},
        {"complex Y, sparse X", kv::makeSparseDouble(2, 3, six), kv::makeComplexDouble(2, 3, six, six),
         "SparseOrComplexInput"},
        {"double X, single Y", nullptr, kv::makeSingle(2, 3, {1, 2, 3, 4, 5, 6}), "BadInputType"},
        {"single X, double Y", kv::makeSingle(2, 3, {1, 2, 3, 4, 5, 6}), nullptr, "BadInputType"},
        {"int32 X and Y", kv::makeNumeric(kvINT32_CLASS, 2, 3, six), kv::makeNumeric(kvINT32_CLASS, 2, 3, six),
         "BadInputType"},
        {"logical X and Y", kv::makeLogical(2, 3, {1, 0, 1, 0, 1, 0}), kv::makeLogical(2, 3, {1, 0, 1, 0, 1, 0}),
         "BadInputType"},
        {"char X and Y", kv::makeString("abcdef"), kv::makeString("abcdef"), "BadInputType"},
        {"host class resolving to double",
         kv::Array(kvCreateHostClassMatrix(2, 3, kvOBJECT_CLASS, kvDOUBLE_CLASS)), nullptr, "BadInputType"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        kdtree::SearchInputs in = problem.inputs(kdtree::Mode::Knn, 1, 2);
        if (c.x) in.replace(kdtree::kX, std::move(c.x));
        if (c.y) in.replace(kdtree::kY, std::move(c.y));
        expectError(searchModule().call(2, in.handles()), c.id);
    }
}

}  // namespace
}  // namespace kvtest
