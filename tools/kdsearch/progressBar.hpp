// A progress bar on standard error, one line per phase of the run (reading,
// building, searching, writing): the phase's name, how far it is, the rate
// and the time left. Worker threads report finished work through advance();
// whichever thread gets the lock redraws, at most ten times a second, so
// reporting never waits. A phase is drawn as soon as it starts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace kdsearch {

class ProgressBar {
public:
    explicit ProgressBar(bool enabled);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Ends the current phase and starts `name`, which counts up to `total`
    // items of `unit` ("queries", or "MB" counted in bytes); a total of 0
    // means the amount is not known.
    void phase(const std::string& name, uint64_t total, const std::string& unit);
    void advance(uint64_t done);
    // Draws the final state of the current phase and ends its line.
    void finish();

    // The default for --progress: on when standard error is a terminal and
    // no CI variable is set.
    static bool defaultEnabled();

private:
    void draw(uint64_t done, bool final);

    bool enabled_;
    bool open_ = false;  // a phase is on the line
    std::string name_;
    std::string unit_;
    uint64_t total_ = 0;
    std::atomic<uint64_t> done_{0};
    std::mutex drawing_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace kdsearch
