// Options of the load generator: defaults, command-line parsing, usage text and the names of the rooms
// that the generated server configuration lists. Every loop of the tool takes its bounds from here.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct Options {
    std::string command = "run";  // run | config | free-port | wait-listening | self-test | help

    // Target (loopback only) and what to observe.
    std::string host = "127.0.0.1";
    int port = 3000;
    int server_pid = 0;      // 0: no CPU or memory figures
    std::string server_log;  // wait-listening: the server's console output
    std::vector<std::string> scenarios = {"fanout", "stall", "rooms", "storm", "voice", "leave"};
    // Of those, the ones run again against the in-process reference server, to compare with.
    std::vector<std::string> reference = {"fanout", "rooms"};
    // The CPUs the reference's thread may run on ("0", "0-3,6"; empty: any), to compare with a pinned server.
    std::string reference_cpus;

    // The generator itself.
    int threads = 6;
    int source_addrs = 4;  // clients spread over 127.0.0.1 .. 127.0.0.N
    int connect_parallel = 200;
    // SO_SNDBUF of every chat client (0: the system's, which grows to megabytes): how soon a server that
    // reads more slowly holds the sender back.
    int sndbuf = 16 * 1024;
    double connect_timeout_s = 60;
    double settle_timeout_s = 30;
    double max_seconds = 900;  // hard limit of a whole run

    // Chat steps.
    double warmup_s = 1;
    double step_s = 4;
    double drain_s = 5;
    double p99_limit_ms = 100;

    int fanout_clients = 100;
    std::vector<double> fanout_rates = {1,  2,   5,   10, 20,
                                        50, 100, 200, 400};  // messages per second per client

    double stall_rate = 0;  // 0: the highest fan-out rate that passed
    double stall_s = 8;
    int stall_rcvbuf = 4096;

    int rooms_clients = 2000;
    int room_size = 10;
    double rooms_rate = 2;
    double rooms_s = 5;

    // Moves under load: the many-rooms clients, each moving to the next room this often.
    double move_every_s = 5;
    double moves_s = 10;  // each of the two windows, without and with moves

    // Mixed room sizes: a few big rooms and many small ones, each kind at its own rate per client.
    std::vector<int> mixed_big = {300, 300, 100, 100, 100};
    int mixed_small_rooms = 150;
    std::vector<int> mixed_small_sizes = {2, 5, 10, 20};  // in turn
    double mixed_big_rate = 0.2;
    double mixed_small_rate = 1.5;
    double mixed_s = 5;

    int storm_clients = 2000;
    double storm_timeout_s = 60;

    int leave_clients = 10000;
    int leave_rounds = 2;
    double leave_after_s = 10;  // how long the memory after the leave is watched

    int voice_members = 8;
    int voice_pps = 50;
    int voice_bytes = 160;
    double voice_s = 10;
    double voice_drain_s = 1;

    // Room names of the generated configuration.
    std::string lobby_room = "Lobby";
    std::string fanout_room = "Fanout";
    std::string room_prefix = "Room";
    std::string big_room_prefix = "Big";
    std::string voice_room = "VoiceBench";
};

// Throws std::invalid_argument naming the offending flag.
Options ParseOptions(int argc, char** argv);
std::string UsageText();

bool WantsScenario(const Options& options, const std::string& name);
bool WantsReference(const Options& options, const std::string& name);

// The small rooms of the many-rooms scenario: Room001, Room002, ... (at least 200 of them).
int SmallRoomCount(const Options& options);
std::string SmallRoomName(const Options& options, int index);  // index from 0
// The big rooms of the mixed scenario: Big01, Big02, ...
std::string BigRoomName(const Options& options, int index);

// The rooms of the mixed scenario, big ones first: each with its members and their rate per client.
struct MixedRoom {
    std::string name;
    int size = 0;
    double rate = 0;
};
std::vector<MixedRoom> MixedRooms(const Options& options);
int MixedClientCount(const Options& options);

struct RoomEntry {
    std::string name;
    std::string description;
};
// The text rooms of the generated configuration in their order (the lobby first), and its one voice room.
std::vector<RoomEntry> TextRooms(const Options& options);
RoomEntry VoiceRoom(const Options& options);
inline constexpr const char* kServerName = "Corvel Bench";
inline constexpr const char* kServerDescription = "Server under the load generator.";

// The config.json text of a bench server: the lobby first (it is the default room), the fan-out room,
// the small rooms and one voice room; public, no lists, no plug-ins.
std::string ServerConfigText(const Options& options);

}  // namespace bench
