// The operator console of the real server: every command's replies with their levels (on a pseudo-terminal,
// where levels are colours, and on pipes, where no colour sequence may appear), and the commands' effects on
// clients, "config.json" and "chatroom.db".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/server_process.h"
#include "tests/e2e/harness/tcp_client.h"

// Plays an operator at the server's console, over pipes or a pseudo-terminal, and compares the
// answers byte for byte. Console holds the output and a read position, while its two subclasses
// only send lines and fetch bytes. Replies carry no end mark, so Transact sends an unknown command
// after the real one and reads up to its error line. One reply script runs on both kinds of
// console, with Render giving the form expected on each. The other tests use pipes, some with TCP
// clients, and look at the exit status, config.json and, once the server has ended, the SQLite
// tables.
extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Ends the start-up output. Tests read past it first, so that what follows belongs to their own
// commands.
constexpr const char* Prompt = "Type 'help' to display help message.";

// ---------------------------------------------------------------------------------------------------------
// Replies and how they look on a terminal and in redirected output.

enum class Level { Plain, Info, Success, Warning, Error, Raw };

struct Reply {
    Level level;
    std::string text;
};

// Gives the exact bytes of one reply. Error("x") is "x\n" on pipes and "\x1b[91mx\n\x1b[39m" on a
// terminal.
std::string Render(const Reply& reply, bool terminal) {
    if (reply.level == Level::Raw) return reply.text;  // a prompt without a line end, no colour change
    if (!terminal) return reply.text + "\n";
    std::string colour;
    switch (reply.level) {
        case Level::Success:
            colour = "\x1b[92m";
            break;
        case Level::Warning:
            colour = "\x1b[93m";
            break;
        case Level::Error:
            colour = "\x1b[91m";
            break;
        // Plain and Info begin without a colour code but still get the reset at the end, so
        // Plain("a") is "a\n\x1b[39m" on a terminal.
        default:
            break;
    }
    // Every line ends by setting the colour back to the default foreground.
    return colour + reply.text + "\n\x1b[39m";
}

std::string Render(const std::vector<Reply>& replies, bool terminal) {
    std::string text;
    for (const Reply& reply : replies) text += Render(reply, terminal);
    return text;
}

Reply Plain(std::string text) { return {Level::Plain, std::move(text)}; }
Reply Info(std::string text) { return {Level::Info, std::move(text)}; }
Reply Success(std::string text) { return {Level::Success, std::move(text)}; }
Reply Warning(std::string text) { return {Level::Warning, std::move(text)}; }
Reply Error(std::string text) { return {Level::Error, std::move(text)}; }
Reply Raw(std::string text) { return {Level::Raw, std::move(text)}; }

// ---------------------------------------------------------------------------------------------------------
// The console of a running server, on pipes (the harness) or on a pseudo-terminal.

class Console {
public:
    virtual ~Console() = default;
    virtual bool Terminal() const = 0;
    virtual void Send(std::string_view line) = 0;

    // The next n bytes of output; fails the test when they do not arrive in time.
    std::string Read(std::size_t n, Timeout timeout = DefaultTimeout) {
        // buffer_ keeps the whole output and consumed_ marks how much of it has been read. With
        // 120 bytes held and 100 consumed, Read(30) waits until 10 more arrive.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (buffer_.size() - consumed_ < n) {
            // Waiting in slices of 50 ms lets the loop notice the deadline. When Pump returns
            // false the output has ended, and more waiting cannot help.
            if (std::chrono::steady_clock::now() > deadline || !Pump(50ms)) {
                ADD_FAILURE() << "wanted " << n << " bytes, got: " << Escaped(buffer_.substr(consumed_));
                // Recording the failure alone would let the test go on with output that is out of
                // step, and ASSERT macros do not compile in a function that returns a value. Hence
                // the throw.
                throw HarnessFailure("console output missing");
            }
        }
        std::string out = buffer_.substr(consumed_, n);
        consumed_ += n;
        return out;
    }
    // Reads as many bytes as the expected text has and compares them; stops the test on a mismatch.
    void Expect(const std::string& expected, const std::string& context) {
        // Reads by length and needs no marker, so it works while a command waits for an answer,
        // when a marker line would be taken as that answer. Output beyond the expected text stays
        // unread for the next call.
        const std::string actual = Read(expected.size());
        if (actual != expected) {
            ADD_FAILURE() << context << "\n  expected: " << Escaped(expected)
                          << "\n  actual:   " << Escaped(actual)
                          << "\n  then:     " << Escaped(buffer_.substr(consumed_));
            throw HarnessFailure("console output differs");
        }
    }
    // Everything up to and including the first occurrence of `marker`.
    std::string ReadThrough(std::string_view marker, Timeout timeout = DefaultTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::size_t at;
        // The search begins at consumed_, so an occurrence that was read earlier does not count.
        // It is repeated over the whole unread part because a marker may arrive in pieces.
        while ((at = buffer_.find(marker, consumed_)) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !Pump(50ms)) {
                ADD_FAILURE() << "no " << Escaped(std::string(marker)) << " in " << Escaped(buffer_);
                throw HarnessFailure("console marker missing");
            }
        }
        // With consumed_ at 10 and a marker of 5 bytes found at 25, this returns 25 + 5 - 10 = 20
        // bytes, and the next read begins at 30.
        std::string out = buffer_.substr(consumed_, at + marker.size() - consumed_);
        consumed_ = at + marker.size();
        return out;
    }
    // The reply to a line that no command knows, which marks the end of what came before it.
    std::string SyncMarker() const { return Render(Error("zz is not a recognized command."), Terminal()); }
    // Everything the console writes after this line up to the marker that follows it. The output before the
    // line must have been read already.
    std::string Transact(std::string_view line) {
        // Both lines go out at once. The console answers them in order, so the error for "zz"
        // comes after what the command itself wrote. A line after which the command asks a
        // question must not be sent this way, as "zz" would become the answer.
        Send(line);
        Send("zz");
        std::string out = ReadThrough(SyncMarker());
        out.resize(out.size() - SyncMarker().size());
        return out;
    }
    // Reads and returns whatever was written so far, however it came (lines of other threads included).
    std::string Drain() {
        // No command goes before the marker, so the returned text is what was still unread, such
        // as lines about clients joining and leaving.
        Send("zz");
        std::string out = ReadThrough(SyncMarker());
        out.resize(out.size() - SyncMarker().size());
        return out;
    }
    // Covers the output from the start, the parts already read included. The zero wait only picks
    // up what is there now, and the reference is to the live buffer, which later reads change.
    const std::string& AllOutput() {
        Pump(0ms);
        return buffer_;
    }

    static std::string Escaped(const std::string& text) {
        std::string out;
        // With a signed char, bytes from 0x80 up would be negative and count as control
        // characters. As unsigned they pass through unchanged, so UTF-8 names stay readable in
        // failure messages, while an escape byte shows as \x1B.
        for (const unsigned char c : text) {
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c < 0x20 || c == 0x7F) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
        return out;
    }

