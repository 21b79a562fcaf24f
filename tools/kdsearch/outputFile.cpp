// The unnamed file is made with O_TMPFILE and linked in at the end, so even
// SIGKILL leaves no trace; where the file system cannot make one, a named
// temporary (removed on SIGINT, SIGTERM, SIGHUP) takes its place. Either way
// the new file is in the target's own directory, so the final rename stays on
// one file system and is atomic. An existing file's permission bits (and,
// where allowed, its owner) are copied to the new one before it appears.
#include "outputFile.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cliError.hpp"
#include "interruptCleanup.hpp"

namespace kdsearch {

namespace {

constexpr size_t kBufferSize = size_t{1} << 20;

std::string errorText(int error) { return std::strerror(error); }

std::string directoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string lastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string canonicalDirectory(const std::string& dir, const std::string& shown) {
    std::unique_ptr<char, decltype(&std::free)> real(realpath(dir.c_str(), nullptr), &std::free);
    if (!real) throw CliError(shown + ": cannot write: " + errorText(errno));
    return real.get();
}

// A descriptor of this process seen through /proc/self/fd (which is what
// /dev/stdout and /dev/fd/N lead to): its number, or -1.
int ownDescriptor(const std::string& dir, const std::string& name) {
    const std::string self = "/proc/" + std::to_string(getpid()) + "/fd";
    if (dir != self && dir != "/proc/self/fd" && dir != "/proc/thread-self/fd") return -1;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) return -1;
    return std::atoi(name.c_str());
}

struct Resolved {
    std::string path;     // the final file, links followed
    bool exists = false;
    struct stat info {};
    int descriptor = -1;  // set when the path is one of our own descriptors
};

Resolved resolve(const std::string& given) {
    std::string path = given;
    for (int hops = 0; hops < 40; ++hops) {
        const std::string name = lastComponent(path);
        const std::string dir = canonicalDirectory(directoryOf(path), given);
        Resolved r;
        r.descriptor = ownDescriptor(dir, name);
        if (r.descriptor >= 0) return r;
        r.path = (dir == "/" ? "" : dir) + "/" + name;
        if (lstat(r.path.c_str(), &r.info) != 0) {
            if (errno != ENOENT) throw CliError(given + ": cannot write: " + errorText(errno));
            return r;
        }
        if (!S_ISLNK(r.info.st_mode)) {
            r.exists = true;
            return r;
        }
        std::vector<char> link(PATH_MAX + 1);
        const ssize_t n = readlink(r.path.c_str(), link.data(), link.size() - 1);
        if (n < 0) throw CliError(given + ": cannot write: " + errorText(errno));
        const std::string to(link.data(), static_cast<size_t>(n));
        path = to.front() == '/' ? to : dir + "/" + to;
    }
    throw CliError(given + ": cannot write: " + errorText(ELOOP));
}

void writeAll(int fd, const char* data, size_t size, const std::string& shown) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw CliError(shown + ": write error: " + errorText(errno));
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

}  // namespace

OutputFile::OutputFile(const std::string& path)
    : shown_(path.empty() || path == "-" ? "standard output" : path) {
    buffer_.reserve(kBufferSize);
    if (path.empty() || path == "-") {
        fd_ = STDOUT_FILENO;
        return;
    }
    const Resolved r = resolve(path);
    if (r.descriptor >= 0) {
        fd_ = dup(r.descriptor);
        if (fd_ < 0) throw CliError(shown_ + ": cannot write: " + errorText(errno));
        ownsFd_ = true;
        return;
    }
    if (r.exists && S_ISDIR(r.info.st_mode)) throw CliError(shown_ + ": is a directory");
    if (r.exists && !S_ISREG(r.info.st_mode)) {
        // Opening a FIFO waits for its reader, as a redirection does.
        fd_ = open(r.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd_ < 0) throw CliError(shown_ + ": cannot write: " + errorText(errno));
        ownsFd_ = true;
        return;
    }
    if (r.exists && faccessat(AT_FDCWD, r.path.c_str(), W_OK, AT_EACCESS) != 0)
        throw CliError(shown_ + ": cannot write: " + errorText(errno));

    target_ = r.path;
    const std::string dir = directoryOf(target_);
    const mode_t mode = r.exists ? (r.info.st_mode & 07777) : (0666 & ~currentUmask());
    fd_ = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    // Linking the unnamed file in needs /proc; without it, use a named one.
    if (fd_ >= 0 && access("/proc/self/fd", X_OK) != 0) {
        close(fd_);
        fd_ = -1;
    }
    if (fd_ < 0) {
        std::string pattern = target_ + ".tmpXXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        fd_ = mkstemp(name.data());
        if (fd_ < 0) throw CliError(shown_ + ": cannot create a file in " + dir + ": " + errorText(errno));
        temporary_ = name.data();
        pending_ = std::make_unique<PendingName>(temporary_);
    }
    ownsFd_ = true;
    // Keeping the owner only works for a privileged user or the same owner;
    // otherwise the new file belongs to whoever ran the tool, as with cp. It
    // comes before the mode, which a change of owner may strip of set-id bits.
    if (r.exists && fchown(fd_, r.info.st_uid, r.info.st_gid) != 0) errno = 0;
    if (fchmod(fd_, mode) != 0) {
        // The destructor does not run for a constructor that throws.
        const int saved = errno;
        close(fd_);
        if (!temporary_.empty()) unlink(temporary_.c_str());
        throw CliError(shown_ + ": cannot set the file mode: " + errorText(saved));
    }
}

OutputFile::~OutputFile() {
    if (ownsFd_ && fd_ >= 0) close(fd_);
    if (!committed_ && !temporary_.empty()) unlink(temporary_.c_str());
}

void OutputFile::write(const char* data, size_t size) {
    if (buffer_.size() + size > kBufferSize) flush();
    if (size >= kBufferSize) writeAll(fd_, data, size, shown_);
    else buffer_.append(data, size);
}

void OutputFile::flush() {
    writeAll(fd_, buffer_.data(), buffer_.size(), shown_);
    buffer_.clear();
}

void OutputFile::commit() {
    flush();
    if (target_.empty()) {
        committed_ = true;
        return;
    }
    if (temporary_.empty()) linkIntoPlace();
    if (rename(temporary_.c_str(), target_.c_str()) != 0)
        throw CliError(shown_ + ": cannot write: " + errorText(errno));
    committed_ = true;
    pending_.reset();
}

// An unnamed file can only be linked to a free name, so it gets a temporary
// name first, held for removal until the rename over the target is done.
void OutputFile::linkIntoPlace() {
    const std::string fdPath = "/proc/self/fd/" + std::to_string(fd_);
    for (unsigned attempt = 0;; ++attempt) {
        const std::string name = target_ + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        pending_ = std::make_unique<PendingName>(name);
        if (linkat(AT_FDCWD, fdPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temporary_ = name;
            return;
        }
        const int saved = errno;
        pending_.reset();
        if (saved != EEXIST || attempt > 100) throw CliError(shown_ + ": cannot write: " + errorText(saved));
    }
}

}  // namespace kdsearch
