// The chat scenarios: fan-out in one room stepped up in rate, one member that stops reading, many small
// rooms, and a storm of simultaneous handshakes; one measured step of fixed-rate sending and its figures.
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
};

// Every active client sends `rate` messages per second for warm-up plus `measure_s` seconds and scores what
// its room relays; inactive clients neither send nor count.
StepResult RunStep(RunContext& ctx, const ClientList& clients, const std::vector<bool>& active, double rate,
                   double measure_s);

std::vector<StepResult> RunFanout(RunContext& ctx);
void RunStall(RunContext& ctx, const std::vector<StepResult>& fanout);
std::optional<StepResult> RunRooms(RunContext& ctx);
void RunStorm(RunContext& ctx);

}  // namespace bench
