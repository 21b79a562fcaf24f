// An output file that appears whole or not at all: bytes go to a temporary
// file beside the target, which is renamed over the target only by commit().
// Destroying an uncommitted output removes the temporary, so an error on the
// way leaves any earlier file of that name untouched.
#pragma once

#include <cstdio>
#include <string>

namespace kdsearch {

class AtomicOutput {
public:
    explicit AtomicOutput(std::string target);
    ~AtomicOutput();
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    void write(const std::string& bytes);
    void commit();

private:
    std::string target_;
    std::string temporary_;
    std::FILE* file_ = nullptr;
};

// Writes `bytes` to `target` whole (through AtomicOutput), or to standard
// output when target is empty or "-".
void writeWhole(const std::string& target, const std::string& bytes);

}  // namespace kdsearch
