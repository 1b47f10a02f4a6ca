// ReadRegularFile: a bounded, non-blocking read of a file that must be a regular one.
#include "server/platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace Platform {
namespace {

// Takes the reason from errno, so call it straight after the failing system call.
[[noreturn]] void ThrowReadError(const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(),
                            "Could not read the file '" + path.string() + "'");
}

// Owns an open descriptor, so that every return and throw after the open closes it. Not copyable,
// as two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { ::close(fd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const noexcept { return fd_; }

private:
    int fd_;
};

RegularFileRead Refused(RegularFileRead::Outcome outcome, mode_t type = 0) {
    RegularFileRead read;
    read.outcome = outcome;
    read.type = type;
    return read;
}

}  // namespace

RegularFileRead ReadRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) ThrowReadError(path);
    if (!S_ISREG(status.st_mode))
        return Refused(RegularFileRead::Outcome::NotRegular, status.st_mode & S_IFMT);
    // A size equal to the bound is accepted: with maxBytes 100, a file of 100 bytes goes on and
    // one of 101 is refused before it is opened.
    if (static_cast<std::uintmax_t>(status.st_size) > maxBytes)
        return Refused(RegularFileRead::Outcome::TooLarge);

    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) ThrowReadError(path);
    const Descriptor file(fd);
    // The path may lead to another file since the first look, so type and size are taken again
    // from the descriptor, which is what the reads below use.
    if (::fstat(file.Get(), &status) != 0) ThrowReadError(path);
    if (!S_ISREG(status.st_mode))
        return Refused(RegularFileRead::Outcome::NotRegular, status.st_mode & S_IFMT);

    // One byte past the bound tells a file that grew since the check.
    RegularFileRead read;
    // With maxBytes 100, a 40-byte file gets 41 bytes and a 100-byte file 101. The spare byte lets
    // an unchanged file reach its end without the buffer growing, and it keeps the buffer from
    // being empty.
    read.bytes.resize(static_cast<std::size_t>(status.st_size) < maxBytes
                          ? static_cast<std::size_t>(status.st_size) + 1
                          : maxBytes + 1);
    std::size_t size = 0;
    for (;;) {
        // Only a file that grew fills the buffer. With maxBytes 100 and 41 bytes read, the buffer
        // grows to 82, then to 101; once 101 bytes are in, the file is over the bound.
        if (size == read.bytes.size()) {
            if (size > maxBytes) return Refused(RegularFileRead::Outcome::TooLarge);
            read.bytes.resize(std::min(maxBytes + 1, 2 * size));
        }
        const ssize_t n = ::read(file.Get(), read.bytes.data() + size, read.bytes.size() - size);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowReadError(path);
        }
        // The request is never for zero bytes, so a result of 0 means the end of the file.
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    read.bytes.resize(size);
    return read;
}

// Masks the type bits itself, so a whole st_mode works as well as the `type` of a refused read.
// The texts are literals and need no freeing.
const char* FileTypeName(mode_t type) {
    switch (type & S_IFMT) {
        case S_IFREG:
            return "a regular file";
        case S_IFDIR:
            return "a directory";
        case S_IFIFO:
            return "a FIFO";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        case S_IFSOCK:
            return "a socket";
        default:
            return "not a file";
    }
}

}  // namespace Platform
