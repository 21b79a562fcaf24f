// Standard input and output are compared through their descriptors, so a
// shell redirection onto an input is caught too.
#include "distinctFiles.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "cliError.hpp"

namespace kdsearch {

namespace {

bool isStandardStream(const Operand& o) { return o.path == "-" || (o.output && o.path.empty()); }

// A file's device and inode; for an output that does not exist yet, the
// name it will get (its directory with links resolved), as a stand-in.
struct Identity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string futureName;
};

Identity identity(const Operand& o) {
    Identity id;
    struct stat info {};
    const int result = isStandardStream(o) ? fstat(o.output ? STDOUT_FILENO : STDIN_FILENO, &info)
                                           : stat(o.path.c_str(), &info);
    if (result == 0) {
        id.known = !S_ISCHR(info.st_mode);
        id.device = info.st_dev;
        id.inode = info.st_ino;
        return id;
    }
    if (!o.output || isStandardStream(o) || errno != ENOENT) return id;
    const size_t slash = o.path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : o.path.substr(0, slash + 1);
    std::unique_ptr<char, decltype(&std::free)> real(realpath(dir.c_str(), nullptr), &std::free);
    if (real) id.futureName = std::string(real.get()) + "/" + o.path.substr(slash == std::string::npos ? 0 : slash + 1);
    return id;
}

bool same(const Identity& a, const Identity& b) {
    if (a.known && b.known) return a.device == b.device && a.inode == b.inode;
    return !a.futureName.empty() && a.futureName == b.futureName;
}

std::string described(const Operand& o) {
    if (isStandardStream(o)) return o.role + " (" + (o.output ? "standard output" : "standard input") + ")";
    return o.role + " " + o.path;
}

}  // namespace

void refuseSharedFiles(const std::vector<Operand>& operands) {
    std::vector<Identity> ids;
    for (const Operand& o : operands) ids.push_back(identity(o));
    for (size_t i = 0; i < operands.size(); ++i) {
        if (!operands[i].output) continue;
        for (size_t j = 0; j < i; ++j) {
            if (same(ids[i], ids[j]))
                throw CliError(described(operands[i]) + " is the same file as " + described(operands[j]));
        }
    }
}

}  // namespace kdsearch
