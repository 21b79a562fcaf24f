// The host message library (libqltamsel_res): message-id classes. Each class
// names one error a module can raise through kvErrMsgId; its identifier is the
// namespace path and class name joined by ':' (for example
// "tamsel:KDTreeSearcher:orvik:BadNumNN") and its message says which input is
// wrong and how. Objects are default-constructed where the error is detected.
#pragma once

#include "kv.h"

class KV_API BaseMsgID {
public:
    virtual ~BaseMsgID();
    const char* identifier() const noexcept { return identifier_; }
    const char* message() const noexcept { return message_; }

    BaseMsgID(const BaseMsgID&) = delete;
    BaseMsgID& operator=(const BaseMsgID&) = delete;

protected:
    BaseMsgID(const char* identifier, const char* message) noexcept;

private:
    const char* identifier_;
    const char* message_;
};

// X-macro list of every class of namespace tamsel::KDTreeSearcher::orvik.
#define KV_KDTREESEARCHER_MSGIDS(X)                                                  \
    /* entry and dispatch */                                                         \
    X(BadNumberOfInputs) X(TooManyOutputs) X(EmptyXorY) X(SparseOrComplexInput)      \
    X(BadInputType)                                                                  \
    /* input phase */                                                                \
    X(BadNumNN) X(EmptyExp) X(EmptyCutDim) X(BadCutDim) X(EmptyCutVal)               \
    X(BadCutValType) X(EmptyLowerBounds) X(BadLowerBoundType) X(EmptyUpperBounds)    \
    X(BadUpperBoundType) X(EmptyLeftChildren) X(BadLeftChildrenType)                 \
    X(EmptyRightChildren) X(BadRightChildrenType) X(EmptyLeafNode)                   \
    X(BadChildrenType) X(EmptyIdx) X(BadIdxType) X(EmptyNXNoNAN) X(BadNXNoNAN)       \
    X(EmptywasNaNY) X(BadWasNaNY) X(BadIncludeTiesType)                              \
    /* output */                                                                     \
    X(OutputTooLarge)                                                                \
    /* malformed inputs: sizes, sparse storage, tree structure, leaf contents */     \
    X(BadYSize) X(SparseTreeInput) X(BadCutValSize) X(BadLowerBoundsSize)            \
    X(BadUpperBoundsSize) X(BadLeftChildrenSize) X(BadRightChildrenSize)             \
    X(BadLeafNodeSize) X(BadIdxSize) X(BadWasNaNYSize) X(BadCutDimValue)             \
    X(BadChildrenValue) X(BadTreeStructure) X(BadIdxCell) X(BadIdxValue)             \
    X(NumNNExceedsPoints)

namespace tamsel {
namespace KDTreeSearcher {
namespace orvik {

#define KV_DECLARE_MSGID(Name)             \
    class KV_API Name : public BaseMsgID { \
    public:                                \
        Name() noexcept;                   \
        ~Name() override;                  \
    };
KV_KDTREESEARCHER_MSGIDS(KV_DECLARE_MSGID)
#undef KV_DECLARE_MSGID

}  // namespace orvik
}  // namespace KDTreeSearcher
}  // namespace tamsel
