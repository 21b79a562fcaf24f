// kdsearch: reads TRAIN and QUERY, builds the kd-tree on the host side, has
// the search module answer the queries and writes the neighbours. Every
// failure ends the run with exactly one line on standard error and a non-zero
// status; outputs are written only once everything has succeeded.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "atomicOutput.hpp"
#include "cliError.hpp"
#include "commandLine.hpp"
#include "demo.hpp"
#include "neighbourSearch.hpp"
#include "pointFile.hpp"
#include "progressBar.hpp"
#include "resultWriter.hpp"
#include "svgPicture.hpp"

namespace {

using namespace kdsearch;

std::string modulePath(const Options& o) {
    if (!o.module.empty()) return o.module;
    const char* env = std::getenv("KDSEARCH_MODULE");
    if (env != nullptr && *env != '\0') return env;
    return KDSEARCH_DEFAULT_MODULE;
}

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

    const PointSet train = readPointFile(o.train, precision);
    const PointSet queries = readPointFile(o.query, precision);
    if (queries.dim != train.dim)
        throw CliError(o.query + ": points have " + std::to_string(queries.dim) + " coordinates, but those of " +
                       o.train + " have " + std::to_string(train.dim));
    if (o.command == Command::Knn && o.k > train.count)
        throw CliError("-k " + std::to_string(o.k) + " exceeds the " + std::to_string(train.count) + " points of " +
                       o.train);
    if (!o.svg.empty() && train.dim != 2)
        throw CliError("--svg draws 2-D points only; " + o.train + " has " + std::to_string(train.dim) +
                       " coordinates");

    const std::unique_ptr<kv::Module> module = loadModule(modulePath(o));
    const NeighbourSearch search(*module, train, o.bucketSize);
    const unsigned threads = o.threads != 0 ? o.threads : std::max(1u, std::thread::hardware_concurrency());
    ProgressBar bar(queries.count, o.progress.value_or(ProgressBar::defaultEnabled()));
    const Neighbours result = search.run(queries, query, threads, &bar);
    bar.finish();

    // Both files are formatted before either is written, so a formatting
    // failure leaves no output at all.
    const std::string bytes = format == OutputFormat::Npy ? formatNpy(result, precision, o.k)
                                                          : formatCsv(result, precision);
    const std::string picture = o.svg.empty() ? "" : drawSvg(train, queries, search.tree(), result, query);
    if (!o.svg.empty()) writeWhole(o.svg, picture);
    writeWhole(o.out, bytes);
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
