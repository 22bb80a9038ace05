#!/usr/bin/env bash
# Runs rover-web-bench against a fresh rover-web on loopback: rover-web pinned to two
# cores, the load to two others, so the figures stand for a two-core server.
# Usage: web/bench/run-bench.sh [BUILD_DIR] [bench options...]
#   e.g. web/bench/run-bench.sh build/host-release --robots 10000 --duration 30
# Environment: SERVER_CPUS (default 0,1), LOAD_CPUS (default 2,3), THREADS (rover-web --threads),
# PICK_IDLE_CPUS=1 (take the four least busy cores of the last second instead: on a shared
# machine other people's work on the pinned cores shows as latency).
set -euo pipefail
build=${1:-build/host-release}
[ $# -gt 0 ] && shift
web="$build/web/rover-web"
bench="$build/web/rover-web-bench"
for f in "$web" "$bench"; do
  [ -x "$f" ] || { echo "run-bench: $f is missing; build the host-release preset first" >&2; exit 2; }
done
server_cpus=${SERVER_CPUS:-0,1}
load_cpus=${LOAD_CPUS:-2,3}
if [ "${PICK_IDLE_CPUS:-0}" = 1 ]; then
  # Busy jiffies per core over one second; the four least busy cores, least busy first.
  busy() { awk '/^cpu[0-9]/ { print substr($1, 4), $2 + $3 + $4 + $7 + $8 }' /proc/stat; }
  before=$(busy); sleep 1; after=$(busy)
  idle=$(join <(echo "$before") <(echo "$after") | awk '{ print $3 - $2, $1 }' | sort -n | head -4 | awk '{ print $2 }')
  set -- $idle "$@"
  server_cpus="$1,$2"; load_cpus="$3,$4"; shift 4
fi
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

taskset -c "$server_cpus" "$web" --listen 127.0.0.1:0 --db "$work/bench.db" ${THREADS:+--threads "$THREADS"} \
  >"$work/web.out" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q 'listening on' "$work/web.out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/web.out" >&2; exit 1; }
  sleep 0.1
done
port=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/web.out")
[ -n "$port" ] || { echo "run-bench: rover-web did not start" >&2; cat "$work/web.out" >&2; exit 1; }
echo "run-bench: rover-web on port $port, cores $server_cpus; load on cores $load_cpus" >&2
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
# Time the hypervisor took from the server's cores (steal): it shows as latency here.
steal() { awk -v cpus=",$server_cpus," '/^cpu[0-9]/ && index(cpus, "," substr($1, 4) ",") { s += $9 } END { print s }' /proc/stat; }
ticks_before=$(cpu_ticks)
steal_before=$(steal)
started=$(date +%s.%N)
status=0
taskset -c "$load_cpus" "$bench" --target "127.0.0.1:$port" "$@" || status=$?
ticks_after=$(cpu_ticks)
steal_after=$(steal)
elapsed=$(echo "$(date +%s.%N) - $started" | bc)
hz=$(getconf CLK_TCK)
echo "run-bench: the server's cores lost $(awk -v t=$((steal_after - steal_before)) -v hz="$hz" -v e="$elapsed" 'BEGIN { printf "%.1f", 100 * t / hz / e / 2 }')% of their time to steal" >&2
echo "run-bench: rover-web used $(awk -v t=$((ticks_after - ticks_before)) -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }') s of CPU during the run" >&2
rows=$(sqlite3 "$work/bench.db" 'SELECT COUNT(*) FROM reports' 2>/dev/null || echo '?')
echo "run-bench: reports stored: $rows" >&2
exit $status
