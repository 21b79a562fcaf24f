// CSV points: one point per row, fields separated by commas, surrounding
// spaces ignored. Blank lines are skipped; the first non-blank row is a
// header when none of its fields is a number; a UTF-8 byte-order mark before
// it is skipped. Every data row must have the field count of the first one.
// Numbers are parsed straight into the chosen precision (so single precision
// sees the correctly rounded float, not a double rounded twice); nan and inf
// are numbers, and a number too small for the precision is read as the C
// library reads it (zero or a subnormal), while one too large is refused.
#include "pointFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "cliError.hpp"
#include "npyFormat.hpp"
#include "progressBar.hpp"
#include "shownText.hpp"

namespace kdsearch {

namespace {

// Returns a view into the same characters, so it lives only as long as they do. '\r' is stripped
// at the end alone, which lets files with CRLF line ends parse like the others.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// TooLarge is kept apart from NotNumber so that the error can say the text was a number but does
// not fit the precision.
enum class Parsed { Number, NotNumber, TooLarge };

// The unused last parameter only selects the overload, so parseField can call the C function of
// its own type with T{}.
double strtoReal(const char* text, char** end, double) { return std::strtod(text, end); }
float strtoReal(const char* text, char** end, float) { return std::strtof(text, end); }

// Parses a field that is already trimmed. `out` is meaningful only when the result is Number.
template <typename T>
Parsed parseField(std::string_view field, T& out) {
    // from_chars does not accept a leading plus sign, so it is removed first.
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    if (field.empty()) return Parsed::NotNumber;
    const auto result = std::from_chars(field.data(), field.data() + field.size(), out);
    // The whole field must be consumed: "1.5x" stops at the x and is no number. This is tested
    // before the error code, since an out-of-range result also reports where the number ended, and
    // trailing text must still win.
    if (result.ptr != field.data() + field.size()) return Parsed::NotNumber;
    if (result.ec == std::errc()) return Parsed::Number;
    if (result.ec != std::errc::result_out_of_range) return Parsed::NotNumber;
    // Out of range: below the smallest subnormal the C library gives zero or
    // the nearest subnormal, above the largest finite value infinity.
    const std::string copy(field);
    // The copy above gives strtod and strtof the terminating NUL they need, which a view into the
    // file lacks.
    char* end = nullptr;
    const T value = strtoReal(copy.c_str(), &end, T{});
    // In double precision "1e400" becomes infinite here and is refused, while "1e-400" becomes
    // zero and is kept. "1e39" fits a double but is too large for a float. A field that spells out
    // inf does not get this far, because from_chars accepts it without a range error.
    if (std::isinf(value)) return Parsed::TooLarge;
    out = value;
    return Parsed::Number;
}

template <typename T>
bool parseNumber(std::string_view field, T& out) {
    return parseField(field, out) == Parsed::Number;
}

// `text` points into the file's text, so a Field must not outlive it.
struct Field {
    std::string_view text;
    size_t column;  // 1-based character column of the field's first character
};

// Clears and refills the caller's vector so its storage is reused from row to row. A line with n
// commas gives n + 1 fields, empty ones included: "1,,2" has three and "1," has two. Quotes have
// no effect on the splitting.
void splitFields(std::string_view line, std::vector<Field>& fields) {
    fields.clear();
    size_t start = 0;
    while (true) {
        const size_t comma = line.find(',', start);
        const size_t end = comma == std::string_view::npos ? line.size() : comma;
        std::string_view raw = line.substr(start, end - start);
        size_t lead = 0;
        while (lead < raw.size() && (raw[lead] == ' ' || raw[lead] == '\t')) ++lead;
        // In "1, 2" the second field starts at offset 2 with one leading space, so its column is 2
        // + 1 + 1 = 4, the place of the digit itself.
        fields.push_back({trim(raw), start + lead + 1});
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
}

std::string location(const std::string& name, size_t line, size_t column) {
    return name + ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
}

// Appends coordinates to `values` point after point, the layout PointSet::coordinate indexes. The
// first non-blank row fixes `dim`, whether it turns out to be a header or data, so a header also
// sets the field count for the rows under it.
template <typename T>
void parseRows(const std::string& text, const std::string& name, std::vector<T>& values, uint32_t& dim,
               uint32_t& count, std::vector<std::string>& header) {
    std::vector<Field> fields;
    size_t lineNumber = 0;
    size_t firstRowLine = 0;
    bool seenFirstRow = false;
    // Starting past the mark keeps it out of the first field, where it would turn a number into
    // text and a data row into a header.
    size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    uint64_t rows = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The last line may lack a newline; pos then ends up beyond the text and the loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        // Counted before blank lines are skipped, so messages give the line's real position in the
        // file.
        ++lineNumber;
        if (trim(line).empty()) continue;
        splitFields(line, fields);

        if (!seenFirstRow) {
            seenFirstRow = true;
            firstRowLine = lineNumber;
            dim = static_cast<uint32_t>(fields.size());
            // One number is enough to make the row data. "x,1" is therefore no header, and the
            // loop further down reports x as not a number.
            bool anyNumber = false;
            for (const Field& f : fields) {
                T v;
                anyNumber = anyNumber || parseNumber(f.text, v);
            }
            if (!anyNumber) {  // a header row
                for (const Field& f : fields) {
                    std::string_view n = f.text;
                    // Removes one pair of matching quotes. The size test keeps a lone quote
                    // character from being taken as both ends of a pair.
                    if (n.size() >= 2 && (n.front() == '"' || n.front() == '\'') && n.back() == n.front())
                        n = n.substr(1, n.size() - 2);
                    header.emplace_back(n);
                }
                // A header adds nothing to `rows`, so a file with only a header ends in the
                // no-points error.
                continue;
            }
        } else if (fields.size() != dim) {
            // Point at the first extra field, or just past the last one.
            const size_t column = fields.size() > dim ? fields[dim].column
                                                      : fields.back().column + fields.back().text.size();
            throw CliError(location(name, lineNumber, column) + "row has " + std::to_string(fields.size()) +
                           " fields, expected " + std::to_string(dim) + " as on line " +
                           std::to_string(firstRowLine));
        }
        for (size_t i = 0; i < fields.size(); ++i) {
            T v;
            const Parsed parsed = parseField(fields[i].text, v);
            if (parsed != Parsed::Number) {
                const std::string what = fields[i].text.empty() ? "empty field" : shown(fields[i].text);
                const std::string problem = parsed == Parsed::TooLarge
                    ? (sizeof(T) == 4 ? " is too large for single precision" : " is too large for double precision")
                    : " is not a number";
                throw CliError(location(name, lineNumber, fields[i].column) + what + problem + " (field " +
                               std::to_string(i + 1) + ")");
            }
            values.push_back(v);
        }
        ++rows;
        // Tested on the 64-bit counter at each row, so the narrowing to 32 bits after the loop
        // loses nothing.
        if (rows > UINT32_MAX) throw CliError(name + ": too many points");
    }
    if (rows == 0) throw CliError(name + ": the file holds no points");
    count = static_cast<uint32_t>(rows);
}

}  // namespace

// The vector passed decides the type parseRows works in, so the numbers are parsed at the chosen
// precision and the other store stays empty.
PointSet parseCsvPoints(const std::string& text, const std::string& name, Precision precision) {
    PointSet points;
    points.source = name;
    points.precision = precision;
    if (precision == Precision::Double) parseRows(text, name, points.doubles, points.dim, points.count, points.names);
    else parseRows(text, name, points.singles, points.dim, points.count, points.names);
    return points;
}

// A failed stat also gives 0, so no error is raised here. ProgressBar takes a total of 0 as
// unknown.
uint64_t inputSize(const std::string& path) {
    struct stat info {};
    const int result = path == "-" ? fstat(STDIN_FILENO, &info) : stat(path.c_str(), &info);
    return result == 0 && S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0;
}

// Loads the whole input into memory first, then lets its leading bytes decide the reader, so a
// pipe works as well as a file.
PointSet readPointFile(const std::string& path, Precision precision, ProgressBar* progress) {
    const bool standardInput = path == "-";
    const std::string name = standardInput ? "standard input" : path;
    const int fd = standardInput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw CliError(name + ": cannot open: " + std::strerror(errno));
    // Closes the descriptor on each way out, including the throws below, but leaves standard input
    // open.
    struct Closer {
        int fd;
        bool owned;
        ~Closer() { if (owned) close(fd); }
    } closer{fd, !standardInput};
    struct stat info {};
    if (fstat(fd, &info) != 0) throw CliError(name + ": cannot open: " + std::strerror(errno));
    // Opening a directory for reading succeeds on Linux, so it has to be caught here to get a
    // clear message.
    if (S_ISDIR(info.st_mode)) throw CliError(name + ": is a directory");

    std::string bytes;
    // Only a hint to save reallocations; the loop reads until end of file whatever size was
    // reported.
    if (S_ISREG(info.st_mode)) bytes.reserve(static_cast<size_t>(info.st_size));
    constexpr size_t kChunk = size_t{1} << 20;
    while (true) {
        const size_t at = bytes.size();
        // Grows by a full chunk, reads into the new part, then shrinks to what arrived. Short
        // reads, normal for pipes, thus leave no gap of zero bytes.
        bytes.resize(at + kChunk);
        const ssize_t n = read(fd, &bytes[at], kChunk);
        if (n < 0 && errno == EINTR) {
            // Drops the unused chunk so the retry starts at the same offset.
            bytes.resize(at);
            continue;
        }
        if (n < 0) throw CliError(name + ": read error: " + std::strerror(errno));
        bytes.resize(at + static_cast<size_t>(n));
        if (n == 0) break;
        if (progress != nullptr) progress->advance(static_cast<uint64_t>(n));
    }
    if (bytes.empty()) throw CliError(name + ": the file is empty");
    if (looksLikeNpy(bytes)) return readNpyPoints(bytes, name, precision);
    // The second signature is that of a zip archive with no entries. Without this test the binary
    // data would go to the CSV reader and give a puzzling complaint about some field.
    if (bytes.compare(0, 4, "PK\x03\x04") == 0 || bytes.compare(0, 4, "PK\x05\x06") == 0) {
        const bool npz = name.size() >= 4 && name.compare(name.size() - 4, 4, ".npz") == 0;
        throw CliError(name + (npz ? ": an .npz archive, which holds several arrays; save the points alone with "
                                     "numpy.save as .npy"
                                   : ": a zip archive, not CSV or .npy"));
    }
    return parseCsvPoints(bytes, name, precision);
}

}  // namespace kdsearch
