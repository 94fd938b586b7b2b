#!/usr/bin/env bash
# GET /alive with metrics off and on (METRICS_ADDRESS set): two services from the release build,
# measured by wrk in alternation (off, on, off, on, ...), median of the rounds. Prints one table
# with the load average before and after, since a busy machine moves the figures.
#
#   bench/metrics.sh                BENCH_DURATION=5 BENCH_ROUNDS=5 BENCH_CONNECTIONS=64
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

DURATION=${BENCH_DURATION:-5}
ROUNDS=${BENCH_ROUNDS:-5}
CONNECTIONS=${BENCH_CONNECTIONS:-64}
JOBS=${JOBS:-$(nproc)}
STEP_BOUND=120  # seconds; no single step runs longer

./scripts/install-deps.sh build bench
cmake --preset release >/dev/null
cmake --build --preset release --target quenlith -j "$JOBS" >/dev/null
BINARY=$ROOT/build/release/quenlith

source bench/lib.sh

# Starts a service from a private directory with the given settings; sets SERVICE_PORT.
start_service() {  # name, then NAME=value settings
  local dir=$WORK/$1
  shift
  mkdir -p "$dir"
  cp "$BINARY" "$dir/quenlith"
  SERVICE_PORT=$(free_port)
  env PORT="$SERVICE_PORT" LOG_FILE=quenlith.log "$@" "$dir/quenlith" >/dev/null 2>"$dir/stderr" &
  STARTED_PIDS+=("$!")
  wait_for_http "http://127.0.0.1:$SERVICE_PORT/alive"
}

wrk_run() {  # port: prints requests/s
  timeout "$STEP_BOUND" wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" --timeout 2s \
    "http://127.0.0.1:$1/alive" | awk '/^Requests\/sec:/ {print $2}'
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
start_service off
OFF_PORT=$SERVICE_PORT
METRICS_PORT=$(free_port)
start_service on METRICS_ADDRESS="127.0.0.1:$METRICS_PORT"
ON_PORT=$SERVICE_PORT
wait_for_http "http://127.0.0.1:$METRICS_PORT/metrics"

off=()
on=()
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round of $ROUNDS" >&2
  off+=("$(wrk_run "$OFF_PORT")")
  on+=("$(wrk_run "$ON_PORT")")
done
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
counted=$(curl -s "http://127.0.0.1:$METRICS_PORT/metrics" |
  awk -F' ' '/^quenlith_http_requests_total\{route="\/alive",code="2xx"\}/ {print $2}')

off_median=$(printf '%s\n' "${off[@]}" | median)
on_median=$(printf '%s\n' "${on[@]}" | median)
echo "GET /alive, $CONNECTIONS connections, wrk -t2, ${DURATION}s per run, median of $ROUNDS alternating rounds"
echo "load average before: $LOAD_BEFORE; after: $LOAD_AFTER; $(nproc) cores"
echo
echo "| metrics | requests/s (median) | all rounds |"
echo "|---|---|---|"
echo "| off | $off_median | ${off[*]} |"
echo "| on | $on_median | ${on[*]} |"
echo
echo "on/off: $(awk -v a="$on_median" -v b="$off_median" 'BEGIN {printf "%.3f", a / b}');" \
  "/alive requests counted by the metrics-on service: $counted"
