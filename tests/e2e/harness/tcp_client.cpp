// TcpClient: a blocking loopback TCP client with timeouts for end-to-end tests, with readers that split the
// server's back-to-back output (JSON objects, the plain words) and a helper that completes a handshake.
#include "tests/e2e/harness/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll treats a negative timeout as wait forever. With a deadline 5 ms in
// the past this gives 0, so poll only looks at the socket and returns.
int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Length of the JSON object at the start of `text`, or 0 while it is incomplete.
std::size_t CompleteObjectLength(std::string_view text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            // The character after a backslash is consumed without being looked at, so an escaped
            // quote does not end the string and the second of two backslashes does not escape what
            // follows.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return i + 1;
        }
    }
    return 0;
}

// A small independent JSON reader for assertions (the server's own reader is what is under test).
class MiniJson {
public:
    // Only a view is kept, so the text must outlive the reader.
    explicit MiniJson(std::string_view text) : text_(text) {}

    void Ws() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }
    // Skips whitespace first, and that whitespace stays consumed even when the character does not
    // match. Callers use the result to choose between an optional comma and the end of a list.
    bool Eat(char c) {
        Ws();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    void Expect(char c) {
        if (!Eat(c))
            throw std::runtime_error("JSON: expected '" + std::string(1, c) + "' in " + std::string(text_));
    }
    // Picks the sequence length from the size of the code point, then spreads its bits over the
    // lead byte and six-bit continuation bytes. For example, 0xE9 takes the two-byte branch and
    // becomes C3 A9.
    static void AppendUtf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    unsigned Hex4() {
        if (pos_ + 4 > text_.size()) throw std::runtime_error("JSON: short \\u escape");
        unsigned v = std::stoul(std::string(text_.substr(pos_, 4)), nullptr, 16);
        pos_ += 4;
        return v;
    }
    // Decodes the string as it goes and leaves the position just behind the closing quote, so
    // member names and values compare as plain UTF-8 whatever escapes the sender chose.
    std::string String() {
        Expect('"');
        std::string out;
        while (true) {
            if (pos_ >= text_.size()) throw std::runtime_error("JSON: unterminated string");
            char c = text_[pos_++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            char e = text_[pos_++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    unsigned cp = Hex4();
                    // A high surrogate followed by another escape is half of a UTF-16 pair, and
                    // both halves make one code point. D83D and DE00 give 0x10000 + (0x3D << 10) +
                    // 0x200 = 0x1F600.
                    if (cp >= 0xD800 && cp < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
                        pos_ += 2;
                        unsigned lo = Hex4();
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    AppendUtf8(out, cp);
                    break;
                }
                // Covers the quote, the backslash and the slash, which stand for themselves after
                // a backslash.
                default:
                    out += e;
            }
        }
    }
    // Skips any value; returns its string contents when it is a string, nullopt for null, "" otherwise.
    std::optional<std::string> Value() {
        Ws();
        if (pos_ >= text_.size()) throw std::runtime_error("JSON: value expected");
        char c = text_[pos_];
        if (c == '"') return String();
        if (c == '{' || c == '[') {
            // A container is stepped over by matching its brackets, without parsing the members.
            // This lets FindMember pass nested objects whose own keys must not be mistaken for
            // keys of the outer one.
            std::size_t len = CompleteObjectLength(text_.substr(pos_));
            if (len == 0) throw std::runtime_error("JSON: unterminated container");
            pos_ += len;
            return std::string();
        }
        // A number, truth value or null has no closing mark of its own, so it runs to the next
        // comma or closer and then loses its trailing blanks.
        std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' && text_[pos_] != ']') ++pos_;
        std::string_view word = text_.substr(start, pos_ - start);
        while (!word.empty() && (word.back() == ' ' || word.back() == '\n')) word.remove_suffix(1);
        if (word == "null") return std::nullopt;
        return std::string(word);
    }
    std::size_t Pos() const { return pos_; }
    // Lets FindMember return to a value it has already stepped over.
    void Seek(std::size_t p) { pos_ = p; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Positions the reader at the value of the last member named `key`; false when there is none.
bool FindMember(MiniJson& json, std::string_view key) {
    json.Expect('{');
    std::optional<std::size_t> found;
    // An empty object is handled before the loop, because the loop body expects a member name at
    // once.
    if (json.Eat('}')) return false;
    do {
        std::string name = json.String();
        json.Expect(':');
        std::size_t at = json.Pos();
        json.Value();
        if (name == key) found = at;
    } while (json.Eat(','));
    json.Expect('}');
    if (!found) return false;
    json.Seek(*found);
    return true;
}

}  // namespace

TcpClient::TcpClient(int port) : TcpClient(port, Options{}) {}

// Each attempt uses a new socket, and the deadline is checked only after a failed attempt, so at
// least one is made even with a zero timeout. The socket stays blocking until it is connected,
// then becomes non-blocking so that later waits go through poll with a deadline.
TcpClient::TcpClient(int port, const Options& options) {
    // A colon occurs in IPv6 literals but not in IPv4 ones. The host must be a numeric address,
    // since inet_pton resolves no names.
    bool v6 = options.host.find(':') != std::string::npos;
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(port));
        if (inet_pton(AF_INET6, options.host.c_str(), &a->sin6_addr) != 1)
            throw std::runtime_error("bad address " + options.host);
        len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(port));
        if (inet_pton(AF_INET, options.host.c_str(), &a->sin_addr) != 1)
            throw std::runtime_error("bad address " + options.host);
        len = sizeof(sockaddr_in);
    }
    auto deadline = Clock::now() + options.connectTimeout;
    while (true) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        // Both size options must be set before connect, because the handshake itself announces the
        // segment size and settles the window scaling.
        if (options.receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof(options.receiveBuffer));
        if (options.maxSegment > 0)
            ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &options.maxSegment, sizeof(options.maxSegment));
        // Turns off Nagle's algorithm, so a short line goes out at once instead of waiting for
        // earlier data to be acknowledged.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0) break;
        // Saved before close, which may overwrite errno; the message below needs the reason the
        // connect failed.
        int err = errno;
        ::close(fd_);
        fd_ = -1;
        if (Clock::now() >= deadline)
            throw std::runtime_error("connect to " + options.host + ":" + std::to_string(port) + ": " +
                                     std::strerror(err));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