protected:
    // Adds what arrives within `wait` to the buffer; false once the output has ended.
    virtual bool Pump(Timeout wait) = 0;
    // Only grows, and text at a given position does not change. consumed_ and the searches over
    // the whole output depend on that.
    std::string buffer_;
    std::size_t consumed_ = 0;
};

class PipeConsole : public Console {
public:
    explicit PipeConsole(ServerProcess& server) : server_(server) {}
    bool Terminal() const override { return false; }
    void Send(std::string_view line) override { server_.SendLine(line); }

protected:
    bool Pump(Timeout wait) override {
        const std::size_t before = buffer_.size();
        // The harness collects standard output, and this replaces the buffer with its longer copy
        // of the same text, so consumed_ stays valid.
        buffer_ = server_.Stdout();
        // Sleeps for 5 ms at most, however long the caller allows, and looks once more; the
        // callers' loops do the repeating. With a wait of zero there is no sleep.
        if (buffer_.size() == before && wait.count() > 0) {
            std::this_thread::sleep_for(std::min<Timeout>(wait, 5ms));
            buffer_ = server_.Stdout();
        }
        // New text counts even when the process is gone, so the last output of a server that has
        // just ended is delivered before false is returned.
        return buffer_.size() > before || server_.Running();
    }

private:
    ServerProcess& server_;
};

