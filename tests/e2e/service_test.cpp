// The installed service: the build installed into a temporary DESTDIR and started as its systemd unit starts
// it (the unit's own commands, its paths moved into that folder, no terminal, the console a FIFO that the
// server holds open), given console commands with the installed corvel-console.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/harness/server_process.h"
#include "tests/e2e/harness/tcp_client.h"
#include "tests/support/port_lease.h"

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

void Replace(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A child with standard input on /dev/null and standard output and error on one pipe (as the journal takes
// both), in a session of its own, so that it has no controlling terminal.
struct Child {
    pid_t pid = -1;
    int output = -1;
};

Child Spawn(const std::vector<std::string>& args, const fs::path& directory,
            const std::map<std::string, std::string>& environment = {}) {
    std::vector<std::string> envStrings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        if (!environment.contains(text.substr(0, text.find('=')))) envStrings.push_back(text);
    }
    for (const auto& [name, value] : environment) envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : envStrings) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = args;
    std::vector<char*> argv;
    for (auto& text : argStrings) argv.push_back(text.data());
    argv.push_back(nullptr);

    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    Child child;
    const int rc = ::posix_spawn(&child.pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe[1]);
    if (rc != 0) {
        ::close(pipe[0]);
        throw std::system_error(rc, std::generic_category(), "posix_spawn " + args[0]);
    }
    child.output = pipe[0];
    return child;
}

int WaitStatus(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

struct Result {
    int exitCode = -1;  // -1 when it did not exit normally
    std::string output;
};

// Runs a short command to its end. One that is still running at the timeout (a console write that blocks)
// is killed, and the result says so.
Result RunCommand(const std::vector<std::string>& args, const fs::path& directory = "/",
                  const std::map<std::string, std::string>& environment = {}) {
    Child child = Spawn(args, directory, environment);
    Result result;
    const auto deadline = std::chrono::steady_clock::now() + DefaultTimeout;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{child.output, POLLIN, 0};
        const int n = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::kill(-child.pid, SIGKILL);
            result.output +=
                "\n[still running after " + std::to_string(DefaultTimeout.count()) + " ms: killed]";
            break;
        }
        const ssize_t got = ::read(child.output, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(child.output);
    const int status = WaitStatus(child.pid);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The [Service] settings of a unit file that the test uses; Exec lines in their order.
struct Unit {
    std::string workingDirectory;
    std::string runtimeDirectory;
    std::vector<std::string> execStartPre;
    std::string execStart;
};

Unit ReadUnit(const fs::path& path) {
    std::istringstream text(ReadFile(path));
    Unit unit;
    std::string line;
    while (std::getline(text, line)) {
        const std::size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "WorkingDirectory") unit.workingDirectory = value;
        if (key == "RuntimeDirectory") unit.runtimeDirectory = value;
        if (key == "ExecStartPre") unit.execStartPre.push_back(value);
        if (key == "ExecStart") unit.execStart = value;
    }
    return unit;
}

// The service's main process: its output collected as the journal would take it.
class ServiceProcess {
public:
    ServiceProcess(const std::string& command, const fs::path& directory)
        : child_(Spawn({"/bin/sh", "-c", "exec " + command}, directory, {{"LC_ALL", "C.UTF-8"}})),
          reader_([this] { ReadOutput(); }) {}
    ~ServiceProcess() {
        if (!reaped_) {
            ::kill(-child_.pid, SIGKILL);
            WaitStatus(child_.pid);
        }
        reader_.join();
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    pid_t Pid() const { return child_.pid; }
    std::string Output() {
        std::lock_guard lock(mutex_);
        return output_;
    }
    // True once the output holds `text` (after any earlier text waited for); false at the timeout or when the
    // output ended first.
    bool WaitForOutput(std::string_view text, Timeout timeout = DefaultTimeout) {
        std::unique_lock lock(mutex_);
        const bool found = changed_.wait_for(lock, timeout, [&] {
            return output_.find(text, searchFrom_) != std::string::npos || ended_;
        }) && output_.find(text, searchFrom_) != std::string::npos;
        if (found) searchFrom_ = output_.find(text, searchFrom_) + text.size();
        return found;
    }
    // True once this very process listens on the TCP port; false when it said that it could not, when its
    // output ended, or at the timeout.
    bool WaitUntilListening(int port, Timeout timeout = DefaultTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (corvel::ports::ProcessListensOn(child_.pid, port)) return true;
            {
                std::lock_guard lock(mutex_);
                if (ended_ || output_.find(ListenFailureLine) != std::string::npos) return false;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    // Waits until the output has ended (the process and every holder of its output are gone), then reaps.
    std::optional<int> WaitForEnd(Timeout timeout = DefaultTimeout) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return ended_; })) return std::nullopt;
        reaped_ = true;
        return WaitStatus(child_.pid);
    }

private:
    void ReadOutput() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(child_.output, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                ended_ = true;
                changed_.notify_all();
                break;
            }
            output_.append(buffer, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
        ::close(child_.output);
    }

    Child child_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    std::size_t searchFrom_ = 0;
    bool ended_ = false;
    bool reaped_ = false;
    std::thread reader_;
};