TcpClient::~TcpClient() { Close(); }

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this object. Unread bytes move along with the connection.
TcpClient::TcpClient(TcpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), peerClosed_(other.peerClosed_) {}

TcpClient& TcpClient::operator=(TcpClient&& other) noexcept {
    // Without this check, self-assignment would close the very connection it is meant to keep.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        peerClosed_ = other.peerClosed_;
    }
    return *this;
}

int TcpClient::LocalPort() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// Loops because the non-blocking socket may accept only part of the bytes. One deadline covers the
// whole call, so a peer that stops reading makes it return false after the default timeout,
// possibly with some bytes already sent. It touches neither buffer_ nor peerClosed_, which is what
// allows another thread to read meanwhile.
bool TcpClient::SendRaw(std::string_view bytes) {
    auto deadline = Clock::now() + TcpDefaultTimeout;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a broken connection into an error result; otherwise
        // SIGPIPE would end the test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, RemainingMs(deadline)) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Line and newline are joined first so that they go to the socket in one send.
bool TcpClient::SendLine(std::string_view line) {
    std::string text(line);
    text += '\n';
    return SendRaw(text);
}

// The one place that reads from the socket. It returns after the first successful recv, so callers
// loop until they have enough. A false result has two meanings, timeout or end of stream, and
// callers tell them apart by peerClosed_.
bool TcpClient::Fill(Clock::time_point deadline) {
    if (peerClosed_ || fd_ < 0) return false;
    while (true) {
        char chunk[65536];
        // Tried before any waiting, so data the kernel already holds is picked up even when the
        // deadline has passed.
        ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        // An orderly end and a hard error such as a reset are treated alike. Bytes received
        // earlier stay in buffer_ and can still be read.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            peerClosed_ = true;
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, RemainingMs(deadline));
        if (r == 0) return false;
        if (r < 0 && errno != EINTR) return false;
    }
}

