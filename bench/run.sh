#!/usr/bin/env bash
# The benchmark suite: builds the release binary, runs every scenario on loopback against it and,
# for throughput, against nginx with the same wrk settings (alternating, median of the rounds),
# and prints one table. Everything it starts it stops; every step is bounded in time.
#
#   bench/run.sh                    the whole suite (about 6.5 minutes on 2 cores)
#   BENCH_DURATION=5 BENCH_ROUNDS=3 seconds per wrk run, rounds per throughput figure
#   BENCH_MICRO=1                   also run the Google Benchmark program of the hot functions
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

DURATION=${BENCH_DURATION:-5}
ROUNDS=${BENCH_ROUNDS:-3}
WRK_THREADS=${BENCH_WRK_THREADS:-2}
JOBS=${JOBS:-$(nproc)}
LOADGEN=(python3 "$ROOT/bench/loadgen.py")
STEP_BOUND=180  # seconds; no single step runs longer

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)

./scripts/install-deps.sh build bench
cmake --preset release -DQUENLITH_BUILD_BENCH=ON >/dev/null
cmake --build --preset release --target quenlith quenlith_micro_bench -j "$JOBS" >/dev/null
BINARY=$ROOT/build/release/quenlith

source bench/lib.sh

# The token client must reach the loopback endpoint directly.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

# Starts the service from a private directory (its config and log file land there) with the
# given settings; standard output to /dev/null, log file on. Sets SERVICE_PID and SERVICE_PORT.
start_service() {  # name, then NAME=value settings
  local name=$1
  shift
  local dir=$WORK/$name
  mkdir -p "$dir"
  cp "$BINARY" "$dir/quenlith"
  SERVICE_PORT=$(free_port)
  env PORT="$SERVICE_PORT" LOG_FILE=quenlith.log "$@" "$dir/quenlith" >/dev/null 2>"$dir/stderr" &
  SERVICE_PID=$!
  STARTED_PIDS+=("$SERVICE_PID")
  wait_for_http "http://127.0.0.1:$SERVICE_PORT/alive"
}

stop_process() {  # pid
  kill -INT "$1" 2>/dev/null || true
  timeout 10 tail --pid="$1" -f /dev/null || kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

start_token_endpoint() {  # delay in seconds; sets TOKEN_PID and TOKEN_PORT
  local ready=$WORK/token-ready.$RANDOM
  "${LOADGEN[@]}" token-endpoint --delay "$1" --ready-file "$ready" --lifetime 1800 &
  TOKEN_PID=$!
  STARTED_PIDS+=("$TOKEN_PID")
  local i
  for i in $(seq 1 200); do
    [ -s "$ready" ] && break
    sleep 0.05
  done
  TOKEN_PORT=$(cat "$ready")
}

new_attempt() {  # port, token port: prints the uuid of a new pending attempt
  curl -s "http://127.0.0.1:$1/requestOIDC?url=http://127.0.0.1:$2/site1/auth&appid=radius&host=http://127.0.0.1:$1" |
    sed -n 's/.*"uuid":"\([^"]*\)".*/\1/p'
}

# One wrk run: prints "requests/s p99-in-ms errors".
wrk_run() {  # url, connections
  local out
  out=$(timeout "$STEP_BOUND" wrk -t"$WRK_THREADS" -c"$2" -d"${DURATION}s" --timeout 2s --latency "$1")
  awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0;
      if (v ~ /m$/) return v * 60000; if (v ~ /s$/) return v * 1000; return v
    }
    /^Requests\/sec/ { rps = $2 }
    $1 == "99%" { p99 = ms($2) }
    /Socket errors/ { gsub(",", ""); errors = $4 + $6 + $8 + $10 }
    END { printf "%.0f %.2f %d\n", rps, p99, errors + 0 }' <<<"$out"
}

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
  if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ROWS=()
row() { ROWS+=("| $1 | $2 | $3 | $4 | $5 | $6 |"); }
verdict() { awk -v v="$1" -v t="$2" -v dir="$3" 'BEGIN {
  ok = (dir == ">=") ? (v >= t) : (v <= t); print ok ? "met" : "MISSED" }'; }

