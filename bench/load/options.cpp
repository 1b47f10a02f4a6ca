// Options of the load generator: defaults, command-line parsing, usage text and the names of the rooms
// that the generated server configuration lists. Every loop of the tool takes its bounds from here.
#include "bench/load/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>

namespace bench {
namespace {

// Accepts a number only if the conversion used up the whole text, so "5x" fails because one of two
// characters was read. The limits are inclusive, and errors name the flag so that main can print
// them as they are.
double ToNumber(const std::string& flag, const std::string& text, double min, double max) {
    size_t used = 0;
    double value = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        // After a failed conversion the count is 0, which differs from the length of a text such
        // as "abc", so the check below rejects it with the same message as a value out of range.
        used = 0;
    }
    // std::stod also accepts "inf" and "nan". The finite test is needed for NaN in particular,
    // since both range comparisons are false for it and would let it through.
    if (used != text.size() || !std::isfinite(value) || value < min || value > max) {
        std::ostringstream message;
        message << "--" << flag << ": expected a number from " << min << " to " << max << ", got \"" << text
                << "\"";
        throw std::invalid_argument(message.str());
    }
    return value;
}

// Goes through ToNumber, so "1e3" is accepted as 1000 while "2.5" is refused. The range check
// comes first and its limits are ints, so the cast at the end can't overflow.
int ToInt(const std::string& flag, const std::string& text, int min, int max) {
    double value = ToNumber(flag, text, min, max);
    if (value != std::floor(value)) throw std::invalid_argument("--" + flag + ": expected a whole number");
    return static_cast<int>(value);
}

// Empty parts are dropped: "a,,b," gives two entries and an empty text gives none. Spaces are
// kept, so "fanout, stall" yields " stall", which the callers don't recognise as a scenario.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, ',')) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

// Room names become SQL table names on the server: letters, digits and underscores only.
std::string ToRoomName(const std::string& flag, const std::string& text) {
    // A name has 1 to 40 characters and doesn't start with a digit. The length test comes before
    // text[0] is looked at, and the cast is needed because isdigit and isalnum are undefined for
    // negative char values.
    bool ok = !text.empty() && text.size() <= 40 && !std::isdigit(static_cast<unsigned char>(text[0]));
    for (char c : text) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (!ok) throw std::invalid_argument("--" + flag + ": a room name is letters, digits and '_' only");
    return text;
}

using Setter = std::function<void(Options&, const std::string&)>;

const std::map<std::string, Setter>& Flags() {
    static const std::map<std::string, Setter> flags = {
        {"host",
         [](Options& o, const std::string& v) {
             in_addr addr{};
             if (inet_pton(AF_INET, v.c_str(), &addr) != 1 || (ntohl(addr.s_addr) >> 24) != 127) {
                 throw std::invalid_argument("--host: only IPv4 loopback addresses (127.0.0.0/8)");
             }
             o.host = v;
         }},
        {"port", [](Options& o, const std::string& v) { o.port = ToInt("port", v, 1, 65535); }},
        {"server-pid",
         [](Options& o, const std::string& v) { o.server_pid = ToInt("server-pid", v, 0, 1 << 30); }},
        {"server-log", [](Options& o, const std::string& v) { o.server_log = v; }},
        {"scenarios",
         [](Options& o, const std::string& v) {
             static const std::vector<std::string> known = {"fanout", "stall", "rooms", "storm",
                                                            "voice",  "leave", "moves", "mixed"};
             o.scenarios = SplitList(v);
             for (const auto& s : o.scenarios) {
                 if (std::find(known.begin(), known.end(), s) == known.end()) {
                     throw std::invalid_argument("--scenarios: unknown scenario \"" + s + "\"");
                 }
             }
         }},
        {"reference",
         [](Options& o, const std::string& v) {
             static const std::vector<std::string> known = {"fanout", "stall", "rooms", "mixed"};
             o.reference.clear();
             if (v == "none") return;
             o.reference = SplitList(v);
             for (const auto& s : o.reference) {
                 if (std::find(known.begin(), known.end(), s) == known.end()) {
                     throw std::invalid_argument("--reference: \"" + s +
                                                 "\" is not one of fanout, stall, rooms, mixed (or none)");
                 }
             }
         }},
        {"reference-cpus",
         [](Options& o, const std::string& v) {
             if (v.empty() || v.find_first_not_of("0123456789,-") != std::string::npos)
                 throw std::invalid_argument("--reference-cpus: a CPU list such as 0 or 0-3,6");
             o.reference_cpus = v;
         }},
        {"threads", [](Options& o, const std::string& v) { o.threads = ToInt("threads", v, 1, 64); }},
        {"source-addrs",
         [](Options& o, const std::string& v) { o.source_addrs = ToInt("source-addrs", v, 1, 250); }},
        {"connect-parallel",
         [](Options& o, const std::string& v) {
             o.connect_parallel = ToInt("connect-parallel", v, 1, 100000);
         }},
        {"connect-timeout",
         [](Options& o, const std::string& v) {
             o.connect_timeout_s = ToNumber("connect-timeout", v, 1, 600);
         }},
        {"settle-timeout",
         [](Options& o, const std::string& v) {
             o.settle_timeout_s = ToNumber("settle-timeout", v, 0, 600);
         }},
        {"max-seconds",
         [](Options& o, const std::string& v) { o.max_seconds = ToNumber("max-seconds", v, 10, 86400); }},
        {"warmup", [](Options& o, const std::string& v) { o.warmup_s = ToNumber("warmup", v, 0, 600); }},
        {"step-seconds",
         [](Options& o, const std::string& v) { o.step_s = ToNumber("step-seconds", v, 0.5, 600); }},
        {"drain", [](Options& o, const std::string& v) { o.drain_s = ToNumber("drain", v, 0.1, 600); }},
        {"p99-limit-ms",
         [](Options& o, const std::string& v) { o.p99_limit_ms = ToNumber("p99-limit-ms", v, 0.01, 60000); }},
        {"fanout-clients",
         [](Options& o, const std::string& v) { o.fanout_clients = ToInt("fanout-clients", v, 2, 10000); }},
        {"fanout-rates",
         [](Options& o, const std::string& v) {
             o.fanout_rates.clear();
             for (const auto& part : SplitList(v))
                 o.fanout_rates.push_back(ToNumber("fanout-rates", part, 0.1, 10000));
             if (o.fanout_rates.empty())
                 throw std::invalid_argument("--fanout-rates: give at least one rate");
         }},
        {"stall-rate",
         [](Options& o, const std::string& v) { o.stall_rate = ToNumber("stall-rate", v, 0, 10000); }},
        {"stall-seconds",
         [](Options& o, const std::string& v) { o.stall_s = ToNumber("stall-seconds", v, 0.5, 600); }},
        {"sndbuf", [](Options& o, const std::string& v) { o.sndbuf = ToInt("sndbuf", v, 0, 1 << 26); }},
        {"stall-rcvbuf",
         [](Options& o, const std::string& v) { o.stall_rcvbuf = ToInt("stall-rcvbuf", v, 0, 1 << 26); }},
        {"rooms-clients",
         [](Options& o, const std::string& v) { o.rooms_clients = ToInt("rooms-clients", v, 2, 20000); }},
        {"room-size", [](Options& o, const std::string& v) { o.room_size = ToInt("room-size", v, 2, 1000); }},
        {"rooms-rate",
         [](Options& o, const std::string& v) { o.rooms_rate = ToNumber("rooms-rate", v, 0.1, 1000); }},
        {"rooms-seconds",
         [](Options& o, const std::string& v) { o.rooms_s = ToNumber("rooms-seconds", v, 0.5, 600); }},
        {"move-every",
         [](Options& o, const std::string& v) { o.move_every_s = ToNumber("move-every", v, 0.1, 600); }},
        {"moves-seconds",
         [](Options& o, const std::string& v) { o.moves_s = ToNumber("moves-seconds", v, 0.5, 600); }},
        {"mixed-big",
         [](Options& o, const std::string& v) {
             o.mixed_big.clear();
             for (const auto& part : SplitList(v)) o.mixed_big.push_back(ToInt("mixed-big", part, 2, 5000));
             if (o.mixed_big.size() > 99) throw std::invalid_argument("--mixed-big: at most 99 big rooms");
         }},
        {"mixed-small-rooms",
         [](Options& o, const std::string& v) {
             o.mixed_small_rooms = ToInt("mixed-small-rooms", v, 0, 5000);
         }},
        {"mixed-small-sizes",
         [](Options& o, const std::string& v) {
             o.mixed_small_sizes.clear();
             for (const auto& part : SplitList(v))
                 o.mixed_small_sizes.push_back(ToInt("mixed-small-sizes", part, 2, 1000));
             if (o.mixed_small_sizes.empty())
                 throw std::invalid_argument("--mixed-small-sizes: give at least one size");
         }},
        {"mixed-big-rate",
         [](Options& o, const std::string& v) { o.mixed_big_rate = ToNumber("mixed-big-rate", v, 0.01, 1000); }},
        {"mixed-small-rate",
         [](Options& o, const std::string& v) {
             o.mixed_small_rate = ToNumber("mixed-small-rate", v, 0.01, 1000);
         }},
        {"mixed-seconds",
         [](Options& o, const std::string& v) { o.mixed_s = ToNumber("mixed-seconds", v, 0.5, 600); }},
        {"storm-clients",
         [](Options& o, const std::string& v) { o.storm_clients = ToInt("storm-clients", v, 1, 20000); }},
        {"storm-timeout",
         [](Options& o, const std::string& v) { o.storm_timeout_s = ToNumber("storm-timeout", v, 1, 600); }},
        {"leave-clients",
         [](Options& o, const std::string& v) { o.leave_clients = ToInt("leave-clients", v, 1, 20000); }},
        {"leave-rounds",
         [](Options& o, const std::string& v) { o.leave_rounds = ToInt("leave-rounds", v, 1, 20); }},
        {"leave-after",
         [](Options& o, const std::string& v) { o.leave_after_s = ToNumber("leave-after", v, 0, 600); }},
        {"voice-members",
         [](Options& o, const std::string& v) { o.voice_members = ToInt("voice-members", v, 2, 64); }},
        {"voice-pps", [](Options& o, const std::string& v) { o.voice_pps = ToInt("voice-pps", v, 1, 1000); }},
        {"voice-bytes",
         [](Options& o, const std::string& v) { o.voice_bytes = ToInt("voice-bytes", v, 24, 1400); }},
        {"voice-seconds",
         [](Options& o, const std::string& v) { o.voice_s = ToNumber("voice-seconds", v, 0.5, 600); }},
        {"voice-drain",
         [](Options& o, const std::string& v) { o.voice_drain_s = ToNumber("voice-drain", v, 0.1, 60); }},
        {"lobby-room", [](Options& o, const std::string& v) { o.lobby_room = ToRoomName("lobby-room", v); }},
        {"fanout-room",
         [](Options& o, const std::string& v) { o.fanout_room = ToRoomName("fanout-room", v); }},
        {"room-prefix",
         [](Options& o, const std::string& v) { o.room_prefix = ToRoomName("room-prefix", v); }},
        {"voice-room", [](Options& o, const std::string& v) { o.voice_room = ToRoomName("voice-room", v); }},
        {"big-room-prefix",
         [](Options& o, const std::string& v) { o.big_room_prefix = ToRoomName("big-room-prefix", v); }},
    };
    return flags;
}

// Writes one room as a JSON object on its own line. JSON allows no comma after the final element,
// so the caller must say which room is last. Nothing is escaped: names set by flags have passed
// ToRoomName, and a description must not contain quotes or backslashes.
void AppendRoom(std::string& text, const std::string& name, const std::string& description, bool last,
                int indent) {
    std::string pad(indent, ' ');
    text += pad + "{\"name\": \"" + name + "\", \"description\": \"" + description + "\"}" +
            (last ? "" : ",") + "\n";
}

}  // namespace

