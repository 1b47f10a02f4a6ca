// RunContext: what every scenario of a run shares (options, client threads, the observed server process and
// the summary lines); making clients, settling the server between scenarios, and number formatting.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/load/chat_client.h"
#include "bench/load/options.h"
#include "bench/load/stats.h"

namespace bench {

class ReferenceChatServer;

struct RunContext {
    const Options& options;
    IoRunner& runner;
    asio::ip::tcp::endpoint server;
    int baseline_fds = 0;  // descriptors of the idle server
    uint32_t next_step = 1;
    std::vector<std::string> summary;
    const ReferenceChatServer* reference =
        nullptr;             // set: the scenarios run against the in-process reference
    long empty_rss_kib = 0;  // the resident set of the server before any scenario

    ProcSample Probe() const;
    bool Observed() const { return reference != nullptr || options.server_pid > 0; }
};

// Clients named prefix0000, prefix0001, ... spread over the source addresses; `customize` sets room and slot.
ClientList MakeClients(RunContext& ctx, const std::string& prefix, int count,
                       const std::function<void(ClientSetup&, int)>& customize);

// Connects and greets every client, moves each into its room and measures the server idle with them; prints
// one line. False when any failed.
bool JoinAll(RunContext& ctx, const ClientList& clients);

// Closes the clients and waits (bounded) until the server's descriptors are back near the idle count and it
// uses almost no CPU, so that one scenario's aftermath does not weigh on the next.
void Settle(RunContext& ctx, const ClientList& clients);

// "1.23 (1 min), 0.98 (5 min)": other work on the machine shows in every figure.
std::string LoadAverage();
std::string Fixed(double value, int decimals);
std::string Mib(long kib);
// "n/a" when the server is not observed.
std::string IfObserved(const RunContext& ctx, const std::string& text);

}  // namespace bench
