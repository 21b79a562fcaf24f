// kdsearch: reads TRAIN and QUERY, builds the kd-tree on the host side, has
// the search module answer the queries and writes the neighbours. Every
// failure ends the run with exactly one line on standard error and a non-zero
// status; outputs are committed only once everything has succeeded, and a
// signal that ends the run leaves no temporary file behind.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <optional>
#include <vector>

#include "cliError.hpp"
#include "commandLine.hpp"
#include "demo.hpp"
#include "distinctFiles.hpp"
#include "interruptCleanup.hpp"
#include "neighbourSearch.hpp"
#include "outputFile.hpp"
#include "pointFile.hpp"
#include "progressBar.hpp"
#include "resultWriter.hpp"
#include "svgPicture.hpp"
#include "threadCount.hpp"

namespace {

using namespace kdsearch;

// An installed tool has its module at a fixed place relative to itself; in
// the build tree that place is empty and the module built with the tool serves.
std::string defaultModulePath() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path installed = self.parent_path() / KDSEARCH_INSTALLED_MODULE;
        if (std::filesystem::is_regular_file(installed, error)) return installed.lexically_normal().string();
    }
    return KDSEARCH_DEFAULT_MODULE;
}

std::string modulePath(const Options& o) {
    if (!o.module.empty()) return o.module;
    const char* env = std::getenv("KDSEARCH_MODULE");
    if (env != nullptr && *env != '\0') return env;
    return defaultModulePath();
}

struct NonFinite {
    uint32_t nan = 0;  // points holding a NaN
    uint32_t inf = 0;  // points holding an infinity but no NaN
};

NonFinite countNonFinite(const PointSet& points) {
    NonFinite n;
    for (uint32_t i = 0; i < points.count; ++i) {
        bool hasNaN = false, hasInf = false;
        for (uint32_t d = 0; d < points.dim; ++d) {
            const double c = points.coordinate(i, d);
            hasNaN = hasNaN || std::isnan(c);
            hasInf = hasInf || std::isinf(c);
        }
        if (hasNaN) ++n.nan;
        else if (hasInf) ++n.inf;
    }
    return n;
}

std::string pointsText(uint64_t n) { return std::to_string(n) + (n == 1 ? " point" : " points"); }

int runSearch(const Options& o) {
    const Precision precision = o.single ? Precision::Single : Precision::Double;
    Query query;
    query.p = o.p;
    if (o.command == Command::Knn) {
        query.mode = o.ties ? kdtree::Mode::Ties : kdtree::Mode::Knn;
        query.value = static_cast<double>(o.k);
    } else {
        query.mode = kdtree::Mode::Radius;
        query.value = o.radius;
    }
    const OutputFormat format = formatForName(o.out);
    if (format == OutputFormat::Npy && query.mode != kdtree::Mode::Knn)
        throw usageError(o.out + ": .npy output holds fixed-K results only; write radius and ties results as CSV");
    if (o.train == "-" && o.query == "-") throw usageError("TRAIN and QUERY cannot both be standard input (-)");

    // Outputs are checked and opened before any input is read, so a path
    // that cannot be written costs nothing and an input is never overwritten.
    std::vector<Operand> operands = {{"TRAIN", o.train, false}, {"QUERY", o.query, false}};
    if (!o.svg.empty()) operands.push_back({"--svg", o.svg, true});
    operands.push_back({"--out", o.out, true});
    refuseSharedFiles(operands);
    std::optional<OutputFile> picture;
    if (!o.svg.empty()) picture.emplace(o.svg);
    OutputFile out(o.out);

    ProgressBar bar(o.progress.value_or(ProgressBar::defaultEnabled()));
    const uint64_t trainSize = inputSize(o.train), querySize = inputSize(o.query);
    bar.phase("reading", trainSize == 0 || querySize == 0 ? 0 : trainSize + querySize, "MB");
    const PointSet train = readPointFile(o.train, precision, &bar);
    const PointSet queries = readPointFile(o.query, precision, &bar);
    if (queries.dim != train.dim)
        throw CliError(queries.source + ": points have " + std::to_string(queries.dim) + " coordinates, but those of " +
                       train.source + " have " + std::to_string(train.dim));
    if (!o.svg.empty() && train.dim != 2)
        throw CliError("--svg draws 2-D points only; " + train.source + " has " + std::to_string(train.dim) +
                       " coordinates");
    // Points holding a NaN are left out of the tree; K counts the others.
    const NonFinite nonFinite = countNonFinite(train);
    const uint64_t searchable = train.count - nonFinite.nan;
    if (searchable == 0)
        throw CliError(train.source + ": all " + pointsText(train.count) + " hold NaN; none is left to search");
    if (o.command == Command::Knn && o.k > searchable)
        throw CliError("-k " + std::to_string(o.k) + " exceeds the " + pointsText(searchable) + " of " +
                       train.source + (nonFinite.nan > 0 ? " without NaN (" + std::to_string(nonFinite.nan) +
                                                               (nonFinite.nan == 1 ? " holds" : " hold") + " NaN)"
                                                         : ""));

    const std::unique_ptr<kv::Module> module = loadModule(modulePath(o));
    bar.finish();
    const auto note = [&](uint32_t n, const char* what) {
        std::fprintf(stderr, "kdsearch: %u of %u training points %s\n", n, train.count, what);
    };
    if (nonFinite.nan > 0) note(nonFinite.nan, nonFinite.nan == 1 ? "holds NaN and is left out" : "hold NaN and are left out");
    if (nonFinite.inf > 0)
        note(nonFinite.inf, nonFinite.inf == 1 ? "holds Inf; it is kept, at infinite distance from finite queries"
                                               : "hold Inf; they are kept, at infinite distance from finite queries");

    const unsigned threads = o.threads != 0 ? o.threads : defaultThreadCount();
    bar.phase("building", 0, "");
    const NeighbourSearch search(*module, train, o.bucketSize, threads);
    bar.phase("searching", queries.count, "queries");
    const Neighbours result = search.run(queries, query, threads, &bar);

    // Every output is written before any is committed, so a failure on the
    // way leaves none of them half-done or new.
    bar.phase("writing", queries.count, "queries");
    if (picture) picture->write(drawSvg(train, queries, search.tree(), result, query));
    if (format == OutputFormat::Npy) writeNpy(result, precision, o.k, out, bar);
    else writeCsv(result, precision, out, bar);
    if (picture) picture->commit();
    out.commit();
    bar.finish();
    return 0;
}

int run(const std::vector<std::string>& args) {
    const Options o = parseCommandLine(args);
    switch (o.command) {
        case Command::Help:
            std::fputs(helpText(o.helpFor).c_str(), stdout);
            return 0;
        case Command::Version:
            std::printf("kdsearch %s\n", KDSEARCH_VERSION);
            return 0;
        case Command::Demo:
            return runDemo(o, modulePath(o));
        default:
            return runSearch(o);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    installInterruptCleanup();
    try {
        return run(args);
    } catch (const CliError& e) {
        std::fprintf(stderr, "kdsearch: error: %s\n", e.what());
        return e.exitCode();
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "kdsearch: error: out of memory\n");
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kdsearch: error: %s\n", e.what());
        return 1;
    }
}
