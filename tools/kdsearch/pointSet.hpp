// A set of points as read from a file: `count` points of `dim` coordinates,
// point after point (so the D-by-count column-major matrix the module takes).
// Exactly one of the two stores is filled, the one of the chosen precision.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kdsearch {

enum class Precision { Double, Single };

struct PointSet {
    std::string source;  // file name, for messages
    std::vector<std::string> names;  // a CSV header's field names, else empty
    uint32_t dim = 0;
    uint32_t count = 0;
    Precision precision = Precision::Double;
    std::vector<double> doubles;  // dim * count when Double
    std::vector<float> singles;   // dim * count when Single

    double coordinate(uint32_t point, uint32_t d) const {
        const size_t at = static_cast<size_t>(point) * dim + d;
        return precision == Precision::Double ? doubles[at] : static_cast<double>(singles[at]);
    }
};

}  // namespace kdsearch
