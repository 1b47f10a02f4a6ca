// Tests of the UDP side of ClientHandler on loopback sockets: which datagrams are taken, where audio for the
// client goes, the bound on waiting audio and the arrival hook.
#include "server/network/client_handler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "server/runtime/io_context.h"
#include "server/rooms/room_manager.h"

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
    explicit Peer(const char* address)
        : socket(IoContext(), udp::endpoint(asio::ip::make_address_v4(address), 0)) {
        timeval timeout{10, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    void Send(const std::string& text, std::uint16_t port) {
        socket.send_to(asio::buffer(text), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    }
    udp::endpoint Local() const { return socket.local_endpoint(); }
    udp::socket socket;
};

// One admitted client on a dual-stack listener, connected from 127.0.0.1 (so its TCP address is IPv4-mapped).
class ClientHandlerUdp : public ::testing::Test {
protected:
    void SetUp() override {
        RoomManager::ResetForTests();  // no rooms: the client joins none
        StartIoThreads();
        tcp::acceptor acceptor(IoContext());
        acceptor.open(tcp::v6());
        acceptor.set_option(asio::ip::v6_only(false));
        acceptor.bind(tcp::endpoint(asio::ip::address_v6::any(), 0));
        acceptor.listen();
        peer_.connect(
            tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), acceptor.local_endpoint().port()));
        tcp::socket accepted(acceptor.accept(asio::make_strand(IoContext())));
        client_ = ClientHandler::Create(std::move(accepted), "ann", LineReader{});
        client_->SetAudioArrivedCallback([this] {
            std::lock_guard lock(mutex_);
            ++arrived_;
            changed_.notify_all();
        });
        asio::co_spawn(client_->Strand(), client_->OpenCommunication(), asio::use_future).get();
    }
    // The client leaves as after a closed connection; the next test starts once nothing of it runs.
    void TearDown() override {
        client_->SetAudioArrivedCallback(nullptr);
        peer_.close();
        auto deadline = std::chrono::steady_clock::now() + 20s;
        // Its tasks hold references until they end.
        while (client_.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(client_.use_count(), 1);
    }

    void WaitArrived(int count) {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 20s, [&] { return arrived_ >= count; }))
            << arrived_ << " of " << count;
    }
    std::vector<std::string> TakeAll() {
        std::vector<std::string> texts;
        while (auto datagram = client_->TryTakeIncomingAudio()) texts.push_back(Text(*datagram));
        return texts;
    }

    tcp::socket peer_{IoContext()};
    std::shared_ptr<ClientHandler> client_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
};

TEST_F(ClientHandlerUdp, AudioGoesFirstToTheTcpAddressAtTheUdpPortNumber) {
    EXPECT_EQ(client_->RemoteUdpEndPoint(),
              Mapped(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), client_->UdpPort())));
}

TEST_F(ClientHandlerUdp, TakesDatagramsOnlyFromTheClientsOwnAddressAndNeverItsOwnEcho) {
    Peer client("127.0.0.1"), stranger("127.0.0.2");
    stranger.Send("foreign", client_->UdpPort());
    // Audio for a client on this machine that has not sent yet comes back to the socket itself.
    client_->SendAudioBytes(Bytes("echo"), client_->RemoteUdpEndPoint());
    client.Send("mine", client_->UdpPort());
    WaitArrived(1);
    EXPECT_EQ(TakeAll(), std::vector<std::string>{"mine"});
    EXPECT_EQ(client_->RemoteUdpEndPoint(), Mapped(client.Local()));
}

TEST_F(ClientHandlerUdp, EmptyDatagramMovesTheEndpointWithoutBeingQueued) {
    Peer first("127.0.0.1"), second("127.0.0.1");
    first.Send("a", client_->UdpPort());
    WaitArrived(1);
    second.Send("", client_->UdpPort());
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (client_->RemoteUdpEndPoint() != Mapped(second.Local()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(client_->RemoteUdpEndPoint(), Mapped(second.Local()));
    EXPECT_EQ(TakeAll(), std::vector<std::string>{"a"});
}

TEST_F(ClientHandlerUdp, AudioForTheClientLeavesItsOwnSocketForTheLatestSource) {
    Peer client("127.0.0.1");
    client.Send("hello", client_->UdpPort());
    WaitArrived(1);
    client_->SendAudioToMember(Bytes("to you"));
    char buffer[64];
    udp::endpoint from;
    std::size_t n = client.socket.receive_from(asio::buffer(buffer), from);
    EXPECT_EQ(std::string(buffer, n), "to you");
    EXPECT_EQ(from.port(), client_->UdpPort());
}

TEST_F(ClientHandlerUdp, AtMost256DatagramsWaitAndTheOldestGoFirst) {
    Peer client("127.0.0.1");
    const int total = 300;
    for (int i = 0; i < total; ++i) {
        client.Send(std::to_string(i), client_->UdpPort());
        if (i % 50 == 49) WaitArrived(i + 1);  // paced, so the kernel never drops one
    }
    std::vector<std::string> expected;
    for (int i = total - 256; i < total; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(TakeAll(), expected);
}

}  // namespace
}  // namespace Program
