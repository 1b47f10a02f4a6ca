// ClientUdp: the UDP side of one admitted client.
#include "server/network/client_udp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>
#include <vector>

namespace Program {

using asio::ip::udp;

namespace {

// Makes a failed wait come back as a value instead of an exception, so the receive loop can look
// at its own state before it judges the error.
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Larger than the 16-bit UDP length field can describe, so an ordinary datagram is never cut
// short.
constexpr std::size_t kDatagramBuffer = 65536;
constexpr std::size_t kMaxBatch = 64;

// The 65,536-byte receive buffer belongs to the thread, taken only once a datagram waits.
std::vector<std::byte>& DatagramBuffer() {
    thread_local std::vector<std::byte> buffer(kDatagramBuffer);
    return buffer;
}

asio::ip::address Unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

// The reverse of Unmapped: the socket is an IPv6 one, so an IPv4 target must be written as
// ::ffff:a.b.c.d before it is sent to.
asio::ip::address Mapped(const asio::ip::address& address) {
    if (address.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4());
    return address;
}

}  // namespace

ClientUdp::ClientUdp(asio::io_context::executor_type executor, const asio::ip::tcp::endpoint& tcpRemote,
                     const asio::ip::tcp::endpoint& tcpLocal)
    : tcpRemote_(Unmapped(tcpRemote.address())), tcpLocal_(Unmapped(tcpLocal.address())), socket_(executor) {
    std::error_code error;
    Open(tcpRemote, error);
    if (error) throw std::system_error(error, "the client's UDP socket");
}

// Reports a failed Open through `error` instead of throwing; the object then exists with its
// socket closed.
ClientUdp::ClientUdp(asio::io_context::executor_type executor, const asio::ip::tcp::endpoint& tcpRemote,
                     const asio::ip::tcp::endpoint& tcpLocal, std::error_code& error)
    : tcpRemote_(Unmapped(tcpRemote.address())), tcpLocal_(Unmapped(tcpLocal.address())), socket_(executor) {
    Open(tcpRemote, error);
}

// Each step runs only while `error` is clear, so the first failure is the one reported. Port 0
// lets the system choose the port, which is read back after the bind. `open_` is set last, once
// the descriptor and the first target are in place.
void ClientUdp::Open(const asio::ip::tcp::endpoint& tcpRemote, std::error_code& error) {
    error.clear();
    socket_.open(udp::v6(), error);
    if (!error) socket_.set_option(asio::ip::v6_only(false), error);
    if (!error) socket_.bind(udp::endpoint(asio::ip::address_v6::any(), 0), error);
    // Receives are made only once the socket is readable and must never block a shard thread.
    if (!error) socket_.non_blocking(true, error);
    if (!error) port_ = socket_.local_endpoint(error).port();
    if (error) {
        std::error_code ignored;
        socket_.close(ignored);
        return;
    }
    {
        Platform::MutexLock lock(remoteLock_);
        // Until a datagram is accepted, audio goes to the TCP peer's address at this socket's own
        // port number.
        remote_ = udp::endpoint(Mapped(tcpRemote.address()), port_);
    }
    fd_ = socket_.native_handle();
    Platform::Lock<Platform::SharedMutex> lock(sendLock_);
    open_ = true;
}

ClientUdp::~ClientUdp() { Close(); }

void ClientUdp::Close() {
    // The exclusive lock waits for sends in progress, so the descriptor is never closed, and its
    // number reused, under a running sendmmsg.
    Platform::Lock<Platform::SharedMutex> lock(sendLock_);
    if (!open_) return;
    open_ = false;
    // While detached, the asio object no longer owns the descriptor, so it has to be closed
    // directly.
    if (std::exchange(detached_, false)) {
        ::close(fd_);
        return;
    }
    std::error_code ignored;
    socket_.close(ignored);
}

void ClientUdp::Detach() {
    Platform::Lock<Platform::SharedMutex> lock(sendLock_);
    // Raised before the early return: a Receive task started earlier finds a different number when
    // it wakes and ends without touching `socket_` again.
    ++generation_;
    if (!open_ || detached_) return;
    std::error_code error;
    // Ends the pending wait and gives up the descriptor without closing it. `fd_` and `open_` stay
    // as they are, so Send keeps working between Detach and Attach.
    socket_.release(error);
    if (error) {
        open_ = false;
        socket_.close(error);
        return;
    }
    detached_ = true;
}

// Does nothing unless a Detach came before. Receiving does not resume by itself: the old task ends
// on its generation, so a new Receive has to be started.
void ClientUdp::Attach(asio::io_context::executor_type executor) {
    Platform::Lock<Platform::SharedMutex> lock(sendLock_);
    if (!std::exchange(detached_, false)) return;
    std::error_code error;
    socket_ = udp::socket(executor);
    socket_.assign(udp::v6(), fd_, error);
    if (!error) socket_.non_blocking(true, error);
    if (error) {
        open_ = false;
        // Whoever owns the descriptor closes it: the socket if assign succeeded and a later step
        // failed, otherwise this function.
        if (socket_.is_open()) {
            socket_.close(error);
        } else {
            ::close(fd_);
        }
    }
}

asio::awaitable<void> ClientUdp::Receive() {
    unsigned generation = 0;
    {
        Platform::SharedLock lock(sendLock_);
        generation = generation_;
    }
    for (;;) {
        auto [waitError] = co_await socket_.async_wait(udp::socket::wait_read, kUseTuple);
        {
            // Checked before the wait's error, because a wait cancelled by Close or Detach must
            // end the task rather than loop.
            Platform::SharedLock lock(sendLock_);
            if (!open_ || generation != generation_) co_return;
        }
        if (waitError) continue;
        udp::endpoint source;
        std::error_code ec;
        auto& buffer = DatagramBuffer();
        const std::size_t n = socket_.receive_from(asio::buffer(buffer), source, 0, ec);
        // Other receive errors (an ICMP port-unreachable report after a send, say) leave the socket usable.
        if (ec || !Accepts(source)) continue;
        {
            // Any accepted datagram, even an empty one, redirects outgoing audio to its source;
            // only those with content are queued.
            Platform::MutexLock lock(remoteLock_);
            remote_ = source;
        }
        if (n > 0) {
            Queue(std::make_shared<const std::vector<std::byte>>(
                buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
        }
    }
}

bool ClientUdp::Accepts(const udp::endpoint& source) const {
    const asio::ip::address from = Unmapped(source.address());
    if (from != tcpRemote_) return false;
    // The socket's own sends to a client on this machine that has not sent yet would come back as audio.
    return !(source.port() == port_ && from == tcpLocal_);
}

void ClientUdp::Queue(AudioDatagram datagram) {
    {
        Platform::MutexLock lock(audioLock_);
        // When full, the oldest datagram makes room: with a limit of 256 and 300 untaken arrivals
        // numbered from 0, 44 to 299 remain.
        if (incoming_.size() >= MaxIncomingAudio) incoming_.pop_front();
        incoming_.push_back(std::move(datagram));
    }
    // `audioLock_` is already released, so the callback may take audio itself. It runs under
    // `callbackLock_`, so once SetAudioArrivedCallback returns, the previous callback is no longer
    // running on another thread.
    Platform::MutexLock lock(callbackLock_);
    if (arrived_) arrived_();
}

std::optional<AudioDatagram> ClientUdp::TryTakeIncomingAudio() {
    Platform::MutexLock lock(audioLock_);
    if (incoming_.empty()) return std::nullopt;
    AudioDatagram datagram = std::move(incoming_.front());
    incoming_.pop_front();
    return datagram;
}

void ClientUdp::SetAudioArrivedCallback(std::function<void()> callback) {
    std::function<void()> previous;  // destroyed after the lock
    Platform::MutexLock lock(callbackLock_);
    previous = std::exchange(arrived_, std::move(callback));
}

udp::endpoint ClientUdp::RemoteEndPoint() const {
    Platform::MutexLock lock(remoteLock_);
    return remote_;
}

void ClientUdp::Send(std::span<const AudioDatagram> datagrams, const std::optional<udp::endpoint>& target) {
    if (!target || datagrams.empty()) return;
    const udp::endpoint to(Mapped(target->address()), target->port());
    std::array<mmsghdr, kMaxBatch> messages{};
    std::array<iovec, kMaxBatch> parts{};
    // Shared, so several threads can send at once while Close, Detach and Attach wait.
    Platform::SharedLock lock(sendLock_);
    if (!open_) return;
    while (!datagrams.empty()) {
        unsigned count = 0;
        std::size_t taken = 0;
        // Null entries advance `taken` but not `count`, so they use no slot in the batch. 150
        // non-null datagrams go out as 64, 64 and 22.
        for (; count < kMaxBatch && taken < datagrams.size(); ++taken) {
            const AudioDatagram& datagram = datagrams[taken];
            if (!datagram) continue;
            parts[count] = iovec{const_cast<std::byte*>(datagram->data()), datagram->size()};
            messages[count].msg_hdr = msghdr{};
            messages[count].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
            messages[count].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
            messages[count].msg_hdr.msg_iov = &parts[count];
            messages[count].msg_hdr.msg_iovlen = 1;
            ++count;
        }
        datagrams = datagrams.subspan(taken);
        // Straight onto the descriptor: the receive task owns the asio socket object. What the kernel
        // refuses (a full buffer) is dropped, one datagram at a time, as audio must not wait.
        for (unsigned first = 0; first < count;) {
            const int sent =
                ::sendmmsg(fd_, messages.data() + first, count - first, MSG_DONTWAIT | MSG_NOSIGNAL);
            // A partial send resumes after what went out: of 10 messages with 4 sent, the next
            // call starts at index 4; if that fails, index 4 is skipped and 5 follows.
            first += sent > 0 ? static_cast<unsigned>(sent) : 1;
        }
    }
}

}  // namespace Program
