// Reads and writes the .npy container. The header dictionary is parsed just
// far enough for the three keys numpy always writes; the data size is checked
// against the shape before any element is touched, so a truncated file is an
// error, never a short read.
#include "npyFormat.hpp"

#include <cstring>

#include "cliError.hpp"
#include "shownText.hpp"

namespace kdsearch {

namespace {

// The hex escape ends at N, which is not a hex digit, so the first byte stands alone. The literal
// also carries a terminating NUL, which is why the length is kept apart instead of taken with
// sizeof.
constexpr char kMagic[] = "\x93NUMPY";
constexpr size_t kMagicLength = 6;

// Prefixes the message with the input's name. It never returns, so the parsing code below a failed
// check can rely on that check having passed.
[[noreturn]] void fail(const std::string& name, const std::string& what) {
    throw CliError(name + ": " + what);
}

// The text after `'key':` in the dictionary, or npos.
size_t valueOf(const std::string& header, const std::string& key) {
    // A Python literal may quote its keys either way, so both spellings are tried, single quotes
    // first.
    const std::string quoted[2] = {"'" + key + "'", "\"" + key + "\""};
    for (const auto& q : quoted) {
        size_t at = header.find(q);
        if (at == std::string::npos) continue;
        at = header.find(':', at + q.size());
        if (at == std::string::npos) return at;
        ++at;
        while (at < header.size() && header[at] == ' ') ++at;
        // This can equal header.size() when nothing follows the colon. Callers must allow for
        // that: the descr check tests for it, while the others read the terminating NUL or compare
        // an empty tail.
        return at;
    }
    return std::string::npos;
}

// Copies the lowest-addressed byte of a 16-bit 1: it is 1 when the low byte is stored first and 0
// otherwise.
bool hostIsLittleEndian() {
    const uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// Goes through memcpy because the data is a plain char buffer with no promised alignment for T.
// Bytes are reversed in the raw array, before they are ever viewed as a T, so a swapped pattern is
// not handled as a floating-point value.
template <typename T>
T loadElement(const char* at, bool swap) {
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, at, sizeof(T));
    if (swap) {
        for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(raw[i], raw[sizeof(T) - 1 - i]);
    }
    T value;
    std::memcpy(&value, raw, sizeof(T));
    return value;
}

// Fills `out` point after point whatever the file's order; only the source index changes. With 2
// rows and 3 columns, the element at r=0, c=1 is source 1 in C order but source 2 in Fortran order
// (1 * 2 + 0). The caller must have checked that rows * cols elements are present, since nothing
// here tests bounds.
template <typename Stored, typename Out>
void convert(const char* data, uint64_t rows, uint64_t cols, bool fortran, bool swap, std::vector<Out>& out) {
    out.resize(static_cast<size_t>(rows * cols));
    for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t c = 0; c < cols; ++c) {
            const uint64_t source = fortran ? c * rows + r : r * cols + c;
            out[static_cast<size_t>(r * cols + c)] =
                static_cast<Out>(loadElement<Stored>(data + source * sizeof(Stored), swap));
        }
    }
}

}  // namespace

// The size test comes first so that a shorter input is simply not .npy.
bool looksLikeNpy(const std::string& bytes) {
    return bytes.size() >= kMagicLength && bytes.compare(0, kMagicLength, kMagic, kMagicLength) == 0;
}

