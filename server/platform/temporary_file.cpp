// TemporaryFile: written whole, flushed, then renamed over (or to) its target; stale ones removed.
#include "server/platform/temporary_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace Platform {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

bool IsTemporaryName(std::string_view name, std::string_view prefix) {
    // The length must match exactly, so longer names that merely share the prefix are spared. With
    // prefix "x.", "x.aB3dE9" matches, while "x.aB3dE" and "x.aB3-E9" do not.
    if (name.size() != prefix.size() + TemporarySuffixLength || !name.starts_with(prefix)) return false;
    for (const char c : name.substr(prefix.size())) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

TemporaryFile::TemporaryFile(std::string prefix) : path_(std::move(prefix) + "XXXXXX") {
    // mkostemp overwrites the six X's in place, so from here on path_ holds the real name.
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0) ThrowErrno("Could not create the temporary file '" + path_ + "'");
    // Only this process knows the new name yet, so the lock is free.
    ::flock(fd_, LOCK_EX | LOCK_NB);
}

TemporaryFile::~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    // After a rename the file belongs to its target, and the temporary name is no longer this
    // object's to remove.
    if (!renamed_) ::unlink(path_.c_str());
}

// write may take only part of the bytes, so the loop drops what was taken and goes on with the
// rest.
void TemporaryFile::Write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno("Could not write '" + path_ + "'");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void TemporaryFile::CopyModeFrom(const std::filesystem::path& original) {
    struct stat status {};
    // The mask drops the file type bits: 0100644 becomes 0644. Without an original the file keeps
    // the owner-only mode it was created with.
    if (::stat(original.c_str(), &status) == 0) ::fchmod(fd_, status.st_mode & 07777);
}

void TemporaryFile::Sync() {
    if (::fsync(fd_) != 0) ThrowErrno("Could not flush '" + path_ + "'");
}

// Renamed while still open and locked, so that no cleanup takes it for stale in between.
void TemporaryFile::RenameOver(const std::filesystem::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0)
        ThrowErrno("Could not replace '" + target.string() + "'");
    // Set before Close, which can throw: the destructor must then not unlink the old name.
    renamed_ = true;
    Close();
}

bool TemporaryFile::RenameIfFree(const std::filesystem::path& target) {
    // The kernel tests for the target and renames in one step, so two writers cannot both take the
    // name.
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return false;
        if (errno != EINVAL) ThrowErrno("Could not create '" + target.string() + "'");
        // A file system without the flag: a hard link is just as exclusive.
        if (::link(path_.c_str(), target.c_str()) != 0) {
            // On false the file stays open, locked and under its temporary name, so the caller can
            // try another target.
            if (errno == EEXIST) return false;
            ThrowErrno("Could not create '" + target.string() + "'");
        }
        ::unlink(path_.c_str());
    }
    renamed_ = true;
    Close();
    return true;
}

void TemporaryFile::Close() {
    const int fd = fd_;
    // Cleared before the close, so that the destructor does not close the number again when this
    // throws; Linux frees the descriptor even if close reports an error.
    fd_ = -1;
    if (::close(fd) != 0) ThrowErrno("Could not close '" + path_ + "'");
}

void SyncDirectoryOf(const std::filesystem::path& path) {
    std::filesystem::path directory = path.parent_path();
    // A bare name such as "config.json" has an empty parent path, which means the current
    // directory.
    if (directory.empty()) directory = ".";
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void RemoveStaleTemporaryFiles(const std::filesystem::path& directory, std::string_view prefix) {
    std::error_code error;
    // The error_code forms do not throw: a directory that cannot be opened gives no iterations,
    // and a failing step ends the loop.
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        const std::filesystem::path& path = it->path();
        if (!IsTemporaryName(path.filename().string(), prefix)) continue;
        struct stat status {};
        // lstat looks at a link itself, and the type is tested before the open so that no device
        // or FIFO is opened. O_NOFOLLOW and the fstat below repeat both checks on what was really
        // opened.
        if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        // The kernel drops a flock when its holder dies, so getting the lock at once means that no
        // writer is left. A lock still held makes LOCK_NB fail, and the file stays.
        if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(path.c_str());
        ::close(fd);
    }
}

}  // namespace Platform