std::optional<std::string> TcpClient::ReadExactly(std::size_t n, TcpTimeout timeout) {
    auto deadline = Clock::now() + timeout;
    // The deadline is fixed once, so a peer sending one byte at a time cannot stretch the wait.
    // Bytes beyond n stay buffered for the next read.
    while (buffer_.size() < n) {
        if (!Fill(deadline)) return std::nullopt;
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
}

std::optional<std::string> TcpClient::ReadJsonObject(TcpTimeout timeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
        if (!buffer_.empty() && buffer_[0] != '{') return std::nullopt;
        // The scan restarts at the front of the buffer after each Fill, so an object split over
        // several packets needs no saved state. An object that is already complete is returned
        // without touching the socket.
        if (std::size_t len = buffer_.empty() ? 0 : CompleteObjectLength(buffer_)) {
            std::string out = buffer_.substr(0, len);
            buffer_.erase(0, len);
            return out;
        }
        if (!Fill(deadline)) return std::nullopt;
    }
}

std::optional<std::string> TcpClient::ReadMessage(TcpTimeout timeout) {
    auto deadline = Clock::now() + timeout;
    while (buffer_.empty()) {
        if (!Fill(deadline)) return std::nullopt;
    }
    // Hands on only the time that is left, so both waits together keep to the caller's timeout.
    if (buffer_[0] == '{') return ReadJsonObject(RemainingMs(deadline) * std::chrono::milliseconds(1));
    while (true) {
        // A plain word has no terminator, so the next object's brace marks its end. With
        // Banned{"Type"... in the buffer, the brace is at index 6 and Banned is returned, while
        // the object stays for the next call.
        std::size_t brace = buffer_.find('{');
        if (brace != std::string::npos || peerClosed_) {
            std::size_t len = brace == std::string::npos ? buffer_.size() : brace;
            std::string out = buffer_.substr(0, len);
            buffer_.erase(0, len);
            return out;
        }
        // If the stream ended instead, the loop runs once more and the branch above hands out the
        // rest.
        if (!Fill(deadline) && !peerClosed_) {
            // Timed out: a plain word that nothing followed is complete as it is.
            std::string out = std::move(buffer_);
            // A moved-from string has unspecified contents, so it is emptied explicitly.
            buffer_.clear();
            return out;
        }
    }
}

std::optional<std::string> TcpClient::ReadUntilClosed(TcpTimeout timeout) {
    auto deadline = Clock::now() + timeout;
    while (!peerClosed_) {
        // A timeout leaves what has arrived in the buffer, so a failing test can still show it.
        if (!Fill(deadline) && !peerClosed_) return std::nullopt;
    }
    return std::exchange(buffer_, std::string());
}

bool TcpClient::WaitForClose(TcpTimeout timeout) {
    auto deadline = Clock::now() + timeout;
    while (!peerClosed_) {
        if (!Fill(deadline) && !peerClosed_) return false;
    }
    return buffer_.empty();
}

std::string TcpClient::ReadFor(TcpTimeout period) {
    auto deadline = Clock::now() + period;
    // Marks where older unread bytes end. With 10 bytes buffered and 5 arriving, the 5 are
    // returned and removed and the 10 stay for the next read.
    std::size_t before = buffer_.size();
    while (Clock::now() < deadline && Fill(deadline)) {
    }
    std::string out = buffer_.substr(before);
    buffer_.erase(before);
    return out;
}

void TcpClient::ShutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Resetting fd_ makes a second call harmless, which matters because the destructor calls this
// again after an explicit Close. Buffered bytes are kept.
void TcpClient::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

namespace {
// Escapes only what JSON requires and passes UTF-8 bytes through as they are, unlike WireString,
// which mirrors the server's stricter escaping.
std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}
}  // namespace

std::string ConnectLine(std::string_view username) {
    return "{\"Username\":" + Quote(username) + ",\"RequestMade\":\"2024-01-01T00:00:00\"}";
}

std::string ChatLine(std::string_view username, std::string_view text, std::string_view sent) {
    return "{\"Type\":\"IncomingMessage\",\"Username\":" + Quote(username) + ",\"Message\":" + Quote(text) +
           ",\"Sent\":" + Quote(sent) + "}";
}

std::string MoveLine(std::string_view username, std::string_view roomName) {
    return "{\"Type\":\"RoomAssignment\",\"Username\":" + Quote(username) +
           ",\"RoomName\":" + Quote(roomName) + "}";
}

