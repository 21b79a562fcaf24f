// The check that no output is an input or the other output. Files are
// compared by device and inode after following links, so another name, a
// link or /dev/stdout pointing at the same file is caught, before anything
// is read or written. Terminals and other character devices are streams that
// hold no data and may serve as several operands at once.
#pragma once

#include <string>
#include <vector>

namespace kdsearch {

struct Operand {
    std::string role;  // "TRAIN", "QUERY", "--out", "--svg"
    std::string path;  // "-" (or "" for --out) is standard input or output
    bool output;
};

// Throws CliError naming both paths when an output shares its file with an
// input or an earlier output; two outputs to one new name count as shared.
void refuseSharedFiles(const std::vector<Operand>& operands);

}  // namespace kdsearch
