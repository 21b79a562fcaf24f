// Formatting goes through std::to_chars, which is locale-independent and
// gives the shortest round-trip text, so a CSV read back compares bit for bit.
#include "resultWriter.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "cliError.hpp"
#include "npyFormat.hpp"
#include "outputFile.hpp"
#include "progressBar.hpp"

namespace kdsearch {

namespace {

// Queries formatted into one string before each write, and so the step in which progress is
// reported: 10,000 queries go out as blocks of 4096, 4096 and 1808.
constexpr size_t kQueriesPerBlock = 4096;

// The type of `value` picks the std::to_chars overload and so the text: 0.1f comes out as "0.1",
// but the same value widened to double needs many more digits. The buffer holds the longest
// shortest-form double or 64-bit integer with room to spare, so the error code is not looked at.
// std::to_chars adds no NUL, hence the append up to r.ptr.
template <typename T>
void appendNumber(std::string& out, T value) {
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, r.ptr);
}

template <typename T>
void appendLittleEndian(std::string& out, T value) {
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    // The first byte of a 16-bit 1 is 1 only on a little-endian machine; on others the bytes are
    // reversed to match the '<' types named in the .npy header.
    const uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    if (first != 1) {
        for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(raw[i], raw[sizeof(T) - 1 - i]);
    }
    out.append(reinterpret_cast<const char*>(raw), sizeof(T));
}

}  // namespace

OutputFormat formatForName(const std::string& name) {
    const std::string suffix = ".npy";
    // The length test comes first because the unsigned subtraction would wrap for a name shorter
    // than the suffix. The match is case-sensitive, so "out.NPY" is written as CSV.
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return OutputFormat::Npy;
    return OutputFormat::Csv;
}

void writeCsv(const Neighbours& result, Precision precision, OutputFile& file, ProgressBar& progress) {
    std::string out;
    for (size_t first = 0; first < result.queries(); first += kQueriesPerBlock) {
        const size_t last = std::min(result.queries(), first + kQueriesPerBlock);
        out.clear();
        for (size_t q = first; q < last; ++q) {
            // A query's neighbours are the half-open range start[q] to start[q + 1], so `start`
            // needs one entry more than there are queries. An empty range gives the row "0".
            const size_t from = result.start[q];
            const size_t to = result.start[q + 1];
            // Rows may differ in length, so the count tells a reader where numbers end and
            // distances begin: neighbours 7 and 3 at 0.5 and 1.25 give "2,7,3,0.5,1.25".
            appendNumber(out, static_cast<uint64_t>(to - from));
            for (size_t i = from; i < to; ++i) {
                out += ',';
                appendNumber(out, static_cast<uint64_t>(result.index[i]));
            }
            for (size_t i = from; i < to; ++i) {
                out += ',';
                if (precision == Precision::Double) appendNumber(out, result.distance[i]);
                else appendNumber(out, static_cast<float>(result.distance[i]));
            }
            out += '\n';
        }
        file.write(out);
        progress.advance(last - first);
    }
}

void writeNpy(const Neighbours& result, Precision precision, size_t k, OutputFile& file, ProgressBar& progress) {
    const std::string kText = std::to_string(k);
    // The comma after K makes the shape a one-element Python tuple: K = 5 in double precision
    // gives [('index', '<i8', (5,)), ('distance', '<f8', (5,))].
    const std::string descr = std::string("[('index', '<i8', (") + kText + ",)), ('distance', '" +
                              (precision == Precision::Double ? "<f8" : "<f4") + "', (" + kText + ",))]";
    file.write(npyHeader(descr, {static_cast<uint64_t>(result.queries())}));
    std::string out;
    for (size_t first = 0; first < result.queries(); first += kQueriesPerBlock) {
        const size_t last = std::min(result.queries(), first + kQueriesPerBlock);
        out.clear();
        for (size_t q = first; q < last; ++q) {
            // Records have a fixed size, so a different count would shift every record after it.
            // The throw comes before this block is written, but the header and earlier blocks have
            // already been handed to the file.
            if (result.count(q) != k) throw CliError("internal: a query has " + std::to_string(result.count(q)) +
                                                     " neighbours, expected " + kText);
            const size_t from = result.start[q];
            for (size_t i = 0; i < k; ++i) appendLittleEndian(out, static_cast<int64_t>(result.index[from + i]));
            for (size_t i = 0; i < k; ++i) {
                if (precision == Precision::Double) appendLittleEndian(out, result.distance[from + i]);
                else appendLittleEndian(out, static_cast<float>(result.distance[from + i]));
            }
        }
        file.write(out);
        progress.advance(last - first);
    }
}

}  // namespace kdsearch
