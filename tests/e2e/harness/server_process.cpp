// ServerProcess: one run of the real server binary in a fresh temporary folder, with its console on pipes;
// Config: the text of a "config.json" for a test; FreeTcpPort for loopback ports leased to the test.
#include "tests/e2e/harness/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

#include "tests/support/port_lease.h"

// Runs the server binary as a child in its own temporary folder and lets a test drive its console.
// Start spawns it with three pipes and gives each output pipe a reader thread, which appends to a
// buffer under mutex_ and signals changed_; ReadLine and the waits for exit sleep on that. Reap
// stores the exit status once in exit_, which the other methods consult from then on. A failed
// wait goes through Fail, which reports the console output and throws. The remaining helpers write
// config JSON, poll a SQLite database, lease ports and limit children to one CPU.
extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void ThrowErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A write to a pipe whose reader has gone must fail with EPIPE, not end the test run.
void IgnoreSigpipeOnce() {
    static std::once_flag once;
    // The disposition belongs to the whole process, so one change serves every ServerProcess;
    // Start sets it back to the default for the child.
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

fs::path MakeTempRoot() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvel-e2e-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer that ends in a
    // NUL.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) ThrowErrno("mkdtemp " + pattern);
    return fs::path(buffer.data());
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty text, which is why ReadConfig checks that it
    // exists first.
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A pipe may take only part of the bytes: if 4 of 10 are written, the next round sends the
// remaining 6. On false, errno still holds the reason, which SendRaw puts in its message.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void AppendJsonList(std::string& out, const std::vector<std::optional<std::string>>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        // An entry without a value becomes a bare null: "a" and nullopt give ["a",null].
        out += list[i] ? JsonQuote(*list[i]) : "null";
    }
    out += ']';
}

void AppendRooms(std::string& out, const std::vector<RoomEntry>& rooms) {
    out += '[';
    for (std::size_t i = 0; i < rooms.size(); ++i) {
        if (i) out += ',';
        out += "{\"name\":" + JsonQuote(rooms[i].name) +
               ",\"description\":" + JsonQuote(rooms[i].description) + "}";
    }
    out += ']';
}

}  // namespace

std::string ExitStatus::ToString() const {
    if (exited) return "exit " + std::to_string(code);
    if (signalled) return "signal " + std::to_string(signal) + " (" + ::strsignal(signal) + ")";
    return "unknown";
}

ServerProcess::ServerProcess() {
    IgnoreSigpipeOnce();
    root_ = MakeTempRoot();
    exeDir_ = root_ / "server";
    workDir_ = exeDir_;
    fs::create_directory(exeDir_);
    fs::copy_file(CORVEL_SERVER_BINARY, exeDir_ / "corvel-server");
    fs::permissions(exeDir_ / "corvel-server", fs::perms::owner_all);
}

ServerProcess::~ServerProcess() {
    // A child that has not been reaped is killed and then waited for, so it no longer uses the
    // folder when that is removed and leaves no zombie.
    if (pid_ > 0 && !exit_) {
        ::kill(pid_, SIGKILL);
        Reap(true);
    }
    CloseStdin();
    // The readers use members of this object, and destroying a std::thread that is still joinable
    // would terminate the test process.
    StopReaders();
    // Under the sanitizer builds a report from the server is a test failure, whatever the test checked.
    const std::string errors = Stderr();
    if (errors.find("Sanitizer") != std::string::npos || errors.find("runtime error:") != std::string::npos) {
        ADD_FAILURE() << "the server reported on stderr:\n" << errors;
    }
    // With an error_code a failed removal is ignored; the throwing overload could throw out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void ServerProcess::StopReaders() {
    {
        std::lock_guard lock(mutex_);
        stopReaders_ = true;
    }
    // The lock is released before the joins: a reader takes mutex_ in each round and once more at
    // its end, so joining with it held would deadlock.
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
}

void ServerProcess::UseSeparateWorkDir() {
    workDir_ = root_ / "work";
    fs::create_directories(workDir_);
}

void ServerProcess::SetEnv(const std::string& name, std::optional<std::string> value) {
    // Takes effect at the next Start. A nullopt removes the variable from the child's environment,
    // which differs from setting it to an empty string.
    envOverrides_[name] = std::move(value);
}