Options ParseOptions(int argc, char** argv) {
    Options options;
    int i = 1;
    if (i < argc && argv[i][0] != '-') options.command = argv[i++];
    static const std::vector<std::string> commands = {"run",       "config", "free-port", "wait-listening",
                                                      "self-test", "help"};
    if (std::find(commands.begin(), commands.end(), options.command) == commands.end()) {
        throw std::invalid_argument("unknown command \"" + options.command + "\"");
    }
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            options.command = "help";
            continue;
        }
        if (arg.rfind("--", 0) != 0) throw std::invalid_argument("unexpected argument \"" + arg + "\"");
        std::string name = arg.substr(2);
        std::string value;
        auto eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        } else {
            if (i + 1 >= argc) throw std::invalid_argument("--" + name + " needs a value");
            value = argv[++i];
        }
        auto it = Flags().find(name);
        if (it == Flags().end()) throw std::invalid_argument("unknown flag --" + name);
        it->second(options, value);
    }
    return options;
}

std::string UsageText() {
    Options d;
    std::ostringstream out;
    out << "usage: bench_load [run|config|free-port|wait-listening|self-test] [--flag value ...]\n"
        << "  run        run the scenarios against a server on --host:--port (loopback only)\n"
        << "  config     print the config.json of a bench server (same flags as run)\n"
        << "  free-port  print a TCP port that was free a moment ago and the lock file that leases it; hold\n"
        << "             an flock on that file while a server uses the port (scripts/bench.sh does)\n"
        << "  wait-listening  wait until --server-pid itself listens on --port; fail when it ends or when\n"
        << "             --server-log shows that it could not open the port\n"
        << "  self-test  check the stream splitting, the statistics and the reference, no server needed\n"
        << "flags (defaults in brackets):\n"
        << "  --port [" << d.port << "]  --host [" << d.host
        << "]  --server-pid [none]: CPU and memory figures\n"
        << "  --scenarios [fanout,stall,rooms,storm,voice,leave]  --threads [" << d.threads
        << "]  --source-addrs [" << d.source_addrs << "]\n"
        << "  --reference [fanout,rooms]: scenarios run again against a one-thread epoll server inside\n"
        << "    bench_load, for server/reference ratios (fanout, stall, rooms, mixed, or none)\n"
        << "  --reference-cpus LIST: the CPUs the reference may run on (as taskset -c), for a pinned server\n"
        << "  also --scenarios moves (the many-rooms clients moving room to room) and mixed (big and small\n"
        << "    rooms at once), not run unless named\n"
        << "  --sndbuf [" << d.sndbuf << "]: SO_SNDBUF of every chat client (0: the system's)\n"
        << "  --connect-parallel [" << d.connect_parallel << "]  --connect-timeout [" << d.connect_timeout_s
        << "]  --settle-timeout [" << d.settle_timeout_s << "]  --max-seconds [" << d.max_seconds << "]\n"
        << "  --warmup [" << d.warmup_s << "]  --step-seconds [" << d.step_s << "]  --drain [" << d.drain_s
        << "]  --p99-limit-ms [" << d.p99_limit_ms << "]\n"
        << "  --fanout-clients [" << d.fanout_clients << "]  --fanout-rates [1,2,5,10,20,50,100,200,400]\n"
        << "  --stall-rate [highest passing fan-out rate]  --stall-seconds [" << d.stall_s
        << "]  --stall-rcvbuf [" << d.stall_rcvbuf << "]\n"
        << "  --rooms-clients [" << d.rooms_clients << "]  --room-size [" << d.room_size
        << "]  --rooms-rate [" << d.rooms_rate << "]  --rooms-seconds [" << d.rooms_s << "]\n"
        << "  --move-every [" << d.move_every_s << "] s per client  --moves-seconds [" << d.moves_s
        << "]: each of the windows without and with moves\n"
        << "  --mixed-big [300,300,100,100,100]: big room sizes  --mixed-small-rooms [" << d.mixed_small_rooms
        << "]\n  --mixed-small-sizes [2,5,10,20]: in turn\n"
        << "  --mixed-big-rate [" << d.mixed_big_rate << "]  --mixed-small-rate [" << d.mixed_small_rate
        << "]: msg/s per client  --mixed-seconds [" << d.mixed_s << "]\n"
        << "  --storm-clients [" << d.storm_clients << "]  --storm-timeout [" << d.storm_timeout_s << "]\n"
        << "  --leave-clients [" << d.leave_clients << "]  --leave-rounds [" << d.leave_rounds
        << "]  --leave-after [" << d.leave_after_s << "]\n"
        << "  --voice-members [" << d.voice_members << "]  --voice-pps [" << d.voice_pps
        << "]  --voice-bytes [" << d.voice_bytes << "]  --voice-seconds [" << d.voice_s
        << "]  --voice-drain [" << d.voice_drain_s << "]\n"
        << "  --lobby-room [" << d.lobby_room << "]  --fanout-room [" << d.fanout_room << "]  --room-prefix ["
        << d.room_prefix << "]  --big-room-prefix [" << d.big_room_prefix << "]  --voice-room ["
        << d.voice_room << "]\n"
        << "The voice scenario needs the server's voice room, which binds UDP port 5000: do not run it "
           "while\n"
        << "the tests that bind the fixed voice-room ports run.\n";
    return out.str();
}

