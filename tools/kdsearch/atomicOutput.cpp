// The temporary is made with mkstemp in the target's directory, so the final
// rename stays on one file system and is atomic.
#include "atomicOutput.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cliError.hpp"

namespace kdsearch {

// The target itself is not opened here: bytes go to a temporary beside it until commit() renames
// it. mkstemp writes the chosen name over the six X's in its argument, so it gets a writable,
// zero-terminated copy rather than the string.
AtomicOutput::AtomicOutput(std::string target) : target_(std::move(target)) {
    std::string pattern = target_ + ".tmpXXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) throw CliError(target_ + ": cannot create output: " + std::strerror(errno));
    temporary_ = name.data();
    // mkstemp makes the file private; the result should get the usual mode.
    const mode_t mask = umask(0);
    // The mask can only be read by setting it, so the old value goes back at once. With a mask of
    // 022 the file gets mode 0644.
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    file_ = fdopen(fd, "wb");
    if (file_ == nullptr) {
        // errno is saved because close and remove may change it. The cleanup is done by hand since
        // the destructor does not run when a constructor throws.
        const int saved = errno;
        close(fd);
        std::remove(temporary_.c_str());
        throw CliError(target_ + ": cannot create output: " + std::strerror(saved));
    }
}

AtomicOutput::~AtomicOutput() {
    // After commit() file_ is null and nothing is removed.
    if (file_ != nullptr) {
        std::fclose(file_);
        std::remove(temporary_.c_str());
    }
}

void AtomicOutput::write(const std::string& bytes) {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
        throw CliError(target_ + ": write error: " + std::strerror(errno));
}

void AtomicOutput::commit() {
    std::FILE* f = file_;
    // Cleared before anything can throw, so the destructor cannot close the stream a second time.
    // An object is therefore good for one commit, with no write after it.
    file_ = nullptr;
    // Closing flushes the buffered bytes, so a full disk may show up only here. It has to succeed
    // before the rename, or a short file could replace the target.
    if (std::fclose(f) != 0) {
        const int saved = errno;
        std::remove(temporary_.c_str());
        throw CliError(target_ + ": write error: " + std::strerror(saved));
    }
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int saved = errno;
        std::remove(temporary_.c_str());
        throw CliError(target_ + ": cannot write output: " + std::strerror(saved));
    }
}

void writeWhole(const std::string& target, const std::string& bytes) {
    if (target.empty() || target == "-") {
        if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0)
            throw CliError(std::string("standard output: write error: ") + std::strerror(errno));
        return;
    }
    // If write throws, the destructor of out removes the temporary.
    AtomicOutput out(target);
    out.write(bytes);
    out.commit();
}

}  // namespace kdsearch
