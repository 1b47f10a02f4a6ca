// Voiceroom: a chat room with its own bound IPv4 UDP port and the audio relays of its members, which are
// built and ended under the room's lock as members join and leave.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "server/output/msg_out.h"
#include "server/rooms/rooms.h"
#include "server/rooms/voiceroom_client.h"

namespace Program {
namespace {

std::uint16_t ParsePort(const std::string& text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec == std::errc::invalid_argument || ptr != end) {
        throw std::invalid_argument("Voice room port is not a number: \"" + text + "\"");
    }
    if (ec == std::errc::result_out_of_range || value < 0 || value > 65535) {
        throw std::out_of_range("Voice room port " + text + " is outside 0 to 65535");
    }
    return static_cast<std::uint16_t>(value);
}

// The port text must be valid even when the socket binds elsewhere.
std::uint16_t CheckedPort(const std::string& text, std::uint16_t bindPort) {
    ParsePort(text);
    return bindPort;
}

// No SO_REUSEADDR: a port that another program holds must fail the bind.
int BindVoiceSocket(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Voice room socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(),
                                "Voice room port " + std::to_string(port) + " cannot be bound");
    }
    return fd;
}

// An episode of sender threads that cannot be started shows one console line; a join that starts its
// threads ends it.
std::atomic<bool> SenderThreadsShort{false};

// A member of another user name whom the client's prepared relay (if it has one) has no link with yet.
bool Unlinked(const VoiceroomClient* prepared, const RoomMember& client, const VoiceroomClient& other) {
    return other.Client->Username() != client.Username() && !(prepared && prepared->HasConnection(other));
}

std::string FullText(const std::string& room) {
    return "Voice room '" + room + "' is full: it holds at most " + std::to_string(Voiceroom::MaxMembers) +
           " members.";
}

}  // namespace

Voiceroom::Voiceroom(std::string name, std::string description, std::string port)
    : Chatroom(std::move(name), std::move(description), RoomKind::Voice, std::move(port)),
      voiceUdp_(BindVoiceSocket(ParsePort(Port))) {}

Voiceroom::Voiceroom(std::string name, std::string description, std::string port, std::uint16_t bindPort)
    : Chatroom(std::move(name), std::move(description), RoomKind::Voice, std::move(port)),
      voiceUdp_(BindVoiceSocket(CheckedPort(Port, bindPort))) {}

Voiceroom::~Voiceroom() {
    if (voiceUdp_ >= 0) ::close(voiceUdp_);
}

std::uint16_t Voiceroom::BoundPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(voiceUdp_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::system_error(errno, std::generic_category(), "getsockname");
    }
    return ntohs(address.sin_port);
}

std::uint64_t Voiceroom::AddClient(const std::shared_ptr<RoomMember>& client) {
    const std::optional<std::uint64_t> joinedAfter = JoinBeforeLeaving(client, false);
    if (!joinedAfter) throw VoiceroomUnavailable("No sender thread for " + Name);
    FinishJoin(client);
    return *joinedAfter;
}

bool Voiceroom::ReserveSeat(const std::shared_ptr<RoomMember>& client) {
    {
        Platform::MutexLock lock(lock_);
        if (reserved_.contains(client.get())) return true;
        // A member moving to its own room gives its seat back when it leaves.
        const bool member = std::find(clients_.begin(), clients_.end(), client) != clients_.end();
        if (clients_.size() - (member ? 1 : 0) + reserved_.size() < MaxMembers) {
            reserved_.insert(client.get());
            return true;
        }
    }
    MsgOut(FullText(Name), MsgLevel::Warning);
    return false;
}

bool Voiceroom::TakeSeatLocked(const std::shared_ptr<RoomMember>& client) {
    return reserved_.erase(client.get()) > 0 || clients_.size() + reserved_.size() < MaxMembers;
}

