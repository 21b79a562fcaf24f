// The fuzz target's answer check: for a call whose tree is well formed (see
// WellFormedCall), the error or the outputs the module must give, compared
// whole, index and distance, bit for bit. The rows come from the searches
// carried out step by step over the caller's arrays (stepwiseSearch), which
// holds for any boxes and any exponent; where no prune or early stop can drop
// a point (boxes that hold their points under an exponent of 0 and above or
// infinite, or a search that visits every leaf), the brute-force search must
// give the same rows, which checks the two oracles against each other. A query
// whose distances hold a NaN has no defined order and is not compared.
#pragma once

#include <string>

#include "fuzzedCall.hpp"
#include "kvHost.hpp"

namespace kvfuzz {

struct AnswerCheck {
    bool compared = false;   // some part of the result was predicted and compared
    std::string mismatch;    // empty when the result agrees
};

AnswerCheck checkAnswer(const FuzzedCall& call, const kv::CallResult& result);

}  // namespace kvfuzz
