// The bar is redrawn in place with a carriage return; the rate is the mean
// over the phase so far, which is steady enough for a time-left estimate.
#include "progressBar.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kdsearch {

ProgressBar::ProgressBar(bool enabled) : enabled_(enabled) {}

ProgressBar::~ProgressBar() {
    // An error ends the run mid-phase: its message goes on a line of its own.
    if (enabled_ && open_) std::fputc('\n', stderr);
}

// Standard error is tested because that is where the bar is drawn. An empty CI variable counts as
// unset.
bool ProgressBar::defaultEnabled() {
    const char* ci = std::getenv("CI");
    return isatty(STDERR_FILENO) != 0 && (ci == nullptr || *ci == '\0');
}

void ProgressBar::phase(const std::string& name, uint64_t total, const std::string& unit) {
    // Closes a phase still open, and must come before the lock: finish() takes the same mutex,
    // which cannot be locked twice by one thread.
    finish();
    std::lock_guard<std::mutex> lock(drawing_);
    name_ = name;
    unit_ = unit;
    total_ = total;
    done_.store(0);
    start_ = lastDraw_ = std::chrono::steady_clock::now();
    open_ = true;
    if (enabled_) draw(0, false);
}

// Adds to the count and redraws at most about every 100 ms. The addition is atomic and comes
// before the lock, so concurrent calls lose no progress.
void ProgressBar::advance(uint64_t done) {
    const uint64_t now = done_.fetch_add(done) + done;
    if (!enabled_) return;
    // A caller that finds another one drawing goes on without waiting; its amount is already
    // counted and shows in a later draw.
    std::unique_lock<std::mutex> lock(drawing_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const auto t = std::chrono::steady_clock::now();
    if (t - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = t;
    draw(now, false);
}

void ProgressBar::finish() {
    std::lock_guard<std::mutex> lock(drawing_);
    if (!open_) return;
    // Reads the full count, so the last line is right even when recent advance() calls skipped
    // drawing.
    if (enabled_) draw(done_.load(), true);
    open_ = false;
}

// The caller must hold drawing_, as phase(), advance() and finish() do, since this reads the
// phase's fields and writes one shared line.
void ProgressBar::draw(uint64_t done, bool final) {
    constexpr int kWidth = 30;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const bool known = total_ > 0;
    // With an unknown total the bar stays empty until the final draw fills it. The cap at 1 keeps
    // the dot count below from going negative when more is done than announced.
    const double fraction = !known ? (final ? 1.0 : 0.0)
                                   : std::min(1.0, static_cast<double>(done) / static_cast<double>(total_));
    // Rounds down: 45 of 100 gives 13.5, so 13 marks and 17 dots.
    const int filled = static_cast<int>(fraction * kWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    // For the unit "MB" the counts are bytes and are scaled for display: 2500000 shows as 2.5 MB.
    // Other units are shown as counted.
    const bool bytes = unit_ == "MB";
    const double scale = bytes ? 1e-6 : 1.0;
    const double doneShown = static_cast<double>(done) * scale;
    const double totalShown = static_cast<double>(total_) * scale;
    char amount[96] = "";
    if (bytes && known) std::snprintf(amount, sizeof amount, "%.1f/%.1f MB", doneShown, totalShown);
    else if (bytes) std::snprintf(amount, sizeof amount, "%.1f MB", doneShown);
    else if (known) std::snprintf(amount, sizeof amount, "%llu/%llu %s", static_cast<unsigned long long>(done),
                                  static_cast<unsigned long long>(total_), unit_.c_str());
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    char speed[64] = "";
    if (!unit_.empty() && rate > 0)
        std::snprintf(speed, sizeof speed, "  %.*f %s/s", bytes ? 1 : 0, rate * scale, unit_.c_str());
    // At 300 of 1000 after 3 seconds the rate is 100 per second, leaving 7.0 s. The min keeps the
    // unsigned subtraction from wrapping when done exceeds the total.
    const double left = known && rate > 0 ? static_cast<double>(total_ - std::min(done, total_)) / rate : 0.0;
    char timing[48];
    if (final || !known) std::snprintf(timing, sizeof timing, "%s %.1f s", final ? "took" : "for", seconds);
    else std::snprintf(timing, sizeof timing, "left %.1f s", left);
    // \033[K clears what a longer earlier draw left at the end of the line.
    std::fprintf(stderr, "\r%-9s [%s] %s%s  %s \033[K", name_.c_str(), bar.c_str(), amount, speed, timing);
    // Only the final draw ends the line, so the next phase's carriage return does not overwrite
    // it.
    if (final) std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace kdsearch