void ServerProcess::WriteConfig(std::string_view text) {
    std::ofstream out(ConfigPath(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) Fail("cannot write " + ConfigPath().string());
}

std::string ServerProcess::ReadConfig() const {
    if (!fs::exists(ConfigPath())) Fail(ConfigPath().string() + " does not exist");
    return ReadFile(ConfigPath());
}

void ServerProcess::CopyPlugin(std::string_view name, std::optional<std::string_view> asName) {
    fs::path source = fs::path(CORVEL_TEST_PLUGIN_DIR) / (std::string(name) + ".so");
    if (!fs::exists(source)) Fail("no test plug-in " + source.string());
    fs::create_directories(PluginDir());
    // With asName the copy gets another file name: name "a" and asName "b" put a.so there as b.so.
    fs::copy_file(source, PluginDir() / (std::string(asName.value_or(name)) + ".so"),
                  fs::copy_options::overwrite_existing);
}

void ServerProcess::Start(std::string_view configText) {
    WriteConfig(configText);
    Start();
}

void ServerProcess::Start() {
    if (pid_ > 0) {
        // Resetting pid_ for a child that was not reaped would lose the only handle on it. The
        // caller has to see the exit first, through WaitForExit or Running.
        if (!exit_) Fail("Start(): the previous run has not been reaped");
        CloseStdin();
        // The old threads hold references to out_ and err_, so they must have ended before those
        // are replaced.
        StopReaders();
        std::lock_guard lock(mutex_);
        // Cleared before anything below can fail, so a failed start leaves the object as not
        // started rather than pointing at the old pid.
        pid_ = -1;
        exit_.reset();
        out_ = Pipe{};
        err_ = Pipe{};
        // An offset into out_.data, so it has to return to 0 together with the buffer.
        outConsumed_ = 0;
        stopReaders_ = false;
        lines_.clear();
    }

    // A map holds one value for each name, so an override replaces the inherited entry instead of
    // adding a second one. Entries are split at the first '=': "A=b=c" gives the name A and the
    // value "b=c".
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        environment[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    // Set before the overrides are applied, so SetEnv can still change or remove it.
    environment["LC_ALL"] = "C.UTF-8";
    for (const auto& [name, value] : envOverrides_) {
        if (value)
            environment[name] = *value;
        else
            environment.erase(name);
    }
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : environment) envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    // The pointers are taken only once envStrings is complete: a later push_back could move the
    // strings and leave them dangling.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string program = (exeDir_ / "corvel-server").string();
    std::vector<char*> argv{program.data(), nullptr};

    int in[2], out[2], err[2];
    // Close-on-exec keeps the six descriptors out of the child, and out of other servers started
    // by this process; only the dup2 copies at 0, 1 and 2 survive. An inherited write end of the
    // stdin pipe would keep the server from seeing end of input after CloseStdin.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        ThrowErrno("pipe2");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Changes the folder in the child only; the test process keeps its own working directory.
    posix_spawn_file_actions_addchdir_np(&actions, workDir_.c_str());

    // The child starts with no blocked signals and default dispositions (this process ignores SIGPIPE).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags posix_spawn ignores the mask and the default set prepared above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        Fail(std::string("posix_spawn failed: ") + std::strerror(rc));
    }
    pid_ = pid;
    stdinFd_ = in[1];
    // The descriptor is captured by value and belongs to the thread from here on; ReaderLoop
    // closes it.
    outReader_ = std::thread([this, fd = out[0]] { ReaderLoop(fd, out_); });
    errReader_ = std::thread([this, fd = err[0]] { ReaderLoop(fd, err_); });
    if (openFileLimit_) {
        // Soft and hard limit get the same value. They are set on the child by pid, so this
        // process keeps its own limit and can open more connections than the server can accept.
        const rlimit limit{*openFileLimit_, *openFileLimit_};
        if (::prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr) != 0)
            Fail(std::string("prlimit failed: ") + std::strerror(errno));
    }
}

void ServerProcess::ReaderLoop(int fd, Pipe& pipe) {
    char buffer[4096];
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopReaders_) break;
        }
        pollfd p{fd, POLLIN, 0};
        // The 100 ms timeout bounds how long StopReaders waits for a silent pipe; a plain blocking
        // read would not notice stopReaders_.
        int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 means that no write end is left. This can happen because Start closed its
        // own copies after the spawn.
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        pipe.data.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // Set on every way out of the loop, so a waiting ReadLine wakes at once instead of sitting out
    // its timeout.
    pipe.closed = true;
    changed_.notify_all();
}

