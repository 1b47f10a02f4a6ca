// ServerTest: the fixture most end-to-end tests share: a Config (free port, no voice rooms unless a test adds
// them) and a ServerProcess started from it; FixedUdpPortsServerTest, the same holding the fixed UDP ports.
// StartsWith: the prefix test of many expectations.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/e2e/harness/server_process.h"

namespace e2e {

class ServerTest : public ::testing::Test {
protected:
    // Starts the server with `config` and waits until it accepts connections.
    void Start() {
        server.Start(config.ToJson());
        server.WaitUntilListening(Port());
    }
    int Port() const { return *config.port; }

    Config config;
    ServerProcess server;
};

// ServerTest for servers that bind the fixed voice-room UDP ports. The lock is a base before ServerTest: it
// is taken before the server exists and released only after the server has been killed and reaped, since a
// base is destroyed after the bases declared later (a member of a derived fixture would go first).
class FixedUdpPortsServerTest : private FixedUdpPortsLock, public ServerTest {};

inline bool StartsWith(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace e2e
