// The `self-test` command: checks, without a server, the parts whose faults would silently corrupt the
// figures (splitting the stream into frames, reading the stamps, the percentiles).
#pragma once

namespace bench {

// Prints each failed check; returns the process exit code (0 when all passed).
int RunSelfTest();

}  // namespace bench
