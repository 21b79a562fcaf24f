// The one kind of failure the tool reports to its user: a single line of text,
// already naming the file, line and column where it applies. Usage errors
// (a bad option) exit with 2, everything else with 1.
#pragma once

#include <stdexcept>
#include <string>

namespace kdsearch {

class CliError : public std::runtime_error {
public:
    explicit CliError(const std::string& message, int exitCode = 1)
        : std::runtime_error(message), exitCode_(exitCode) {}
    int exitCode() const noexcept { return exitCode_; }

private:
    int exitCode_;
};

inline CliError usageError(const std::string& message) { return CliError(message, 2); }

}  // namespace kdsearch
