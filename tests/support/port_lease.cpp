// PortLease: a TCP port claimed for one test or benchmark server among every process on this machine;
// ProcessListensOn: whether a given process is the one listening on a port.
#include "tests/support/port_lease.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace corvel::ports {
namespace {

// Reserves a port with an exclusive flock on a file named after it, and the lease lasts as long as
// its descriptor stays open. Claim draws ports at random, takes the lock through TryClaim and then
// tries a bind, which also finds programs that do not use these locks. ProcessListensOn is
// separate: it matches the socket inodes of a process with the listening rows of the kernel's TCP
// tables.
constexpr const char* ListenState = "0A";

bool BindsDualStack(int port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // With the option off, one bind covers IPv6 and IPv4, so a port taken in either is not free.
    // It must be set before the bind.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

std::unordered_set<std::string> SocketInodes(pid_t pid) {
    std::unordered_set<std::string> inodes;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        // For "socket:[12345]", 14 characters long, this takes 5 characters from position 8:
        // "12345". A descriptor closed during the scan gives an error and is skipped.
        if (!error && target.starts_with("socket:[") && target.ends_with("]"))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// Rows of /proc/PID/net/tcp[6]: "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode".
bool TableListsListener(const std::string& path, int port, const std::unordered_set<std::string>& inodes) {
    std::ifstream table(path);
    std::string row;
    std::getline(table, row);  // the heading
    while (std::getline(table, row)) {
        std::istringstream fields(row);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        const std::size_t colon = local.rfind(':');
        if (colon == std::string::npos || state != ListenState) continue;
        // The port is hexadecimal: "00000000:0BB8" gives 3000. The table also lists sockets of
        // other processes, so the inode has to match too.
        if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port && inodes.contains(inode))
            return true;
    }
    return false;
}

}  // namespace

std::string PortLockPath(int port) {
    const char* tmp = std::getenv("TMPDIR");
    // Processes exclude each other only if they agree on this folder. mkdir's mode is cut by the
    // umask, hence the chmod after creating it.
    const std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvel-tcp-ports";
    // Shared by every user's runs, like /tmp itself.
    if (::mkdir(folder.c_str(), 01777) == 0) ::chmod(folder.c_str(), 01777);
    return folder + "/" + std::to_string(port) + ".lock";
}

std::optional<PortLease> PortLease::TryClaim(int port) {
    const std::string path = PortLockPath(port);
    // O_CLOEXEC keeps the lock from living on in a started program. The file stays after the
    // lease; deleting it could let two processes lock different files of one name.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved first, because close may change errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return std::nullopt;
        throw std::system_error(error, std::generic_category(), "flock " + path);
    }
    return PortLease(port, fd);
}

PortLease PortLease::Claim(int first, int count) {
    // Process id and clock vary the seed, so that parallel runs try different ports.
    static std::mt19937 random(
        static_cast<unsigned>(::getpid()) ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 500; ++attempt) {
        // count must be positive; 20000 and 100 give 20000 to 20099.
        const int port = first + static_cast<int>(random() % static_cast<unsigned>(count));
        std::optional<PortLease> lease = TryClaim(port);
        // Lock first, then bind, so no other claimant tests the port meanwhile. If the bind fails,
        // the lease is released at the end of the iteration.
        if (lease && BindsDualStack(port)) return std::move(*lease);
    }
    throw std::runtime_error("no free TCP port found in " + std::to_string(first) + " to " +
                             std::to_string(first + count - 1));
}

// The source is left with -1, so its destructor does not close the descriptor that moved.
PortLease::PortLease(PortLease&& other) noexcept
    : port_(std::exchange(other.port_, 0)), fd_(std::exchange(other.fd_, -1)) {}

PortLease& PortLease::operator=(PortLease&& other) noexcept {
    // Without this check, a self-move would close its own lock.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        port_ = std::exchange(other.port_, 0);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PortLease::~PortLease() {
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

bool ProcessListensOn(pid_t pid, int port) {
    const std::unordered_set<std::string> inodes = SocketInodes(pid);
    if (inodes.empty()) return false;
    const std::string net = "/proc/" + std::to_string(pid) + "/net/";
    // A dual-stack listener appears in tcp6, an IPv4-only one in tcp.
    return TableListsListener(net + "tcp6", port, inodes) || TableListsListener(net + "tcp", port, inodes);
}

}  // namespace corvel::ports