// The server binary of `folders` run on a pseudo-terminal: standard input and output are the terminal, and
// standard error a file beside it, so that what a debug or sanitizer build reports there stays out of the
// console text (a sanitizer report still fails the test). The terminal neither echoes input nor translates
// line ends, so the output is what the server wrote.
class PtyConsole : public Console {
public:
    // The ServerProcess is used only for its folders and is not started. The strings, the
    // environment and the argument list are made before the fork, because a child forked from a
    // process with several threads may deadlock when it allocates memory.
    explicit PtyConsole(ServerProcess& folders) {
        std::vector<std::string> envStrings;
        for (char** entry = environ; *entry; ++entry) {
            // An inherited LC_ALL is left out so that the one added below is the only entry of
            // that name; with two, it would depend on the reader which one counts.
            if (std::string_view(*entry).starts_with("LC_ALL=")) continue;
            envStrings.emplace_back(*entry);
        }
        envStrings.emplace_back("LC_ALL=C.UTF-8");
        std::vector<char*> envp;
        // The pointers lead into envStrings and are taken only once that vector is complete, since
        // its growth could move the strings.
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string program = (folders.ExeDir() / "corvel-server").string();
        std::vector<char*> argv{program.data(), nullptr};
        const std::string workDir = folders.WorkDir().string();
        errorsPath_ = folders.ExeDir() / "stderr.txt";

        // Flags not named here stay zero. With OPOST off, "\n" is not turned into "\r\n" on the
        // way out, and with ECHO off the input does not come back as output.
        termios settings{};
        settings.c_cflag = CS8 | CREAD;
        settings.c_lflag = ICANON;  // whole lines; no echo, no signals from characters
        settings.c_cc[VEOF] = 4;
        cfsetispeed(&settings, B38400);
        cfsetospeed(&settings, B38400);

        // forkpty makes the terminal the child's standard input, output and error, so the error
        // stream has to be taken off it again below.
        pid_ = ::forkpty(&master_, nullptr, &settings, nullptr);
        if (pid_ == 0) {
            // A signal mask and ignored signals survive execve. They are reset here so that the
            // server does not inherit what the test process has blocked or ignored.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            if (::chdir(workDir.c_str()) != 0) ::_exit(126);
            // O_CLOEXEC closes this descriptor at execve. The copy that dup2 makes does not carry
            // the flag and stays open as standard error.
            const int errors = ::open(errorsPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (errors < 0 || ::dup2(errors, STDERR_FILENO) < 0) ::_exit(126);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        // A constructor that throws keeps this class's destructor from running, so its kill is not
        // reached with a pid_ of -1, which would address every process the user may signal.
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
    }
    // The server is killed and not asked to end. Waiting for it reaps the process and also makes
    // sure that the error file is complete before it is read.
    ~PtyConsole() override {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(master_);
        std::ifstream in(errorsPath_);
        const std::string errors{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // Other text on standard error is let pass, since a debug build may write there. These two
        // phrases are how sanitizer reports, undefined behaviour included, can be told apart.
        if (errors.find("Sanitizer") != std::string::npos ||
            errors.find("runtime error:") != std::string::npos)
            ADD_FAILURE() << "the server reported on stderr:\n" << errors;
    }
    bool Terminal() const override { return true; }
    void Send(std::string_view line) override {
        // The terminal works in whole lines, so the server's read gets nothing until the line feed
        // arrives.
        std::string bytes = std::string(line) + "\n";
        std::string_view rest = bytes;
        // write may take only part of the line. The rest goes out in further rounds, and an
        // interrupted call is repeated.
        while (!rest.empty()) {
            const ssize_t n = ::write(master_, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw HarnessFailure("write to the terminal failed");
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

protected:
    bool Pump(Timeout wait) override {
        if (ended_) return false;
        pollfd entry{master_, POLLIN, 0};
        // A timeout or an interrupted poll counts as still going; only the result of read can end
        // the output.
        if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return true;
        char chunk[4096];
        const ssize_t n = ::read(master_, chunk, sizeof chunk);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) return true;
        ended_ = true;  // EIO: the server has closed its side
        return false;
    }

private:
    int master_ = -1;
    std::filesystem::path errorsPath_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

// ---------------------------------------------------------------------------------------------------------
// The reply script: console lines and the exact replies they get, in order, on one server.

struct Step {
    std::string input;
    std::vector<Reply> replies;
    bool sync = true;  // false while a command still reads its own lines
};

std::string Blanks(std::size_t n) { return std::string(n, ' '); }

// Compared byte for byte, so spelling, the "\r\n" inside and the blanks at the end all belong to
// the expectation. Render adds the final "\n".
std::string HelpText() {
    return "\r\n"
           "Commands grouped by their general category.\r\n"
           "Every command listed has a help page, just type '[command] help'\r\n"
           "\r\n"
           "User Administrative:\r\n" +
           Blanks(5) + "ban\r\n" + Blanks(5) + "unban\r\n" + Blanks(5) + "allow\r\n" + Blanks(5) +
           "disallow\r\n" + "\r\n" + Blanks(5) + "setpublic\r\n" + Blanks(5) + "setprivate\r\n" + "\r\n" +
           Blanks(5) + "showall\r\n" +
           "\r\n"
           "Server Layout and Schema:\r\n" +
           Blanks(5) + "mkroom\r\n" + Blanks(5) + "rmroom\r\n" +
           "\r\n"
           "Encrypion:\r\n" +
           Blanks(5) + "encryption\r\n" +
           "\r\n"
           "Other:\r\n" +
           Blanks(5) + "endall\r\n" + Blanks(5) + "\r\n";
}

// The explanations are indented by 16 blanks. The text ends in 28 blanks without a line end of its
// own, which Render supplies.
std::string EncryptionHelpText() {
    return "\r\n"
           "Usage: encryption [genkey|set|test]\r\n"
           "\r\n"
           "Options:\r\n" +
           Blanks(5) + "genkey\r\n" + Blanks(16) + "Generates a new AES key in the keys directory.\r\n" +
           Blanks(5) + "set" + Blanks(5) + "encryptstored" + Blanks(5) + "true|false\r\n" + Blanks(16) +
           "Use current AES key to encrypt incoming messages stored.\r\n" + Blanks(13) + "showdecrypted" +
           Blanks(5) + "true|false\r\n" + Blanks(16) + "Decrypt incoming messages for live preview.\r\n" +
           Blanks(13) + "aeskey" + Blanks(12) + "keyname/filepath\r\n" + Blanks(16) +
           "Relative key name or absolute file path to set as active AES key.\r\n" + Blanks(5) + "test" +
           Blanks(4) + "\"words to test\"\r\n" + Blanks(16) +
           "Generates a new AES key, encrypts input string, then shows decrypted output.\r\n" + Blanks(28);
}

// The server starts with the black list "dup", "bob", "dup", null and an empty white list.
std::vector<Step> ReplyScript(const fs::path& keysDir) {
    // The steps share one server and build on one another, so a step cannot be moved or dropped
    // alone. The same usage text comes as Plain when "help" asks for it and as Error when the
    // argument count is wrong. "Help" with a capital is an ordinary name and gets banned.
    const std::string banUsage = "Usage: ban [username]";
    const std::string showallUsage = "Usage: showall [banned|whitelisted|active|keys]";
    // Steps of "mkroom" go without the marker until the last answer. A wrong answer such as
    // "maybe" gets an error, and the command then reads again. After "Y" the prompt has no line
    // end, so the next reply follows on the same line.
    const std::string mkroomUsage = "Usage: mkroom roomName voice|chat";
    // A listed name carries the position of its first occurrence, so the second "dup" shows 1
    // again, and the null in fourth place shows 4 with no name. "unban dup" removes one entry, the
    // first. That leaves bob, dup and null, followed by Alice, alice and Help, numbered 1 to 6; a
    // second "unban dup" takes the other one.
    return {
        // The command word.
        {"", {Error(" is not a recognized command.")}},
        {" ban x", {Error(" is not a recognized command.")}},
        {"frob nicate", {Error("frob is not a recognized command.")}},
        {"ban\tx", {Error("ban\tx is not a recognized command.")}},
        {"showall banned", {Info("banned users:"), Plain("1:dup\t2:bob\t1:dup\t4:\t")}},
        // The name commands.
        {"BAN Alice", {Plain("\"Alice\" has been banned.")}},
        {"ban Alice", {Info("Alice is already banned.")}},
        {"ban alice", {Plain("\"alice\" has been banned.")}},
        {"ban", {Error(banUsage)}},
        {"ban a b", {Error(banUsage)}},
        {"ban  alice", {Error(banUsage)}},
        {"ban ", {Error(banUsage)}},
        {"ban help", {Plain(banUsage)}},
        {"ban Help", {Plain("\"Help\" has been banned.")}},
        {"unban dup", {Plain("dup has been unbanned.")}},
        {"showall BANNED", {Info("banned users:"), Plain("1:bob\t2:dup\t3:\t4:Alice\t5:alice\t6:Help\t")}},
        {"unban dup", {Plain("dup has been unbanned.")}},
        {"unban dup", {Plain("dup is not banned.")}},
        {"unban", {Error("Usage: unban [username]")}},
        {"unban help", {Plain("Usage: unban [username]")}},
        {"allow amy", {Plain("amy has been allowed.")}},
        {"allow amy", {Info("amy is already allowed.")}},
        {"allow Amy", {Plain("Amy has been allowed.")}},
        {"allow", {Error("Usage: allow [username]")}},
        {"allow help", {Plain("Usage: allow [username]")}},
        {"showall whitelisted", {Info("whitelisted users:"), Plain("1:amy\t2:Amy\t")}},
        {"disallow amy", {Plain("amy has been disallowed.")}},
        {"disallow amy", {Info("amy is not on the whitelist.")}},
        {"disallow x y", {Error("Usage: disallow [username]")}},
        {"disallow help", {Plain("Usage: disallow [username]")}},
        {"disallow Amy", {Plain("Amy has been disallowed.")}},
        // "showall".
        {"showall whitelisted", {Info("No whitelisted users.")}},
        {"showall active", {Info("No active users.")}},
        {"showall keys", {Plain("No AES keys are loaded.")}},
        {"showall", {Error(showallUsage)}},
        {"showall ", {Error(showallUsage)}},
        {"showall banned x", {Error(showallUsage)}},
        {"showall help", {Plain(showallUsage)}},
        {"showall Help", {Plain("\r\n\r\n")}},
        {"showall users", {Warning("Unknown showall parameter. Type 'showall help' for context.")}},
        // "help".
        {"help", {Plain(HelpText())}},
        {"HeLp", {Plain(HelpText())}},
        {"help x", {Error("Help does not accept args.")}},
        {"help ", {Error("Help does not accept args.")}},
        // The mode.
        {"setprivate", {Plain("Server is now set to private.")}},
        {"setprivate", {Plain("Server is now set to private.")}},
        {"setprivate now", {Error("Error: setprivate command does not accept any arguments.")}},
        {"setpublic ", {Error("Error: setpublic command does not accept any arguments.")}},
        {"setpublic", {Plain("Server is now set to public.")}},
        // "mkroom" and "rmroom".
        {"mkroom", {Error(mkroomUsage)}},
        {"mkroom help", {Error(mkroomUsage)}},
        {"mkroom help chat", {Plain(mkroomUsage)}},
        {"mkroom My Lobby chat", {Error(mkroomUsage)}},
        {"mkroom Lobby text", {Error("Bad parameter 'text'. Expected 'voice' or 'chat'.")}},
        {"mkroom Lobby TEXT", {Error("Bad parameter 'text'. Expected 'voice' or 'chat'.")}},
        {"mkroom Lobby CHAT", {Plain("Set a custom room description? (Y/N) ")}, false},
        {"maybe", {Error("Invalid input. Type 'y' or 'n'.")}, false},
        {" n", {Error("Invalid input. Type 'y' or 'n'.")}, false},
        {"N",
         {Plain("Room Lobby created successfully."),
          Plain("Room 'Lobby' of type 'chat' created successfully.")}},
        {"mkroom Hall voice", {Plain("Set a custom room description? (Y/N) ")}, false},
        {"Y", {Raw("Description: ")}, false},
        {"  a hall, with blanks ",
         {Plain("Room Hall created successfully."),
          Plain("Room 'Hall' of type 'voice' created successfully.")}},
        {"mkroom Bad( chat", {Plain("Set a custom room description? (Y/N) ")}, false},
        {"n", {Error("An unexpected error occurred when creating Bad(."), Error("Error creating room.")}},
        {"rmroom", {Plain("Usage: rmroom roomName")}},
        {"rmroom help", {Plain("Usage: rmroom roomName")}},
        {"rmroom help me", {Plain("Usage: rmroom roomName")}},
        {"rmroom ", {Error("Error removing room ''.")}},
        {"rmroom Tech Talk",
         {Success("Room 'Tech Talk' deleted successfully."),
          Plain("Room 'Tech Talk' removed successfully.")}},
        {"rmroom Nowhere",
         {Success("Room 'Nowhere' deleted successfully."), Plain("Room 'Nowhere' removed successfully.")}},
        // "encryption" without keys being made.
        {"encryption", {Error("Invalid parameter count. Type 'encryption help' for help page.")}},
        {"encryption rotate", {Error("Unknown encryption command. Type 'encryption help' for context.")}},
        {"encryption help", {Plain(EncryptionHelpText())}},
        {"ENCRYPTION Help me", {Plain(EncryptionHelpText())}},
        {"encryption set", {Plain("Insufficient arguments for set command.")}},
        {"encryption set aeskey", {Plain("Insufficient arguments for set command.")}},
        {"encryption set EncryptStored true", {Plain("Invalid encryption set command.")}},
        {"encryption set encryptstored TRUE", {Plain("Encrypt storage set to True")}},
        {"encryption set encryptstored false extra", {Plain("Encrypt storage set to False")}},
        {"encryption set showdecrypted no", {Plain("Invalid encryption set command.")}},
        {"encryption set showdecrypted 1", {Plain("Invalid encryption set command.")}},
        {"encryption set showdecrypted False", {Plain("Decrypt incoming for preview set to False")}},
        {"encryption set showdecrypted tRUE", {Plain("Decrypt incoming for preview set to True")}},
        {"encryption set other true", {Plain("Invalid encryption set command.")}},
        {"encryption test", {Plain("No test message provided.")}},
        {"encryption set aeskey nokey",
         {Plain("Error: Key file not found at " + (keysDir / "nokey.key").string())}},
        {"encryption set aeskey /nonexistent/k.key",
         {Plain("Error: Key file not found at /nonexistent/k.key")}},
        {"encryption set aeskey " + keysDir.string(),
         {Plain("Error: Key file not found at " + keysDir.string())}},
        {"showall keys", {Plain("No AES keys are loaded.")}},
    };
}

// The doubled name and the null entry are there to make the numbering and the one-at-a-time
// removal visible in the script.
std::string ScriptConfig() {
    Config config;
    config.blacklist = NameList{"dup", "bob", "dup", std::nullopt};
    return config.ToJson();
}

void RunScript(Console& console, const fs::path& keysDir) {
    // Reads past the prompt together with its line end and, on a terminal, the colour reset. Left
    // unread, these bytes would count as part of the first reply.
    console.ReadThrough(Render(Plain(Prompt), console.Terminal()));
    for (const Step& step : ReplyScript(keysDir)) {
        const std::string expected = Render(step.replies, console.Terminal());
        const std::string context = "after \"" + Console::Escaped(step.input) + "\"";
        if (step.sync) {
            // Both sides are escaped so that a mismatch prints control bytes legibly. The script
            // stops at the first difference, since later steps depend on the state the earlier
            // ones leave.
            ASSERT_EQ(Console::Escaped(console.Transact(step.input)), Console::Escaped(expected)) << context;
        } else {
            console.Send(step.input);
            // Surplus output is not noticed here, but it stays unread and makes the comparison of
            // the next step fail.
            console.Expect(expected, context);
        }
    }
}

TEST(ConsoleReplies, OnPipesTextsAreExactAndCarryNoColour) {
    ServerProcess server;
    server.Start(ScriptConfig());
    PipeConsole console(server);
    // Some replies contain the path of the key folder. The canonical form, free of links and "..",
    // is the one the server is expected to print.
    RunScript(console, fs::canonical(server.ExeDir()) / "ServerKeys");
    // Searches the start-up text as well, so a window title written to a pipe would be found too.
    EXPECT_EQ(console.AllOutput().find('\x1b'), std::string::npos)
        << "no escape sequence in redirected output";
}

TEST(ConsoleReplies, OnATerminalEveryLevelHasItsColour) {
    // Not started: it supplies the folders, and PtyConsole runs the binary in them. The
    // configuration must therefore be written before the console is made.
    ServerProcess folders;
    folders.WriteConfig(ScriptConfig());
    PtyConsole console(folders);
    RunScript(console, fs::canonical(folders.ExeDir()) / "ServerKeys");
    // The sequence that sets a terminal window's title, ended by the bell character.
    EXPECT_NE(console.AllOutput().find("\x1b]0;Corvel Server\x07"), std::string::npos) << "the title";
}

// ---------------------------------------------------------------------------------------------------------
// Effects on clients.

class ConsoleWithClients : public ::testing::Test {
protected:
    void Start(Config config = Config()) {
        port_ = *config.port;
        server_.Start(config.ToJson());
        // The prompt may arrive before its line end, so the "\n" is waited for separately; left
        // over, it would stand in front of the next reply.
        console_.ReadThrough(Prompt);
        console_.ReadThrough("\n");
        // The prompt is not taken as proof that connections are accepted yet.
        server_.WaitUntilListening(port_);
    }
    // Sends a console line (after whatever other threads wrote before) and expects exactly these plain lines.
    void Command(const std::string& line, const std::vector<std::string>& expected) {
        // Lines from client threads may have come in since the last command, and Transact needs
        // earlier output to have been read.
        console_.Drain();
        EXPECT_EQ(Console::Escaped(console_.Transact(line)), Console::Escaped(Lines(expected))) << line;
    }
    // Repeats "showall active" until it gives these lines (a kick's leave sequence is not waited for).
    void WaitForActive(const std::vector<std::string>& expected) {
        const auto deadline = std::chrono::steady_clock::now() + DefaultTimeout;
        std::string last;
        // A line from another thread that slips in between spoils only that one round, as the next
        // one drains it and asks again.
        do {
            console_.Drain();
            last = console_.Transact("showall active");
            if (last == Lines(expected)) return;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        FAIL() << "showall active gave: " << Console::Escaped(last);
    }
    // A refused connection of this name: "Banned", the end of the connection, and the console line.
    void ExpectRefused(const std::string& name) {
        TcpClient client(port_);
        client.SendLine(ConnectLine(name));
        // An exact match, so a refused client must not get anything else, such as the room layout,
        // before the connection closes.
        EXPECT_EQ(client.ReadUntilClosed(), "Banned") << name;
        // The wording is the same when private mode refuses a name that is merely not on the white
        // list. Reading the line here also keeps it out of later replies.
        console_.ReadThrough("Banned user " + name + " attempted to connect.\n");
    }
    static std::string Lines(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }

    ServerProcess server_;
    // Holds a reference to server_, and so is declared after it and destroyed before it.
    PipeConsole console_{server_};
    int port_ = 0;
};

TEST_F(ConsoleWithClients, BanKicksTheFirstConnectedClientOfThatName) {
    Start();
    AdmittedClient first = Admit(port_, "alice");
    AdmittedClient second = Admit(port_, "alice");
    AdmittedClient other = Admit(port_, "bob");
    // Equal names share the position of the first, as in the black list: both "alice" show 1, and
    // bob, third in the list, shows 3. After the kick bob moves up to 2.
    WaitForActive({"active users:", "1:alice\t1:alice\t3:bob\t"});

    Command("ban alice", {"\"alice\" has been banned.", "Attempting to kick user."});
    const std::optional<std::string> rest = first.tcp.ReadUntilClosed();
    ASSERT_TRUE(rest.has_value()) << "the kicked client's connection stays open";
    // Notices about the other clients may come before the farewell, so only the end of the text is
    // compared.
    EXPECT_TRUE(rest->ends_with("Disconnect")) << *rest;
    WaitForActive({"active users:", "1:alice\t2:bob\t"});
    // Silence for 200 ms and an open connection together show that the second "alice" got neither
    // a "Disconnect" nor a close.
    EXPECT_EQ(second.tcp.ReadFor(200ms), "") << "only the first connection of the name is kicked";
    EXPECT_FALSE(second.tcp.PeerClosed());

    // A name that is already banned is not kicked again; a new connection of it is refused.
    Command("ban alice", {"alice is already banned."});
    EXPECT_FALSE(second.tcp.PeerClosed());
    ExpectRefused("alice");

    // Banning a name that is not connected kicks nobody.
    Command("ban carol", {"\"carol\" has been banned."});
    Command("unban alice", {"alice has been unbanned."});
    // The second "alice" is still connected at this point, which does not stop another client from
    // taking the name once the ban is lifted.
    EXPECT_NO_THROW(Admit(port_, "alice"));
}

TEST_F(ConsoleWithClients, PrivateModeRefusesUntilTheNameIsAllowed) {
    Start();
    AdmittedClient early = Admit(port_, "early");
    Command("setprivate", {"Server is now set to private."});
    ExpectRefused("carol");
    Command("allow carol", {"carol has been allowed."});
    AdmittedClient allowed = Admit(port_, "carol");
    ExpectRefused("Carol");  // names are compared exactly
    Command("disallow carol", {"carol has been disallowed."});
    ExpectRefused("carol");
    Command("setpublic", {"Server is now set to public."});
    // The name is off the white list again by now, so it is public mode that lets this client in.
    AdmittedClient again = Admit(port_, "carol");

    // Connected clients stay connected through the mode changes: the early one still chats.
    ASSERT_TRUE(early.tcp.SendLine(ChatLine("early", "still here")));
    // The server sends a message back to its sender as well, so one client is enough to show that
    // chat still works.
    const std::optional<std::string> echo = early.tcp.ReadJsonObject();
    ASSERT_TRUE(echo.has_value()) << early.tcp.Buffered();
    EXPECT_EQ(JsonField(*echo, "Message"), "still here");
}

// Returns the rows as text, with NULL as an empty string. A failure is recorded in the test and
// gives an empty result. Opening read-only makes a wrong path fail, where the default mode would
// create an empty database.
std::vector<std::vector<std::string>> QueryDatabase(const fs::path& path, const std::string& sql) {
    sqlite3* raw = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it still has to be
        // closed; closing a null handle does nothing.
        sqlite3_close(raw);
        ADD_FAILURE() << "cannot open " << path;
        return rows;
    }
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db.get());
        return rows;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            // The pointer is valid only until the next step or finalize, so the text is copied
            // into the row at once.
            const auto* text = sqlite3_column_text(statement, i);
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        rows.push_back(std::move(row));
    }
    // Must come before db goes out of scope, because sqlite3_close refuses to close a connection
    // that still has an open statement.
    sqlite3_finalize(statement);
    return rows;
}

std::vector<std::string> TableNames(const fs::path& database) {
    std::vector<std::string> names;
    // The result includes "sqlite_sequence", which SQLite makes for itself when a table uses
    // AUTOINCREMENT, so exact lists have to name it.
    for (const auto& row : QueryDatabase(database, "SELECT name FROM sqlite_master WHERE type = 'table'"))
        names.push_back(row[0]);
    // Sorted by byte value, with capitals before small letters, which is why "sqlite_sequence"
    // stands last in the expected lists.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ConsoleWithClients, EndallDisconnectsEveryClientWritesTheQueuedRowsAndEnds) {
    Start();
    AdmittedClient ann = Admit(port_, "ann");
    AdmittedClient bob = Admit(port_, "bob");
    // The store writes one row per 150 ms, so most of these are still queued when "endall" comes.
    constexpr int Messages = 25;
    for (int i = 0; i < Messages; ++i) ann.tcp.SendLine(ChatLine("ann", "m" + std::to_string(i)));
    // Once bob has everything, the server has accepted each message. A row missing at the end was
    // then lost in the shutdown and not on the way in.
    for (int i = 0; i < Messages; ++i) ASSERT_TRUE(bob.tcp.ReadJsonObject()) << "message " << i << " relayed";

    // Sent without a marker, since the server ends and cannot be counted on to answer another
    // line.
    console_.Send("endall");
    for (AdmittedClient* client : {&ann, &bob}) {
        const std::optional<std::string> rest = client->tcp.ReadUntilClosed();
        ASSERT_TRUE(rest.has_value()) << "a client stays connected";
        EXPECT_TRUE(rest->ends_with("Disconnect")) << *rest;
    }
    const ExitStatus status = server_.ExpectExit();
    EXPECT_TRUE(status.Success()) << status.ToString();
    EXPECT_EQ(server_.Stdout().find("An error occurred."), std::string::npos);
    const auto rows =
        QueryDatabase(server_.DatabasePath(), "SELECT Contents FROM GeneralDiscussion_MessageHistory");
    // At 150 ms a row, 25 rows take about 3.75 s, so the server has to go on writing well after
    // the clients are gone.
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(Messages));
}

TEST_F(ConsoleWithClients, EndallWithoutClientsEndsTheServer) {
    Start();
    console_.Send("endall");
    const ExitStatus status = server_.ExpectExit();
    EXPECT_TRUE(status.Success()) << status.ToString();
}

// Clients that stopped reading with full sockets cannot take their "Disconnect", so each kick gives up after
// its 2 s. The kicks run at once: ten such clients end within a bound that 2 s per client cannot meet.
TEST(ShutdownWithStalledClients, EveryClientIsKickedAtOnceAndTheQueuedRowsAreWritten) {
    constexpr int Stalled = 10;
    constexpr int Messages = 20;
    const struct {
        const char* how;
        std::function<void(ServerProcess&)> stop;
        bool bySignal;
    } cases[] = {
        {"endall", [](ServerProcess& server) { server.SendLine("endall"); }, false},
        {"SIGTERM", [](ServerProcess& server) { server.Signal(SIGTERM); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Config config;
        const int port = *config.port;
        ServerProcess server;
        server.Start(config.ToJson());
        server.WaitUntilListening(port);

        // Small segments keep the server's socket buffers for these clients at some 100 KiB.
        TcpClient::Options stalling;
        stalling.receiveBuffer = 4096;
        stalling.maxSegment = 536;
        std::vector<AdmittedClient> stalled;
        for (int i = 0; i < Stalled; ++i)
            stalled.push_back(Admit(port, "stalled" + std::to_string(i), stalling));
        AdmittedClient talker = Admit(port, "talker");
        // 600 KiB for each stalled client: far more than its sockets hold, well below the 1 MiB of unsent
        // bytes that would drop it.
        const std::string text(30 * 1024, 'z');
        const std::string echo = OutgoingJson("MessageOutgoing", "talker", text, "2024-03-05T14:07:09");
        for (int i = 0; i < Messages; ++i) {
            ASSERT_TRUE(talker.tcp.SendLine(ChatLine("talker", text)));
            // Reading each echo before the next message sets the pace and keeps the talker's own
            // socket empty, unlike those of the stalled clients.
            ASSERT_EQ(talker.tcp.ReadJsonObject(), echo) << "message " << i;
        }

        const auto start = std::chrono::steady_clock::now();
        c.stop(server);
        const std::optional<std::string> rest = talker.tcp.ReadUntilClosed(60s);
        ASSERT_TRUE(rest.has_value());
        // Compared whole, because the echoes have all been read and nothing else may stand before
        // the farewell.
        EXPECT_EQ(*rest, "Disconnect");
        const ExitStatus status = server.ExpectExit(60s);
        const auto took = std::chrono::steady_clock::now() - start;
        // One kick after another would take at least 10 * 2 = 20 s, so a limit of 10 s tells the
        // two ways apart and leaves room for a slow machine. The waits of 60 s above let a slow
        // stop be measured and reported.
        EXPECT_LT(took, 10s) << std::chrono::duration<double>(took).count() << " s for " << Stalled
                             << " stalled clients";
        // After SIGTERM the server does the same work but is expected to die from that signal in
        // the end, so its parent sees a signal status; "endall" ends with a normal exit.
        EXPECT_TRUE(c.bySignal ? status.signalled && status.signal == SIGTERM : status.Success())
            << status.ToString();
        const auto rows =
            QueryDatabase(server.DatabasePath(), "SELECT COUNT(*) FROM GeneralDiscussion_MessageHistory");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], std::to_string(Messages));
    }
}

// ---------------------------------------------------------------------------------------------------------
// "mkroom" and "rmroom": config.json and the tables.

// The default config.json with the test's port, plug-ins off, and neither "Secret Meeting" nor a voice room
// (voice rooms bind fixed UDP ports).
std::string DefaultLayoutConfig(int port) {
    std::string text = DefaultConfigText;
    // The lambda returns nothing, so ASSERT_NE may be used in it. A piece that is not found is
    // reported and the text left as it was, so a change of the default text does not go unnoticed.
    auto replace = [&text](const std::string& from, const std::string& to) {
        const std::size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
    replace("\"port\": 3000,", "\"port\": " + std::to_string(port) + ",");
    replace("\"pluginsenabled\": true,", "\"pluginsenabled\": false,");
    replace(
        "      {\r\n"
        "        \"name\": \"Secret Meeting\",\r\n"
        "        \"description\": \"This is a private chat room for important discussions.\"\r\n"
        "      },\r\n",
        "");
    const std::size_t voice = text.find("\"voicerooms\": [");
    // Replaces everything from the voice rooms to the end, closing brace included, which relies on
    // that member being the last one. If it were missing, replace would throw.
    text.replace(voice, std::string::npos, "\"voicerooms\": []\r\n}\r\n");
    return text;
}

// The same document in the indented form of the rewrite, with extra room elements (already indented).
std::string Rewritten(int port, const std::string& extraRooms, const std::string& voicerooms) {
    // Two blanks per level, "\r\n" between lines and no line end after the last brace. extraRooms
    // follows the last element directly and so has to begin with its own comma, while voicerooms
    // is the complete array.
    return "{\r\n"
           "  \"name\": \"Main Chat Room Server\",\r\n"
           "  \"description\": \"This is the main chat room server.\",\r\n"
           "  \"admins\": [\r\n"
           "    \"admin1\",\r\n"
           "    \"admin2\",\r\n"
           "    \"admin3\"\r\n"
           "  ],\r\n"
           "  \"moderators\": [\r\n"
           "    \"mod1\",\r\n"
           "    \"mod2\"\r\n"
           "  ],\r\n"
           "  \"port\": " +
           std::to_string(port) +
           ",\r\n"
           "  \"whitelist\": [],\r\n"
           "  \"blacklist\": [\r\n"
           "    \"baduser1\",\r\n"
           "    \"baduser2\"\r\n"
           "  ],\r\n"
           "  \"public\": true,\r\n"
           "  \"pluginsenabled\": false,\r\n"
           "  \"plugins\": [],\r\n"
           "  \"rooms\": [\r\n"
           "    {\r\n"
           "      \"name\": \"General Discussion\",\r\n"
           "      \"description\": \"This is a general chat room for all users.\"\r\n"
           "    },\r\n"
           "    {\r\n"
           "      \"name\": \"Tech Talk\",\r\n"
           "      \"description\": \"Discuss the latest tech news and trends.\"\r\n"
           "    }" +
           extraRooms +
           "\r\n"
           "  ],\r\n"
           "  \"voicerooms\": " +
           voicerooms +
           "\r\n"
           "}";
}

TEST_F(ConsoleWithClients, MkroomRewritesConfigJsonAndTheNextLayoutListsTheRoom) {
    const int port = FreeTcpPort();
    port_ = port;
    // Starts by hand because the fixture's Start takes a Config, and this test needs the default
    // text; the waits are the same.
    server_.Start(DefaultLayoutConfig(port));
    console_.ReadThrough(Prompt);
    console_.ReadThrough("\n");
    server_.WaitUntilListening(port);

    console_.Send("mkroom Lobby chat");
    // The question has not been read on its own, so it stands in front of what Transact returns
    // for the answer.
    EXPECT_EQ(console_.Transact("n"),
              "Set a custom room description? (Y/N) \nRoom Lobby created successfully.\n"
              "Room 'Lobby' of type 'chat' created successfully.\n");
    // Answering "n" gives the room a fixed description.
    const std::string lobby =
        ",\r\n"
        "    {\r\n"
        "      \"name\": \"Lobby\",\r\n"
        "      \"description\": \"A new room\"\r\n"
        "    }";
    EXPECT_EQ(server_.ReadConfig(), Rewritten(port, lobby, "[]"));

    // A voice room with a description of its own: escapes of the writer, and a second rewrite of the
    // already indented file.
    console_.Send("mkroom Caf\xC3\xA9 VOICE");
    console_.Send("y");
    EXPECT_EQ(console_.Transact("it's <caf\xC3\xA9>"),
              "Set a custom room description? (Y/N) \nDescription: Room Caf\xC3\xA9 created successfully.\n"
              "Room 'Caf\xC3\xA9' of type 'voice' created successfully.\n");
    const std::string voice =
        "[\r\n"
        "    {\r\n"
        "      \"name\": \"Caf\\u00E9\",\r\n"
        "      \"description\": \"it\\u0027s \\u003Ccaf\\u00E9\\u003E\"\r\n"
        "    }\r\n"
        "  ]";
    EXPECT_EQ(server_.ReadConfig(), Rewritten(port, lobby, voice));

    // The next handshake's layout lists both rooms; the rooms in service do not change.
    AdmittedClient client = Admit(port, "ann");
    EXPECT_NE(client.layout.find(R"({"name":"Lobby","description":"A new room"})"), std::string::npos)
        << client.layout;
    EXPECT_NE(client.layout.find(
                  R"("voicerooms":[{"name":"Caf\u00E9","description":"it\u0027s \u003Ccaf\u00E9\u003E"}])"),
              std::string::npos)
        << client.layout;
    client.tcp.SendLine(MoveLine("ann", "Lobby"));
    const std::optional<std::string> answer = client.tcp.ReadJsonObject();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(JsonField(*answer, "Status"), "BAD_ROOM_NAME");

    // Once config.json cannot be read, the tables are still made but the command fails and the file stays.
    server_.WriteConfig("{ broken");
    console_.Drain();
    console_.Send("mkroom Later voice");
    // The success line of the tables comes before the error of the command, which shows the order
    // of work: first the database, then config.json.
    EXPECT_EQ(
        console_.Transact("N"),
        "Set a custom room description? (Y/N) \nRoom Later created successfully.\nError creating room.\n");
    EXPECT_EQ(server_.ReadConfig(), "{ broken");

    // The end of input stops the server in an orderly way, so the database is complete when it is
    // read.
    server_.CloseStdin();
    EXPECT_TRUE(server_.ExpectExit().Success());
    // Each room has a table of its name without blanks and a second one ending in
    // "_MessageHistory". "Later" is among them although its command failed, because its tables
    // were made before the file was found to be broken.
    EXPECT_EQ(TableNames(server_.DatabasePath()),
              (std::vector<std::string>{"Admins", "Blacklist", "Caf\xC3\xA9", "Caf\xC3\xA9_MessageHistory",
                                        "GeneralDiscussion", "GeneralDiscussion_MessageHistory", "Later",
                                        "Later_MessageHistory", "Lobby", "Lobby_MessageHistory",
                                        "MessageHistory", "Moderators", "TechTalk", "TechTalk_MessageHistory",
                                        "Users", "Whitelist", "sqlite_sequence"}));
    EXPECT_EQ(fs::directory_entry(server_.WorkDir()).exists(), true);
    // Covers the two rewrites that worked and the one that failed.
    for (const auto& entry : fs::directory_iterator(server_.WorkDir())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("config.json."))
            << "a temporary file was left: " << entry.path();
    }
}

TEST_F(ConsoleWithClients, RmroomDropsTheTablesOfTheNameWithoutBlanks) {
    Start();
    Command("rmroom General Discussion", {"Room 'General Discussion' deleted successfully.",
                                          "Room 'General Discussion' removed successfully."});
    // The room stays in service and in config.json.
    AdmittedClient client = Admit(port_, "ann");
    EXPECT_NE(client.layout.find("General Discussion"), std::string::npos);
    server_.CloseStdin();
    EXPECT_TRUE(server_.ExpectExit().Success());
    const std::vector<std::string> tables = TableNames(server_.DatabasePath());
    // Counts exact names: 0 for the two dropped tables and 1 for the history of another room,
    // which must be left alone.
    EXPECT_EQ(std::count(tables.begin(), tables.end(), "GeneralDiscussion"), 0);
    EXPECT_EQ(std::count(tables.begin(), tables.end(), "GeneralDiscussion_MessageHistory"), 0);
    EXPECT_EQ(std::count(tables.begin(), tables.end(), "TechTalk_MessageHistory"), 1);
}

// A name that is no pair of tables of its own fails the command and makes no table; config.json stays as it
// was, so the next start works.
TEST_F(ConsoleWithClients, MkroomOfANameThatCannotBeATableFailsAndTheNextStartIsFine) {
    Start();
    const std::string config = server_.ReadConfig();
    // Each name comes with the answers to type after it. The long one has comment marks where SQL
    // would have blanks, because a blank would split it into further arguments and the command
    // would stop at its usage line.
    const std::vector<std::pair<std::string, std::vector<std::string>>> attempts = {
        {"my-room", {"n"}},
        {"x(y", {"y", "a description"}},
        {"select", {"N"}},
        {"1abc", {"n"}},
        {"t2/**/AS/**/SELECT/**/*/**/FROM/**/Users/*", {"n"}},
        {"Users", {"n"}},
        // Another room's history table, and a name whose history table would be the engine's own.
        {"GeneralDiscussion_MessageHistory", {"n"}},
        {"Foo_MessageHistory", {"n"}},
        {"sqlite", {"n"}},
    };
    for (const auto& [name, answers] : attempts) {
        console_.Send("mkroom " + name + " chat");
        // Sends the answers except the last, which goes through Transact below. For "y" and "a
        // description" only "y" is sent here. Writing i + 1 < size avoids the unsigned wrap of
        // size - 1.
        for (std::size_t i = 0; i + 1 < answers.size(); ++i) console_.Send(answers[i]);
        // This prompt appears only after "y" and has no line end, so the error text follows it on
        // the same line.
        const std::string prompts = answers.size() > 1 ? "Description: " : "";
        EXPECT_EQ(console_.Transact(answers.back()), "Set a custom room description? (Y/N) \n" + prompts +
                                                         "An unexpected error occurred when creating " +
                                                         name + ".\nError creating room.\n")
            << name;
    }
    EXPECT_EQ(server_.ReadConfig(), config);
    server_.CloseStdin();
    EXPECT_TRUE(server_.ExpectExit().Success());
    EXPECT_EQ(TableNames(server_.DatabasePath()),
              (std::vector<std::string>{"Admins", "Blacklist", "GeneralDiscussion",
                                        "GeneralDiscussion_MessageHistory", "MessageHistory", "Moderators",
                                        "SecretMeeting", "SecretMeeting_MessageHistory", "TechTalk",
                                        "TechTalk_MessageHistory", "Users", "Whitelist", "sqlite_sequence"}));

    // Started without a configuration text, the server runs on the config.json and the database
    // that the first run left.
    server_.Start();
    server_.WaitForLine(Prompt);
    server_.CloseStdin();
    const ExitStatus status = server_.ExpectExit();
    EXPECT_TRUE(status.Success()) << status.ToString() << "\n" << server_.Stderr();
}

TEST_F(ConsoleWithClients, RmroomRefusesTheServersOwnTablesAndNewUsersAreStillRecorded) {
    Start();
    // Different ways to reach a table the server needs: other letter case, which SQLite ignores in
    // table names, blanks that are removed from the name, and the schema prefix "main." with and
    // without blanks.
    for (const std::string name :
         {"Users", "users", "Message History", "main.Users", "main . Users", "Admins",
          "GeneralDiscussion_MessageHistory", "General Discussion_messagehistory"}) {
        Command("rmroom " + name, {"Error removing room '" + name + "'."});
    }
    AdmittedClient newcomer = Admit(port_, "newcomer");
    // Waiting for this line makes sure that the server has handled the new user before its input
    // is closed.
    console_.ReadThrough("User 'newcomer' is a new user and has been added to the record.\n");
    server_.CloseStdin();
    EXPECT_TRUE(server_.ExpectExit().Success());
    const std::vector<std::string> tables = TableNames(server_.DatabasePath());
    for (const char* own : {"Users", "Admins", "MessageHistory", "GeneralDiscussion_MessageHistory"}) {
        EXPECT_EQ(std::count(tables.begin(), tables.end(), own), 1) << own;
    }
    EXPECT_EQ(QueryDatabase(server_.DatabasePath(), "SELECT Username FROM Users"),
              (std::vector<std::vector<std::string>>{{"newcomer"}}));
}

// The rewrite replaces the file that a linked config.json leads to; the link itself stays.
TEST_F(ConsoleWithClients, MkroomThroughALinkedConfigJsonKeepsTheLinkAndWritesItsTarget) {
    Config config;
    port_ = *config.port;
    const fs::path settings = server_.Root() / "settings";
    fs::create_directory(settings);
    const fs::path target = settings / "config.json";
    std::ofstream(target, std::ios::binary) << config.ToJson();
    fs::remove(server_.ConfigPath());
    // A relative link is resolved from the folder that holds it, not from the working directory.
    // The same text has to come back after the rewrite.
    const fs::path link = fs::path("..") / "settings" / "config.json";
    fs::create_symlink(link, server_.ConfigPath());
    server_.Start();
    console_.ReadThrough(Prompt);
    console_.ReadThrough("\n");

    console_.Send("mkroom Lobby chat");
    EXPECT_EQ(console_.Transact("n"),
              "Set a custom room description? (Y/N) \nRoom Lobby created successfully.\n"
              "Room 'Lobby' of type 'chat' created successfully.\n");
    // symlink_status looks at the link itself. A rewrite that renamed a new file over this path
    // would leave a regular file here.
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(server_.ConfigPath())));
    EXPECT_EQ(fs::read_symlink(server_.ConfigPath()), link);
    std::ifstream in(target, std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(written.find("\"name\": \"Lobby\""), std::string::npos) << written;
    // A temporary file could be left beside the target or beside the link, so both folders are
    // searched.
    for (const fs::path& folder : {settings, server_.WorkDir()}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with("config.json."))
                << "a temporary file was left: " << entry.path();
        }
    }
}

