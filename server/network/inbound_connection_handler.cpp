// InboundConnectionHandler: the dual-stack listener, the accept loop, the handshake of every new connection
// (connect request, admission, registration, the room layout) and the shutdown kick of every client.
#include "server/network/inbound_connection_handler.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <future>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "messages/serialization_handler.h"
#include "server/config/room_layout.h"
#include "server/config/server_configuration.h"
#include "server/network/accepted_socket.h"
#include "server/network/client_handler.h"
#include "server/network/connection_manager.h"
#include "server/network/deadline.h"
#include "server/network/line_reader.h"
#include "server/output/msg_out.h"
#include "server/platform/ignored_failure.h"
#include "server/runtime/shards.h"
#include "server/storage/users.h"

namespace Program::ConnectionManager::InboundConnectionHandler {

using asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kFirstLineTimeout = std::chrono::seconds(30);
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(50);
constexpr auto kLongestAcceptPause = std::chrono::seconds(1);
constexpr auto kKickCloseGrace = std::chrono::seconds(1);

// Listener: made by the first StartListener and kept until the process ends (never destroyed under the pool
// threads at exit).
tcp::acceptor* Listener = nullptr;

bool IsSystemError(const std::error_code& ec, std::initializer_list<int> values) {
    if (ec.category() != asio::error::get_system_category()) return false;
    return std::find(values.begin(), values.end(), ec.value()) != values.end();
}

// Out of descriptors or memory: the connection stays queued, so accepting again at once would only spin.
bool IsResourceError(const std::error_code& ec) {
    return IsSystemError(ec, {EMFILE, ENFILE, ENOBUFS, ENOMEM});
}

// One console line per episode of running short, whether accepting fails or a handshake cannot open its
// client's socket. Such a handshake closes its connection, which lets the next accept succeed, so the episode
// ends only with a handshake that got its socket with no shortage met since its accept began. Bit 0: an
// episode is on; the rest counts the shortages.
std::atomic<std::uint64_t> Shortages{0};

std::uint64_t ShortagesSoFar() { return Shortages.load() >> 1; }

void NoteShortage(const std::error_code& ec) {
    Shortages.fetch_add(2);
    if ((Shortages.fetch_or(1) & 1) == 0)
        MsgOut("Not accepting connections for now (" + ec.message() + "); retrying.", MsgLevel::Warning);
}

void NoteHandshakeServed(std::uint64_t shortagesAtAccept) {
    std::uint64_t during = (shortagesAtAccept << 1) | 1;
    Shortages.compare_exchange_strong(during, shortagesAtAccept << 1);
}

bool Refused(std::string_view username) {
    return IsBanned(username) || (ServerConfiguration::IsPrivate.load() && !Whitelist.Contains(username));
}

void CloseQuietly(tcp::socket& socket) {
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// The first line as a connect request, or nothing. The reader keeps whatever arrived after the line.
asio::awaitable<std::optional<ConnectRequest>> ReadConnectRequestAsync(tcp::socket& socket,
                                                                       LineReader& reader) {
    std::vector<char> buffer(kReadChunk);
    std::optional<std::string> line;
    {
        Deadline deadline(socket.get_executor(), kFirstLineTimeout);
        bool ended = false;
        while (!(line = reader.NextLine())) {
            if (ended || reader.Overflowed()) co_return std::nullopt;
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), deadline.Token());
            if (ec == asio::error::eof) {
                reader.Finish();
                ended = true;
            } else if (ec) {
                co_return std::nullopt;  // broken, or the 30 s passed
            } else {
                reader.Feed(std::string_view(buffer.data(), n));
            }
        }
    }
    if (IsBlankLine(*line)) co_return std::nullopt;
    try {
        co_return SerializationHandler::Deserialize<ConnectRequest>(*line);
    } catch (const Json::JsonError& e) {
        MsgOut("Invalid JSON format: " + EscapeControls(e.what()), MsgLevel::Warning);
    }
    co_return std::nullopt;
}

