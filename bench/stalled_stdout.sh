#!/usr/bin/env bash
# Standard output on a pipe nobody reads: the service runs with its standard output on a FIFO
# whose read end is held open and never read, and its log file on; wrk asks GET /alive for a
# while. Reports the p99 of /alive, whether the pipe really filled, and whether the log file has
# a request line for every answer. Prints one JSON line to standard output, progress to standard
# error. Everything stays on 127.0.0.1 and is stopped by its PID.
#
#   bench/stalled_stdout.sh [binary]       default build/release/quenlith (make build)
#   BENCH_STALLED_DURATION=10              seconds of wrk
#   BENCH_CONNECTIONS=64 BENCH_WRK_THREADS=2
#   BENCH_STALLED_METRICS=0                without the metrics listener (then only wrk's count)
#   BENCH_STDOUT_DRAINED=1                 the same with a reader that drains the pipe: the
#                                          figures to compare with
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BINARY=$(realpath "${1:-$ROOT/build/release/quenlith}")
DURATION=${BENCH_STALLED_DURATION:-10}
CONNECTIONS=${BENCH_CONNECTIONS:-64}
WRK_THREADS=${BENCH_WRK_THREADS:-2}
WITH_METRICS=${BENCH_STALLED_METRICS:-1}
DRAIN=${BENCH_STDOUT_DRAINED:-0}
STEP_BOUND=$((DURATION + 120))  # seconds; no single step runs longer

source bench/lib.sh

# Opens the FIFO's read end (which lets the service's open of the write end return) and, unless
# told to drain it, never reads. Every 50 ms it asks the kernel whether a writer would block (a
# write end of its own, polled for POLLOUT, never written to) and how many bytes wait unread, and
# writes "full-samples samples most-unread pipe-capacity" to its report file.
HOLDER='
import fcntl, os, select, signal, struct, sys, termios, time
signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
pipe, report, lifetime, drain = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4] == "1"
fd = os.open(pipe, os.O_RDONLY)
probe = os.open(pipe, os.O_WRONLY | os.O_NONBLOCK)
capacity = fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ)
writable = select.poll()
writable.register(probe, select.POLLOUT)
most = full = samples = 0
deadline = time.monotonic() + lifetime
next_sample = time.monotonic()
while time.monotonic() < deadline:
    if drain:
        if select.select([fd], [], [], 0.01)[0]:
            os.read(fd, 1 << 20)
        if time.monotonic() < next_sample:
            continue
    next_sample = time.monotonic() + 0.05
    unread = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
    most = max(most, unread)
    samples += 1
    full += 0 if writable.poll(0) else 1
    with open(report + ".new", "w", encoding="ascii") as out:
        out.write(f"{full} {samples} {most} {capacity}\n")
    os.replace(report + ".new", report)
    if not drain:
        time.sleep(0.05)
'


dir=$WORK/stalled
mkdir -p "$dir"
cp "$BINARY" "$dir/quenlith"
mkfifo "$dir/stdout.pipe"
python3 -c "$HOLDER" "$dir/stdout.pipe" "$dir/pipe" "$STEP_BOUND" "$DRAIN" &
HOLDER_PID=$!
STARTED_PIDS+=("$HOLDER_PID")

PORT=$(free_port)
settings=(PORT="$PORT" LOG_FILE=quenlith.log)
if [ "$WITH_METRICS" = 1 ]; then
  METRICS_PORT=$(free_port)
  settings+=(METRICS_ADDRESS="127.0.0.1:$METRICS_PORT")
fi
env "${settings[@]}" "$dir/quenlith" >"$dir/stdout.pipe" 2>"$dir/stderr" &
SERVICE_PID=$!
STARTED_PIDS+=("$SERVICE_PID")
# Not /alive, so that every /alive line in the log is one of wrk's requests.
wait_for_http "http://127.0.0.1:$PORT/bench-ready"