# --- nginx, the baseline ---------------------------------------------------------------------

NGINX_DIR=$WORK/nginx
mkdir -p "$NGINX_DIR/tmp"
NGINX_PORT=$(free_port)

# Throughput: one service, one nginx, both up for the whole section.
start_service throughput MAX_RECORDS=10000000
THROUGHPUT_PORT=$SERVICE_PORT
THROUGHPUT_PID=$SERVICE_PID
start_token_endpoint 0
FAST_TOKEN_PORT=$TOKEN_PORT
# nginx answers /requestOIDC with a fixed body of the same size as ours.
LOGIN_BODY=$(curl -s "http://127.0.0.1:$THROUGHPUT_PORT/requestOIDC?url=http://127.0.0.1:$FAST_TOKEN_PORT/site1/auth&appid=radius&host=http://127.0.0.1:$THROUGHPUT_PORT")

cat >"$NGINX_DIR/nginx.conf" <<EOF
worker_processes auto;
pid $NGINX_DIR/nginx.pid;
error_log $NGINX_DIR/error.log;
events { worker_connections 4096; }
http {
  access_log $NGINX_DIR/access.log;
  client_body_temp_path $NGINX_DIR/tmp/body;
  proxy_temp_path $NGINX_DIR/tmp/proxy;
  fastcgi_temp_path $NGINX_DIR/tmp/fastcgi;
  uwsgi_temp_path $NGINX_DIR/tmp/uwsgi;
  scgi_temp_path $NGINX_DIR/tmp/scgi;
  # Like ours, a connection serves any number of requests.
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /alive { return 200; }
    location = /checkStatus {
      default_type "application/json; charset=utf-8";
      return 200 '{"authenticated":false}';
    }
    location = /requestOIDC {
      default_type "application/json; charset=utf-8";
      return 200 '$LOGIN_BODY';
    }
  }
}
EOF
nginx -p "$NGINX_DIR" -c "$NGINX_DIR/nginx.conf" -e "$NGINX_DIR/error.log" -g 'daemon off;' &
NGINX_PID=$!
STARTED_PIDS+=("$NGINX_PID")
wait_for_http "http://127.0.0.1:$NGINX_PORT/alive"
NGINX_VERSION=$(nginx -v 2>&1 | sed 's/^nginx version: //')

# Runs ours, nginx, ours, nginx, ... and adds the medians as one row.
compare() {  # label, our target, nginx target, connections, ratio target, pending-uuid flag
  local label=$1 ours_target=$2 nginx_target=$3 conns=$4 goal=$5 fresh=${6:-}
  local ours_rps=() ours_p99=() nginx_rps=() nginx_p99=() round result uuid target
  for round in $(seq 1 "$ROUNDS"); do
    target=$ours_target
    if [ -n "$fresh" ]; then
      # A fresh attempt each round, so it cannot expire during the section.
      uuid=$(new_attempt "$THROUGHPUT_PORT" "$FAST_TOKEN_PORT")
      target="${ours_target}${uuid}"
    fi
    read -r rps p99 errors < <(wrk_run "http://127.0.0.1:$THROUGHPUT_PORT$target" "$conns")
    ours_rps+=("$rps"); ours_p99+=("$p99")
    [ "$errors" -eq 0 ] || echo "warning: $label (ours): $errors socket errors" >&2
    read -r rps p99 errors < <(wrk_run "http://127.0.0.1:$NGINX_PORT$nginx_target" "$conns")
    nginx_rps+=("$rps"); nginx_p99+=("$p99")
    [ "$errors" -eq 0 ] || echo "warning: $label (nginx): $errors socket errors" >&2
    echo "  $label round $round: ours ${ours_rps[-1]}/s p99 ${ours_p99[-1]} ms," \
      "nginx ${nginx_rps[-1]}/s p99 ${nginx_p99[-1]} ms" >&2
  done
  local o n op np ratio
  o=$(median "${ours_rps[@]}"); n=$(median "${nginx_rps[@]}")
  op=$(median "${ours_p99[@]}"); np=$(median "${nginx_p99[@]}")
  ratio=$(awk -v o="$o" -v n="$n" 'BEGIN { printf "%.2f", o / n }')
  row "$label" "$(printf '%.0f/s, p99 %s ms' "$o" "$op")" "$(printf '%.0f/s, p99 %s ms' "$n" "$np")" \
    "$ratio" ">= $goal" "$(verdict "$ratio" "$goal" ">=")"
}