// Expects input that looksLikeNpy has accepted; only the length is tested here, not the magic.
// Checks run from the outside in: header length, dtype, order, shape, then data size, and storage
// for the points is allocated only after all of them pass.
PointSet readNpyPoints(const std::string& bytes, const std::string& name, Precision precision) {
    // Ten bytes cover the magic, two version bytes and a two-byte length, so bytes 6 to 9 can be
    // read below.
    if (bytes.size() < kMagicLength + 4) fail(name, "truncated .npy header");
    const auto major = static_cast<unsigned char>(bytes[kMagicLength]);
    size_t headerLength = 0;
    size_t headerStart = 0;
    // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended and
    // setting all the higher bits of the length.
    const auto byteAt = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(bytes[i])); };
    if (major == 1) {
        headerLength = byteAt(8) | byteAt(9) << 8;
        headerStart = 10;
    } else if (major == 2 || major == 3) {
        // Versions 2 and 3 have a four-byte length, so two more bytes must exist before bytes 10
        // and 11 are read.
        if (bytes.size() < 12) fail(name, "truncated .npy header");
        headerLength = byteAt(8) | byteAt(9) << 8 | byteAt(10) << 16 | byteAt(11) << 24;
        headerStart = 12;
    } else {
        fail(name, "unsupported .npy version " + std::to_string(major));
    }
    if (bytes.size() < headerStart + headerLength) fail(name, "truncated .npy header");
    const std::string header = bytes.substr(headerStart, headerLength);

    const size_t descrAt = valueOf(header, "descr");
    if (descrAt == std::string::npos || descrAt >= header.size()) fail(name, ".npy header has no descr");
    // The opening character is also what the closing one is searched for. A structured dtype
    // starts with '[' instead of a quote, and the test below turns it away.
    const char quote = header[descrAt];
    const size_t descrEnd = header.find(quote, descrAt + 1);
    if ((quote != '\'' && quote != '"') || descrEnd == std::string::npos)
        fail(name, "the array must hold float64 or float32 numbers (structured dtype found)");
    const std::string descr = header.substr(descrAt + 1, descrEnd - descrAt - 1);
    // Accepts a byte-order mark, 'f' and a width of 8 or 4, as in "<f8" or ">f4". Integers such as
    // "<i8" and half floats such as "<f2" are refused, not converted.
    if (descr.size() != 3 || (descr[1] != 'f') || (descr[2] != '8' && descr[2] != '4') ||
        (descr[0] != '<' && descr[0] != '>' && descr[0] != '='))
        fail(name, "the array must hold float64 or float32 numbers, not dtype " + shown(descr));
    const bool isDouble = descr[2] == '8';
    // '=' means the order of the machine reading the file, so it never leads to a swap.
    const bool fileLittle = descr[0] == '<' || (descr[0] == '=' && hostIsLittleEndian());
    const bool swap = fileLittle != hostIsLittleEndian();

    const size_t orderAt = valueOf(header, "fortran_order");
    if (orderAt == std::string::npos) fail(name, ".npy header has no fortran_order");
    // Any value other than True selects C order.
    const bool fortran = header.compare(orderAt, 4, "True") == 0;

    const size_t shapeAt = valueOf(header, "shape");
    if (shapeAt == std::string::npos || header[shapeAt] != '(') fail(name, ".npy header has no shape");
    const size_t shapeEnd = header.find(')', shapeAt);
    if (shapeEnd == std::string::npos) fail(name, ".npy header has a malformed shape");
    const std::string shapeText = header.substr(shapeAt, shapeEnd + 1 - shapeAt);
    std::vector<uint64_t> shape;
    // The shape is a tuple of whole numbers, "(2, 3)" or "(6,)"; Python 2
    // wrote longs as "2L".
    for (size_t i = shapeAt + 1; i < shapeEnd;) {
        while (i < shapeEnd && header[i] == ' ') ++i;
        // Reached when only spaces are left before the parenthesis, as in "(2, 3, )".
        if (i == shapeEnd) break;
        if (header[i] == '-') fail(name, "the .npy shape " + shown(shapeText) + " has a negative dimension");
        if (header[i] < '0' || header[i] > '9') fail(name, ".npy header has a malformed shape " + shown(shapeText));
        uint64_t v = 0;
        while (i < shapeEnd && header[i] >= '0' && header[i] <= '9') {
            v = v * 10 + static_cast<uint64_t>(header[i] - '0');
            // Testing after each digit keeps v at no more than 2^40 before the next multiplication
            // by 10, so it cannot wrap 64 bits however many digits there are.
            if (v > (uint64_t{1} << 40)) fail(name, ".npy shape too large");
            ++i;
        }
        shape.push_back(v);
        if (i < shapeEnd && header[i] == 'L') ++i;
        while (i < shapeEnd && header[i] == ' ') ++i;
        if (i < shapeEnd && header[i] != ',') fail(name, ".npy header has a malformed shape " + shown(shapeText));
        // Steps over the comma, or past the closing parenthesis, which also ends the loop. For
        // "(6,)" it lands on the parenthesis, so the trailing comma adds no dimension and the
        // shape is 1-D.
        ++i;
    }
    if (shape.size() != 2)
        fail(name, "the array must be 2-D (points by coordinates), not " + std::to_string(shape.size()) + "-D");
    const uint64_t rows = shape[0];
    const uint64_t cols = shape[1];
    if (rows == 0 || cols == 0) fail(name, "the file holds no points");
    // Both must fit the 32-bit fields of PointSet. The limit also keeps rows * cols within 64
    // bits.
    if (rows > UINT32_MAX || cols > UINT32_MAX) fail(name, "too many points or coordinates");

    const size_t dataStart = headerStart + headerLength;
    const uint64_t elementSize = isDouble ? 8 : 4;
    // Dividing the available bytes, not multiplying the count, keeps this comparison free of
    // overflow. A 3 by 2 float64 array needs 6 elements; 47 data bytes give 47 / 8 = 5, so it is
    // refused. Bytes beyond the array are ignored.
    if (rows * cols > (bytes.size() - dataStart) / elementSize)
        fail(name, "truncated .npy data: the shape needs " + std::to_string(rows * cols * elementSize) +
                       " bytes, the file has " + std::to_string(bytes.size() - dataStart));

    PointSet points;
    points.source = name;
    points.count = static_cast<uint32_t>(rows);
    points.dim = static_cast<uint32_t>(cols);
    points.precision = precision;
    const char* data = bytes.data() + dataStart;
    // The stored type comes from the file and the output type from the vector passed, so the four
    // branches cover each pairing and fill only the store that matches `precision`.
    if (precision == Precision::Double) {
        if (isDouble) convert<double>(data, rows, cols, fortran, swap, points.doubles);
        else convert<float>(data, rows, cols, fortran, swap, points.doubles);
    } else {
        if (isDouble) convert<double>(data, rows, cols, fortran, swap, points.singles);
        else convert<float>(data, rows, cols, fortran, swap, points.singles);
    }
    return points;
}