// Decodes one UTF-8 code point per pass, then writes it in the first form that applies: plain,
// short escape, or one or two UTF-16 units. The input is expected to be valid UTF-8.
std::string WireString(std::string_view utf8) {
    static const std::string_view plain =
        " !#$%()*,-./:;=?[]^_{}~|@0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string out = "\"";
    // Upper-case hex matters, since the result is compared byte for byte.
    auto unit = [&out](unsigned u) {
        char buf[16];
        std::snprintf(buf, sizeof(buf), "\\u%04X", u);
        out += buf;
    };
    for (std::size_t i = 0; i < utf8.size();) {
        unsigned char b = static_cast<unsigned char>(utf8[i]);
        unsigned cp = b;
        std::size_t len = 1;
        if (b >= 0xF0) {
            cp = b & 0x07, len = 4;
        } else if (b >= 0xE0) {
            cp = b & 0x0F, len = 3;
        } else if (b >= 0xC0) {
            cp = b & 0x1F, len = 2;
        }
        for (std::size_t k = 1; k < len && i + k < utf8.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        // Advanced before the output is chosen, because several branches below continue straight
        // to the next code point.
        i += len;
        // The range check must come first: cut down to a char, 0x141 would look like the letter A.
        if (cp < 0x80 && plain.find(static_cast<char>(cp)) != std::string_view::npos) {
            out += static_cast<char>(cp);
            continue;
        }
        switch (cp) {
            case 0x08:
                out += "\\b";
                continue;
            case 0x09:
                out += "\\t";
                continue;
            case 0x0A:
                out += "\\n";
                continue;
            case 0x0C:
                out += "\\f";
                continue;
            case 0x0D:
                out += "\\r";
                continue;
            case 0x5C:
                out += "\\\\";
                continue;
            default:
                break;
        }
        if (cp > 0xFFFF) {
            // Splits the code point into a surrogate pair. For 0x1F600 the offset is 0xF600, whose
            // upper bits give D83D and whose lower ten bits give DE00.
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out + "\"";
}

std::string OutgoingJson(std::string_view type, std::string_view username, std::string_view message,
                         std::string_view sent) {
    return "{\"Type\":" + WireString(type) + ",\"Username\":" + WireString(username) +
           ",\"Message\":" + WireString(message) + ",\"Sent\":" + WireString(sent) + "}";
}

std::string MoveResponseJson(std::string_view status, const std::vector<std::string>& lines) {
    std::string out =
        "{\"Type\":\"RoomMoveResponse\",\"Status\":" + WireString(status) + ",\"MessageHistory\":[";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += ',';
        out += WireString(lines[i]);
    }
    return out + "]}";
}

// Reads the layout first and the greeting second, in the order the server must send them. Anything
// that arrives after the greeting stays buffered in the returned client.
AdmittedClient Admit(int port, std::string_view username, const TcpClient::Options& options) {
    AdmittedClient admitted{TcpClient(port, options), {}, {}, 0};
    if (!admitted.tcp.SendLine(ConnectLine(username)))
        throw std::runtime_error("Admit: connect line not sent");
    auto layout = admitted.tcp.ReadJsonObject();
    if (!layout)
        throw std::runtime_error("Admit(" + std::string(username) + "): no layout; got '" +
                                 admitted.tcp.Buffered() + "'");
    admitted.layout = *layout;
    auto greeting = admitted.tcp.ReadJsonObject();
    if (!greeting)
        throw std::runtime_error("Admit(" + std::string(username) + "): no greeting; got '" +
                                 admitted.tcp.Buffered() + "'");
    admitted.greeting = *greeting;
    auto udp = JsonField(admitted.layout, "udpport");
    // Checked before stoi, which would accept trailing text and turn 50x into 50.
    if (!udp || udp->empty() || udp->find_first_not_of("0123456789") != std::string::npos)
        throw std::runtime_error("Admit: layout without a numeric udpport: " + admitted.layout);
    admitted.udpPort = std::stoi(*udp);
    return admitted;
}

std::optional<std::string> JsonField(std::string_view objectText, std::string_view key) {
    MiniJson json(objectText);
    if (!FindMember(json, key)) return std::nullopt;
    return json.Value();
}

std::optional<std::vector<std::string>> JsonStringArray(std::string_view objectText, std::string_view key) {
    MiniJson json(objectText);
    if (!FindMember(json, key)) return std::nullopt;
    if (!json.Eat('[')) return std::nullopt;
    std::vector<std::string> out;
    // Needed because Value would read the closing bracket as an empty word, and an empty array
    // would come back with one empty element.
    if (json.Eat(']')) return out;
    do {
        out.push_back(json.Value().value_or(""));
    } while (json.Eat(','));
    json.Expect(']');
    return out;
}

}  // namespace e2e