echo "Throughput: ours against nginx $NGINX_VERSION, ${DURATION}s per run, $ROUNDS rounds" >&2
compare "GET /alive, 64 connections" /alive /alive 64 1.1
compare "GET /alive, 256 connections" /alive /alive 256 1.1
compare "GET /checkStatus, pending attempt" "/checkStatus?uuid=" /checkStatus 64 1.1 fresh
compare "GET /checkStatus, unknown uuid" "/checkStatus?uuid=unknown0000000000000000000000" \
  /checkStatus 64 0.9
compare "GET /requestOIDC (MAX_RECORDS 10,000,000)" \
  "/requestOIDC?url=http://127.0.0.1:$FAST_TOKEN_PORT/site1/auth&appid=radius&host=http://127.0.0.1:$THROUGHPUT_PORT" \
  /requestOIDC 64 0.8

stop_process "$NGINX_PID"

echo "Whole logins against a fast token endpoint" >&2
login_rates=()
for round in $(seq 1 "$ROUNDS"); do
  result=$(timeout "$STEP_BOUND" "${LOADGEN[@]}" logins --port "$THROUGHPUT_PORT" \
    --token-port "$FAST_TOKEN_PORT" --duration "$DURATION" --workers 32)
  echo "  round $round: $result" >&2
  login_rates+=("$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["logins_per_s"])' "$result")")
done
row "Whole logins (requestOIDC, callback, checkStatus), fast token endpoint, 32 clients" \
  "$(printf '%.0f logins/s' "$(median "${login_rates[@]}")")" "" "" "report" "-"
stop_process "$THROUGHPUT_PID"
stop_process "$TOKEN_PID"

# --- 2,000 callbacks at once against a token endpoint that answers after 1 s -----------------

echo "2,000 callbacks at once" >&2
start_token_endpoint 1
start_service burst MAX_RECORDS=100000
result=$(timeout "$STEP_BOUND" "${LOADGEN[@]}" burst --port "$SERVICE_PORT" --token-port "$TOKEN_PORT" \
  --count 2000 --probe-lead 0.2 --probe-duration 2.5)
