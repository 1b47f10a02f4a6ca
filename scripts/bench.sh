#!/usr/bin/env bash
# Builds Release, starts a fresh server in a temporary folder with a config.json of its own, runs the load
# generator's scenarios against it on loopback and stops the server. Arguments go to bench_load (--help).
# The fan-out and many-rooms scenarios then run again, in the same run, against the TCP fan-out reference
# inside bench_load (one thread, epoll, writev), and the server/reference ratios of CPU per delivery and p99
# close the report; --reference none skips that, --reference fanout,stall,rooms adds the stalled reader.
#
#   scripts/bench.sh                                   every scenario and the reference, about seven minutes
#   scripts/bench.sh --scenarios fanout --fanout-rates 5,10,20
#   SERVER_CPUS=0 scripts/bench.sh --scenarios fanout  the server pinned to CPU 0 (taskset -c), the reference too
#   BUILD_DIR=/tmp/b scripts/bench.sh                  build somewhere else than build/release
#   SERVER_BIN=/tmp/old/corvel-server scripts/bench.sh another server binary (an earlier commit's, say)
#   scripts/bench.sh --scenarios leave --leave-clients 3000
#   scripts/bench.sh --scenarios moves,mixed --reference mixed   room moves under load; big and small rooms
#   SERVER_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2 scripts/bench.sh   the server with another allocator
#
# The server's voice room binds UDP port 5000, as do the tests named ports_*. Run as root, the script runs
# itself in a network namespace of its own (loopback only), so that neither disturbs the other; otherwise do
# not run both at once.
set -euo pipefail
if [ "$(id -u)" -eq 0 ] && [ -z "${BENCH_IN_NETNS:-}" ] && command -v unshare >/dev/null; then
    exec unshare -n env BENCH_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
tmp="${TMPDIR:-/tmp}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target corvel-server bench_load
server_bin="${SERVER_BIN:-$build/server/corvel-server}"
load="$build/bench/bench_load"

for arg in "$@"; do
    case "$arg" in -h | --help) exec "$load" --help ;; esac
done
"$load" self-test
"$load" config "$@" >/dev/null  # rejects bad flags before anything starts

# The same lock as the tests that bind the fixed voice-room ports, unless this runs in a namespace of its own.
if [ -z "${BENCH_IN_NETNS:-}" ]; then
    exec 9>"$tmp/corvel-fixed-udp-ports.lock"
    if ! flock -n 9; then
        echo "bench.sh: tests or another bench run hold the fixed UDP ports ($tmp/corvel-fixed-udp-ports.lock)" >&2
        exit 1
    fi
    if ss -Hlun 'sport = :5000' | grep -q .; then
        echo "bench.sh: UDP port 5000 is taken (tests with voice rooms running?); the voice room needs it" >&2
        exit 1
    fi
fi

# Each client costs the server a TCP and a UDP socket: the mass leave of 10,000 needs more than 20,000.
ulimit -Hn 65536 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d "$tmp/corvel-bench.XXXXXX")"
server_pid=""
cleanup() {
    set +e
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid"
        for _ in $(seq 100); do
            kill -0 "$server_pid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$server_pid" 2>/dev/null; then
            echo "bench.sh: the server did not end within 10 s of SIGTERM; killing it"
            kill -KILL "$server_pid"
        fi
        wait "$server_pid" 2>/dev/null
    fi
    exec 8>&- 2>/dev/null
    if [ -n "${KEEP_WORK:-}" ]; then
        echo "bench.sh: server folder kept in $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

# A port leased like the tests' ports: the lock on its file is held (fd 7) while the server lives.
for _ in $(seq 20); do
    read -r port port_lock < <("$load" free-port)
    exec 7>"$port_lock"
    if flock -n 7; then break; fi
    exec 7>&-
    port=""
done
if [ -z "$port" ]; then
    echo "bench.sh: no TCP port could be leased" >&2
    exit 1
fi
cp "$server_bin" "$work/corvel-server"
"$load" config --port "$port" "$@" >"$work/config.json"
# The console reads a FIFO that stays open while fd 8 is held: the end of console input would end the server.
mkfifo "$work/console"
pin=()
if [ -n "${SERVER_CPUS:-}" ]; then pin=(taskset -c "$SERVER_CPUS"); fi
preload=()
if [ -n "${SERVER_PRELOAD:-}" ]; then preload=("LD_PRELOAD=$SERVER_PRELOAD"); fi
(cd "$work" && exec "${pin[@]}" env LC_ALL=C.UTF-8 "${preload[@]}" ./corvel-server <console >server.log 2>&1) &
server_pid=$!
exec 8>"$work/console"

if ! "$load" wait-listening --port "$port" --server-pid "$server_pid" --server-log "$work/server.log"; then
    echo "bench.sh: its console said:" >&2
    tail -n 20 "$work/server.log" >&2
    exit 1
fi

# A pinned server is compared with a reference pinned the same way.
reference_pin=()
if [ -n "${SERVER_CPUS:-}" ]; then reference_pin=(--reference-cpus "$SERVER_CPUS"); fi
"$load" run --port "$port" --server-pid "$server_pid" "${reference_pin[@]}" "$@"
