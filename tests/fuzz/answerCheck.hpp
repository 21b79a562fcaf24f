// The fuzz target's answer check: for a call whose tree is well formed, the
// outputs (or the error) the module must give, from the brute-force oracle,
// compared whole, index and distance, bit for bit. The oracle measures every
// listed point; that is the module's answer wherever its pruning cannot drop
// a point the oracle keeps: boxes holding their points under an exponent
// whose terms grow with the difference (0 and above, infinite), or a search
// that visits every leaf whatever it prunes by (a root that is a leaf, boxes
// that are everything under a negative exponent, a K at least the listed
// points). A query whose distances hold a NaN has no defined order and is not
// compared; neither is anything of a call the check cannot predict.
#pragma once

#include <string>

#include "fuzzedCall.hpp"
#include "kvHost.hpp"

namespace kvfuzz {

struct AnswerCheck {
    bool compared = false;   // some part of the result was predicted and compared
    std::string mismatch;    // empty when the result agrees
    // The kind of a wrong answer where it is one of these, else "":
    // "ties-negative-exponent" (ties mode, a negative exponent),
    // "ties-unsound-boxes" (ties mode, boxes that do not hold their leaves'
    // points, such as all-infinite ones), "two-leaves" (a point listed by two
    // leaves).
    std::string kind;
};

AnswerCheck checkAnswer(const FuzzedCall& call, const kv::CallResult& result);

}  // namespace kvfuzz