bool WantsScenario(const Options& options, const std::string& name) {
    return std::find(options.scenarios.begin(), options.scenarios.end(), name) != options.scenarios.end();
}

// A reference run needs its scenario to be selected too, as the ratios compare both. With
// scenarios "rooms" and reference "fanout,rooms", only rooms qualifies.
bool WantsReference(const Options& options, const std::string& name) {
    return WantsScenario(options, name) &&
           std::find(options.reference.begin(), options.reference.end(), name) != options.reference.end();
}

int SmallRoomCount(const Options& options) {
    return std::max({200, (options.rooms_clients + options.room_size - 1) / options.room_size,
                     options.mixed_small_rooms});
}

// The index counts from 0 and the name from 1, padded to at least three digits: index 0 ends in
// "001", index 999 in "1000". Code that joins small rooms must take the names from here to match
// the generated configuration.
std::string SmallRoomName(const Options& options, int index) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%03d", index + 1);
    return options.room_prefix + digits;
}

std::string BigRoomName(const Options& options, int index) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%02d", index + 1);
    return options.big_room_prefix + digits;
}

std::vector<MixedRoom> MixedRooms(const Options& options) {
    std::vector<MixedRoom> rooms;
    for (size_t i = 0; i < options.mixed_big.size(); ++i)
        rooms.push_back(
            {BigRoomName(options, static_cast<int>(i)), options.mixed_big[i], options.mixed_big_rate});
    const auto& sizes = options.mixed_small_sizes;
    for (int i = 0; i < options.mixed_small_rooms; ++i)
        rooms.push_back({SmallRoomName(options, i), sizes[static_cast<size_t>(i) % sizes.size()],
                         options.mixed_small_rate});
    return rooms;
}

