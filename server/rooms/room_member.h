// RoomMember: what a room needs of one of its members. ClientHandler implements it; tests use fakes.
// Members are held by shared_ptr and compared by identity.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/runtime/shards.h"

namespace Program {

// One audio datagram's payload, shared between listeners' queues without copying its bytes.
using AudioDatagram = std::shared_ptr<const std::vector<std::byte>>;

class Roombase;

class RoomMember {
public:
    virtual ~RoomMember() = default;

    virtual const std::string& Username() const = 0;
    // The name of the room the member is in; safe to read from any thread.
    virtual std::string CurrentRoom() const = 0;
    // The room itself, which routes the member's messages; null before its first join. Safe to read from any
    // thread.
    virtual std::shared_ptr<Roombase> Room() const = 0;
    // Called by the room the member joins.
    virtual void SetCurrentRoom(Roombase& room) = 0;

    // Hands a text to the member's ordered write path. Returns once the text is queued (or dropped because
    // the connection is gone); never waits on the socket, never throws, and never calls back into a room (a
    // failure it meets is handled later, on the member's own shard). Rooms call it on the member's shard.
    virtual void SendMessageToClient(std::shared_ptr<const std::string> text) = 0;
    // The same for several texts, in order (a member may write them at once).
    virtual void SendMessagesToClient(std::span<const std::shared_ptr<const std::string>> texts) {
        for (const auto& text : texts) SendMessageToClient(text);
    }

    // Voice side. The oldest datagram of the member's incoming-audio queue, if any.
    virtual std::optional<AudioDatagram> TryTakeIncomingAudio() = 0;
    // Sends a datagram from the member's own UDP socket to where its audio goes (its remote endpoint).
    // Failures are swallowed.
    virtual void SendAudioToMember(const AudioDatagram& datagram) = 0;
    // The same for several datagrams at once, in order (a member may send them with one system call).
    virtual void SendAudioBatchToMember(std::span<const AudioDatagram> datagrams) {
        for (const AudioDatagram& datagram : datagrams) SendAudioToMember(datagram);
    }
    // Registers a function to call after each datagram is queued for TryTakeIncomingAudio, so that a relay
    // can wait for audio instead of polling; nullptr clears it. Once this returns, the previous function is
    // no longer running and is never called again. The default suits members whose queue is never filled.
    virtual void SetAudioArrivedCallback(std::function<void()> callback) { (void)callback; }

    // The shard the member lives on (its sockets and its write path), or is moving to; every member has one.
    // Safe to read from any thread.
    virtual std::size_t Shard() const = 0;
    // On the member's shard, in a move: the shard it is to live on. Rooms list it there from its next join;
    // the member moves there itself once the move is done, and texts handed to it there meanwhile reach it
    // after everything handed to it before.
    virtual void MoveToShard(std::size_t shard) = 0;
};

}  // namespace Program
