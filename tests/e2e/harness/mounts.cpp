// Mounts for tests: a private mount namespace, tmpfs and read-only binds, and filling a file system.
#include "tests/e2e/harness/mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

namespace e2e {
namespace {

// Gives tests a full disk or a read-only folder through Linux mount calls, tied to object
// lifetime. Each factory mounts first and then hands the folder to a Mount, whose destructor
// detaches it; a moved-from Mount holds an empty path and detaches nothing. A failed mount or open
// throws with the errno of the call.
[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

bool EnterPrivateMountNamespace() {
    // A shared root would pass later mounts on to the parent namespace; MS_PRIVATE stops that.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

Mount Mount::Tmpfs(const std::filesystem::path& folder, std::uintmax_t bytes, unsigned mode) {
    char modeText[16];
    // tmpfs reads its mode as octal: 01777 becomes "1777".
    std::snprintf(modeText, sizeof modeText, "%o", mode);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=" + modeText;
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) ThrowErrno("mount tmpfs");
    return Mount(folder);
}

Mount Mount::ReadOnly(const std::filesystem::path& folder) {
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) ThrowErrno("bind mount");
    // Owned before the remount, so a throw there still unmounts the bind.
    Mount mount(folder);
    if (::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        ThrowErrno("remount read-only");
    return mount;
}

Mount::Mount(std::filesystem::path folder) : folder_(std::move(folder)) {}

Mount::Mount(Mount&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}

Mount::~Mount() {
    if (!folder_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
}

void FillFileSystem(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) ThrowErrno("create the filler file");
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

}  // namespace e2e