int MixedClientCount(const Options& options) {
    int count = 0;
    for (const auto& room : MixedRooms(options)) count += room.size;
    return count;
}

std::vector<RoomEntry> TextRooms(const Options& options) {
    std::vector<RoomEntry> rooms = {{options.lobby_room, "Where every client starts."},
                                    {options.fanout_room, "One big room."}};
    int count = SmallRoomCount(options);
    for (int i = 0; i < count; ++i) rooms.push_back({SmallRoomName(options, i), "A small room."});
    for (size_t i = 0; i < options.mixed_big.size(); ++i)
        rooms.push_back({BigRoomName(options, static_cast<int>(i)), "A big room."});
    return rooms;
}

// Kept out of TextRooms because the configuration lists voice rooms in an array of their own.
RoomEntry VoiceRoom(const Options& options) { return {options.voice_room, "Voice relay under load."}; }

// Builds the server's JSON by hand from the same options as a run. The server has to be started
// with a configuration made with the same port, room names, client count and room size, otherwise
// the generator would look for rooms that the server doesn't have.
std::string ServerConfigText(const Options& options) {
    std::string text = "{\n";
    // The server name and description are inserted without escaping, so these constants must stay
    // free of quotes and backslashes.
    text += std::string("    \"name\": \"") + kServerName + "\",\n";
    text += std::string("    \"description\": \"") + kServerDescription + "\",\n";
    text += "    \"admins\": [],\n    \"moderators\": [],\n";
    text += "    \"port\": " + std::to_string(options.port) + ",\n";
    text += "    \"whitelist\": [],\n    \"blacklist\": [],\n    \"public\": true,\n";
    text += "    \"pluginsenabled\": false,\n    \"plugins\": [],\n";
    text += "    \"rooms\": [\n";
    auto rooms = TextRooms(options);
    for (size_t i = 0; i < rooms.size(); ++i)
        AppendRoom(text, rooms[i].name, rooms[i].description, i + 1 == rooms.size(), 8);
    text += "    ],\n    \"voicerooms\": [\n";
    // There is exactly one voice room, so it is also the last entry and gets no comma.
    AppendRoom(text, VoiceRoom(options).name, VoiceRoom(options).description, true, 8);
    text += "    ]\n}\n";
    return text;
}

}  // namespace bench