bool ServerProcess::Reap(bool block) {
    if (pid_ <= 0) return false;
    // A child can be waited for only once; later calls answer from the stored status, and the pid
    // may by then belong to another process.
    if (exit_) return true;
    int status = 0;
    pid_t r;
    do {
        // With WNOHANG the result is 0 while the child still runs, which the check below turns
        // into false.
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.exited = true;
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signalled = true;
        s.signal = WTERMSIG(status);
    }
    exit_ = s;
    return true;
}

// Not a pure query: when the child has ended, this reaps it and fills exit_, after which Start may
// be called again.
bool ServerProcess::Running() { return pid_ > 0 && !exit_ && !Reap(false); }

void ServerProcess::SendRaw(std::string_view bytes) {
    if (stdinFd_ < 0) Fail("stdin is closed");
    if (!WriteAll(stdinFd_, bytes)) Fail(std::string("write to stdin failed: ") + std::strerror(errno));
}

void ServerProcess::SendLine(std::string_view line) { SendRaw(std::string(line) + "\n"); }

void ServerProcess::CloseStdin() {
    if (stdinFd_ >= 0) ::close(stdinFd_);
    // The -1 makes a second call do nothing and lets SendRaw report a closed stdin.
    stdinFd_ = -1;
}

void ServerProcess::Signal(int signalNumber) {
    // Once reaped, the pid may have been given to another process, which the signal would then
    // hit.
    if (pid_ <= 0 || exit_) Fail("Signal(): the process is not running");
    ::kill(pid_, signalNumber);
}

std::optional<std::string> ServerProcess::ReadLine(Timeout timeout) {
    std::unique_lock lock(mutex_);
    std::size_t end = std::string::npos;
    auto ready = [&] {
        // An unfinished line stays in the buffer. With "a\nbc" the first call returns "a" and
        // moves outConsumed_ to 2; the next waits until "bc" gets its line end or the output
        // closes.
        end = out_.data.find('\n', outConsumed_);
        return end != std::string::npos || out_.closed;
    };
    if (!changed_.wait_for(lock, timeout, ready)) return std::nullopt;
    std::string line;
    if (end != std::string::npos) {
        line = out_.data.substr(outConsumed_, end - outConsumed_);
        outConsumed_ = end + 1;
        // A line ended by "\r\n" is returned without either character.
        if (!line.empty() && line.back() == '\r') line.pop_back();
    } else {
        // Output ended; a last line without its line end still counts.
        if (outConsumed_ >= out_.data.size()) return std::nullopt;
        line = out_.data.substr(outConsumed_);
        outConsumed_ = out_.data.size();
    }
    lines_.push_back(line);
    return line;
}

std::string ServerProcess::WaitForLine(std::string_view substring, Timeout timeout) {
    std::string needle(substring);
    return WaitForLine([&](const std::string& line) { return line.find(needle) != std::string::npos; },
                       timeout, "a line containing \"" + needle + "\"");
}

std::string ServerProcess::WaitForLine(const std::function<bool(const std::string&)>& predicate,
                                       Timeout timeout, std::string_view description) {
    // One deadline covers the whole search, however many lines are skipped. Skipped lines are
    // consumed too, so a later wait cannot find a line that came before this match: tests must
    // wait for lines in the order they appear.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Timeout>(deadline - std::chrono::steady_clock::now());
        // With nothing left, ReadLine still returns a line that is already buffered, so output
        // received in time is examined even past the deadline.
        if (left < Timeout::zero()) left = Timeout::zero();
        std::optional<std::string> line = ReadLine(left);
        if (!line) {
            bool ended;
            {
                // Released again before Fail, which locks mutex_ itself.
                std::lock_guard lock(mutex_);
                ended = out_.closed;
            }
            Fail("did not see " + std::string(description) +
                 (ended ? " before the output ended" : " within the timeout"));
        }
        if (predicate(*line)) return *line;
    }
}

std::string ServerProcess::Stdout() const {
    std::lock_guard lock(mutex_);
    // The whole output of this run, including what ReadLine has not consumed yet. It is a copy
    // because the reader may append as soon as the lock is gone.
    return out_.data;
}

