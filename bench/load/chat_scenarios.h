// The chat scenarios: fan-out in one room stepped up in rate, one member that stops reading, many small
// rooms, a storm of simultaneous handshakes, moves between the small rooms under load and a mix of big and
// small rooms; one measured step of fixed-rate sending and its figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/load/run_context.h"
#include "bench/load/stats.h"

namespace bench {

struct StepResult {
    double rate = 0;  // messages per second per sending client
    double offered_dps = 0;
    double delivered_dps = 0;  // deliveries that arrived inside the window, per second
    Percentiles latency;       // of messages stamped inside the window
    uint64_t expected = 0;
    uint64_t received = 0;
    uint64_t lost = 0;  // expected but not received by the end of the drain
    uint64_t duplicate = 0;
    uint64_t unsent = 0;  // scheduled but never written, since the server held the senders back
    size_t closed = 0;    // active clients whose connection ended by the end of the step
    uint64_t samples_dropped = 0;
    double server_cpu_s = 0;  // inside the window
    double cpu_per_million = 0;
    long hwm_kib = 0;
    double generator_cpu_s = 0;
    double max_lag_ms = 0;  // how far behind their schedule the senders wrote, at worst
    bool passed = false;

    // Steps with moves. Their lost counts only what is certain (see ScoreMoves); stray: lines that reached
    // a member of a room they were not sent to.
    uint64_t moves = 0;             // written inside the window
    uint64_t moves_answered = 0;    // of those, answered GOOD
    uint64_t moves_refused = 0;     // in the whole step
    uint64_t moves_unanswered = 0;  // in the whole step, by the end of the drain
    Percentiles move_latency;       // from the move's write to its GOOD, of the window's moves
    uint64_t stray = 0;
    // Lines of a room a member had left, written after its move out was: the server read them first.
    uint64_t after_leave = 0;
    double after_leave_max_ms = 0;
};

// Every active client sends `rate` messages per second (or its own setup().rate) for warm-up plus
// `measure_s` seconds and scores what its room relays; inactive clients neither send nor count. With
// `move_every_s`, each active client also moves through its setup().tour, one move per that many seconds,
// the movers taking their turns (setup().move_turn) evenly spread over that time.
StepResult RunStep(RunContext& ctx, const ClientList& clients, const std::vector<bool>& active, double rate,
                   double measure_s, double move_every_s = 0);

std::vector<StepResult> RunFanout(RunContext& ctx);
void RunStall(RunContext& ctx, const std::vector<StepResult>& fanout);
std::optional<StepResult> RunRooms(RunContext& ctx);
void RunStorm(RunContext& ctx);
void RunMoves(RunContext& ctx);
std::optional<StepResult> RunMixed(RunContext& ctx);

}  // namespace bench
