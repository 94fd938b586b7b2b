#!/usr/bin/env bash
# Soak test on loopback: whole logins (start, redirect, callback against a fake token endpoint,
# status polls) at a steady rate for a bounded time, then a report of errors, resident memory
# and open file descriptors of the service.
#
#   bench/soak.sh                 3 minutes, 20 logins a second, 5 polls each
#   MINUTES=10 RATE=50 bench/soak.sh
#
# The store is sized so that the steady number of live records (RATE x MEMORY_TIMEOUT) stays
# below MAX_RECORDS: every refusal would be an error. Memory must level off once the store has
# filled to that steady size; descriptors must come back to where they started.
set -euo pipefail

MINUTES=${MINUTES:-3}  # whole numbers
RATE=${RATE:-20}  # whole numbers
POLLS=${POLLS:-5}
MEMORY_TIMEOUT=${MEMORY_TIMEOUT:-20}
MEMORY_CLEANUP_INTERVAL=${MEMORY_CLEANUP_INTERVAL:-5}
MAX_RECORDS=${MAX_RECORDS:-1000}
SAMPLE_SECONDS=${SAMPLE_SECONDS:-10}
root=$(cd "$(dirname "$0")/.." && pwd)
BINARY=${BINARY:-$root/build/release/quenlith}

[ -x "$BINARY" ] || { echo "no service binary at $BINARY (make build)" >&2; exit 2; }
if (( RATE * MEMORY_TIMEOUT >= MAX_RECORDS )); then
  echo "RATE x MEMORY_TIMEOUT must stay below MAX_RECORDS" >&2; exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quenlith-soak.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$root/bench/soak.py" endpoint "$work/endpoint.port" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/endpoint.port" ] && break; sleep 0.1; done
endpoint_port=$(cat "$work/endpoint.port")

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir "$work/bin"
cp "$BINARY" "$work/bin/quenlith"
cat > "$work/bin/config" <<CONFIG
MEMORY_TIMEOUT=$MEMORY_TIMEOUT
MEMORY_CLEANUP_INTERVAL=$MEMORY_CLEANUP_INTERVAL
MAX_RECORDS=$MAX_RECORDS
PORT=$port
OIDC_AUTHORIZE_ENDPOINT=OidcToken.aspx
LOG_FILE=quenlith.log
OVERRIDE_HOST=http://127.0.0.1:$port
CONFIG
env -i PATH="$PATH" "$work/bin/quenlith" > "$work/stdout" 2> "$work/stderr" &
service=$!
pids+=($service)
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$service/status"; }
# Open descriptors less the token client's cached connections to the endpoint, which libcurl
# keeps open for reuse (bounded by the exchanges in flight); the cached ones are shown apart.
fd_counts() { python3 "$root/bench/soak.py" fds "$service" "$endpoint_port"; }
fds() { fd_counts | awk '{print $1 - $2}'; }
cached() { fd_counts | awk '{print $2}'; }
provider="http://127.0.0.1:$endpoint_port/site1/"

# A few logins first, so that what is made once on first use (the token client's connection
# to the endpoint, allocator pools) is there before the start figures are taken.
python3 "$root/bench/soak.py" drive --port "$port" --provider "$provider" --seconds 3 \
  --rate "$RATE" --polls "$POLLS" > "$work/warmup.out" || { cat "$work/warmup.out"; exit 1; }
start_rss=$(rss_kib)
start_fds=$(fds)
ls -l "/proc/$service/fd" > "$work/fds.start"
peak_rss=$start_rss
echo "soak: $MINUTES min, $RATE logins/s, $POLLS polls each, MAX_RECORDS=$MAX_RECORDS," \
  "MEMORY_TIMEOUT=${MEMORY_TIMEOUT}s"
echo "start: rss=${start_rss} KiB fds=${start_fds} (+$(cached) cached to the endpoint)"

seconds=$(( MINUTES * 60 ))
python3 "$root/bench/soak.py" drive --port "$port" \
  --provider "$provider" --seconds "$seconds" --rate "$RATE" \
  --polls "$POLLS" > "$work/drive.out" &
driver=$!
pids+=($driver)
while kill -0 "$driver" 2>/dev/null; do
  sleep "$SAMPLE_SECONDS"
  kill -0 "$service" 2>/dev/null || { echo "the service died" >&2; exit 1; }
  rss=$(rss_kib); peak_rss=$(( rss > peak_rss ? rss : peak_rss ))
  echo "  t+${SECONDS}s rss=${rss} KiB fds=$(fds) (+$(cached) cached to the endpoint)"
done
drive_status=0
wait "$driver" || drive_status=$?

# Let the records of the last logins expire and be cleaned up, then look again.
sleep $(( MEMORY_TIMEOUT + MEMORY_CLEANUP_INTERVAL + 1 ))
end_rss=$(rss_kib)
end_fds=$(fds)
ls -l "/proc/$service/fd" > "$work/fds.end"
cat "$work/drive.out"
echo "end: rss=${end_rss} KiB (peak ${peak_rss} KiB) fds=${end_fds} (+$(cached) cached to the endpoint)"
kill -INT "$service"
service_status=0
wait "$service" || service_status=$?
echo "service exit status: $service_status"

leaks=0
if [ "$end_fds" -gt "$start_fds" ]; then
  echo "descriptor leak: $start_fds -> $end_fds"
  diff "$work/fds.start" "$work/fds.end" || true
  leaks=1
fi
[ "$drive_status" -eq 0 ] && [ "$service_status" -eq 0 ] && [ "$leaks" -eq 0 ]
