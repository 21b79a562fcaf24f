// Reading and resetting the resident sizes of /proc/self.
#include "residentMemory.hpp"

#include <malloc.h>

#include <fstream>
#include <string>

namespace kvbench {
namespace {

// A "Name:   1234 kB" line of /proc/self/status; -1 when it is missing.
long statusKiB(const char* name) {
    std::ifstream status("/proc/self/status");
    const std::string key = std::string(name) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
    }
    return -1;
}

}  // namespace

long residentKiB() { return statusKiB("VmRSS"); }

long peakResidentKiB() { return statusKiB("VmHWM"); }

bool resetPeakResident() {
    std::ofstream refs("/proc/self/clear_refs");
    refs << "5";  // resets the peak resident size only
    refs.close();
    return refs.good();
}

void releaseFreeHeap() { malloc_trim(0); }

}  // namespace kvbench