// A member's relays are linked and ended under the same hold of the room's lock as its membership.
std::optional<std::uint64_t> Voiceroom::JoinBeforeLeaving(const std::shared_ptr<RoomMember>& client,
                                                          bool rejoin) {
    std::optional<std::string> noThread;  // why the relay cannot start; nothing: the room is full
    LeftOver left;
    {
        Platform::MutexLock lock(lock_);
        PreparedJoin prepared;
        if (auto it = prepared_.find(client.get()); it != prepared_.end()) {
            prepared = std::move(it->second);
            prepared_.erase(it);
        }
        if (!TakeSeatLocked(client)) {
            EndPreparedLocked(prepared);
        } else if (!rejoin && voiceClients_.contains(client.get())) {
            // A second join without a leave keeps the relay the member has.
            EndPreparedLocked(prepared);
            return AddClientLocked(client);
        } else if (prepared.failure) {
            noThread = std::move(prepared.failure);
        } else {
            try {
                bool linked = false;
                std::shared_ptr<VoiceroomClient> relay;
                try {
                    relay = prepared.relay ? LinkPreparedLocked(std::move(prepared.relay), linked)
                                           : LinkedRelayLocked(client, linked);
                } catch (const std::system_error&) {
                    // Threads that relays ended a moment ago may still hold what a new one needs.
                    WaitForEndedSenderThreads();
                    linked = false;
                    relay = LinkedRelayLocked(client, linked);
                }
                if (rejoin) {
                    EndRelayLocked(client);
                    left = RemoveClientLocked(client);
                }
                const std::uint64_t joinedAfter = AddClientLocked(client);
                voiceClients_.insert_or_assign(client.get(), std::move(relay));
                if (linked) SenderThreadsShort.store(false);
                lock.unlock();
                HandLeftOver(*client, std::move(left));
                return joinedAfter;
            } catch (const std::system_error& e) {
                // Refused: none of the threads it started is left once the client hears of it.
                WaitForEndedSenderThreads();
                noThread = e.code().message();
            }
        }
    }
    if (!noThread) {
        MsgOut(FullText(Name), MsgLevel::Warning);
        throw VoiceroomFull(FullText(Name));
    }
    if (!SenderThreadsShort.exchange(true)) {
        MsgOut("Voice room '" + EscapeControls(Name) +
                   "' cannot take members for now: an audio sender thread cannot be started (" + *noThread +
                   ").",
               MsgLevel::Warning);
    }
    return std::nullopt;
}

void Voiceroom::FinishJoin(const std::shared_ptr<RoomMember>& client) {
    Platform::MutexLock lock(lock_);
    if (auto it = voiceClients_.find(client.get()); it != voiceClients_.end()) it->second->StartBroadcast();
}

void Voiceroom::PrepareJoin(const std::shared_ptr<RoomMember>& client) {
    std::string failure;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            StartPreparedRelay(client);
            return;
        } catch (const std::system_error& e) {
            // Threads that relays ended a moment ago may still hold what a new one needs; and once the
            // client hears of a refusal, none of the threads started for it is left.
            WaitForEndedSenderThreads();
            failure = e.code().message();
        }
    }
    Platform::MutexLock lock(lock_);
    DropPreparedLocked(client.get());
    prepared_.insert_or_assign(client.get(), PreparedJoin{nullptr, std::move(failure)});
}

void Voiceroom::StartPreparedRelay(const std::shared_ptr<RoomMember>& client) {
    std::shared_ptr<VoiceroomClient> relay;
    std::vector<std::shared_ptr<VoiceroomClient>> others;  // members it has no link with yet
    {
        Platform::MutexLock lock(lock_);
        if (auto it = prepared_.find(client.get()); it != prepared_.end()) relay = it->second.relay;
        for (const auto& [member, other] : voiceClients_) {
            if (Unlinked(relay.get(), *client, *other)) others.push_back(other);
        }
    }
    const bool made = !relay;
    if (made) relay = std::make_shared<VoiceroomClient>(client);
    // Started here, and made the relays' only under the lock, as relays are changed under it.
    std::vector<VoiceroomClient::StartedConnection> from;
    std::vector<VoiceroomClient::StartedConnection> toward;
    try {
        for (const auto& other : others) {
            from.push_back(relay->StartConnection(*other));
            toward.push_back(other->StartConnection(*relay));
        }
    } catch (...) {
        for (auto& connection : from) VoiceroomClient::EndConnection(std::move(connection));
        for (auto& connection : toward) VoiceroomClient::EndConnection(std::move(connection));
        throw;
    }
    Platform::MutexLock lock(lock_);
    const auto it = prepared_.find(client.get());
    const bool current = made ? it == prepared_.end() || !it->second.relay
                              : it != prepared_.end() && it->second.relay == relay;
    for (std::size_t i = 0; i < others.size(); ++i) {
        const auto member = voiceClients_.find(others[i]->Client.get());
        if (current && member != voiceClients_.end() && member->second == others[i]) {
            // Its own queues may take audio at once: its broadcast starts only at the join.
            relay->AdoptConnection(std::move(from[i]));
            relay->LinkConnection(*others[i]);
            others[i]->AdoptConnection(std::move(toward[i]));
        } else {
            // The member left meanwhile, or the preparation was given up.
            VoiceroomClient::EndConnection(std::move(from[i]));
            VoiceroomClient::EndConnection(std::move(toward[i]));
        }
    }
    if (made && current)
        prepared_.insert_or_assign(client.get(), PreparedJoin{std::move(relay), std::nullopt});
}

