// The generator is a fixed 64-bit mixer rather than a standard distribution,
// whose output the library is free to change; the data set is therefore the
// same on every build.
#include "demo.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "bruteForce.hpp"
#include "cliError.hpp"
#include "neighbourSearch.hpp"
#include "progressBar.hpp"
#include "threadCount.hpp"

namespace kdsearch {

namespace {

constexpr uint64_t kSeed = 20261222;
constexpr uint32_t kTrain = 200000;
constexpr uint32_t kQueries = 10000;
constexpr uint32_t kDim = 3;
// With 10000 queries this samples numbers 0, 80, ..., 9920, so each table row costs 125 scans of
// 200000 points rather than 10000.
constexpr uint32_t kSampleStride = 80;  // every 80th query is checked
constexpr uint64_t kK = 10;
// The radius is 32 grid steps, so r*r is 1/1024, and points can lie exactly on the boundary.
constexpr double kRadius = 1.0 / 32;    // r*r is exact too

// Advances the caller's state, so successive calls continue one stream. The increment is odd, so
// the state takes all 2^64 values before it repeats; the unsigned overflow is intended.
uint64_t splitMix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Fills only the vector that matches the precision, point after point. The state is left advanced,
// so a second call yields different points.
PointSet gridPoints(uint32_t count, uint64_t& state, Precision precision, const char* name) {
    PointSet s;
    s.source = name;
    s.dim = kDim;
    s.count = count;
    s.precision = precision;
    const size_t n = static_cast<size_t>(count) * kDim;
    for (size_t i = 0; i < n; ++i) {
        // The top 10 bits give 0 to 1023, so 512 becomes 0.5 and 1.0 is never reached. Such values
        // fit a float exactly, so the cast below loses nothing.
        const double c = static_cast<double>(splitMix(state) >> 54) / 1024.0;  // 10 bits
        if (precision == Precision::Double) s.doubles.push_back(c);
        else s.singles.push_back(static_cast<float>(c));
    }
    return s;
}

// The scans run on the demo's threads; which queries differ is gathered by
// query number, so the report does not depend on the thread count.
template <typename T>
size_t countMismatches(const std::vector<T>& train, const std::vector<T>& queries, const Neighbours& got,
                       const Query& q, unsigned threads, size_t& checked) {
    std::vector<size_t> sample;
    for (size_t i = 0; i < queries.size() / kDim; i += kSampleStride) sample.push_back(i);
    // Chars rather than bools, because vector<bool> packs its elements into shared words and
    // threads writing neighbouring entries would race.
    std::vector<char> differs(sample.size(), 0);
    std::atomic<size_t> next{0};
    const auto work = [&] {
        // The atomic increment hands each sample to exactly one thread.
        for (size_t s = next++; s < sample.size(); s = next++) {
            const size_t i = sample[s];
            const ScanResult want = bruteForceScan(train, kDim, queries.data() + i * kDim, q.mode, q.value, q.p);
            const auto from = static_cast<std::ptrdiff_t>(got.start[i]);
            const auto to = static_cast<std::ptrdiff_t>(got.start[i + 1]);
            // Passing both ends makes std::equal compare lengths too, so a missing or extra
            // neighbour counts as a mismatch. Order matters as well: tied neighbours must come in
            // the scan's order.
            differs[s] = !std::equal(got.index.begin() + from, got.index.begin() + to, want.index.begin(),
                                     want.index.end()) ||
                         !std::equal(got.distance.begin() + from, got.distance.begin() + to,
                                     want.distance.begin(), want.distance.end());
        }
    };
    std::vector<std::thread> pool;
    // Counting starts at 1 because the calling thread works too; with one thread the pool stays
    // empty.
    for (unsigned t = 1; t < std::min<size_t>(threads, sample.size()); ++t) pool.emplace_back(work);
    work();
    // Joining makes every write to the flags visible to the loop below.
    for (auto& t : pool) t.join();

    checked = sample.size();
    size_t bad = 0;
    // Ascending order means the one query reported is the lowest that differs, numbered from 1.
    for (size_t s = 0; s < sample.size(); ++s) {
        if (differs[s] == 0) continue;
        if (bad == 0)
            std::fprintf(stderr, "kdsearch demo: query %zu differs from the brute-force scan (seed %llu)\n",
                         sample[s] + 1, static_cast<unsigned long long>(kSeed));
        ++bad;
    }
    return bad;
}

}  // namespace

int runDemo(const Options& options, const std::string& modulePath) {
    const unsigned threads = options.threads != 0 ? options.threads : defaultThreadCount();
    const bool progress = options.progress.value_or(ProgressBar::defaultEnabled());
    // Loaded before the table is begun, so a module that fails to load leaves standard output
    // empty.
    const std::unique_ptr<kv::Module> module = loadModule(modulePath);

    std::printf("kdsearch demo: %u training points, %u queries, %u-D, seed %llu, %u threads\n", kTrain, kQueries,
                kDim, static_cast<unsigned long long>(kSeed), threads);
    std::printf("%-16s %-9s %11s %8s %10s %12s\n", "mode", "precision", "neighbours", "checked", "mismatches",
                "queries/s");
    std::fflush(stdout);

    // The labels below are matched to these entries by position and spell out K and the radius, so
    // a change here needs one there.
    const Query modes[] = {
        {kdtree::Mode::Knn, static_cast<double>(kK), 2},
        {kdtree::Mode::Ties, static_cast<double>(kK), 2},
        {kdtree::Mode::Radius, kRadius, 2},
    };
    const char* names[] = {"knn -k 10", "knn -k 10 --ties", "radius -r 1/32"};
    size_t totalMismatches = 0;
    for (const Precision precision : {Precision::Double, Precision::Single}) {
        if (options.single && precision == Precision::Double) continue;
        // Restarting from the seed gives both precisions the same points. Training points are
        // drawn before queries from one stream, so swapping the two calls would change both sets.
        uint64_t state = kSeed;
        const PointSet train = gridPoints(kTrain, state, precision, "demo training points");
        const PointSet queries = gridPoints(kQueries, state, precision, "demo queries");
        // One tree serves all three modes, and its building stays outside the timing.
        const NeighbourSearch search(*module, train, 50, threads);
        for (size_t m = 0; m < 3; ++m) {
            ProgressBar bar(progress);
            bar.phase("searching", queries.count, "queries");
            const auto t0 = std::chrono::steady_clock::now();
            const Neighbours got = search.run(queries, modes[m], threads, &bar);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            bar.finish();
            size_t checked = 0;
            const size_t bad = precision == Precision::Double
                                   ? countMismatches(train.doubles, queries.doubles, got, modes[m], threads, checked)
                                   : countMismatches(train.singles, queries.singles, got, modes[m], threads, checked);
            totalMismatches += bad;
            // The neighbours column totals all queries: 10 * 10000 = 100000 for plain knn. A zero
            // elapsed time prints a rate of 0 instead of dividing by it.
            std::printf("%-16s %-9s %11zu %8zu %10zu %12.0f\n", names[m],
                        precision == Precision::Double ? "double" : "single", got.index.size(), checked, bad,
                        seconds > 0 ? queries.count / seconds : 0.0);
            std::fflush(stdout);
        }
    }
    if (totalMismatches == 0) std::printf("all checks matched the brute-force scan\n");
    else std::printf("MISMATCH: %zu sampled queries differ from the brute-force scan\n", totalMismatches);
    return totalMismatches == 0 ? 0 : 1;
}

}  // namespace kdsearch
