#!/usr/bin/env bash
# The two record stores side by side in one run: the release binary with the memory store and
# with the Redis store (REDIS_URL, a redis-server started here on a free loopback port), the
# same wrk settings, alternating rounds (memory, Redis, memory, Redis, ...), median of the
# rounds. Prints one table with the load average, since the machine may be shared.
#
#   bench/redis_store.sh            BENCH_DURATION=5 BENCH_ROUNDS=3 BENCH_CONNECTIONS=64
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

DURATION=${BENCH_DURATION:-5}
ROUNDS=${BENCH_ROUNDS:-3}
CONNECTIONS=${BENCH_CONNECTIONS:-64}
WRK_THREADS=${BENCH_WRK_THREADS:-2}
JOBS=${JOBS:-$(nproc)}
STEP_BOUND=180  # seconds; no single step runs longer
GOAL=0.6        # the Redis store keeps at least this share of the memory store's throughput

./scripts/install-deps.sh build bench redis
cmake --preset release >/dev/null
cmake --build --preset release --target quenlith -j "$JOBS" >/dev/null
BINARY=$ROOT/build/release/quenlith

# shellcheck source=bench/lib.sh
source bench/lib.sh

start_service() {  # name, then NAME=value settings; sets SERVICE_PID and SERVICE_PORT
  local dir=$WORK/$1
  shift
  mkdir -p "$dir"
  cp "$BINARY" "$dir/quenlith"
  SERVICE_PORT=$(free_port)
  env PORT="$SERVICE_PORT" LOG_FILE=quenlith.log MAX_RECORDS=10000000 MEMORY_TIMEOUT=3600 "$@" \
    "$dir/quenlith" >/dev/null 2>"$dir/stderr" &
  SERVICE_PID=$!
  STARTED_PIDS+=("$SERVICE_PID")
  wait_for curl -sf "http://127.0.0.1:$SERVICE_PORT/alive"
}

# One wrk run: prints "requests/s p99-in-ms non-2xx-or-socket-errors".
wrk_run() {  # url
  local out
  out=$(timeout "$STEP_BOUND" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --timeout 2s \
    --latency "$1")
  awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0;
      if (v ~ /m$/) return v * 60000; if (v ~ /s$/) return v * 1000; return v
    }
    /^Requests\/sec/ { rps = $2 }
    $1 == "99%" { p99 = ms($2) }
    /Socket errors/ { gsub(",", ""); errors += $4 + $6 + $8 + $10 }
    /Non-2xx/ { errors += $NF }
    END { printf "%.0f %.2f %d\n", rps, p99, errors + 0 }' <<<"$out"
}

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
  if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)

REDIS_PORT=$(free_port)
redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" --appendonly no --dir "$WORK" \
  --loglevel warning >"$WORK/redis.log" 2>&1 &
REDIS_PID=$!
STARTED_PIDS+=("$REDIS_PID")
wait_for redis-cli -p "$REDIS_PORT" ping
REDIS_VERSION=$(redis-server --version | sed -n 's/.*v=\([^ ]*\).*/\1/p')

start_service memory
MEMORY_PORT=$SERVICE_PORT
start_service redis REDIS_URL="redis://127.0.0.1:$REDIS_PORT"
REDIS_SERVICE_PORT=$SERVICE_PORT

new_attempt() {  # port: prints the uuid of a new pending attempt
  curl -s "http://127.0.0.1:$1/requestOIDC?url=http://127.0.0.1:9/site1/auth&appid=radius&host=http://127.0.0.1:$1" |
    sed -n 's/.*"uuid":"\([^"]*\)".*/\1/p'
}

ROWS=()
# Alternates the two stores for one request and adds the medians as one row.
compare() {  # label, target ("UUID" is replaced by a fresh pending attempt of each service)
  local label=$1 memory_rps=() memory_p99=() redis_rps=() redis_p99=() round port name target
  for round in $(seq 1 "$ROUNDS"); do
    for name in memory redis; do
      port=$MEMORY_PORT
      [ "$name" = redis ] && port=$REDIS_SERVICE_PORT
      target=${2/UUID/$(new_attempt "$port")}
      read -r rps p99 errors < <(wrk_run "http://127.0.0.1:$port$target")
      [ "$errors" -eq 0 ] || echo "warning: $label ($name): $errors errors" >&2
      if [ "$name" = memory ]; then memory_rps+=("$rps"); memory_p99+=("$p99")
      else redis_rps+=("$rps"); redis_p99+=("$p99"); fi
      echo "  $label round $round, $name: $rps/s p99 $p99 ms" >&2
    done
  done
  local m r ratio
  m=$(median "${memory_rps[@]}"); r=$(median "${redis_rps[@]}")
  ratio=$(awk -v r="$r" -v m="$m" 'BEGIN { printf "%.2f", r / m }')
  ROWS+=("| $label | $(printf '%.0f/s, p99 %s ms' "$m" "$(median "${memory_p99[@]}")") |\
 $(printf '%.0f/s, p99 %s ms' "$r" "$(median "${redis_p99[@]}")") | $ratio |\
 $(awk -v v="$ratio" -v g="$GOAL" 'BEGIN { print (v >= g) ? "met" : "MISSED" }') |")
}

echo "Memory store against Redis store (redis-server $REDIS_VERSION), ${DURATION}s per run," \
  "$ROUNDS rounds, $CONNECTIONS connections" >&2
compare "GET /checkStatus, pending attempt" "/checkStatus?uuid=UUID"
compare "GET /requestOIDC" \
  "/requestOIDC?url=http://127.0.0.1:9/site1/auth&appid=radius&host=http://127.0.0.1:8099"

LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
{
  echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'). $(nproc) cores. Load average before: $LOAD_BEFORE," \
    "after: $LOAD_AFTER. redis-server $REDIS_VERSION on loopback, no persistence. wrk -t$WRK_THREADS" \
    "-c$CONNECTIONS, ${DURATION} s per run, median of $ROUNDS alternating rounds."
  echo
  echo "| scenario | memory store | Redis store | ratio | >= $GOAL |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${ROWS[@]}"
} | tee "$ROOT/build/release/bench-redis-table.md"
