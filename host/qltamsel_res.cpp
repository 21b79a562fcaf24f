// The message-id classes of namespace tamsel::KDTreeSearcher::orvik. Each class
// carries a fixed identifier (namespace path plus class name) and one English
// sentence naming the wrong input and what is expected of it. Every class in
// KV_KDTREESEARCHER_MSGIDS must have a KV_MSG_<Name> sentence below: a class
// added to the list without one does not compile.
#include "qltamsel_res.hpp"

// The classes defined below pass string literals for both arguments, so the text lives as long as
// the program and no caller has to keep a buffer alive. Being noexcept, building the error object
// cannot itself throw.
BaseMsgID::BaseMsgID(const char* identifier, const char* message) noexcept
    : identifier_(identifier), message_(message) {}

// Defaulted here rather than in the class, so the destructor is not inline and its code is emitted
// once, with this file.
BaseMsgID::~BaseMsgID() = default;

// clang-format off
#define KV_MSG_BadNumberOfInputs    "Exactly 16 inputs are required."
// The part after KV_MSG_ must match the class name letter for letter, because it is found by token
// pasting. Limits such as 2 are plain text and have to be edited by hand if the real limit
// changes.
#define KV_MSG_TooManyOutputs       "At most 2 outputs are returned."
#define KV_MSG_EmptyXorY            "The training points X (input 1) and the queries Y (input 2) must not be empty."
#define KV_MSG_SparseOrComplexInput "The training points X (input 1) and the queries Y (input 2) must be dense and real."
// One element type for both, since the distance code takes point and query as pointers to the same
// T.
#define KV_MSG_BadInputType         "The training points X (input 1) and the queries Y (input 2) must both be double or both be single."
#define KV_MSG_BadNumNN             "The number of neighbours NumNN (input 3) must be a positive integer."
// Covers more than the name says: a non-numeric or non-scalar exponent fits this sentence too.
#define KV_MSG_EmptyExp             "The distance exponent Exp (input 4) must be a non-empty numeric scalar."
#define KV_MSG_EmptyCutDim          "The cut dimensions CutDim (input 5) must not be empty."
#define KV_MSG_BadCutDim            "The cut dimensions CutDim (input 5) must be double."
#define KV_MSG_EmptyCutVal          "The cut values CutVal (input 6) must not be empty."
#define KV_MSG_BadCutValType        "The cut values CutVal (input 6) must be double."
#define KV_MSG_EmptyLowerBounds     "The lower bounds LowerBounds (input 7) must not be empty."
#define KV_MSG_BadLowerBoundType    "The lower bounds LowerBounds (input 7) must be double."
#define KV_MSG_EmptyUpperBounds     "The upper bounds UpperBounds (input 8) must not be empty."
#define KV_MSG_BadUpperBoundType    "The upper bounds UpperBounds (input 8) must be double."
#define KV_MSG_EmptyLeftChildren    "The left children LeftChildren (input 9) must not be empty."
#define KV_MSG_BadLeftChildrenType  "The left children LeftChildren (input 9) must be double."
#define KV_MSG_EmptyRightChildren   "The right children RightChildren (input 10) must not be empty."
#define KV_MSG_BadRightChildrenType "The right children RightChildren (input 10) must be double."
#define KV_MSG_EmptyLeafNode        "The leaf flags LeafNode (input 11) must not be empty."
// Despite the name, this is about the leaf flags; wrongly typed child arrays have their own two
// sentences above.
#define KV_MSG_BadChildrenType      "The leaf flags LeafNode (input 11) must be logical."
#define KV_MSG_EmptyIdx             "The leaf point lists Idx (input 12) must not be empty."
#define KV_MSG_BadIdxType           "The leaf point lists Idx (input 12) must be a cell array."
#define KV_MSG_EmptyNXNoNAN         "The count of training points without NaN NXNoNAN (input 13) must not be empty."
#define KV_MSG_BadNXNoNAN           "The count of training points without NaN NXNoNAN (input 13) must be double."
#define KV_MSG_EmptywasNaNY         "The query NaN flags wasNaNY (input 14) must not be empty."
#define KV_MSG_BadWasNaNY           "The query NaN flags wasNaNY (input 14) must be logical."
// Empty is acceptable for this flag, so it has no separate sentence for an empty input.
#define KV_MSG_BadIncludeTiesType   "The tie flag IncludeTies (input 15) must be logical or empty."
// The product matters, not either factor: 100000 neighbours for 100000 queries would need
// 10000000000 entries.
#define KV_MSG_OutputTooLarge       "The number of neighbours times the number of queries is too large for the output."
// Points are columns and coordinates are rows: an X of 3 by 1000 holds 1000 points in 3
// dimensions, so Y needs 3 rows.
#define KV_MSG_BadYSize             "The queries Y (input 2) must have as many rows as the training points X (input 1)."
#define KV_MSG_SparseTreeInput      "The tree and flag inputs (inputs 5 to 16) must be full, not sparse."
#define KV_MSG_BadCutValSize        "The cut values CutVal (input 6) must have one element per tree node."
// With D = 3 and 7 nodes, that is 21 elements.
#define KV_MSG_BadLowerBoundsSize   "The lower bounds LowerBounds (input 7) must have D elements per tree node."
#define KV_MSG_BadUpperBoundsSize   "The upper bounds UpperBounds (input 8) must have D elements per tree node."
#define KV_MSG_BadLeftChildrenSize  "The left children LeftChildren (input 9) must have one element per tree node."
#define KV_MSG_BadRightChildrenSize "The right children RightChildren (input 10) must have one element per tree node."
#define KV_MSG_BadLeafNodeSize      "The leaf flags LeafNode (input 11) must have one element per tree node."
#define KV_MSG_BadIdxSize           "The leaf point lists Idx (input 12) must have one cell per tree node."
#define KV_MSG_BadWasNaNYSize       "The query NaN flags wasNaNY (input 14) must have one element per query."
// Counted from 1 as the caller sees it, while the search code indexes cutDim from 0: for 3 rows, 1
// to 3 stand for 0 to 2.
#define KV_MSG_BadCutDimValue       "Every cut dimension in CutDim (input 5) must be a whole number from 1 to the number of rows of X."
#define KV_MSG_BadChildrenValue     "Every child in LeftChildren and RightChildren (inputs 9 and 10) must be a node number from 1 to the number of nodes."
// boxesBoundPoints relies on each node being reached once: a child that pointed back to the root
// would make its node list grow without end.
#define KV_MSG_BadTreeStructure     "The children in LeftChildren and RightChildren (inputs 9 and 10) do not form a tree: a node is reached twice from the root."
#define KV_MSG_BadIdxCell           "Every leaf's cell in Idx (input 12) must hold a real numeric array of point numbers."
#define KV_MSG_BadIdxValue          "Every point number in Idx (input 12) must be a whole number from 1 to the number of columns of X."
// Measured against the points in the tree, not the columns of X: with 10 columns but 8 points
// held, asking for 9 is too many.
#define KV_MSG_NumNNExceedsPoints   "The number of neighbours NumNN (input 3) exceeds the number of points held in the tree."
// clang-format on

namespace tamsel {
namespace KDTreeSearcher {
namespace orvik {

// Adjacent literals join, so BadIdxSize gets "tamsel:KDTreeSearcher:orvik:BadIdxSize". Renaming a
// class therefore changes the identifier that callers see.
#define KV_DEFINE_MSGID(Name)                                                               \
    Name::Name() noexcept : BaseMsgID("tamsel:KDTreeSearcher:orvik:" #Name, KV_MSG_##Name) {} \
    Name::~Name() = default;
// Must be expanded inside orvik, where the unqualified class names resolve. A sentence whose class
// is not in the list is silently unused.
KV_KDTREESEARCHER_MSGIDS(KV_DEFINE_MSGID)
#undef KV_DEFINE_MSGID

}  // namespace orvik
}  // namespace KDTreeSearcher
}  // namespace tamsel
