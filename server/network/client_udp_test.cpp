// Tests of a client's UDP side on loopback sockets: which datagrams are taken, where audio for the client
// goes, the bound on waiting audio and the arrival hook.
#include "server/network/client_udp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Program {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

AudioDatagram Bytes(const std::string& text) {
    auto bytes = std::make_shared<std::vector<std::byte>>();
    for (char c : text) bytes->push_back(static_cast<std::byte>(c));
    return bytes;
}

std::string Text(const AudioDatagram& datagram) {
    std::string text;
    for (std::byte b : *datagram) text += static_cast<char>(b);
    return text;
}

udp::endpoint Mapped(const udp::endpoint& v4) {
    return udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, v4.address().to_v4()), v4.port());
}

// A UDP socket of the "client" on a loopback address, with a receive timeout.
struct Peer {
    explicit Peer(const char* address) : socket(io, udp::endpoint(asio::ip::make_address_v4(address), 0)) {
        timeval timeout{10, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    void Send(const std::string& text, std::uint16_t port) {
        socket.send_to(asio::buffer(text), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    }
    udp::endpoint Local() const { return socket.local_endpoint(); }
    asio::io_context io;
    udp::socket socket;
};

// The UDP side of a client connected from 127.0.0.1 to a dual-stack listener (so its TCP addresses are
// IPv4-mapped), with its receive task on a context of the test's own.
class ClientUdpTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto mapped =
            asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::make_address_v4("127.0.0.1"));
        udp_ = std::make_unique<ClientUdp>(io_.get_executor(), tcp::endpoint(mapped, 40000),
                                           tcp::endpoint(mapped, 3000));
        udp_->SetAudioArrivedCallback([this] {
            std::lock_guard lock(mutex_);
            ++arrived_;
            changed_.notify_all();
        });
        asio::co_spawn(io_, udp_->Receive(), asio::detached);
        runner_ = std::jthread([this] { io_.run(); });
    }
    void TearDown() override {
        udp_->SetAudioArrivedCallback(nullptr);
        asio::post(io_, [this] { udp_->Close(); });
        runner_.join();  // the receive task ends with the socket, and run() with it
    }

    void WaitArrived(int count) {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 20s, [&] { return arrived_ >= count; }))
            << arrived_ << " of " << count;
    }
    std::vector<std::string> TakeAll() {
        std::vector<std::string> texts;
        while (auto datagram = udp_->TryTakeIncomingAudio()) texts.push_back(Text(*datagram));
        return texts;
    }
    void SendToClient(const std::string& text, const std::optional<udp::endpoint>& target) {
        const AudioDatagram datagram = Bytes(text);
        udp_->Send({&datagram, 1}, target);
    }

    asio::io_context io_;
    std::unique_ptr<ClientUdp> udp_;
    std::jthread runner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
};

TEST_F(ClientUdpTest, AudioGoesFirstToTheTcpAddressAtTheUdpPortNumber) {
    EXPECT_EQ(udp_->RemoteEndPoint(),
              Mapped(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), udp_->Port())));
}

TEST_F(ClientUdpTest, TakesDatagramsOnlyFromTheClientsOwnAddressAndNeverItsOwnEcho) {
    Peer client("127.0.0.1"), stranger("127.0.0.2");
    stranger.Send("foreign", udp_->Port());
    // Audio for a client on this machine that has not sent yet comes back to the socket itself.
    SendToClient("echo", udp_->RemoteEndPoint());
    client.Send("mine", udp_->Port());
    WaitArrived(1);
    EXPECT_EQ(TakeAll(), std::vector<std::string>{"mine"});
    EXPECT_EQ(udp_->RemoteEndPoint(), Mapped(client.Local()));
}

TEST_F(ClientUdpTest, EmptyDatagramMovesTheEndpointWithoutBeingQueued) {
    Peer first("127.0.0.1"), second("127.0.0.1");
    first.Send("a", udp_->Port());
    WaitArrived(1);
    second.Send("", udp_->Port());
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (udp_->RemoteEndPoint() != Mapped(second.Local()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(udp_->RemoteEndPoint(), Mapped(second.Local()));
    EXPECT_EQ(TakeAll(), std::vector<std::string>{"a"});
}

TEST_F(ClientUdpTest, AudioForTheClientLeavesItsOwnSocketForTheLatestSource) {
    Peer client("127.0.0.1");
    client.Send("hello", udp_->Port());
    WaitArrived(1);
    SendToClient("to you", udp_->RemoteEndPoint());
    char buffer[64];
    udp::endpoint from;
    std::size_t n = client.socket.receive_from(asio::buffer(buffer), from);
    EXPECT_EQ(std::string(buffer, n), "to you");
    EXPECT_EQ(from.port(), udp_->Port());
}

TEST_F(ClientUdpTest, AtMost256DatagramsWaitAndTheOldestGoFirst) {
    Peer client("127.0.0.1");
    const int total = 300;
    for (int i = 0; i < total; ++i) {
        client.Send(std::to_string(i), udp_->Port());
        if (i % 50 == 49) WaitArrived(i + 1);  // paced, so the kernel never drops one
    }
    std::vector<std::string> expected;
    for (int i = total - 256; i < total; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(TakeAll(), expected);
}

}  // namespace
}  // namespace Program
