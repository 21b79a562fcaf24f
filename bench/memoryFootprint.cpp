// The forked measurement: the child writes its figures to a pipe as doubles
// (index, then one per call) and leaves with _exit, so that nothing of the
// parent's is flushed or destroyed twice.
#include "memoryFootprint.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "residentMemory.hpp"

namespace kvbench {
namespace {

constexpr double kMiB = 1024.0;  // KiB per MiB

[[noreturn]] void childMeasures(const std::function<std::vector<MeasuredCall>()>& prepare, int out) {
    int status = 0;
    try {
        std::vector<double> figures;
        releaseFreeHeap();
        const long base = residentKiB();
        std::vector<MeasuredCall> calls = prepare();
        releaseFreeHeap();
        figures.push_back(double(residentKiB() - base) / kMiB);
        for (MeasuredCall& call : calls) {
            // A first call takes what is made once per process (lazily bound
            // symbols, the allocator's arenas); the second is measured.
            Lap warmUp;
            call(warmUp);
            releaseFreeHeap();
            const long before = residentKiB();
            const bool reset = resetPeakResident();
            Lap lap;
            lap.samplePeak = true;
            call(lap);
            figures.push_back(reset ? double(lap.peakKiB - before) / kMiB : -1.0);
        }
        const size_t bytes = figures.size() * sizeof(double);
        if (write(out, figures.data(), bytes) != static_cast<ssize_t>(bytes)) status = 1;
    } catch (const std::exception&) {
        status = 1;
    }
    _exit(status);
}

}  // namespace

Footprint measureFootprint(const std::function<std::vector<MeasuredCall>()>& prepare) {
    Footprint result;
    int fds[2];
    if (pipe(fds) != 0) return result;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (child == 0) {
        close(fds[0]);
        childMeasures(prepare, fds[1]);
    }
    close(fds[1]);
    std::vector<double> figures;
    double value = 0;
    while (read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) figures.push_back(value);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || figures.empty()) return result;
    result.measured = true;
    result.indexMiB = figures[0];
    result.callMiB.assign(figures.begin() + 1, figures.end());
    return result;
}

}  // namespace kvbench