// The end of console input while "mkroom" reads its answers.
TEST(ConsoleInputEnd, DuringTheQuestionTheCommandFailsAndTheLoopEnds) {
    ServerProcess server;
    const std::string config = Config().ToJson();
    server.Start(config);
    server.WaitForLine(Prompt);
    server.SendLine("mkroom R chat");
    // Closes the input while the question is open, so the command meets the end of input where it
    // expects an answer.
    server.CloseStdin();
    EXPECT_EQ(server.ReadLine(), "Set a custom room description? (Y/N) ");
    // The end of input is not taken as "n", which would have made the room. Only the command
    // fails; the server itself still exits with success.
    EXPECT_EQ(server.ReadLine(), "An error occurred.");
    EXPECT_TRUE(server.ExpectExit().Success());
    EXPECT_EQ(server.ReadConfig(), config);
    const std::vector<std::string> tables = TableNames(server.DatabasePath());
    EXPECT_EQ(std::count(tables.begin(), tables.end(), "R"), 0) << "no room is created";
}

TEST(ConsoleInputEnd, AfterYesTheRoomGetsANullDescription) {
    ServerProcess server;
    server.Start(Config().ToJson());
    server.WaitForLine(Prompt);
    server.SendLine("mkroom R chat");
    server.SendLine("y");
    server.CloseStdin();
    EXPECT_EQ(server.ReadLine(), "Set a custom room description? (Y/N) ");
    // The prompt has no line end, so the first line of the outcome follows it directly.
    EXPECT_EQ(server.ReadLine(), "Description: Room R created successfully.");
    EXPECT_EQ(server.ReadLine(), "Room 'R' of type 'chat' created successfully.");
    EXPECT_TRUE(server.ExpectExit().Success());
    const std::string config = server.ReadConfig();
    // A description that was asked for but did not come is written as null, unlike after "n",
    // which gives "A new room". The closing bracket in the pattern shows that the room was added
    // at the end of the list.
    EXPECT_NE(config.find("    {\r\n      \"name\": \"R\",\r\n      \"description\": null\r\n    }\r\n  ],"),
              std::string::npos)
        << config;
}

}  // namespace
}  // namespace e2e
