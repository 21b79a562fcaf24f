// The benchmark against the peers: on each data set, in double and single
// precision, every contender answers the same queries single-threaded, each
// timing is the best of a few repetitions taken round-robin across the
// contenders of the row, and every row prints queries per
// second and the ratio module / fastest peer. Before a row is printed its
// results are checked: the module against the brute-force scan on a subset
// (to the bit, order included) and every peer against the module on all
// queries (the same distances). --smoke runs tiny sizes and only the checks
// matter; the exit status is 1 when any check failed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "benchData.hpp"
#include "bruteScan.hpp"
#include "moduleContender.hpp"
#include "peerIndexes.hpp"
#include "queryResults.hpp"
#include "stopwatch.hpp"

namespace kvbench {
namespace {

struct Options {
    bool smoke = false;
    int reps = 3;
    uint32_t bucket = 50;  // the module's tree, as the builder makes it by default
    kdtree::BoxKind boxes = kdtree::BuildOptions{}.boxes;
    std::string only;       // run only data sets whose name contains this
    std::string mode;       // run only the mode of this name ("K=10", "radius", ...)
    std::string precision;  // run only this precision ("double" or "single")
    bool moduleOnly = false;  // for profiling: no peers, no brute force, no checks
    std::string module = KV_MODULE_FILE;
};

struct Sizes {
    uint32_t bruteQueriesLarge;  // subset searched by the brute-force scan on 10^6 points
    uint32_t bruteQueriesSmall;  // the same on the grid
    uint32_t perCallQueries;
};

int failures = 0;

void fail(const std::string& what) {
    ++failures;
    std::printf("  MISMATCH %s\n", what.c_str());
}

// The module to the bit against the exact scan, on the scan's queries.
void checkExact(const QueryResults& module, const QueryResults& brute, const std::string& row) {
    for (size_t q = 0; q < brute.queries(); ++q) {
        if (module.count(q) != brute.count(q)) {
            return fail(row + ": brute force, query " + std::to_string(q) + ": " + std::to_string(module.count(q)) +
                        " vs " + std::to_string(brute.count(q)) + " neighbours");
        }
        for (size_t j = 0; j < brute.count(q); ++j) {
            const size_t a = module.offsets[q] + j;
            const size_t b = brute.offsets[q] + j;
            if (module.index[a] != brute.index[b] || module.distance[a] != brute.distance[b]) {
                return fail(row + ": brute force, query " + std::to_string(q) + " position " + std::to_string(j));
            }
        }
    }
}

// A peer against the module: the same number of neighbours at the same
// distances, up to the rounding of the peer's own distance arithmetic. The
// peers keep radius hits strictly inside the ball and the module keeps those
// on its boundary too, so a module hit at exactly the radius (`onBoundary`,
// 0 outside the radius mode) may be missing from the peer.
void checkDistances(const QueryResults& module, const QueryResults& peer, double tol, double onBoundary,
                    const std::string& row) {
    if (module.queries() != peer.queries()) return fail(row + ": query counts differ");
    std::vector<double> mine;
    for (size_t q = 0; q < peer.queries(); ++q) {
        mine.assign(module.distance.begin() + std::ptrdiff_t(module.offsets[q]),
                    module.distance.begin() + std::ptrdiff_t(module.offsets[q + 1]));
        if (mine.size() > peer.count(q) && onBoundary > 0) {
            mine.erase(std::remove(mine.begin(), mine.end(), onBoundary), mine.end());
        }
        if (mine.size() != peer.count(q)) {
            return fail(row + ", query " + std::to_string(q) + ": " + std::to_string(peer.count(q)) + " vs module's " +
                        std::to_string(module.count(q)) + " neighbours");
        }
        for (size_t j = 0; j < peer.count(q); ++j) {
            const double a = mine[j];
            const double b = peer.distance[peer.offsets[q] + j];
            if (std::abs(a - b) > tol * std::max(std::abs(a), std::abs(b))) {
                return fail(row + ", query " + std::to_string(q) + " position " + std::to_string(j) + ": distance " +
                            std::to_string(b) + " vs module's " + std::to_string(a));
            }
        }
    }
}

// The ties result against the module's own K = 10: it begins with those K
// and goes on only with points at the K-th distance.
void checkTiesExtend(const QueryResults& ties, const QueryResults& knn, const std::string& row) {
    for (size_t q = 0; q < knn.queries(); ++q) {
        const size_t k = knn.count(q);
        if (ties.count(q) < k) return fail(row + ": fewer than K, query " + std::to_string(q));
        const double kth = knn.distance[knn.offsets[q] + k - 1];
        for (size_t j = 0; j < ties.count(q); ++j) {
            const size_t a = ties.offsets[q] + j;
            const bool same = j < k ? ties.index[a] == knn.index[knn.offsets[q] + j] &&
                                          ties.distance[a] == knn.distance[knn.offsets[q] + j]
                                    : ties.distance[a] == kth;
            if (!same) return fail(row + ": ties vs K, query " + std::to_string(q) + " position " + std::to_string(j));
        }
    }
}

struct Row {
    std::string data, precision, mode;
    double module = 0;
    std::vector<std::pair<std::string, double>> peers;  // name, queries per second
    double brute = 0;
    std::string note;
};

std::vector<Row> table;

double bestPeer(const Row& r) {
    double best = 0;
    for (const auto& p : r.peers) best = std::max(best, p.second);
    return best;
}

void printRow(const Row& r) {
    std::printf("%-12s %-6s %-10s module %9.4g", r.data.c_str(), r.precision.c_str(), r.mode.c_str(), r.module);
    for (const auto& p : r.peers) std::printf("  %s %9.4g", p.first.c_str(), p.second);
    if (r.brute > 0) std::printf("  brute %9.4g", r.brute);
    std::printf("  module/best %.2f %s\n", r.module / bestPeer(r), r.note.c_str());
    std::fflush(stdout);
}

// One contender of a row: a run that returns its results and reports its
// own timed seconds, its best time so far and its last results.
struct Timed {
    Timed(std::string n, std::function<QueryResults(double&)> r) : name(std::move(n)), run(std::move(r)) {}
    std::string name;
    std::function<QueryResults(double&)> run;
    double best = 1e300;
    QueryResults result;
};

// Runs the contenders of a row round-robin, reps rounds, keeping each one's
// best time: a drift in the machine's speed during the row then reaches all
// of them alike, and the ratios stay those of one moment.
void timeRoundRobin(int reps, std::vector<Timed>& contenders) {
    for (int i = 0; i < reps; ++i) {
        for (Timed& c : contenders) {
            double s = 0;
            c.result = c.run(s);
            c.best = std::min(c.best, s);
        }
    }
}

// A radius near the mean distance of the 10th neighbour, kept to 8
// significant bits: its square is then exact in single precision.
double roundedRadius(const QueryResults& tenNearest) {
    double sum = 0;
    for (size_t q = 0; q < tenNearest.queries(); ++q) sum += tenNearest.distance[tenNearest.offsets[q + 1] - 1];
    const double mean = sum / double(tenNearest.queries());
    int e = 0;
    std::frexp(mean, &e);
    return std::ldexp(std::round(std::ldexp(mean, 8 - e)), e - 8);
}

template <typename T, int DIM>
void runDataSet(DataSet& ds, const Options& opt, const Sizes& sizes, const kv::Module& module) {
    const char* precision = sizeof(T) == 8 ? "double" : "single";
    const double tol = sizeof(T) == 8 ? 1e-12 : 1e-5;
    const std::vector<T> points = asElements<T>(ds.points);
    const std::vector<T> queries = asElements<T>(ds.queries);
    const uint32_t ny = ds.ny;

    ModuleContender<T> mod(module, points, queries, ds.dim, kdtree::BuildOptions{opt.bucket, opt.boxes});
    std::vector<std::unique_ptr<PeerIndex<T>>> peers;
    if (!opt.moduleOnly) {
        peers.push_back(std::make_unique<NanoflannIndex<T, DIM>>(points.data(), ds.nx, 10));
        peers.push_back(std::make_unique<NanoflannIndex<T, DIM>>(points.data(), ds.nx, 50));
        peers.push_back(std::make_unique<FlannIndex<T>>(points.data(), ds.dim, ds.nx, 50, true));
        peers.push_back(std::make_unique<FlannIndex<T>>(points.data(), ds.dim, ds.nx, 50, false));
    }
    BruteScan<T> brute(points.data(), ds.dim, ds.nx);
    const uint32_t nb = std::min(ny, ds.nx >= 1000000 ? sizes.bruteQueriesLarge : sizes.bruteQueriesSmall);

    const bool grid = ds.name == "grid2d";
    if (ds.radius == 0 && (opt.mode.empty() || opt.mode == "radius")) {
        ds.radius = grid ? 0.5 : roundedRadius(brute.run(queries.data(), nb, Mode::Knn, 10));
    }

    struct ModeRun {
        Mode mode;
        double value;
        std::string name;
    };
    std::vector<ModeRun> modes{{Mode::Knn, 1, "K=1"}, {Mode::Knn, 10, "K=10"}, {Mode::Radius, ds.radius, "radius"}};
    if (grid) modes.push_back({Mode::Ties, 10, "ties K=10"});
    if (!opt.mode.empty()) {
        // The ties row keeps K = 10 before it: its reference and its check.
        const auto unwanted = [&](const ModeRun& m) {
            return m.name != opt.mode && !(opt.mode == "ties K=10" && m.name == "K=10");
        };
        modes.erase(std::remove_if(modes.begin(), modes.end(), unwanted), modes.end());
    }

    Row knn10Row;
    QueryResults knn10;
    for (const ModeRun& m : modes) {
        Row row{ds.name, precision, m.name, 0, {}, 0, ""};
        const std::string label = ds.name + " " + precision + " " + m.name;
        std::vector<Timed> contenders{{"module", [&](double& s) { return mod.run(ny, m.mode, m.value, s); }}};
        // The peers have no ties mode: their K = 10 is the ties row's reference.
        if (m.mode != Mode::Ties) {
            for (auto& peer : peers) {
                PeerIndex<T>* p = peer.get();
                contenders.push_back(
                    {p->name(), [&, p](double& s) { return p->run(queries.data(), ny, m.mode, m.value, s); }});
            }
        }
        timeRoundRobin(opt.reps, contenders);
        const QueryResults& modResult = contenders[0].result;
        row.module = ny / contenders[0].best;

        if (opt.moduleOnly) {
            printRow(row);
            continue;
        }
        const Clock::time_point start = Clock::now();
        const QueryResults exact = brute.run(queries.data(), nb, m.mode, m.value);
        row.brute = nb / since(start);
        checkExact(modResult, exact, label);

        if (m.mode == Mode::Ties) {
            checkTiesExtend(modResult, knn10, label);
            row.peers = knn10Row.peers;
            char note[64];
            std::snprintf(note, sizeof note, "(ties / module K=10 %.2f)", row.module / knn10Row.module);
            row.note = note;
        } else {
            const double boundary = m.mode == Mode::Radius ? static_cast<double>(static_cast<T>(m.value)) : 0;
            for (size_t c = 1; c < contenders.size(); ++c) {
                row.peers.emplace_back(contenders[c].name, ny / contenders[c].best);
                checkDistances(modResult, contenders[c].result, tol, boundary, label + " " + contenders[c].name);
            }
        }
        if (m.mode == Mode::Knn && m.value == 10) {
            knn10Row = row;
            knn10 = modResult;
        }
        printRow(row);
        table.push_back(row);
    }

    // One query per call against nanoflann's single query, on the 10^6-point tree.
    if (ds.name == "uniform3d" && !opt.moduleOnly && opt.mode.empty()) {
        for (const uint32_t k : {1u, 10u}) {
            const uint32_t n1 = std::min(ny, sizes.perCallQueries);
            Row row{ds.name, precision, "1/call K=" + std::to_string(k), 0, {}, 0, ""};
            std::vector<Timed> contenders{{"module", [&](double& s) { return mod.runOnePerCall(n1, k, s); }}};
            for (size_t p = 0; p < 2; ++p) {  // the nanoflann trees
                PeerIndex<T>* peer = peers[p].get();
                contenders.push_back(
                    {peer->name(), [&, peer](double& s) { return peer->run(queries.data(), n1, Mode::Knn, k, s); }});
            }
            timeRoundRobin(opt.reps, contenders);
            row.module = n1 / contenders[0].best;
            double unused = 0;
            const QueryResults batch = mod.run(n1, Mode::Knn, k, unused);
            checkExact(contenders[0].result, batch, ds.name + " " + precision + " one query per call");
            for (size_t c = 1; c < contenders.size(); ++c) row.peers.emplace_back(contenders[c].name, n1 / contenders[c].best);
            printRow(row);
            table.push_back(row);
        }
    }
}

template <int DIM>
void runBoth(DataSet& ds, const Options& opt, const Sizes& sizes, const kv::Module& module) {
    if (opt.precision != "single") runDataSet<double, DIM>(ds, opt, sizes, module);
    if (opt.precision != "double") runDataSet<float, DIM>(ds, opt, sizes, module);
}

void printMarkdown() {
    std::printf("\n| data | precision | mode | module q/s | nanoflann10 | nanoflann50 | flann50 reordered | flann50 | "
                "brute (subset) | module / fastest peer |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& r : table) {
        std::printf("| %s | %s | %s | %.4g |", r.data.c_str(), r.precision.c_str(), r.mode.c_str(), r.module);
        for (size_t i = 0; i < 4; ++i) {
            if (i < r.peers.size()) {
                std::printf(" %.4g |", r.peers[i].second);
            } else {
                std::printf(" |");
            }
        }
        if (r.brute > 0) {
            std::printf(" %.4g |", r.brute);
        } else {
            std::printf(" |");
        }
        std::printf(" **%.2f** %s |\n", r.module / bestPeer(r), r.note.c_str());
    }
}

}  // namespace
}  // namespace kvbench