std::string ServerProcess::Stderr() const {
    std::lock_guard lock(mutex_);
    return err_.data;
}

bool ServerProcess::WaitForPipesClosed(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return out_.closed && err_.closed; });
}

std::optional<ExitStatus> ServerProcess::WaitForExit(Timeout timeout) {
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Reap(false)) {
        // Checked after Reap, so even a zero timeout looks at the child once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    // The child can be gone while its last output is still in the pipes; this gives Stdout() and
    // Stderr() time to become complete. The result is ignored, since the exit status is valid even
    // if another process keeps a pipe open.
    WaitForPipesClosed(deadline);
    return exit_;
}

ExitStatus ServerProcess::ExpectExit(Timeout timeout) {
    std::optional<ExitStatus> status = WaitForExit(timeout);
    if (!status) Fail("the server did not end within the timeout");
    return *status;
}

void ServerProcess::WaitUntilListening(int port, Timeout timeout) {
    const std::string portText = std::to_string(port);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (corvel::ports::ProcessListensOn(pid_, port)) return;
        // A failed bind does not end the server: without this it would wait out the timeout.
        if (Stdout().find(ListenFailureLine) != std::string::npos)
            Fail("the server could not open its listening port " + portText);
        // Stops the wait early, and reaps the child so that the report can include its exit
        // status.
        if (!Running()) Fail("the server ended before it listened on port " + portText);
        if (std::chrono::steady_clock::now() >= deadline)
            Fail("the server did not listen on port " + portText + " within the timeout");
        std::this_thread::sleep_for(20ms);
    }
}

void ServerProcess::Fail(const std::string& what) const {
    std::ostringstream report;
    report << what << "\n--- console lines read (" << lines_.size() << ") ---\n";
    for (const auto& line : lines_) report << line << "\n";
    {
        std::lock_guard lock(mutex_);
        report << "--- stdout not yet read ---\n"
               << out_.data.substr(std::min(outConsumed_, out_.data.size()));
        report << "\n--- stderr ---\n" << err_.data;
    }
    if (exit_) report << "\n--- " << exit_->ToString() << " ---";
    // Recorded before the throw, so the test fails even if something catches the exception.
    ADD_FAILURE() << report.str();
    throw HarnessFailure(what);
}

FixedUdpPortsLock::FixedUdpPortsLock() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvel-fixed-udp-ports.lock";
    // O_CLOEXEC matters for the lock: flock belongs to the open file, so a server that inherited
    // the descriptor would keep it locked after the destructor.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) ThrowErrno("open " + path);
    // Blocks until the current holder closes its descriptor; a signal only restarts the wait.
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) ThrowErrno("flock " + path);
    }
}

FixedUdpPortsLock::~FixedUdpPortsLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
}

OneCpuForChildren::OneCpuForChildren() {
    CPU_ZERO(&saved_);
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Picks the lowest CPU this thread may use: from {2,3,5} it keeps 2. Children inherit the mask
    // when they are spawned, so servers must be started while this object lives.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &saved_)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ::sched_setaffinity(0, sizeof one, &one);
}

// Pid 0 means the calling thread, so this must run on the thread that made the object. Servers
// already started keep their single CPU.
OneCpuForChildren::~OneCpuForChildren() { ::sched_setaffinity(0, sizeof saved_, &saved_); }

const std::string DefaultConfigText =
    "\r\n"
    "{\r\n"
    "    \"name\": \"Main Chat Room Server\",\r\n"
    "    \"description\": \"This is the main chat room server.\",\r\n"
    "    \"admins\": [\"admin1\", \"admin2\", \"admin3\"],\r\n"
    "    \"moderators\": [\"mod1\", \"mod2\"],\r\n"
    "    \"port\": 3000,\r\n"
    "    \"whitelist\": [],\r\n"
    "    \"blacklist\": [\"baduser1\", \"baduser2\"],\r\n"
    "    \"public\": true,\r\n"
    "    \"pluginsenabled\": true,\r\n"
    "    \"plugins\": [],\r\n"
    "    \"rooms\": [\r\n"
    "      {\r\n"
    "        \"name\": \"General Discussion\",\r\n"
    "        \"description\": \"This is a general chat room for all users.\"\r\n"
    "      },\r\n"
    "      {\r\n"
    "        \"name\": \"Secret Meeting\",\r\n"
    "        \"description\": \"This is a private chat room for important discussions.\"\r\n"
    "      },\r\n"
    "      {\r\n"
    "        \"name\": \"Tech Talk\",\r\n"
    "        \"description\": \"Discuss the latest tech news and trends.\"\r\n"
    "      }\r\n"
    "    ],\r\n"
    "    \"voicerooms\": [\r\n"
    "        {\r\n"
    "            \"name\": \"General Talk\",\r\n"
    "            \"description\": \"This is a voice chat room.\"\r\n"
    "        }\r\n"
    "    ]\r\n"
    "}\r\n";

