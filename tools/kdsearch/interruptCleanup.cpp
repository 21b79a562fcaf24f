// The slots are process-wide because a signal handler can reach nothing
// else; each is written by one thread at a time (the one holding it), and the
// handler, which may run on any thread, only calls unlink and _exit.
#include "interruptCleanup.hpp"

#include <climits>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include <atomic>

#include "cliError.hpp"

namespace kdsearch {

namespace {

constexpr int kSlots = 8;

struct Slot {
    std::atomic<bool> armed{false};
    std::atomic<bool> taken{false};
    char path[PATH_MAX + 64];
};

Slot g_slots[kSlots];

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs lock-free flags");

extern "C" void removePendingAndExit(int signal) {
    for (Slot& s : g_slots) {
        if (s.armed.load()) unlink(s.path);
    }
    _exit(128 + signal);
}

}  // namespace

void installInterruptCleanup() {
    struct sigaction action {};
    action.sa_handler = removePendingAndExit;
    sigfillset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        // A signal the caller chose to ignore (nohup, a background job) stays ignored.
        struct sigaction previous {};
        sigaction(signal, nullptr, &previous);
        if (previous.sa_handler != SIG_IGN) sigaction(signal, &action, nullptr);
    }
}

PendingName::PendingName(const std::string& path) : slot_(-1) {
    if (path.size() >= sizeof(g_slots[0].path)) throw CliError(path + ": file name too long");
    for (int i = 0; i < kSlots && slot_ < 0; ++i) {
        bool expected = false;
        if (g_slots[i].taken.compare_exchange_strong(expected, true)) slot_ = i;
    }
    if (slot_ < 0) throw CliError("internal: too many temporary files at once");
    Slot& s = g_slots[slot_];
    std::memcpy(s.path, path.c_str(), path.size() + 1);
    s.armed.store(true);
}

PendingName::~PendingName() { release(); }

void PendingName::release() {
    if (slot_ < 0) return;
    g_slots[slot_].armed.store(false);
    g_slots[slot_].taken.store(false);
    slot_ = -1;
}

}  // namespace kdsearch