asio::awaitable<void> HandleInboundClient(tcp::socket socket, std::uint64_t shortagesAtAccept) {
    LineReader reader;
    std::optional<ConnectRequest> request;
    try {
        request = co_await ReadConnectRequestAsync(socket, reader);
    } catch (...) {
        Platform::IgnoreFailure("the connect line");
    }
    if (!request || !request->Username()) {
        CloseQuietly(socket);
        co_return;
    }
    const std::string username = *request->Username();

    if (Refused(username)) {
        {
            Deadline deadline(socket.get_executor(), ClientHandler::WriteTimeout);
            co_await asio::async_write(socket, asio::buffer("Banned", 6), deadline.Token());
        }
        CloseQuietly(socket);
        MsgOut("Banned user " + EscapeControls(username) + " attempted to connect.");
        co_return;
    }

    std::shared_ptr<ClientHandler> client;
    bool failed = false;
    try {
        RoomDefinedSchema layout = ServerConfiguration::GetRoomDefinedSchema();
        std::error_code error;
        client = ClientHandler::Create(socket, username, std::move(reader), error);
        if (!client) {
            if (IsResourceError(error)) NoteShortage(error);
            Platform::IgnoreFailure("the handshake", error);
            failed = true;
        } else {
            NoteHandshakeServed(shortagesAtAccept);
            ActiveConnections.Add(client);
            DatabaseManager::AddUser(request->Username());
            layout.udpport = std::to_string(client->UdpPort());
            auto text = std::make_shared<const std::string>(SerializationHandler::Serialize(layout));
            failed = !co_await client->SendMessageAndWait(text);
        }
    } catch (...) {
        Platform::IgnoreFailure("the handshake");
        failed = true;
    }
    if (failed) {
        if (client) {
            client->Stop(ClientHandler::StopReason::HandshakeFailed);
        } else {
            CloseQuietly(socket);
        }
        co_return;
    }
    co_await client->OpenCommunication();
}

// The connection is gone or refused by a filter; the next one is unaffected.
bool ConcernsOneConnection(const std::error_code& ec) {
    return IsSystemError(ec, {ECONNABORTED, EPERM, EPROTO});
}

asio::awaitable<void> AcceptLoop() {
    asio::steady_timer pause(Shards::Context(0));
    std::chrono::milliseconds delay = kFirstAcceptPause;
    for (;;) {
        // Read before the accept: a shortage met while the connection waits to be resumed counts too.
        const std::uint64_t shortagesBefore = ShortagesSoFar();
        // Shards take connections in turn; all of a client's work stays on its shard.
        auto [ec, accepted] =
            co_await Listener->async_accept(Shards::Context(Shards::NextIndex()), kUseTuple);
        if (!ec) {
            delay = kFirstAcceptPause;
            tcp::socket socket(std::move(accepted));
            AcceptedSocket::Configure(socket);
            auto executor = socket.get_executor();
            asio::co_spawn(executor, HandleInboundClient(std::move(socket), shortagesBefore), asio::detached);
            continue;
        }
        if (ec == asio::error::operation_aborted || !Listener->is_open()) co_return;
        if (ConcernsOneConnection(ec)) continue;
        if (IsResourceError(ec)) NoteShortage(ec);
        // Any other failure waits as well: the loop must neither end nor spin.
        pause.expires_after(delay);
        co_await pause.async_wait(kUseTuple);
        delay = std::min(delay * 2, std::chrono::milliseconds(kLongestAcceptPause));
    }
}

}  // namespace

bool IsBanned(std::string_view username) { return Blacklist.Contains(username); }

void StartListener() {
    if (Port < 0 || Port > 65535)
        throw std::out_of_range("The listening port " + std::to_string(Port) + " is outside 0 to 65535.");
    if (!Listener) Listener = new tcp::acceptor(Shards::Context(0));
    try {
        Listener->open(tcp::v6());
        Listener->set_option(asio::ip::v6_only(false));
        Listener->set_option(tcp::acceptor::reuse_address(true));
        Listener->bind(tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(Port)));
        Listener->listen(asio::socket_base::max_listen_connections);
    } catch (const std::system_error&) {
        std::error_code ignored;
        Listener->close(ignored);
        MsgOut("Critical error occurred when attempting to open listening port.", MsgLevel::Error);
        return;
    }
    asio::co_spawn(Shards::Context(0), AcceptLoop(), asio::detached);
}

void DisconnectAll() {
    const std::vector<std::shared_ptr<ClientHandler>> clients = ActiveConnections.Snapshot();
    // All kicks run at once against one deadline: clients that do not read cost the kick limit in all, not
    // each. When it passes, every kick closes its connection whether "Disconnect" went out or not.
    const auto writeDeadline = ClientHandler::Clock::now() + ClientHandler::KickWriteTimeout;
    std::vector<std::future<void>> kicks;
    kicks.reserve(clients.size());
    for (const auto& client : clients) {
        try {
            kicks.push_back(client->StartKick(writeDeadline));
        } catch (...) {
            Platform::IgnoreFailure("starting a kick");
            kicks.emplace_back();
        }
    }
    // The closes after the deadline take moments; this bound only guards against a pool that no longer runs.
    const auto giveUp = writeDeadline + kKickCloseGrace;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (!kicks[i].valid() || kicks[i].wait_until(giveUp) != std::future_status::ready) {
            clients[i]->GiveUpKick();
            continue;
        }
        try {
            kicks[i].get();
        } catch (...) {
            Platform::IgnoreFailure("a kick");
        }
    }
}

}  // namespace Program::ConnectionManager::InboundConnectionHandler
