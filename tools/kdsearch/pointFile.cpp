// CSV points: one point per row, fields separated by commas, surrounding
// spaces ignored. Blank lines are skipped; the first non-blank row is a
// header when none of its fields is a number. Every data row must have the
// field count of the first one. Numbers are parsed straight into the chosen
// precision (so single precision sees the correctly rounded float, not a
// double rounded twice); nan and inf are numbers.
#include "pointFile.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "cliError.hpp"
#include "npyFormat.hpp"

namespace kdsearch {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

template <typename T>
bool parseNumber(std::string_view field, T& out) {
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    if (field.empty()) return false;
    const auto result = std::from_chars(field.data(), field.data() + field.size(), out);
    return result.ec == std::errc() && result.ptr == field.data() + field.size();
}

struct Field {
    std::string_view text;
    size_t column;  // 1-based character column of the field's first character
};

void splitFields(std::string_view line, std::vector<Field>& fields) {
    fields.clear();
    size_t start = 0;
    while (true) {
        const size_t comma = line.find(',', start);
        const size_t end = comma == std::string_view::npos ? line.size() : comma;
        std::string_view raw = line.substr(start, end - start);
        size_t lead = 0;
        while (lead < raw.size() && (raw[lead] == ' ' || raw[lead] == '\t')) ++lead;
        fields.push_back({trim(raw), start + lead + 1});
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
}

std::string location(const std::string& name, size_t line, size_t column) {
    return name + ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
}

template <typename T>
void parseRows(const std::string& text, const std::string& name, std::vector<T>& values, uint32_t& dim,
               uint32_t& count) {
    std::vector<Field> fields;
    size_t lineNumber = 0;
    size_t firstRowLine = 0;
    bool seenFirstRow = false;
    size_t pos = 0;
    uint64_t rows = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        ++lineNumber;
        if (trim(line).empty()) continue;
        splitFields(line, fields);

        if (!seenFirstRow) {
            seenFirstRow = true;
            firstRowLine = lineNumber;
            dim = static_cast<uint32_t>(fields.size());
            bool anyNumber = false;
            for (const Field& f : fields) {
                T v;
                anyNumber = anyNumber || parseNumber(f.text, v);
            }
            if (!anyNumber) continue;  // a header row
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
            if (!parseNumber(fields[i].text, v)) {
                const std::string shown = fields[i].text.empty() ? "empty field" : "'" + std::string(fields[i].text) + "'";
                throw CliError(location(name, lineNumber, fields[i].column) + shown + " is not a number (field " +
                               std::to_string(i + 1) + ")");
            }
            values.push_back(v);
        }
        ++rows;
        if (rows > UINT32_MAX) throw CliError(name + ": too many points");
    }
    if (rows == 0) throw CliError(name + ": the file holds no points");
    count = static_cast<uint32_t>(rows);
}

}  // namespace

PointSet parseCsvPoints(const std::string& text, const std::string& name, Precision precision) {
    PointSet points;
    points.source = name;
    points.precision = precision;
    if (precision == Precision::Double) parseRows(text, name, points.doubles, points.dim, points.count);
    else parseRows(text, name, points.singles, points.dim, points.count);
    return points;
}

PointSet readPointFile(const std::string& path, Precision precision) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CliError(path + ": cannot open: " + std::strerror(errno));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw CliError(path + ": read error: " + std::strerror(errno));
    const std::string bytes = buffer.str();
    if (bytes.empty()) throw CliError(path + ": the file is empty");
    if (looksLikeNpy(bytes)) return readNpyPoints(bytes, path, precision);
    return parseCsvPoints(bytes, path, precision);
}

}  // namespace kdsearch
