// The bar is redrawn in place with a carriage return; the rate is the mean
// over the run so far, which is steady enough for a time-left estimate.
#include "progressBar.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kdsearch {

ProgressBar::ProgressBar(uint64_t total, bool enabled)
    : total_(total), enabled_(enabled), start_(std::chrono::steady_clock::now()), lastDraw_(start_) {}

bool ProgressBar::defaultEnabled() {
    const char* ci = std::getenv("CI");
    return isatty(STDERR_FILENO) != 0 && (ci == nullptr || *ci == '\0');
}

void ProgressBar::advance(uint64_t done) {
    const uint64_t now = done_.fetch_add(done) + done;
    if (!enabled_) return;
    std::unique_lock<std::mutex> lock(drawing_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const auto t = std::chrono::steady_clock::now();
    if (t - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = t;
    draw(now, false);
}

void ProgressBar::finish() {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(drawing_);
    draw(done_.load(), true);
}

void ProgressBar::draw(uint64_t done, bool final) {
    constexpr int kWidth = 30;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double fraction = total_ == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total_);
    const int filled = static_cast<int>(fraction * kWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    const double left = rate > 0 ? static_cast<double>(total_ - done) / rate : 0.0;
    std::fprintf(stderr, "\r[%s] %llu/%llu queries  %.0f q/s  %s %.1f s ", bar.c_str(),
                 static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_), rate,
                 final ? "took" : "left", final ? seconds : left);
    if (final) std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace kdsearch
