// Names that must not outlive the run if it is interrupted: while a name is
// held here, SIGINT, SIGTERM, SIGHUP and SIGPIPE remove it before the process
// ends with 128 + the signal number, as a shell reports a signal. The handler
// only reads slots that are fully written (a slot is armed after its name is
// stored and disarmed before it changes), so it never sees half a name.
#pragma once

#include <string>

namespace kdsearch {

// Installs the handlers; called once, before any name is held.
void installInterruptCleanup();

// Holds one name for removal on interruption until the object is destroyed
// or release() is called. Throws CliError when every slot is taken.
class PendingName {
public:
    explicit PendingName(const std::string& path);
    ~PendingName();
    PendingName(const PendingName&) = delete;
    PendingName& operator=(const PendingName&) = delete;

    // The name is now meant to stay (renamed away or removed by the caller).
    void release();

private:
    int slot_;
};

}  // namespace kdsearch