echo "GET /alive for ${DURATION}s, $CONNECTIONS connections, standard output on a pipe nobody reads" >&2
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
wrk_out=$(timeout "$STEP_BOUND" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${DURATION}s" \
  --timeout 2s --latency "http://127.0.0.1:$PORT/alive")
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
echo "$wrk_out" | sed 's/^/  /' >&2
read -r completed rps p99 p50 max errors < <(awk '
  function ms(v) {
    if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0;
    if (v ~ /m$/) return v * 60000; if (v ~ /s$/) return v * 1000; return v
  }
  / requests in / { completed = $1 }
  /^Requests\/sec/ { rps = $2 }
  $1 == "50%" { p50 = ms($2) }
  $1 == "99%" { p99 = ms($2) }
  $1 == "Latency" && $2 != "Distribution" { max = ms($4) }
  /Socket errors/ { gsub(",", ""); errors = $4 + $6 + $8 + $10 }
  END { printf "%d %.0f %.2f %.2f %.2f %d\n", completed, rps, p99, p50, max, errors + 0 }' <<<"$wrk_out")
non_2xx=$(awk '/Non-2xx/ { print $NF }' <<<"$wrk_out")

# The pipe filled if the kernel ever said a write would block on it; the service's standard
# output writer then sits in the kernel's pipe write.
read -r full_samples samples most capacity <"$dir/pipe"
blocked_threads=$(for wchan in /proc/"$SERVICE_PID"/task/*/wchan; do
  cat "$wchan" 2>/dev/null && echo
done | grep -c 'pipe_write' || true)

# The service's own count of answered /alive requests: exact, unlike wrk's (below).
answered=
if [ "$WITH_METRICS" = 1 ]; then
  sleep 0.5  # requests still in flight when wrk stopped are answered by now
  answered=$(curl -s "http://127.0.0.1:$METRICS_PORT/metrics" |
    awk '/^quenlith_http_requests_total\{route="\/?alive"/ { n += $2 } END { print n + 0 }')
fi

# Stopped, so every line queued for the file is written: a request line is written after its
# answer, so it may still be queued when the client has the answer.
asked=$(date +%s.%N)
kill -INT "$SERVICE_PID"
timeout 20 tail -s 0.02 --pid="$SERVICE_PID" -f /dev/null || kill -KILL "$SERVICE_PID" 2>/dev/null || true
wait "$SERVICE_PID" 2>/dev/null && exit_status=0 || exit_status=$?
stop_s=$(awk -v a="$asked" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')

log=$dir/quenlith.log
logged=$(grep -c '"/alive"$' "$log" || true)
logged_200=$(grep -cE '\| 200 \|.*"/alive"$' "$log" || true)
dropped_in_file=$(grep -c 'log lines dropped' "$log" || true)
echo "  pipe: full in $full_samples of $samples samples (50 ms apart), at most $most of" \
  "$capacity bytes unread; service threads blocked writing a pipe after wrk: $blocked_threads" >&2
echo "  wrk completed $completed, the service answered ${answered:-?} (metrics), log file has" \
  "$logged /alive lines ($logged_200 with 200), drop notices in the file: $dropped_in_file;" \
  "stop took ${stop_s}s, exit status $exit_status" >&2

python3 -c '
import json, sys
keys = ["completed", "rps", "p99_ms", "p50_ms", "max_ms", "socket_errors", "non_2xx",
        "answered", "logged", "logged_200", "dropped_notices_in_file", "pipe_full_samples",
        "pipe_samples", "pipe_most_unread", "pipe_capacity", "blocked_pipe_writers", "stop_s", "exit_status"]
values = [float(v) if v not in ("",) else None for v in sys.argv[1:len(keys) + 1]]
result = dict(zip(keys, values))
result["load_before"], result["load_after"] = sys.argv[len(keys) + 1:]
print(json.dumps(result))' "$completed" "$rps" "$p99" "$p50" "$max" "$errors" "${non_2xx:-0}" \
  "${answered:-}" "$logged" "$logged_200" "$dropped_in_file" "$full_samples" "$samples" "$most" "$capacity" \
  "$blocked_threads" "$stop_s" "$exit_status" "$LOAD_BEFORE" "$LOAD_AFTER"
