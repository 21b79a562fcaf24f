// The command line: subcommand, options and operands, checked as far as they
// can be without reading a file. Options follow the usual conventions:
// "-k 5" or "-k5", "--out FILE" or "--out=FILE", "--" ends the options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kdsearch {

enum class Command { Knn, Radius, Demo, Help, Version };

struct Options {
    Command command = Command::Help;
    std::string helpFor;        // subcommand whose help was asked for ("" = the tool's)
    bool ties = false;
    uint64_t k = 0;             // knn
    double radius = 0;          // radius
    double p = 2;
    bool single = false;
    uint32_t bucketSize = 50;
    std::string out;            // "" = standard output
    unsigned threads = 0;       // 0 = the number of cores
    std::optional<bool> progress;
    std::string svg;
    std::string module;         // "" = KDSEARCH_MODULE, then the built-in path
    std::string train;
    std::string query;
};

// Throws CliError (exit code 2) on a malformed command line.
Options parseCommandLine(const std::vector<std::string>& args);

// The help text of the tool ("") or of one subcommand.
std::string helpText(const std::string& command);

// Parses a Minkowski exponent: a positive number, inf or -inf.
bool parseExponent(const std::string& text, double& p);

}  // namespace kdsearch
