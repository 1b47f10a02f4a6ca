// TcpClient: a blocking loopback TCP client with timeouts for end-to-end tests, with readers that split the
// server's back-to-back output (JSON objects, the plain words) and a helper that completes a handshake.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

using TcpTimeout = std::chrono::milliseconds;
inline constexpr TcpTimeout TcpDefaultTimeout = std::chrono::seconds(20);

// One TCP connection. Every read waits at most its timeout; no read ever blocks forever.
// Not thread-safe, except that one thread may send (SendRaw/SendLine) while one other thread reads.
class TcpClient {
public:
    struct Options {
        std::string host = "127.0.0.1";  // "::1" for IPv6
        // When > 0, SO_RCVBUF is set to this many bytes before connecting (a small window for a client that
        // stops reading).
        int receiveBuffer = 0;
        // When > 0, TCP_MAXSEG is set to this many bytes before connecting: small segments keep the server's
        // send buffer small too, so that a client that stops reading fills it with little data.
        int maxSegment = 0;
        TcpTimeout connectTimeout = TcpDefaultTimeout;
    };

    // Connects to host:port; retries refused connections until the timeout, then throws std::runtime_error.
    explicit TcpClient(int port);
    TcpClient(int port, const Options& options);
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;
    TcpClient(TcpClient&& other) noexcept;
    TcpClient& operator=(TcpClient&& other) noexcept;

    int Fd() const { return fd_; }
    int LocalPort() const;

    // Writes all bytes (blocking). False when the connection is broken.
    bool SendRaw(std::string_view bytes);
    // SendRaw(line + "\n").
    bool SendLine(std::string_view line);

    // Exactly n bytes; nullopt when they did not all arrive within the timeout or the stream ended first
    // (what did arrive stays buffered for the next read).
    std::optional<std::string> ReadExactly(std::size_t n, TcpTimeout timeout = TcpDefaultTimeout);
    // One whole JSON object: skips nothing, so the next byte must be '{' (else nullopt and the bytes stay).
    // The object ends where the brace depth, counted outside strings (escapes honoured), returns to zero.
    std::optional<std::string> ReadJsonObject(TcpTimeout timeout = TcpDefaultTimeout);
    // The next unit of server output: a JSON object, or else the plain bytes up to the next '{' or the end of
    // the stream (e.g. "Banned", "Disconnect"). nullopt when nothing complete arrives within the timeout.
    std::optional<std::string> ReadMessage(TcpTimeout timeout = TcpDefaultTimeout);
    // Every byte until the peer ends the stream (EOF or reset); nullopt when it is still open at the timeout.
    std::optional<std::string> ReadUntilClosed(TcpTimeout timeout = TcpDefaultTimeout);
    // True when the peer ended the stream within the timeout with no byte left unread in between.
    bool WaitForClose(TcpTimeout timeout = TcpDefaultTimeout);
    // Waits for the quiet period and returns what arrived meanwhile (empty when nothing did). For checks that
    // something is NOT sent; keep the period short and never assert on timing with it.
    std::string ReadFor(TcpTimeout period);
    // Bytes received but not yet handed out.
    const std::string& Buffered() const { return buffer_; }
    // True once the peer's end of stream (or a reset) has been seen.
    bool PeerClosed() const { return peerClosed_; }

    // Half-close (no more bytes from us) and full close.
    void ShutdownWrite();
    void Close();

private:
    // Reads whatever is available into buffer_, waiting until the deadline. False on timeout or end of
    // stream.
    bool Fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
    bool peerClosed_ = false;
};

// The connect line: {"Username":<name>,"RequestMade":"2024-01-01T00:00:00"} (the name JSON-quoted).
std::string ConnectLine(std::string_view username);
// An "IncomingMessage" chat line from `username` with the text and the "Sent" value given.
std::string ChatLine(std::string_view username, std::string_view text,
                     std::string_view sent = "2024-03-05T14:07:09");
// A "RoomAssignment" line.
std::string MoveLine(std::string_view username, std::string_view roomName);

// The server's JSON text of a string (quotes included), escaped as every record it writes is: only the 87
// plain printable ASCII characters as themselves; \b \t \n \f \r and \\ short; everything else as \uXXXX
// (upper-case hex, UTF-16 code units). For expected texts in byte-exact assertions.
std::string WireString(std::string_view utf8);
// The relayed text of a message: {"Type":..,"Username":..,"Message":..,"Sent":"<sent>"}.
std::string OutgoingJson(std::string_view type, std::string_view username, std::string_view message,
                         std::string_view sent);
// A RoomMoveResponse: {"Type":"RoomMoveResponse","Status":<status>,"MessageHistory":[<lines>]}.
std::string MoveResponseJson(std::string_view status, const std::vector<std::string>& lines = {});

// A client that completed the handshake: the layout and greeting as received, the "udpport" it announced.
struct AdmittedClient {
    TcpClient tcp;
    std::string layout;    // the RoomDefinedSchema text
    std::string greeting;  // the RoomMoveResponse text
    int udpPort = 0;
};

// Connects, sends ConnectLine(username), reads the layout and the greeting; throws std::runtime_error (with
// what arrived) when either is missing or the layout has no numeric "udpport".
AdmittedClient Admit(int port, std::string_view username, const TcpClient::Options& options = {});

// The value of a member of a JSON object's text (the last one of that name): a string's contents, a number's
// or truth value's raw text, "" for an object or array; nullopt when the member is null or missing. Throws on
// text that is no object. For assertions on single fields; compare whole texts where the bytes matter.
std::optional<std::string> JsonField(std::string_view objectText, std::string_view key);
// The elements of an array member of strings (e.g. "MessageHistory"); null elements as "".
std::optional<std::vector<std::string>> JsonStringArray(std::string_view objectText, std::string_view key);

}  // namespace e2e
