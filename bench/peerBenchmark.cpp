// The benchmark against the peers: on each data set, in double and single
// precision, with the queries in the order they were generated and sorted
// along a space-filling curve, every contender answers the same queries
// single-threaded. Each timing is the best of several repetitions taken
// round-robin across the contenders of the row, and every row prints queries
// per second, the ratio module / fastest peer and the spread of the
// repetitions. Before a row is printed its results are checked: the module
// against the brute-force scan on a subset (to the bit, order included) and
// every peer against the module on all queries (the same distances). Each
// contender's memory is measured in a process of its own. --smoke runs tiny
// sizes and only the checks matter; the exit status is 1 when any check
// failed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "benchData.hpp"
#include "bruteScan.hpp"
#include "memoryFootprint.hpp"
#include "moduleContender.hpp"
#include "peerIndexes.hpp"
#include "queryResults.hpp"
#include "resultChecks.hpp"
#include "spatialOrder.hpp"
#include "stopwatch.hpp"

namespace kvbench {
namespace {

// Comma-separated names, as --set and --order take them.
std::vector<std::string> splitNames(const std::string& list) {
    std::vector<std::string> names;
    size_t from = 0;
    while (from <= list.size()) {
        const size_t comma = std::min(list.find(',', from), list.size());
        if (comma > from) names.push_back(list.substr(from, comma - from));
        from = comma + 1;
    }
    return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

struct Options {
    bool smoke = false;
    int reps = 5;
    uint32_t bucket = 50;  // the module's tree, as the builder makes it by default
    kdtree::BoxKind boxes = kdtree::BuildOptions{}.boxes;
    std::vector<std::string> sets{"table", "dims", "sizes"};  // the groups of data sets to run
    std::vector<std::string> orders{"generation", "spatial"};
    std::string only;       // run only data sets whose name contains this
    std::string mode;       // run only the mode of this name ("K=10", "radius", ...)
    std::string precision;  // run only this precision ("double" or "single")
    bool memory = true;     // measure each contender's memory
    bool moduleOnly = false;  // for profiling: no peers, no brute force, no checks, no memory
    std::string module = KV_MODULE_FILE;
};

struct Sizes {
    uint32_t bruteQueriesLarge;  // subset searched by the brute-force scan on 10^6 points
    uint32_t bruteQueriesSmall;  // the same on smaller sets
    uint32_t perCallQueries;
    uint32_t inputPhaseCalls;
};

ResultChecks checks;

struct Row {
    std::string data, precision, order, mode;
    double module = 0;
    std::vector<std::pair<std::string, double>> peers;  // name, queries per second
    double brute = 0;
    double spread = 0;  // the largest (median - best) / best of the row's contenders
    std::string note;
};

std::vector<Row> table;

// The memory of one contender on one data set and precision.
struct MemoryRow {
    std::string data, precision, contender;
    Footprint footprint;
    std::vector<std::string> modes;  // one per call of the footprint
};

std::vector<MemoryRow> memoryTable;

double bestPeer(const Row& r) {
    double best = 0;
    for (const auto& p : r.peers) best = std::max(best, p.second);
    return best;
}

void printRow(const Row& r) {
    std::printf("%-14s %-6s %-10s %-12s module %9.4g", r.data.c_str(), r.precision.c_str(), r.order.c_str(),
                r.mode.c_str(), r.module);
    for (const auto& p : r.peers) std::printf("  %s %9.4g", p.first.c_str(), p.second);
    if (r.brute > 0) std::printf("  brute %9.4g", r.brute);
    if (!r.peers.empty()) std::printf("  module/best %.2f", r.module / bestPeer(r));
    std::printf("  spread %.0f%% %s\n", 100 * r.spread, r.note.c_str());
    std::fflush(stdout);
}

// One contender of a row: a run that returns its results and times itself,
// its times so far and its last results.
struct Timed {
    Timed(std::string n, std::function<QueryResults(Lap&)> r) : name(std::move(n)), run(std::move(r)) {}
    std::string name;
    std::function<QueryResults(Lap&)> run;
    std::vector<double> seconds;
    QueryResults result;

    double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double median() const {
        std::vector<double> s = seconds;
        std::nth_element(s.begin(), s.begin() + std::ptrdiff_t(s.size() / 2), s.end());
        return s[s.size() / 2];
    }
};

// Runs the contenders of a row round-robin, reps rounds, keeping each one's
// times: a drift in the machine's speed during the row then reaches all of
// them alike, and the ratios stay those of one moment. Returns the spread.
double timeRoundRobin(int reps, std::vector<Timed>& contenders) {
    for (int i = 0; i < reps; ++i) {
        for (Timed& c : contenders) {
            Lap lap;
            c.result = c.run(lap);
            c.seconds.push_back(lap.seconds);
        }
    }
    double spread = 0;
    for (const Timed& c : contenders) spread = std::max(spread, c.median() / c.best() - 1);
    return spread;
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

struct ModeRun {
    Mode mode;
    double value;
    std::string name;
};

// The modes of a data set: K = 1, K = 10 and, in the table, the radius and
// on the grid the ties mode; narrowed to --mode.
std::vector<ModeRun> modesOf(const DataSet& ds, bool sweep, const Options& opt) {
    std::vector<ModeRun> modes{{Mode::Knn, 1, "K=1"}, {Mode::Knn, 10, "K=10"}};
    if (!sweep) modes.push_back({Mode::Radius, ds.radius, "radius"});
    if (!sweep && ds.name == "grid2d") modes.push_back({Mode::Ties, 10, "ties K=10"});
    if (!opt.mode.empty()) {
        // The ties row keeps K = 10 before it: its reference and its check.
        const auto unwanted = [&](const ModeRun& m) {
            return m.name != opt.mode && !(opt.mode == "ties K=10" && m.name == "K=10");
        };
        modes.erase(std::remove_if(modes.begin(), modes.end(), unwanted), modes.end());
    }
    return modes;
}

template <typename T>
using PeerMaker = std::function<std::unique_ptr<PeerIndex<T>>()>;

template <typename T, int DIM>
std::vector<PeerMaker<T>> peerMakers(const std::vector<T>& points, uint32_t nx) {
    const T* p = points.data();
    return {
        [=] { return std::make_unique<NanoflannIndex<T, DIM>>(p, nx, 10); },
        [=] { return std::make_unique<NanoflannIndex<T, DIM>>(p, nx, 50); },
        [=] { return std::make_unique<FlannIndex<T>>(p, uint32_t(DIM), nx, 50, true); },
        [=] { return std::make_unique<FlannIndex<T>>(p, uint32_t(DIM), nx, 50, false); },
    };
}

// Each contender's index and calls, measured in a child process of its own.
template <typename T>
void measureMemory(const DataSet& ds, const std::vector<ModeRun>& modes, const kv::Module& module, const kvArray* x,
                   const std::vector<T>& points, const std::vector<T>& queries, const std::vector<PeerMaker<T>>& makers,
                   const Options& opt) {
    const char* precision = sizeof(T) == 8 ? "double" : "single";
    const uint32_t ny = ds.ny;
    std::vector<MemoryRow> rows;
    MemoryRow mod{ds.name, precision, "module", {}, {}};
    for (const ModeRun& m : modes) mod.modes.push_back(m.name);
    mod.footprint = measureFootprint([&] {
        auto index = std::make_shared<ModuleContender<T>>(module, x, points, ds.dim,
                                                          kdtree::BuildOptions{opt.bucket, opt.boxes});
        std::vector<MeasuredCall> calls;
        for (const ModeRun& m : modes) {
            calls.push_back([&, index, m](Lap& lap) { index->run(queries.data(), ny, m.mode, m.value, lap); });
        }
        return calls;
    });
    rows.push_back(mod);
    for (const PeerMaker<T>& make : makers) {
        MemoryRow peer{ds.name, precision, make()->name(), {}, {}};
        for (const ModeRun& m : modes) {
            if (m.mode != Mode::Ties) peer.modes.push_back(m.name);
        }
        peer.footprint = measureFootprint([&] {
            std::shared_ptr<PeerIndex<T>> index = make();
            std::vector<MeasuredCall> calls;
            for (const ModeRun& m : modes) {
                if (m.mode == Mode::Ties) continue;
                calls.push_back([&, index, m](Lap& lap) { index->run(queries.data(), ny, m.mode, m.value, lap); });
            }
            return calls;
        });
        rows.push_back(peer);
    }
    for (const MemoryRow& r : rows) {
        std::printf("%-14s %-6s memory MiB  %-14s", r.data.c_str(), r.precision.c_str(), r.contender.c_str());
        if (!r.footprint.measured) {
            std::printf(" not measured\n");
            continue;
        }
        std::printf(" index %8.1f", r.footprint.indexMiB);
        for (size_t i = 0; i < r.modes.size() && i < r.footprint.callMiB.size(); ++i) {
            std::printf("  %s call peak %7.1f", r.modes[i].c_str(), r.footprint.callMiB[i]);
        }
        std::printf("\n");
        memoryTable.push_back(r);
    }
    std::fflush(stdout);
}

template <typename T, int DIM>
void runDataSet(DataSet& ds, bool sweep, const Options& opt, const Sizes& sizes, const kv::Module& module) {
    const char* precision = sizeof(T) == 8 ? "double" : "single";
    const double tol = sizeof(T) == 8 ? 1e-12 : 1e-5;
    const std::vector<T> points = asElements<T>(ds.points);
    const uint32_t ny = ds.ny;
    // The host's array of the points, made before any measurement: it is the
    // data, which the peers read in place, not part of the module's index.
    const kv::Array hostX = hostPoints(ds.dim, ds.nx, points.data());

    ModuleContender<T> mod(module, hostX.get(), points, ds.dim, kdtree::BuildOptions{opt.bucket, opt.boxes});
    const std::vector<PeerMaker<T>> makers = peerMakers<T, DIM>(points, ds.nx);
    std::vector<std::unique_ptr<PeerIndex<T>>> peers;
    if (!opt.moduleOnly) {
        for (const PeerMaker<T>& make : makers) peers.push_back(make());
    }
    BruteScan<T> brute(points.data(), ds.dim, ds.nx);
    // The scan's subset shrinks on larger sets, so that its cost stays that of 200 queries on 10^6 points.
    const uint32_t large = std::max<uint32_t>(20, uint32_t(uint64_t(sizes.bruteQueriesLarge) * 1000000 / ds.nx));
    const uint32_t nb = std::min(ny, ds.nx >= 1000000 ? large : sizes.bruteQueriesSmall);

    const bool grid = ds.name == "grid2d";
    const bool wantRadius = !sweep && (opt.mode.empty() || opt.mode == "radius");
    if (ds.radius == 0 && wantRadius) {
        const std::vector<T> first = asElements<T>(ds.queries);
        ds.radius = grid ? 0.5 : roundedRadius(brute.run(first.data(), nb, Mode::Knn, 10));
    }
    const std::vector<ModeRun> modes = modesOf(ds, sweep, opt);

    for (const std::string& order : opt.orders) {
        const std::vector<T> queries =
            asElements<T>(order == "spatial" ? mortonOrdered(ds.queries, ds.dim) : ds.queries);
        Row knn10Row;
        QueryResults knn10;
        for (const ModeRun& m : modes) {
            Row row{ds.name, precision, order, m.name, 0, {}, 0, 0, ""};
            const std::string label = ds.name + " " + precision + " " + order + " " + m.name;
            std::vector<Timed> contenders{
                {"module", [&](Lap& lap) { return mod.run(queries.data(), ny, m.mode, m.value, lap); }}};
            // The peers have no ties mode: their K = 10 is the ties row's reference.
            if (m.mode != Mode::Ties) {
                for (auto& peer : peers) {
                    PeerIndex<T>* p = peer.get();
                    contenders.push_back(
                        {p->name(), [&, p](Lap& lap) { return p->run(queries.data(), ny, m.mode, m.value, lap); }});
                }
            }
            row.spread = timeRoundRobin(opt.reps, contenders);
            const QueryResults& modResult = contenders[0].result;
            row.module = ny / contenders[0].best();

            if (opt.moduleOnly) {
                printRow(row);
                continue;
            }
            const Clock::time_point start = Clock::now();
            const QueryResults exact = brute.run(queries.data(), nb, m.mode, m.value);
            row.brute = nb / since(start);
            checks.exact(modResult, exact, label);

            if (m.mode == Mode::Ties) {
                checks.tiesExtend(modResult, knn10, label);
                row.peers = knn10Row.peers;
                char note[64];
                std::snprintf(note, sizeof note, "(ties / module K=10 %.2f)", row.module / knn10Row.module);
                row.note = note;
            } else {
                const double boundary = m.mode == Mode::Radius ? static_cast<double>(static_cast<T>(m.value)) : 0;
                for (size_t c = 1; c < contenders.size(); ++c) {
                    row.peers.emplace_back(contenders[c].name, ny / contenders[c].best());
                    checks.distances(modResult, contenders[c].result, tol, boundary, label + " " + contenders[c].name);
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
        // --mode 1/call runs these rows alone.
        if (ds.name == "uniform3d" && !sweep && !opt.moduleOnly && (opt.mode.empty() || opt.mode == "1/call")) {
            for (const uint32_t k : {1u, 10u}) {
                const uint32_t n1 = std::min(ny, sizes.perCallQueries);
                Row row{ds.name, precision, order, "1/call K=" + std::to_string(k), 0, {}, 0, 0, ""};
                std::vector<Timed> contenders{
                    {"module", [&](Lap& lap) { return mod.runOnePerCall(queries.data(), n1, k, lap); }}};
                for (size_t p = 0; p < 2; ++p) {  // the nanoflann trees
                    PeerIndex<T>* peer = peers[p].get();
                    contenders.push_back({peer->name(), [&, peer](Lap& lap) {
                                              return peer->run(queries.data(), n1, Mode::Knn, k, lap);
                                          }});
                }
                row.spread = timeRoundRobin(opt.reps, contenders);
                row.module = n1 / contenders[0].best();
                Lap unused;
                const QueryResults batch = mod.run(queries.data(), n1, Mode::Knn, k, unused);
                checks.exact(contenders[0].result, batch, ds.name + " " + precision + " one query per call");
                for (size_t c = 1; c < contenders.size(); ++c) {
                    row.peers.emplace_back(contenders[c].name, n1 / contenders[c].best());
                }
                printRow(row);
                table.push_back(row);
            }
        }
    }

    // The fixed cost of one call on this tree, with nothing to search.
    if (ds.name == "uniform3d" && !sweep && (opt.mode.empty() || opt.mode == "1/call")) {
        const uint32_t calls = sizes.inputPhaseCalls;
        Row row{ds.name, precision, "-", "input phase", 0, {}, 0, 0, ""};
        std::vector<Timed> contenders{{"module", [&](Lap& lap) {
                                           mod.runInputPhase(calls, lap);
                                           return QueryResults{};
                                       }}};
        row.spread = timeRoundRobin(opt.reps, contenders);
        row.module = calls / contenders[0].best();
        char note[96];
        std::snprintf(note, sizeof note, "(calls/s: %.1f us per call whose one query holds NaN)",
                      1e6 * contenders[0].best() / calls);
        row.note = note;
        printRow(row);
        table.push_back(row);
    }

    if (opt.memory && !opt.moduleOnly) {
        const std::vector<T> queries = asElements<T>(ds.queries);
        measureMemory<T>(ds, modes, module, hostX.get(), points, queries, makers, opt);
    }
}

template <int DIM>
void runBoth(DataSet& ds, bool sweep, const Options& opt, const Sizes& sizes, const kv::Module& module) {
    if (opt.precision != "single") runDataSet<double, DIM>(ds, sweep, opt, sizes, module);
    if (opt.precision != "double") runDataSet<float, DIM>(ds, sweep, opt, sizes, module);
}

void printMarkdown() {
    std::printf("\n| data | precision | order | mode | module q/s | nanoflann10 | nanoflann50 | flann50 reordered | "
                "flann50 | brute (subset) | module / fastest peer | spread |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& r : table) {
        std::printf("| %s | %s | %s | %s | %.4g |", r.data.c_str(), r.precision.c_str(), r.order.c_str(),
                    r.mode.c_str(), r.module);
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
        if (r.peers.empty()) {
            std::printf(" %s |", r.note.c_str());
        } else {
            std::printf(" **%.2f** %s |", r.module / bestPeer(r), r.note.c_str());
        }
        std::printf(" %.0f%% |\n", 100 * r.spread);
    }
    if (memoryTable.empty()) return;
    std::printf("\n| data | precision | contender | index MiB | call peak MiB per mode |\n|---|---|---|---|---|\n");
    for (const MemoryRow& r : memoryTable) {
        std::printf("| %s | %s | %s | %.1f |", r.data.c_str(), r.precision.c_str(), r.contender.c_str(),
                    r.footprint.indexMiB);
        for (size_t i = 0; i < r.modes.size() && i < r.footprint.callMiB.size(); ++i) {
            std::printf(" %s %.1f", r.modes[i].c_str(), r.footprint.callMiB[i]);
        }
        std::printf(" |\n");
    }
}

// A data set of the benchmark: the groups it belongs to (--set) and how to
// generate it, which happens only when it is selected.
struct Plan {
    std::vector<std::string> groups;
    std::function<DataSet()> make;
};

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
        } else if (a == "--no-memory") {
            opt.memory = false;
        } else if (a == "--only" && i + 1 < argc) {
            opt.only = argv[++i];
        } else if (a == "--set" && i + 1 < argc) {
            opt.sets = splitNames(argv[++i]);
        } else if (a == "--order" && i + 1 < argc) {
            opt.orders = splitNames(argv[++i]);
        } else if (a == "--mode" && i + 1 < argc) {
            opt.mode = argv[++i];
        } else if (a == "--precision" && i + 1 < argc) {
            opt.precision = argv[++i];
        } else if (a == "--module" && i + 1 < argc) {
            opt.module = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: peerBenchmark [--smoke] [--reps N] [--bucket N] [--boxes cell|tight] [--only NAME]\n"
                         "                     [--set table,dims,sizes] [--order generation,spatial] [--mode NAME]\n"
                         "                     [--precision double|single] [--no-memory] [--module FILE] [--module-only]\n");
            return 2;
        }
    }
    for (const std::string& order : opt.orders) {
        if (order != "generation" && order != "spatial") {
            std::fprintf(stderr, "peerBenchmark: unknown order %s\n", order.c_str());
            return 2;
        }
    }
    const kv::Module module(opt.module);
    // Full sizes, or a few thousand points for the smoke run, where the
    // brute-force scan checks every query.
    const uint32_t s = opt.smoke ? 500 : 1;
    const auto scaled = [&](uint32_t n, uint32_t least) { return std::max(n / s, least); };
    const Sizes sizes = opt.smoke ? Sizes{100000, 100000, 50, 5} : Sizes{200, 1000, 1000, 200};
    std::vector<std::pair<std::string, Plan>> sets{
        {"uniform3d", {{"table"}, [&] { return uniformCube(3, scaled(1000000, 1), scaled(100000, 1), 1); }}},
        {"uniform8d", {{"table"}, [&] { return uniformCube(8, scaled(1000000, 1), scaled(5000, 1), 2); }}},
        {"clustered3d",
         {{"table"}, [&] { return gaussianClusters(3, scaled(1000000, 1), scaled(100000, 1), 100, 3); }}},
        {"grid2d",
         {{"table"},
          [&] { return opt.smoke ? duplicateGrid(2000, 200, 14, 4) : duplicateGrid(100000, 10000, 100, 4); }}},
    };
    // The sweeps: uniform data at 10^6 points across dimensions, and in 3-D
    // across sizes (its 10^6-point set is the dimension sweep's). The queries
    // per row shrink where each costs more, to keep every row to seconds, but
    // stay enough for a call of many queries: the module holds its data
    // differently for few queries on a large tree.
    const std::vector<std::pair<uint32_t, uint32_t>> dims{{2, 100000}, {3, 100000}, {5, 20000},
                                                          {8, 10000},  {12, 1000},  {16, 200}};
    for (const auto& [dim, ny] : dims) {
        const std::string name = "uniform" + std::to_string(dim) + "d/1e6";
        std::vector<std::string> groups{"dims"};
        if (dim == 3) groups.push_back("sizes");
        sets.push_back({name, {groups, [&, name, dim = dim, ny = ny] {
                                   DataSet ds = uniformCube(dim, scaled(1000000, 1), scaled(ny, 50), 10 + dim);
                                   ds.name = name;
                                   return ds;
                               }}});
    }
    const std::vector<std::pair<uint32_t, std::string>> counts{{10000, "1e4"}, {100000, "1e5"}, {10000000, "1e7"}};
    for (size_t i = 0; i < counts.size(); ++i) {
        const std::string name = "uniform3d/" + counts[i].second;
        const uint64_t seed = 30 + i;
        sets.push_back({name, {{"sizes"}, [&, name, nx = counts[i].first, seed] {
                                   DataSet ds = uniformCube(3, scaled(nx, 20), scaled(100000, 50), seed);
                                   ds.name = name;
                                   return ds;
                               }}});
    }
    std::printf("queries per second, single-threaded, best of %d round-robin repetitions; module tree bucket size %u, "
                "%s boxes%s\n",
                opt.reps, opt.bucket, opt.boxes == kdtree::BoxKind::TightBounds ? "tight" : "cell",
                opt.smoke ? " (smoke sizes: timings meaningless)" : "");
    for (const auto& [name, plan] : sets) {
        if (!opt.only.empty() && name.find(opt.only) == std::string::npos) continue;
        const bool selected = std::any_of(plan.groups.begin(), plan.groups.end(),
                                          [&](const std::string& g) { return contains(opt.sets, g); });
        if (!selected) continue;
        const bool sweep = !contains(plan.groups, "table");
        DataSet ds = plan.make();
        switch (ds.dim) {
            case 2: runBoth<2>(ds, sweep, opt, sizes, module); break;
            case 3: runBoth<3>(ds, sweep, opt, sizes, module); break;
            case 5: runBoth<5>(ds, sweep, opt, sizes, module); break;
            case 8: runBoth<8>(ds, sweep, opt, sizes, module); break;
            case 12: runBoth<12>(ds, sweep, opt, sizes, module); break;
            default: runBoth<16>(ds, sweep, opt, sizes, module); break;
        }
    }
    printMarkdown();
    // --module-only runs no checks, so it claims no agreement either.
    if (opt.moduleOnly) {
        std::printf("\nresults not checked (--module-only)\n");
    } else {
        std::printf("\n%s\n", checks.failures() == 0 ? "all contenders agree" : "DISAGREEMENT");
    }
    return checks.failures() == 0 ? 0 : 1;
}
