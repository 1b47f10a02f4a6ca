// ServerProcess: one run of the real server binary in a fresh temporary folder, with its console on pipes;
// Config: the text of a "config.json" for a test; FreeTcpPort for loopback ports leased to the test.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using Timeout = std::chrono::milliseconds;

// Generous by design: tests must not depend on machine speed.
inline constexpr Timeout DefaultTimeout = 20s;

// How the process ended.
struct ExitStatus {
    bool exited = false;  // ended by exit(); `code` holds the status
    int code = 0;
    bool signalled = false;  // ended by a signal; `signal` holds its number
    int signal = 0;

    bool Success() const { return exited && code == 0; }
    std::string ToString() const;  // "exit 0", "signal 2 (Interrupt)"
};

// Thrown (after a gtest failure has been recorded) when a harness wait fails, so that the test stops there.
// Tests need not catch it; gtest reports it and the ServerProcess destructor still cleans up.
struct HarnessFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One server process and its folders.
//
// Layout of the temporary root (made with mkdtemp under $TMPDIR or /tmp):
//   <root>/server/corvel-server   the copied binary; chatroom.db, ServerKeys/, ServerPlugins/ appear here
//   <root>/work/                  the working directory when UseSeparateWorkDir() was called
// Without UseSeparateWorkDir() the working directory is <root>/server (config.json beside the binary).
//
// The child runs with stdin, stdout and stderr on pipes, the parent's environment, LC_ALL=C.UTF-8, TZ as the
// parent has it (or as SetEnv sets it) and no arguments. Two reader threads drain stdout and stderr into
// buffers as soon as bytes arrive, so the server never blocks on a full pipe.
//
// Console lines are the stdout text split at LF; a CR right before the LF is dropped. Each line is handed out
// once by ReadLine/WaitForLine (in order) and then kept in Lines().
//
// The destructor always kills (SIGKILL) and reaps a process that is still running, joins the readers and
// removes the whole root folder. Not thread-safe: use one object from one test thread.
class ServerProcess {
public:
    ServerProcess();  // makes the folders and copies the binary; does not start it
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // --- before Start() ---
    // The working directory becomes <root>/work instead of the binary's folder.
    void UseSeparateWorkDir();
    // Sets (or, with nullopt, removes) a variable of the child's environment, e.g. SetEnv("TZ", "UTC").
    void SetEnv(const std::string& name, std::optional<std::string> value);
    // Limits the child's open descriptors (soft and hard) to `limit`, set right after it starts and before
    // Start() returns; the server's own start-up opens far fewer.
    void SetOpenFileLimit(unsigned limit) { openFileLimit_ = limit; }

    // --- folders and files (any time) ---
    const std::filesystem::path& Root() const { return root_; }
    const std::filesystem::path& ExeDir() const { return exeDir_; }  // the binary's folder
    const std::filesystem::path& WorkDir() const { return workDir_; }
    std::filesystem::path ConfigPath() const { return workDir_ / "config.json"; }
    std::filesystem::path DatabasePath() const { return exeDir_ / "chatroom.db"; }
    std::filesystem::path PluginDir() const { return exeDir_ / "ServerPlugins"; }
    std::filesystem::path KeysDir() const { return exeDir_ / "ServerKeys"; }
    // Writes the bytes as they are to WorkDir()/config.json.
    void WriteConfig(std::string_view text);
    // The bytes of WorkDir()/config.json (fails the test when it is missing).
    std::string ReadConfig() const;
    // Copies the test plug-in <name>.so from the built test plug-ins into ServerPlugins/ (created if needed),
    // under `asName` + ".so" when given.
    void CopyPlugin(std::string_view name, std::optional<std::string_view> asName = std::nullopt);

    // --- the process ---
    // Starts the binary; fails the test (HarnessFailure) when it cannot be started. May be called again once
    // the previous run has been reaped (WaitForExit): the same folders are reused, and the console lines,
    // stdout and stderr of the previous run are discarded.
    void Start();
    // WriteConfig(text), then Start().
    void Start(std::string_view configText);
    pid_t Pid() const { return pid_; }
    // True while the process has not been reaped and has not exited (checked without blocking).
    bool Running();

    // Writes text + "\n" to the server's stdin (one console line). Fails the test when stdin is closed.
    void SendLine(std::string_view line);
    // Writes the bytes as they are.
    void SendRaw(std::string_view bytes);
    // Closes the server's stdin: the end of console input.
    void CloseStdin();
    // Sends a signal to the process (SIGINT, SIGTERM, ...).
    void Signal(int signalNumber);

    // The next console line not yet handed out; nullopt when none arrives within the timeout or stdout ended.
    std::optional<std::string> ReadLine(Timeout timeout = DefaultTimeout);
    // Reads lines until one contains `substring` (or satisfies `predicate`) and returns it; on timeout or end
    // of output records a test failure that shows the lines read and stderr, and throws HarnessFailure.
    std::string WaitForLine(std::string_view substring, Timeout timeout = DefaultTimeout);
    std::string WaitForLine(const std::function<bool(const std::string&)>& predicate, Timeout timeout,
                            std::string_view description);
    // Every line handed out so far, in order.
    const std::vector<std::string>& Lines() const { return lines_; }
    // All stdout bytes received so far (also those not yet handed out as lines), unaltered.
    std::string Stdout() const;
    // All stderr bytes received so far.
    std::string Stderr() const;