class Service : public ::testing::Test {
protected:
    Service() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/corvel-unit-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        root_ = pattern;
    }
    ~Service() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // The path under the temporary root that stands for a path of the installed system.
    fs::path Moved(const std::string& path) const { return root_ / fs::path(path).relative_path(); }

    // The installed corvel-console with the FIFO given.
    Result Console(const std::vector<std::string>& words) const {
        std::vector<std::string> args{Moved("/usr/bin/corvel-console").string(), "--fifo", fifo_.string(),
                                      "--wait", "0"};
        args.insert(args.end(), words.begin(), words.end());
        return RunCommand(args);
    }

    fs::path root_;
    fs::path fifo_;
};

// One run of the installed layout through its whole life: the console before, during and after the server,
// a client that chats, and the end by SIGTERM.
TEST_F(Service, InstalledLayoutRunsAsItsUnitRunsItAndTakesCommandsThroughItsFifo) {
    const Result installed =
        RunCommand({CORVEL_CMAKE_COMMAND, "--install", CORVEL_BUILD_DIR, "--prefix", "/usr"}, "/",
                   {{"DESTDIR", root_.string()}});
    ASSERT_EQ(installed.exitCode, 0) << installed.output;

    const fs::path unitFile = Moved("/usr/lib/systemd/system/corvel-server.service");
    const Unit unit = ReadUnit(unitFile);
    ASSERT_FALSE(unit.workingDirectory.empty()) << ReadFile(unitFile);
    ASSERT_FALSE(unit.runtimeDirectory.empty()) << ReadFile(unitFile);
    const std::string runDirectory = "/run/" + unit.runtimeDirectory;
    // The server's files lie beside the executable that the link on the PATH resolves to: the state folder,
    // which is the unit's working directory, where config.json is read.
    EXPECT_EQ(fs::read_symlink(Moved("/usr/bin/corvel-server")),
              fs::path(unit.workingDirectory) / "corvel-server");
    EXPECT_TRUE(fs::is_regular_file(Moved(unit.workingDirectory) / "corvel-server"));

    // The unit's commands with the system's paths moved under the temporary root, as systemd would run them
    // once it has made the runtime directory.
    const auto moveInto = [&](std::string command) {
        Replace(command, unit.workingDirectory, Moved(unit.workingDirectory).string());
        Replace(command, runDirectory, Moved(runDirectory).string());
        return command;
    };
    const std::string start = moveInto(unit.execStart);
    fs::create_directories(Moved(runDirectory));
    // The console FIFO: the path in the runtime directory that the server's command names.
    const std::size_t console = unit.execStart.find(runDirectory + "/");
    ASSERT_NE(console, std::string::npos)
        << "the server's console is no FIFO in " << runDirectory << ": " << unit.execStart;
    const std::string fifoPath =
        unit.execStart.substr(console, unit.execStart.find_first_of("' ", console) - console);
    fifo_ = Moved(fifoPath);
    // corvel-console writes by default to the FIFO the unit makes.
    const Result usage = RunCommand({Moved("/usr/bin/corvel-console").string(), "--help"});
    EXPECT_TRUE(Contains(usage.output, "(" + fifoPath + ")")) << usage.output;

    const Result missing = Console({"showall", "active"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(Contains(missing.output, "no console at " + fifo_.string())) << missing.output;

    for (const std::string& command : unit.execStartPre) {
        const Result pre = RunCommand({"/bin/sh", "-c", "exec " + moveInto(command)});
        ASSERT_EQ(pre.exitCode, 0) << command << "\n" << pre.output;
    }
    struct stat fifoStat {};
    ASSERT_EQ(::stat(fifo_.c_str(), &fifoStat), 0) << fifo_;
    EXPECT_TRUE(S_ISFIFO(fifoStat.st_mode));
    EXPECT_EQ(fifoStat.st_mode & 0777, 0620u) << "owner and group write commands, only the server reads";

    Config config;
    std::ofstream(Moved(unit.workingDirectory) / "config.json") << config.ToJson();
    ServiceProcess server(start, Moved(unit.workingDirectory));
    ASSERT_TRUE(server.WaitForOutput("Type 'help' to display help message.\n")) << server.Output();
    ASSERT_TRUE(server.WaitUntilListening(*config.port)) << server.Output();

    const Result empty = Console({"showall", "active"});
    EXPECT_EQ(empty.exitCode, 0) << empty.output;
    EXPECT_TRUE(server.WaitForOutput("No active users.\n")) << server.Output();

    // The first writer has closed the FIFO; the server holds it open and so still runs and reads.
    AdmittedClient ann = Admit(*config.port, "ann");
    ASSERT_TRUE(ann.tcp.SendLine(ChatLine("ann", "hello from the service")));
    const std::optional<std::string> echo = ann.tcp.ReadJsonObject();
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(JsonField(*echo, "Message"), "hello from the service");
    const Result active = Console({"showall", "active"});
    EXPECT_EQ(active.exitCode, 0) << active.output;
    EXPECT_TRUE(server.WaitForOutput("active users:\n1:ann\t\n")) << server.Output();

    // A line break would smuggle a second command in: refused, and nothing reaches the server, as the answer
    // to the next command shows.
    const Result twoLines = Console({"showall", "active\nban ann"});
    EXPECT_EQ(twoLines.exitCode, 2);
    EXPECT_TRUE(Contains(twoLines.output, "line break")) << twoLines.output;
    EXPECT_EQ(Console({"showall", "banned"}).exitCode, 0);
    EXPECT_TRUE(server.WaitForOutput("No banned users.\n")) << server.Output();
    EXPECT_FALSE(Contains(server.Output(), "has been banned")) << server.Output();

    ::kill(server.Pid(), SIGTERM);
    EXPECT_EQ(ann.tcp.ReadUntilClosed(), "Disconnect");
    const std::optional<int> status = server.WaitForEnd();
    ASSERT_TRUE(status.has_value()) << server.Output();
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status;
    EXPECT_EQ(QueryValue(Moved(unit.workingDirectory) / "chatroom.db",
                         "SELECT Contents FROM GeneralDiscussion_MessageHistory WHERE Username = 'ann'"),
              "hello from the service");
    EXPECT_FALSE(Contains(server.Output(), "\x1b")) << "no colours or title without a terminal";

    // The FIFO is left, with nobody reading it: the console says so at once instead of waiting.
    const Result unread = Console({"showall", "active"});
    EXPECT_EQ(unread.exitCode, 1);
    EXPECT_TRUE(Contains(unread.output, "nothing reads " + fifo_.string())) << unread.output;
}

}  // namespace
}  // namespace e2e
