// The input phase: inputs 2 to 15 checked in a fixed order, one identifier
// per failed test, and converted for the searches. Beyond the class and
// emptiness tests, every array the searches read is checked to be long
// enough and stored densely, so that no later read leaves its storage.
#include <cstdint>

#include "gateway/callInputs.hpp"
#include "gateway/hostArrays.hpp"
#include "gateway/raise.hpp"
#include "gateway/searchCost.hpp"
#include "gateway/treeModel.hpp"
#include "search/conversions.hpp"

namespace kdsearch {
namespace {

// Validates the tree arrays, search settings and query flags of one call and leaves them in a
// CallInputs. Each test raises at once, so statement order decides which error a call with several
// bad inputs reports. The node count taken from cutDim sets the minimum size of the other node
// arrays. The collected NodeArrays then feed buildEagerTree, called by readInputs when that pays
// or later by a caller. The enumerators are positions in the input list, so their order must not
// change.
enum Input : int {
    kX = 0, kY, kNumNN, kExp, kCutDim, kCutVal, kLowerBounds, kUpperBounds, kLeftChildren, kRightChildren,
    kLeafNode, kIdx, kNXNoNAN, kWasNaNY, kIncludeTies, kRadius
};

// Checks one node or flag array in the fixed order: present, of its class,
// dense, and holding at least `minElements` elements. An array is empty
// exactly when it holds no element: one host call answers both tests.
template <typename EmptyId, typename ClassId, typename SizeId>
void checkArray(const kvArray* a, kvClassID classId, uint64_t minElements) {
    const uint32_t elements = kvGetNumberOfElements(a);
    if (elements == 0) raise<EmptyId>();
    if (!hasClass(a, classId)) raise<ClassId>();
    if (kvIsSparse(a)) raise<msg::SparseTreeInput>();
    if (elements < minElements) raise<SizeId>();
}

}  // namespace

template <typename T>
void buildEagerTree(CallInputs<T>& call) {
    // Needs nodeArrays, nx and the tree's dim and points set beforehand. The flag is set only
    // after the model is complete, so a build that raises leaves treeBuilt false.
    call.pointsHeld = buildTreeModel(call.nodeArrays, call.nx, call.tree);
    call.treeBuilt = true;
}

template <typename T>
void readInputs(const kvArray** inputs, CallInputs<T>& call) {
    const kvArray* X = inputs[kX];
    const kvArray* Y = inputs[kY];
    call.X = X;
    call.queries = dataOf<T>(Y);
    call.numQueries = kvGetN(Y);
    const uint32_t D = rowsOf(X);
    if (rowsOf(Y) != D) raise<msg::BadYSize>();
    call.tree.dim = D;
    call.tree.points = dataOf<T>(X);

    const kvArray* numNN = inputs[kNumNN];
    if (!kvIsEmpty(numNN)) {
        call.k = truncToUint32(kvGetScalar(numNN));
        if (call.k == 0) raise<msg::BadNumNN>();
    }

    const kvArray* exponent = inputs[kExp];
    if (kvIsEmpty(exponent)) raise<msg::EmptyExp>();
    call.p = toElement<T>(kvGetScalar(exponent));

    const kvArray* cutDim = inputs[kCutDim];
    const uint32_t numNodes = kvGetNumberOfElements(cutDim);
    if (numNodes == 0) raise<msg::EmptyCutDim>();
    if (!hasClass(cutDim, kvDOUBLE_CLASS)) raise<msg::BadCutDim>();
    if (kvIsSparse(cutDim)) raise<msg::SparseTreeInput>();
    const uint64_t boundsElements = uint64_t(D) * numNodes;

    checkArray<msg::EmptyCutVal, msg::BadCutValType, msg::BadCutValSize>(inputs[kCutVal], kvDOUBLE_CLASS,
                                                                         numNodes);
    checkArray<msg::EmptyLowerBounds, msg::BadLowerBoundType, msg::BadLowerBoundsSize>(
        inputs[kLowerBounds], kvDOUBLE_CLASS, boundsElements);
    checkArray<msg::EmptyUpperBounds, msg::BadUpperBoundType, msg::BadUpperBoundsSize>(
        inputs[kUpperBounds], kvDOUBLE_CLASS, boundsElements);
    checkArray<msg::EmptyLeftChildren, msg::BadLeftChildrenType, msg::BadLeftChildrenSize>(
        inputs[kLeftChildren], kvDOUBLE_CLASS, numNodes);
    checkArray<msg::EmptyRightChildren, msg::BadRightChildrenType, msg::BadRightChildrenSize>(
        inputs[kRightChildren], kvDOUBLE_CLASS, numNodes);
    checkArray<msg::EmptyLeafNode, msg::BadChildrenType, msg::BadLeafNodeSize>(inputs[kLeafNode],
                                                                               kvLOGICAL_CLASS, numNodes);

    const kvArray* idx = inputs[kIdx];
    const uint32_t idxElements = kvGetNumberOfElements(idx);
    if (idxElements == 0) raise<msg::EmptyIdx>();
    if (!hasClass(idx, kvCELL_CLASS)) raise<msg::BadIdxType>();
    if (idxElements < numNodes) raise<msg::BadIdxSize>();

    call.nx = kvGetN(X);
    call.nodeArrays = NodeArrays{numNodes,
                                 dataOf<double>(cutDim),
                                 dataOf<double>(inputs[kCutVal]),
                                 dataOf<double>(inputs[kLeftChildren]),
                                 dataOf<double>(inputs[kRightChildren]),
                                 dataOf<uint8_t>(inputs[kLeafNode]),
                                 dataOf<const kvArray*>(idx),
                                 dataOf<double>(inputs[kLowerBounds]),
                                 dataOf<double>(inputs[kUpperBounds])};
    // Below the queries that repay converting the whole tree, the lazy view,
    // which reads only what the walks reach, is cheaper.
    if (eagerTreePays(call.numQueries, D, call.nx)) buildEagerTree(call);

    const kvArray* nxNoNaN = inputs[kNXNoNAN];
    if (kvIsEmpty(nxNoNaN)) raise<msg::EmptyNXNoNAN>();
    if (!hasClass(nxNoNaN, kvDOUBLE_CLASS)) raise<msg::BadNXNoNAN>();
    call.nxNoNaN = truncToUint32(kvGetScalar(nxNoNaN));

    const kvArray* wasNaNY = inputs[kWasNaNY];
    checkArray<msg::EmptywasNaNY, msg::BadWasNaNY, msg::BadWasNaNYSize>(wasNaNY, kvLOGICAL_CLASS,
                                                                         call.numQueries);
    call.wasNaNY = dataOf<uint8_t>(wasNaNY);

    const kvArray* includeTies = inputs[kIncludeTies];
    if (!kvIsEmpty(includeTies)) {
        if (!hasClass(includeTies, kvLOGICAL_CLASS)) raise<msg::BadIncludeTiesType>();
        call.tiesRequested = kvGetScalar(includeTies) != 0;
    }

    const kvArray* radius = inputs[kRadius];
    if (!kvIsEmpty(radius)) {
        call.radiusGiven = true;
        call.radius = kvGetScalar(radius);
    }
}

// The template bodies are defined in this source file, so each element type used elsewhere needs
// its instantiations here.
template void buildEagerTree<double>(CallInputs<double>&);
template void buildEagerTree<float>(CallInputs<float>&);
template void readInputs<double>(const kvArray**, CallInputs<double>&);
template void readInputs<float>(const kvArray**, CallInputs<float>&);

}  // namespace kdsearch