read -r burst_s burst_ok burst_p99 < <(python3 -c '
import json, sys
r = json.loads(sys.argv[1])
print(r["all_answered_s"], r["statuses"].get("200", 0), r["probe"]["p99_ms"])' "$result")
echo "  $result" >&2
row "2,000 callbacks at once, token endpoint answers after 1 s: time until all answered" \
  "$(printf '%.2f s (%d of 2000 answered 200)' "$burst_s" "$burst_ok")" "" "" "<= 1.3 s" \
  "$(verdict "$burst_s" 1.3 "<=")"
row "... /checkStatus p99 meanwhile (one poller, every 2 ms)" "$(printf '%.2f ms' "$burst_p99")" \
  "" "" "<= 10 ms" "$(verdict "$burst_p99" 10 "<=")"
stop_process "$SERVICE_PID"
stop_process "$TOKEN_PID"

# --- standard output on a pipe nobody reads -------------------------------------------------

echo "Standard output on a pipe nobody reads" >&2
result=$(timeout "$STEP_BOUND" bench/stalled_stdout.sh "$BINARY")
echo "  $result" >&2
read -r stalled_p99 stalled_rps stalled_completed stalled_answered stalled_logged stalled_full \
  stalled_samples < <(python3 -c '
import json, sys
r = json.loads(sys.argv[1])
print(r["p99_ms"], r["rps"], int(r["completed"]), int(r["answered"]), int(r["logged"]),
      int(r["pipe_full_samples"]), int(r["pipe_samples"]))' "$result")
row "GET /alive, 64 connections, 10 s, standard output on a pipe nobody reads (full in $stalled_full of $stalled_samples samples)" \
  "$(printf '%.0f/s, p99 %.2f ms' "$stalled_rps" "$stalled_p99")" "" "" "p99 <= 10 ms" \
  "$(verdict "$stalled_p99" 10 "<=")"
stalled_ok=$([ "$stalled_logged" -eq "$stalled_answered" ] && [ "$stalled_logged" -ge "$stalled_completed" ] &&
  echo met || echo MISSED)
row "... request lines in the log file" \
  "$stalled_logged (service answered $stalled_answered, wrk completed $stalled_completed)" "" "" \
  "one per answer" "$stalled_ok"

# --- memory ------------------------------------------------------------------------------------

echo "100,000 pending attempts" >&2
start_service pending MAX_RECORDS=1000000 MEMORY_TIMEOUT=3600
result=$(timeout "$STEP_BOUND" "${LOADGEN[@]}" pending --port "$SERVICE_PORT" --token-port 9 \
  --pid "$SERVICE_PID" --count 100000)
echo "  $result" >&2
per_attempt=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["bytes_per_attempt"])' "$result")
row "100,000 pending attempts: resident memory per attempt" "$(printf '%.0f bytes' "$per_attempt")" \
  "" "" "<= 500 bytes" "$(verdict "$per_attempt" 500 "<=")"
stop_process "$SERVICE_PID"

echo "10,000 idle keep-alive connections" >&2
start_service idle
result=$(timeout "$STEP_BOUND" "${LOADGEN[@]}" idle --port "$SERVICE_PORT" --pid "$SERVICE_PID" \
  --count 10000)
echo "  $result" >&2
read -r per_connection served served_again < <(python3 -c '
import json, sys
r = json.loads(sys.argv[1])
print(r["bytes_per_connection"], r["served"], r["served_again"])' "$result")
per_kib=$(awk -v b="$per_connection" 'BEGIN { printf "%.2f", b / 1024 }')
idle_ok=$(verdict "$per_kib" 10 "<=")
[ "$served" -eq 10000 ] && [ "$served_again" -eq 10000 ] || idle_ok=MISSED
row "10,000 idle keep-alive connections: resident memory per connection" \
  "$per_kib KiB (served $served, again $served_again)" "" "" "<= 10 KiB, all served" "$idle_ok"
stop_process "$SERVICE_PID"

# --- start and stop ------------------------------------------------------------------------------

echo "Start and stop" >&2
mkdir -p "$WORK/lifecycle"
cp "$BINARY" "$WORK/lifecycle/quenlith"
result=$(timeout "$STEP_BOUND" "${LOADGEN[@]}" lifecycle --binary "$WORK/lifecycle/quenlith" --runs 7)
echo "  $result" >&2
read -r start_ms stop_ms < <(python3 -c '
import json, sys
r = json.loads(sys.argv[1])
print(r["start_ms"], r["stop_ms"])' "$result")
row "Start until the first /alive answers 200 (median of 7)" "$(printf '%.1f ms' "$start_ms")" \
  "" "" "<= 50 ms" "$(verdict "$start_ms" 50 "<=")"
row "SIGINT until exit when idle (median of 7)" "$(printf '%.1f ms' "$stop_ms")" "" "" \
  "<= 100 ms" "$(verdict "$stop_ms" 100 "<=")"

# --- the table -----------------------------------------------------------------------------------

{
  echo
  echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'); machine: $(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GiB;" \
    "nginx $NGINX_VERSION; load average before the run: $LOAD_BEFORE;" \
    "wrk -t$WRK_THREADS, ${DURATION}s per run, median of $ROUNDS alternating rounds."
  echo
  echo "| scenario | ours | nginx | ratio | target | |"
  echo "|---|---|---|---|---|---|"
  printf '%s\n' "${ROWS[@]}"
} | tee "$ROOT/build/release/bench-table.md"

if [ "${BENCH_MICRO:-0}" = 1 ]; then
  "$ROOT/build/release/bench/micro/quenlith_micro_bench" --benchmark_min_time=0.2
fi