bool Voiceroom::JoinIsPrepared(const std::shared_ptr<RoomMember>& client) {
    Platform::MutexLock lock(lock_);
    const auto it = prepared_.find(client.get());
    if (it == prepared_.end()) return false;
    if (!it->second.relay) return true;  // it failed: the join refuses
    for (const auto& [member, other] : voiceClients_) {
        if (Unlinked(it->second.relay.get(), *client, *other)) return false;
    }
    return true;
}

void Voiceroom::CancelJoin(const std::shared_ptr<RoomMember>& client) {
    Platform::MutexLock lock(lock_);
    DropPreparedLocked(client.get());
    reserved_.erase(client.get());
}

void Voiceroom::DropPreparedLocked(const RoomMember* client) {
    if (auto it = prepared_.find(client); it != prepared_.end()) {
        EndPreparedLocked(it->second);
        prepared_.erase(it);
    }
}

void Voiceroom::EndPreparedLocked(PreparedJoin& prepared) {
    if (!prepared.relay) return;
    EndUnjoinedRelayLocked(*prepared.relay);
    prepared.relay.reset();
}

void Voiceroom::EndUnjoinedRelayLocked(VoiceroomClient& relay) {
    for (const auto& [member, other] : voiceClients_) other->RemoveConnection(relay);
    relay.Stop();
}

// Members who joined since the relay was prepared are linked now.
std::shared_ptr<VoiceroomClient> Voiceroom::LinkPreparedLocked(std::shared_ptr<VoiceroomClient> relay,
                                                               bool& linked) {
    try {
        for (const auto& [member, other] : voiceClients_) {
            if (other->Client->Username() == relay->Client->Username()) continue;
            if (!other->LinkConnection(*relay)) {
                relay->AddConnection(*other);
                other->AddConnection(*relay);
            }
            linked = true;
        }
    } catch (...) {
        EndUnjoinedRelayLocked(*relay);
        throw;
    }
    return relay;
}

// Connections of one user name are never linked, which also keeps a relay from sending to its own member (and
// a rejoining member's new relay from its old one).
std::shared_ptr<VoiceroomClient> Voiceroom::LinkedRelayLocked(const std::shared_ptr<RoomMember>& client,
                                                              bool& linked) {
    auto relay = std::make_shared<VoiceroomClient>(client);
    try {
        for (const auto& [member, other] : voiceClients_) {
            if (other->Client->Username() == client->Username()) continue;
            relay->AddConnection(*other);
            other->AddConnection(*relay);
            linked = true;
        }
    } catch (...) {
        EndUnjoinedRelayLocked(*relay);
        throw;
    }
    return relay;
}

void Voiceroom::EndRelayLocked(const std::shared_ptr<RoomMember>& client) {
    auto it = voiceClients_.find(client.get());
    if (it == voiceClients_.end()) return;
    const std::shared_ptr<VoiceroomClient> leaver = it->second;
    for (const auto& [member, relay] : voiceClients_) relay->RemoveConnection(*leaver);
    for (const auto& [member, prepared] : prepared_) {
        if (prepared.relay) prepared.relay->RemoveConnection(*leaver);
    }
    leaver->Stop();
    voiceClients_.erase(it);
}

void Voiceroom::RemoveClient(const std::shared_ptr<RoomMember>& client) {
    LeftOver left;
    {
        Platform::MutexLock lock(lock_);
        left = RemoveClientLocked(client);
        EndRelayLocked(client);
    }
    HandLeftOver(*client, std::move(left));
}

}  // namespace Program
