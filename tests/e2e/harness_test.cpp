// The harness itself: a test's server is its own. Ports are leased to one test process at a time, and a
// server that could not take its port is never mistaken for another server listening there.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness/server_process.h"
#include "tests/support/port_lease.h"

namespace e2e {
namespace {

TEST(Harness, APortHandedToATestIsLeasedToItUntilItEnds) {
    const int port = FreeTcpPort();
    EXPECT_FALSE(corvel::ports::PortLease::TryClaim(port).has_value()) << "port " << port;
    EXPECT_NE(FreeTcpPort(), port);
}

// Two servers given one port, as two tests that chose the same port would start them: the second one's wait
// fails at once instead of passing on the first one's listener.
TEST(Harness, ASecondServerOnTheSamePortIsDetected) {
    Config config;
    ServerProcess first;
    first.Start(config.ToJson());
    first.WaitUntilListening(*config.port);

    ServerProcess second;
    second.Start(config.ToJson());
    EXPECT_NONFATAL_FAILURE(
        {
            try {
                second.WaitUntilListening(*config.port);
            } catch (const HarnessFailure&) {
            }
        },
        "could not open its listening port");
    EXPECT_TRUE(corvel::ports::ProcessListensOn(first.Pid(), *config.port));
    EXPECT_FALSE(corvel::ports::ProcessListensOn(second.Pid(), *config.port));
}

}  // namespace
}  // namespace e2e