std::optional<std::string> QueryValue(const std::filesystem::path& database, const std::string& sql) {
    sqlite3* raw = nullptr;
    // Read-only, so a query cannot change the server's data and a missing database is not created.
    if (sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it has to be closed as
        // well; closing a null one does nothing.
        sqlite3_close(raw);
        return std::nullopt;
    }
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    // Waits up to 5 seconds for a lock held by the server instead of failing at once.
    sqlite3_busy_timeout(db.get(), 5000);
    sqlite3_stmt* statement = nullptr;
    std::optional<std::string> value;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        // SQL NULL becomes an empty string, while nullopt means no row or a failed query. The text
        // is copied here because finalizing the statement frees it.
        value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
    // Has to come before db goes out of scope: sqlite3_close refuses a connection with an open
    // statement.
    sqlite3_finalize(statement);
    return value;
}

bool WaitForValue(const std::filesystem::path& database, const std::string& sql, const std::string& expected,
                  Timeout timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A nullopt never equals the expected text, so a database or table that does not exist yet
        // is simply tried again.
        if (QueryValue(database, sql) == expected) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

int FreeTcpPort() {
    // Leases stay held until this test process ends: a port handed out once is never handed to another
    // test, whichever server of this process still uses it.
    static std::mutex lock;
    // Allocated and never deleted, so no static destructor gives the leases back while the process
    // is still shutting down.
    static auto* leases = new std::vector<corvel::ports::PortLease>();
    std::lock_guard guard(lock);
    return leases->emplace_back(corvel::ports::PortLease::Claim()).Port();
}

std::string JsonQuote(std::string_view text) {
    std::string out = "\"";
    // Unsigned, so the bytes of UTF-8 text, 0x80 and up, are not taken for control characters and
    // pass through unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    out += escape;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Each new Config leases a port of its own, so servers can run side by side; a copy keeps the port
// of its source.
Config::Config() : port(FreeTcpPort()) {}

std::string Config::ToJson() const {
    std::vector<std::pair<std::string, std::string>> members;
    auto text = [](const std::optional<std::string>& s) { return s ? JsonQuote(*s) : std::string("null"); };
    auto truth = [](bool b) { return std::string(b ? "true" : "false"); };
    auto list = [](const std::vector<std::optional<std::string>>& l) {
        std::string out;
        AppendJsonList(out, l);
        return out;
    };
    auto roomList = [](const std::vector<RoomEntry>& r) {
        std::string out;
        AppendRooms(out, r);
        return out;
    };
    // A member without a value is left out of the text altogether, whereas an empty list is
    // written as [].
    if (name) members.emplace_back("name", text(name));
    if (description) members.emplace_back("description", text(description));
    if (port) members.emplace_back("port", std::to_string(*port));
    if (whitelist) members.emplace_back("whitelist", list(*whitelist));
    if (blacklist) members.emplace_back("blacklist", list(*blacklist));
    if (isPublic) members.emplace_back("public", truth(*isPublic));
    if (pluginsEnabled) members.emplace_back("pluginsenabled", truth(*pluginsEnabled));
    if (plugins) members.emplace_back("plugins", list(*plugins));
    if (rooms) members.emplace_back("rooms", roomList(*rooms));
    if (voicerooms) members.emplace_back("voicerooms", roomList(*voicerooms));
    // Values here are raw JSON and are not quoted: {"port", "70000"} gives "port":70000, and a
    // string must bring its own quotes. Names are not checked against those above, so reset the
    // regular member first or the key appears twice.
    for (const auto& member : extra) members.push_back(member);

    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        out += JsonQuote(members[i].first) + ":" + members[i].second;
    }
    return out + "}";
}

}  // namespace e2e
