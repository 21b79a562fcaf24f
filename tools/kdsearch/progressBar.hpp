// A progress bar on standard error: queries done, rate and time left. Worker
// threads report finished blocks through advance(); whichever thread gets the
// lock redraws, at most ten times a second, so reporting never waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace kdsearch {

class ProgressBar {
public:
    ProgressBar(uint64_t total, bool enabled);
    void advance(uint64_t done);
    // Draws the final state and ends the line.
    void finish();

    // The default for --progress: on when standard error is a terminal and
    // no CI variable is set.
    static bool defaultEnabled();

private:
    void draw(uint64_t done, bool final);

    uint64_t total_;
    bool enabled_;
    std::atomic<uint64_t> done_{0};
    std::mutex drawing_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace kdsearch
