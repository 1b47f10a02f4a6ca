// The README's "Try it" session, replayed against the real server with the default configuration (on a port
// of its own; the default voice room binds its fixed UDP port), so that the section keeps showing what the
// server really answers. The README is read as it stands when the test runs.
//
// The session is every fenced block of the README whose first line is "# terminal N: NAME" or "# console",
// taken in README order. In a terminal block:
//   $ nc localhost 3000   opens the terminal's connection (to the test's port)
//   < TEXT                the next answer the server writes on that connection
//   ^C                    closes the connection
//   # TEXT, empty lines   comments
//   any other line        a line the client sends
// A console block lists console lines that must appear, in this order, among the server's lines.
//
// An expected text matches when it is equal but for "…", which stands for any text. The values that differ
// from run to run count as "…" too: every "udpport", and the "Sent" of a "MessageOutgoingDisconnect" (the
// time the server stamps on it). A chat message's "Sent" is the client's own and must come back unchanged.
// When the session is over, the server must have closed every connection the session did not close itself,
// with nothing more written to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/harness/server_process.h"
#include "tests/e2e/harness/tcp_client.h"

namespace e2e {
namespace {

constexpr std::string_view kGap = "…";

struct SessionLine {
    int number;  // in the README, for the failure messages
    std::string text;
};

struct SessionBlock {
    std::optional<std::string> terminal;  // none for the console
    std::vector<SessionLine> lines;
};

std::vector<SessionBlock> ReadSession(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::vector<SessionBlock> blocks;
    std::optional<SessionBlock> block;
    bool fenced = false, atMarker = false;
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.starts_with("```")) {
            if (fenced && block) blocks.push_back(std::move(*block));
            block.reset();
            fenced = !fenced;
            atMarker = fenced;
        } else if (atMarker) {
            atMarker = false;
            if (text.starts_with("# terminal "))
                block = SessionBlock{text.substr(2), {}};
            else if (text == "# console")
                block = SessionBlock{std::nullopt, {}};
        } else if (block && !text.empty() && !text.starts_with("# ")) {
            block->lines.push_back({number, text});
        }
    }
    return blocks;
}

bool Matches(std::string_view pattern, std::string_view text) {
    std::size_t gap = pattern.find(kGap);
    if (gap == std::string_view::npos) return pattern == text;
    if (!text.starts_with(pattern.substr(0, gap))) return false;
    text.remove_prefix(gap);
    for (;;) {
        pattern.remove_prefix(gap + kGap.size());
        gap = pattern.find(kGap);
        if (gap == std::string_view::npos) return text.ends_with(pattern);
        const std::size_t at = text.find(pattern.substr(0, gap));
        if (at == std::string_view::npos) return false;
        text.remove_prefix(at + gap);
    }
}

std::string MaskVarying(const std::string& expected) {
    static const std::regex udpport(R"re("udpport":"[^"]*")re");
    static const std::regex sent(R"re("Sent":"[^"]*")re");
    const std::string gap(kGap);
    std::string out = std::regex_replace(expected, udpport, "\"udpport\":\"" + gap + "\"");
    if (out.find(R"("Type":"MessageOutgoingDisconnect")") != std::string::npos)
        out = std::regex_replace(out, sent, "\"Sent\":\"" + gap + "\"");
    return out;
}

std::string DefaultConfigOnPort(int port) {
    std::string text = DefaultConfigText;
    const std::string defaultPort = "\"port\": 3000,";
    const std::size_t at = text.find(defaultPort);
    EXPECT_NE(at, std::string::npos) << "the default configuration names no port 3000";
    if (at != std::string::npos)
        text.replace(at, defaultPort.size(), "\"port\": " + std::to_string(port) + ",");
    return text;
}

TEST(PortsReadme, TryItSessionGetsTheAnswersTheReadmeShows) {
    const std::vector<SessionBlock> session = ReadSession(CORVEL_README);
    const auto isTerminal = [](const SessionBlock& block) { return block.terminal.has_value(); };
    ASSERT_TRUE(std::any_of(session.begin(), session.end(), isTerminal)) << "no terminal block in the README";
    ASSERT_FALSE(std::all_of(session.begin(), session.end(), isTerminal)) << "no console block in the README";

    FixedUdpPortsLock portsLock;  // first in, last out: held for the server's whole life
    const int port = FreeTcpPort();
    ServerProcess server;
    server.Start(DefaultConfigOnPort(port));
    server.WaitUntilListening(port);

    std::map<std::string, TcpClient> open;
    for (const SessionBlock& block : session) {
        if (!block.terminal) continue;
        const std::string& terminal = *block.terminal;
        for (const auto& [number, text] : block.lines) {
            const std::string where =
                "README line " + std::to_string(number) + " (" + terminal + "): " + text;
            if (text.starts_with("$ ")) {
                ASSERT_EQ(text, "$ nc localhost 3000") << where;
                ASSERT_FALSE(open.contains(terminal)) << where;
                open.emplace(terminal, TcpClient(port));
                continue;
            }
            auto client = open.find(terminal);
            ASSERT_NE(client, open.end()) << where << "\nthe terminal has no connection";
            if (text == "^C") {
                open.erase(client);
            } else if (text.starts_with("< ")) {
                const std::optional<std::string> answer = client->second.ReadMessage();
                ASSERT_TRUE(answer) << where << "\nno answer; buffered: " << client->second.Buffered();
                ASSERT_TRUE(Matches(MaskVarying(text.substr(2)), *answer))
                    << where << "\nthe server answered:\n  " << *answer;
            } else {
                ASSERT_TRUE(client->second.SendLine(text)) << where;
            }
        }
    }

    for (const SessionBlock& block : session) {
        if (block.terminal) continue;
        for (const auto& [number, text] : block.lines) {
            const std::string pattern = MaskVarying(text);
            server.WaitForLine([&](const std::string& line) { return Matches(pattern, line); },
                               DefaultTimeout,
                               "README line " + std::to_string(number) + " (console): " + text);
        }
    }

    for (auto& [terminal, client] : open) {
        EXPECT_TRUE(client.WaitForClose())
            << terminal
            << ": the session left it open, and the server did not close it; unread: " << client.Buffered();
    }
}

}  // namespace
}  // namespace e2e
