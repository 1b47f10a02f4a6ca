// Start-ups that bind the fixed voice-room UDP ports: the first start with the default configuration, and a
// voice room whose port is taken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/server_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A UDP socket bound to 127.0.0.1:port, or none when the port is taken.
class UdpSocket {
public:
    // A failed bind leaves the object without a descriptor, which Bound reports. SOCK_CLOEXEC
    // keeps a socket held by the test from being passed on to a program it starts, where it would
    // go on occupying the port.
    explicit UdpSocket(int port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~UdpSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    bool Bound() const { return fd_ >= 0; }

private:
    int fd_;
};

// Probes by binding the port itself. The temporary socket is destroyed before the function
// returns, so a free port is free again afterwards. Any failure to bind counts as taken.
bool UdpPortTaken(int port) { return !UdpSocket(port).Bound(); }

// True once the port is taken by someone, within the timeout.
bool WaitUntilUdpPortTaken(int port, ServerProcess& server) {
    auto deadline = std::chrono::steady_clock::now() + DefaultTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (UdpPortTaken(port)) return true;
        // A server that has exited will not bind the port any more, so the test fails at once
        // instead of waiting out the timeout.
        if (!server.Running()) return false;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(PortsStartup, FirstStartWritesTheDefaultConfigAndServesItsVoiceRoom) {
    // Declared before the server and so destroyed after it, which means the lock is still held
    // while the server goes away.
    FixedUdpPortsLock portsLock;
    // Ends the test here, because a port already in use would make the later wait succeed without
    // the server having bound anything.
    ASSERT_FALSE(UdpPortTaken(5000)) << "UDP port 5000 is in use by another program";
    ServerProcess server;
    server.UseSeparateWorkDir();
    server.Start();

    const std::vector<std::string> expected = {
        "Corvel Server - a chat server",
        "",
        "Default config.json configuration file not found, one is being created.",
        "Server port: 3000",
        "Server is set to public mode.",
        "Whitelist loaded with 0 users.",
        "Blacklist loaded with 2 users.",
        "Plugins are enabled.",
        "Found 0 plugins from configuration.",
    };
    // Compared line by line in order, so a missing or additional line shows up as a mismatch in
    // the lines after it too.
    for (const std::string& line : expected) EXPECT_EQ(server.ReadLine(), line);

    // Comes before the file checks, so that they look at a server that has got as far as binding
    // its voice port.
    EXPECT_TRUE(WaitUntilUdpPortTaken(5000, server)) << "the voice room binds UDP port 5000";
    EXPECT_TRUE(server.Running());

    EXPECT_EQ(server.ReadConfig(), DefaultConfigText);
    EXPECT_TRUE(fs::is_regular_file(server.DatabasePath()));
    EXPECT_FALSE(fs::exists(server.WorkDir() / "chatroom.db")) << "the database lies beside the executable";
    EXPECT_TRUE(fs::is_directory(server.PluginDir()));
    EXPECT_TRUE(fs::is_directory(server.KeysDir()));
    EXPECT_FALSE(fs::exists(server.ExeDir() / "config.json")) << "config.json lies in the working directory";

    // Closing standard input is how the test asks the server to stop. The exit is awaited before
    // the port is probed again, since a running server would still hold it.
    server.CloseStdin();
    ExitStatus status = server.ExpectExit();
    EXPECT_TRUE(status.Success()) << status.ToString() << "\n" << server.Stderr();
    EXPECT_FALSE(UdpPortTaken(5000)) << "the port is released with the process";
}

// The plug-in folder holds native code and config.json the settings: other users never get to write them,
// whatever the umask of the server allows. A stricter umask still applies.
TEST(PortsStartup, ThePluginFolderAndTheDefaultConfigAreNeverWritableByOthers) {
    // One umask to start the server under, with the exact permissions expected for the plug-in
    // folder and config.json.
    struct Case {
        mode_t umask;
        fs::perms plugins;
        fs::perms config;
    };
    const fs::perms rwxr_xr_x = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec;
    const fs::perms rw_r__r__ =
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    // Under umask 0000 nothing is masked, so the expected 0755 and 0644 must come from the server
    // itself. Under 0077 the group and other bits go as well, leaving 0700 and 0600.
    const Case cases[] = {
        {0000, rwxr_xr_x, rw_r__r__},
        {0077, fs::perms::owner_all, fs::perms::owner_read | fs::perms::owner_write},
    };
    FixedUdpPortsLock portsLock;
    for (const Case& c : cases) {
        // Checked on each pass, so the second one also notices if the first server left the port
        // occupied.
        ASSERT_FALSE(UdpPortTaken(5000)) << "UDP port 5000 is in use by another program";
        ServerProcess server;
        server.UseSeparateWorkDir();
        // The child inherits the umask; this test process creates no files meanwhile.
        const mode_t previous = ::umask(c.umask);
        server.Start();
        ::umask(previous);
        EXPECT_TRUE(WaitUntilUdpPortTaken(5000, server)) << server.Stderr();

        EXPECT_EQ(fs::status(server.PluginDir()).permissions(), c.plugins) << "umask " << c.umask;
        EXPECT_EQ(fs::status(server.ConfigPath()).permissions(), c.config) << "umask " << c.umask;
        // Expected to be 0700 in both cases, so even the open umask must not let others into the
        // keys folder.
        EXPECT_EQ(fs::status(server.KeysDir()).permissions(), fs::perms::owner_all) << "umask " << c.umask;

        server.CloseStdin();
        const ExitStatus status = server.ExpectExit();
        EXPECT_TRUE(status.Success()) << status.ToString() << "\n" << server.Stderr();
    }
}

TEST(PortsStartup, VoiceRoomWhosePortIsTakenEndsTheStartup) {
    FixedUdpPortsLock portsLock;
    // Stays bound until the test ends, so the port is taken throughout the server's start.
    UdpSocket blocker(5010);
    ASSERT_TRUE(blocker.Bound()) << "UDP port 5010 is in use by another program";
    Config config;
    // The order matters: the first room gets the free port 5000 and the second meets the blocker
    // on 5010, so the start fails after one room could already have bound its port.
    config.voicerooms = std::vector<RoomEntry>{{"First Talk", "free port"}, {"Second Talk", "taken port"}};
    ServerProcess server;
    server.Start(config.ToJson());
    ExitStatus status = server.ExpectExit();
    // Requires a regular exit with a non-zero code, so a server killed by a signal does not pass
    // as a reported start-up failure.
    EXPECT_TRUE(status.exited && status.code != 0) << status.ToString();
    EXPECT_NE(server.Stderr().find("Fatal: "), std::string::npos) << server.Stderr();
    EXPECT_FALSE(UdpPortTaken(5000)) << "the first voice room's port goes with the process";
}

}  // namespace
}  // namespace e2e
