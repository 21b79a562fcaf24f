// An output the run was asked to write, opened before any input is read so
// that a path it cannot write fails at once. A regular file (or a name not
// yet taken) is replaced whole or not at all: the bytes go to an unnamed file
// in the target's directory that becomes the target only in commit(), so an
// earlier file of that name survives any failure or signal. Anything else (a
// terminal, a device, a FIFO, a socket, standard output) is written in place,
// as a shell redirection would, and is never renamed over. A symbolic link is
// followed: its target is replaced, the link stays.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace kdsearch {

class PendingName;

class OutputFile {
public:
    // `path` "" or "-" is standard output. Throws CliError naming the path
    // when it cannot be written ("is a directory", "Permission denied", ...).
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const char* data, size_t size);
    void write(const std::string& bytes) { write(bytes.data(), bytes.size()); }
    // Flushes and, for a replaced file, puts the new file in place.
    void commit();

private:
    void flush();
    void linkIntoPlace();

    std::string shown_;      // the path as given, for messages
    std::string target_;     // the file to replace, links resolved ("" when written in place)
    std::string temporary_;  // the new file's name while it has one before the rename
    std::unique_ptr<PendingName> pending_;  // removes temporary_ on a signal
    int fd_ = -1;
    bool ownsFd_ = false;
    bool committed_ = false;
    std::string buffer_;
};

}  // namespace kdsearch