    // Waits for the process to end and reaps it; then waits (within the same timeout) until stdout and
    // stderr have been read to their end. nullopt when it is still running at the timeout.
    std::optional<ExitStatus> WaitForExit(Timeout timeout = DefaultTimeout);
    // WaitForExit, failing the test (HarnessFailure) on timeout.
    ExitStatus ExpectExit(Timeout timeout = DefaultTimeout);
    // Blocks until this very process listens on the TCP port (its own socket, not another process's on the
    // same port; no connection is made); fails the test at once when the server says that it could not open
    // its listening port or when it ends, and on timeout.
    void WaitUntilListening(int port, Timeout timeout = DefaultTimeout);

private:
    struct Pipe {
        std::string data;
        bool closed = false;
    };
    void ReaderLoop(int fd, Pipe& pipe);
    [[noreturn]] void Fail(const std::string& what) const;
    bool Reap(bool block);
    bool WaitForPipesClosed(std::chrono::steady_clock::time_point deadline);
    void StopReaders();

    std::filesystem::path root_;
    std::filesystem::path exeDir_;
    std::filesystem::path workDir_;
    std::map<std::string, std::optional<std::string>> envOverrides_;
    std::optional<unsigned> openFileLimit_;

    pid_t pid_ = -1;
    std::optional<ExitStatus> exit_;
    int stdinFd_ = -1;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Pipe out_;
    Pipe err_;
    std::size_t outConsumed_ = 0;  // bytes of out_.data already handed out as lines
    bool stopReaders_ = false;
    std::thread outReader_;
    std::thread errReader_;

    std::vector<std::string> lines_;
};

// Held while a test binds the fixed voice-room UDP ports (5000, 5010, ...): an flock on a file shared by
// every process on this machine, so that overlapping test runs (and scripts/bench.sh) take turns instead of
// failing.
class FixedUdpPortsLock {
public:
    FixedUdpPortsLock();
    ~FixedUdpPortsLock();
    FixedUdpPortsLock(const FixedUdpPortsLock&) = delete;
    FixedUdpPortsLock& operator=(const FixedUdpPortsLock&) = delete;

private:
    int fd_ = -1;
};

// Held while a server is started: it sees one CPU and so runs one shard, which makes the order of what its
// clients' lines cause the order they were handled in. The calling thread runs on one CPU meanwhile.
class OneCpuForChildren {
public:
    OneCpuForChildren();
    ~OneCpuForChildren();
    OneCpuForChildren(const OneCpuForChildren&) = delete;
    OneCpuForChildren& operator=(const OneCpuForChildren&) = delete;

private:
    cpu_set_t saved_;
};

// The first column of the first row of the query on the database file, read as the test sees it; nothing
// when the file or the query fails.
std::optional<std::string> QueryValue(const std::filesystem::path& database, const std::string& sql);
// Waits until the query gives `expected`; false at the timeout.
bool WaitForValue(const std::filesystem::path& database, const std::string& sql, const std::string& expected,
                  Timeout timeout = DefaultTimeout);

// A TCP port that was free a moment ago on every address, below the ephemeral range, leased to this process
// until it ends (see corvel::ports::PortLease), so that no test running at the same time gets it.
int FreeTcpPort();

// The console line of a server whose listening port cannot be opened.
inline constexpr std::string_view ListenFailureLine =
    "Critical error occurred when attempting to open listening port.";

// The default "config.json" as the server must write it, byte for byte: the tests' one copy of it.
extern const std::string DefaultConfigText;

// A name list of "config.json"; a nullopt element is written as JSON null.
using NameList = std::vector<std::optional<std::string>>;

struct RoomEntry {
    std::string name;
    std::string description;
};

// The text of a "config.json" for a test. Every member maps to one key; an unset optional leaves the key
// out. Defaults: a free TCP port, public, empty lists, plug-ins disabled, the three default
// chat rooms and NO voice rooms (so that tests do not bind the fixed UDP ports 5000, 5010, ...).
struct Config {
    Config();

    std::optional<std::string> name = "Test Server";
    std::optional<std::string> description = "A server under test.";
    std::optional<int> port;  // FreeTcpPort() unless changed
    std::optional<bool> isPublic = true;
    std::optional<NameList> whitelist = NameList{};
    std::optional<NameList> blacklist = NameList{};
    std::optional<bool> pluginsEnabled = false;
    std::optional<NameList> plugins = NameList{};
    std::optional<std::vector<RoomEntry>> rooms =
        std::vector<RoomEntry>{{"General Discussion", "This is a general chat room for all users."},
                               {"Secret Meeting", "This is a private chat room for important discussions."},
                               {"Tech Talk", "Discuss the latest tech news and trends."}};
    std::optional<std::vector<RoomEntry>> voicerooms = std::vector<RoomEntry>{};
    // Members written verbatim after the others: {key, raw JSON value text}, e.g. {"port", "\"3000\""}.
    std::vector<std::pair<std::string, std::string>> extra;

    // Compact JSON text in key order: name, description, port, whitelist, blacklist, public, pluginsenabled,
    // plugins, rooms, voicerooms, then `extra`. Strings are escaped (non-ASCII kept as UTF-8).
    std::string ToJson() const;
};

// JSON string literal of UTF-8 text (quotes, backslash and control characters escaped).
std::string JsonQuote(std::string_view text);

}  // namespace e2e
