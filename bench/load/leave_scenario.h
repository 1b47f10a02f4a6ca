// The mass leave: many idle members of one room close their connections at once; the server's peak memory
// while they leave, how long until all have left, and the memory it keeps afterwards, round after round.
#pragma once

#include "bench/load/run_context.h"

namespace bench {

void RunLeave(RunContext& ctx);

}  // namespace bench