int main(int argc, char** argv) {
    using namespace kvbench;
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") {
            opt.smoke = true;
            opt.reps = 1;
        } else if (a == "--reps" && i + 1 < argc) {
            opt.reps = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--bucket" && i + 1 < argc) {
            opt.bucket = static_cast<uint32_t>(std::max(1, std::atoi(argv[++i])));
        } else if (a == "--boxes" && i + 1 < argc) {
            const std::string b = argv[++i];
            opt.boxes = b == "tight" ? kdtree::BoxKind::TightBounds : kdtree::BoxKind::CellBounds;
        } else if (a == "--module-only") {
            opt.moduleOnly = true;
        } else if (a == "--only" && i + 1 < argc) {
            opt.only = argv[++i];
        } else if (a == "--mode" && i + 1 < argc) {
            opt.mode = argv[++i];
        } else if (a == "--precision" && i + 1 < argc) {
            opt.precision = argv[++i];
        } else if (a == "--module" && i + 1 < argc) {
            opt.module = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: peerBenchmark [--smoke] [--reps N] [--bucket N] [--boxes cell|tight] [--only NAME] [--mode NAME]\n"
                         "                     [--precision double|single] [--module FILE] [--module-only]\n");
            return 2;
        }
    }
    const kv::Module module(opt.module);
    // Full sizes, or a few thousand points for the smoke run, where the
    // brute-force scan checks every query.
    const uint32_t s = opt.smoke ? 500 : 1;
    const Sizes sizes = opt.smoke ? Sizes{100000, 100000, 50} : Sizes{200, 1000, 1000};
    // Generated one at a time, and only those selected.
    const std::vector<std::pair<std::string, std::function<DataSet()>>> sets{
        {"uniform3d", [&] { return uniformCube(3, 1000000 / s, 100000 / s, 1); }},
        {"uniform8d", [&] { return uniformCube(8, 1000000 / s, 20000 / s, 2); }},
        {"clustered3d", [&] { return gaussianClusters(3, 1000000 / s, 100000 / s, 100, 3); }},
        {"grid2d", [&] { return opt.smoke ? duplicateGrid(2000, 200, 14, 4) : duplicateGrid(100000, 10000, 100, 4); }},
    };
    std::printf("queries per second, single-threaded, best of %d; module tree bucket size %u, %s boxes%s\n", opt.reps,
                opt.bucket, opt.boxes == kdtree::BoxKind::TightBounds ? "tight" : "cell",
                opt.smoke ? " (smoke sizes: timings meaningless)" : "");
    for (const auto& [name, make] : sets) {
        if (!opt.only.empty() && name.find(opt.only) == std::string::npos) continue;
        DataSet ds = make();
        switch (ds.dim) {
            case 2: runBoth<2>(ds, opt, sizes, module); break;
            case 3: runBoth<3>(ds, opt, sizes, module); break;
            default: runBoth<8>(ds, opt, sizes, module); break;
        }
    }
    printMarkdown();
    std::printf("\n%s\n", failures == 0 ? "all contenders agree" : "DISAGREEMENT");
    return failures == 0 ? 0 : 1;
}
