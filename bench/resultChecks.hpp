// The agreement checks of the benchmark: the module to the bit against the
// brute-force scan, every peer against the module (the same distances), and
// the ties rows against the module's own K = 10. A failed check prints one
// MISMATCH line and is counted; the benchmark's exit status reports it.
#pragma once

#include <string>

#include "queryResults.hpp"

namespace kvbench {

class ResultChecks {
public:
    // The module to the bit against the exact scan, on the scan's queries.
    void exact(const QueryResults& module, const QueryResults& brute, const std::string& row);
    // A peer against the module: the same number of neighbours at the same
    // distances, up to the rounding of the peer's own distance arithmetic.
    // The peers keep radius hits strictly inside the ball and the module keeps
    // those on its boundary too, so a module hit at exactly the radius
    // (`onBoundary`, 0 outside the radius mode) may be missing from the peer.
    void distances(const QueryResults& module, const QueryResults& peer, double tol, double onBoundary,
                   const std::string& row);
    // The ties result against the module's own K = 10: it begins with those K
    // and goes on only with points at the K-th distance.
    void tiesExtend(const QueryResults& ties, const QueryResults& knn, const std::string& row);

    int failures() const { return failures_; }

private:
    void fail(const std::string& what);
    int failures_ = 0;
};

}  // namespace kvbench