std::string npyHeader(const std::string& descr, const std::vector<uint64_t>& shape) {
    std::string dict = "{'descr': " + descr + ", 'fortran_order': False, 'shape': (";
    for (size_t i = 0; i < shape.size(); ++i) {
        dict += std::to_string(shape[i]);
        // A single dimension needs its comma, "(6,)", because "(6)" is a plain number in Python.
        // Longer shapes get commas only between entries, as in "(3, 2)".
        if (shape.size() == 1 || i + 1 < shape.size()) dict += ",";
        if (i + 1 < shape.size()) dict += " ";
    }
    dict += "), }";
    // Pad with spaces so that magic + version + length + dict + '\n' is a
    // multiple of 64, as numpy does for aligned reads.
    const size_t fixed = kMagicLength + 2 + 2;
    size_t total = fixed + dict.size() + 1;
    // Rounds up to the next multiple of 64. For "'<f8'" and shape 3 by 2 the dictionary has 59
    // characters, so total is 10 + 59 + 1 = 70, padded is 128 and 58 spaces are added.
    const size_t padded = (total + 63) / 64 * 64;
    dict.append(padded - total, ' ');
    dict += '\n';
    // The version 1 length field has two bytes; a longer dictionary would be cut to its low 16
    // bits.
    if (dict.size() > 0xFFFF) throw CliError("output shape too large for a .npy header");
    std::string out(kMagic, kMagicLength);
    out += '\x01';
    // Appended as a char; as a string literal it would count as empty and the minor version byte
    // would be lost.
    out += '\x00';
    // The length is written low byte first and counts the padding and newline but not the ten
    // bytes before the dictionary: 118 in the example above, stored as 0x76 0x00.
    out += static_cast<char>(dict.size() & 0xFF);
    out += static_cast<char>((dict.size() >> 8) & 0xFF);
    out += dict;
    return out;
}

}  // namespace kdsearch
