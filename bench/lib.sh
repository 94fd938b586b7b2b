# Helpers shared by the benchmark scripts; sourced after `cd` to the checkout's root. Every
# process a script starts goes into STARTED_PIDS and is stopped by its PID on exit, with WORK.
STARTED_PIDS=()
WORK=$(mktemp -d /tmp/quenlith-bench.XXXXXX)
cleanup() {
  local pid
  for pid in "${STARTED_PIDS[@]}"; do
    kill -INT "$pid" 2>/dev/null || true
  done
  sleep 0.3
  for pid in "${STARTED_PIDS[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 "$PWD/bench/loadgen.py" free-port; }

wait_for() {  # command...; until it succeeds, for at most 10 s
  local i
  for i in $(seq 1 200); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "gave up waiting for: $*" >&2
  return 1
}

wait_for_http() { wait_for curl -s -o /dev/null "$1"; }  # url
