#!/usr/bin/env bash
# The stores side by side in one run, under the same open-loop load (rover-web-bench, one
# source address per robot, a fetch, a status and an RSSI report per cycle, a new
# connection each, as the module does):
#   - one rover-web --fleet on SQLite, on two pinned cores;
#   - one rover-web --fleet on PostgreSQL (the server on two cores of its own);
#   - two rover-web --fleet on that PostgreSQL, two cores each, behind nginx's stream
#     module with the PROXY protocol (--trusted-proxy), nginx on a core of its own;
#   - static nginx serving the same bodies from files, on the first two cores.
# For each: requests/s, p50/p99 and the CPU the servers used per robot-second. Loopback
# only, the PostgreSQL server on a unix socket of its own; every run is bounded. A
# benchmark, not a test.
#
# Usage: web/bench/store-bench.sh [BUILD_DIR]     (default build/host-release)
# Environment: ROBOTS (2000), PERIOD (1 s per cycle), DURATION (15 s), WARMUP (3 s);
#   CPUS: ten cores, in this order: the first instance's two, the second's two, PostgreSQL's
#   two, nginx's one, the load's three (default 0-9), or PICK_IDLE_CPUS=1 for the ten least busy.
set -euo pipefail
build=${1:-build/host-release}
web="$build/web/rover-web"
bench="$build/web/rover-web-bench"
for f in "$web" "$bench"; do
  [ -x "$f" ] || { echo "store-bench: $f is missing; build the host-release preset first" >&2; exit 2; }
done
say() { echo "store-bench: $*" >&2; }
source "$(dirname "$0")/wire_format.sh"
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -x "$pg_bin/initdb" ] || { say "PostgreSQL's server programs are missing (scripts/setup installs postgresql)"; exit 2; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { say "nginx is missing (apt-get install nginx)"; exit 2; }

# The stream module (the balancer) is a package of its own on Debian.
stream_module=/usr/lib/nginx/modules/ngx_stream_module.so
if [ ! -f "$stream_module" ]; then
  [ "$(id -u)" -eq 0 ] || { say "needs libnginx-mod-stream: run as root or install it"; exit 2; }
  say "installing libnginx-mod-stream (no service is started)"
  added_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d && added_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends libnginx-mod-stream >&2 || status=$?
  [ "$added_policy" = 1 ] && rm -f /usr/sbin/policy-rc.d
  [ "${status:-0}" = 0 ] || exit 1
fi

robots=${ROBOTS:-2000}
period=${PERIOD:-1}
duration=${DURATION:-15}
warmup=${WARMUP:-3}
cpus=${CPUS:-0,1,2,3,4,5,6,7,8,9}
if [ "${PICK_IDLE_CPUS:-0}" = 1 ]; then
  busy() { awk '/^cpu[0-9]/ { print substr($1, 4), $2 + $3 + $4 + $7 + $8 + $9 }' /proc/stat; }
  before=$(busy); sleep 1; after=$(busy)
  cpus=$(join <(echo "$before") <(echo "$after") | awk '{ print $3 - $2, $1 }' | sort -n | head -10 | awk '{ print $2 }' | paste -sd,)
fi
IFS=, read -r -a c <<<"$cpus"
[ ${#c[@]} -ge 10 ] || { say "CPUS wants ten cores"; exit 2; }
first="${c[0]},${c[1]}"; second="${c[2]},${c[3]}"; pg_cpus="${c[4]},${c[5]}"; nginx_cpu="${c[6]}"
load_cpus="${c[7]},${c[8]},${c[9]}"

work=$(mktemp -d /tmp/store-bench.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -f "$work/pg/data/postmaster.pid" ] && as_server "$pg_bin/pg_ctl" -D "$work/pg/data" -m immediate -t 10 stop >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
# The PostgreSQL server refuses root: as root it runs as nobody.
as_server() { if [ "$(id -u)" = 0 ]; then setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; else "$@"; fi; }

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() { local p; while :; do p=$((20000 + RANDOM % 20000)); port_free "$p" && { echo "$p"; return; }; done; }
wait_for() {  # PORT NAME
  for _ in $(seq 100); do port_free "$1" || return 0; sleep 0.1; done
  say "$2 did not start"; exit 1
}
ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0))); done; echo $t; }
# The server's CPU: the postmaster's own and that of its children, the ones gone included
# (their time is in its cutime and cstime once reaped).
postgres_ticks() {
  local main t
  main=$(head -n 1 "$work/pg/data/postmaster.pid")
  t=$(awk '{ print $14 + $15 + $16 + $17 }' "/proc/$main/stat")
  echo $((t + $(ticks $(pgrep -P "$main" || true))))
}

# --- PostgreSQL, on a unix socket in the work folder ---------------------------------------
mkdir -p "$work/pg"
[ "$(id -u)" = 0 ] && chown nobody:nogroup "$work/pg"
as_server "$pg_bin/initdb" -D "$work/pg/data" -U rover -A trust -E UTF8 >"$work/pg/initdb.log" 2>&1 ||
  { cat "$work/pg/initdb.log" >&2; exit 1; }
as_server taskset -c "$pg_cpus" "$pg_bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w -t 60 \
  -o "-k $work/pg -c listen_addresses= -c max_connections=50" start >/dev/null ||
  { cat "$work/pg/server.log" >&2; exit 1; }
new_database() {  # NAME
  as_server "$pg_bin/psql" -h "$work/pg" -U rover -d postgres -qc "CREATE DATABASE $1" >&2
  echo "postgresql://rover@/$1?host=$work/pg"
}

started=
start_web() {  # CORES PORT STORE-ARGS...; the process in $started
  local cores=$1 p=$2; shift 2
  taskset -c "$cores" "$web" --fleet --listen "127.0.0.1:$p" "$@" >"$work/web-$p.out" 2>&1 &
  started=$!
  pids+=($started)
  wait_for "$p" "rover-web on $p"
}

start_nginx() {  # NAME CONF-BODY WORKERS CORES; the process in $started
  local dir="$work/$1"
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<EOF
user nobody nogroup;
worker_processes ${3:-2};
daemon off;
pid $dir/nginx.pid;
$( [ "$1" = balancer ] && echo "load_module $stream_module;" )
error_log $dir/nginx-error.log;
events { worker_connections 16384; }
$2
EOF
  taskset -c "${4:-$first}" "$nginx_bin" -c "$dir/nginx.conf" -p "$dir" >"$dir/nginx.out" 2>&1 &
  started=$!
  pids+=($started)
}

results=()
measure() {  # LABEL PORT PIDS...
  local label=$1 p=$2; shift 2
  local before after pg_before pg_after out
  before=$(ticks "$@"); pg_before=$(postgres_ticks)
  out=$(taskset -c "$load_cpus" "$bench" --target "127.0.0.1:$p" --robots "$robots" --period "$period" \
    --duration "$duration" --warmup "$warmup" --threads 3 --address-per-robot 2>"$work/bench-$p.err") ||
    { cat "$work/bench-$p.err" >&2; }
  after=$(ticks "$@"); pg_after=$(postgres_ticks)
  local hz robot_seconds
  hz=$(getconf CLK_TCK)
  robot_seconds=$((robots * duration / period))
  local rps p50 p99 failed
  rps=$(echo "$out" | sed -n 's/^requests .* in [0-9.]* s: \([0-9]*\) requests\/s.*/\1/p')
  failed=$(echo "$out" | sed -n 's/^requests *[0-9]* completed, \([0-9]*\) failed, \([0-9]*\) non-200.*/\1 + \2/p')
  p50=$(echo "$out" | sed -n 's/^latency ms *p50 \([0-9.]*\).*/\1/p')
  p99=$(echo "$out" | sed -n 's/^latency ms .* p99 \([0-9.]*\).*/\1/p')
  results+=("$(printf '| %s | %s | %s / %s ms | %s | %.3f ms | %.3f ms |' "$label" "${rps:-?}" "${p50:-?}" "${p99:-?}" \
    "$(echo "${failed:-?}" | bc 2>/dev/null || echo "?")" \
    "$(echo "($after - $before) * 1000 / $hz / $robot_seconds" | bc -l)" \
    "$(echo "($pg_after - $pg_before) * 1000 / $hz / $robot_seconds" | bc -l)")")
  say "$label: $(echo "$out" | head -2 | tr '\n' ' ')"
}

say "load: $robots robots, a cycle per $period s, $duration s ($warmup s warm-up); cores: instances $first and $second, PostgreSQL $pg_cpus, nginx $nginx_cpu, load $load_cpus"
say "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"

p=$(free_port); start_web "$first" "$p" --db "$work/bench.db"; measure "rover-web, SQLite" "$p" "$started"
kill "$started"
store=$(new_database one)
p=$(free_port); start_web "$first" "$p" --store "$store"; measure "rover-web, PostgreSQL" "$p" "$started"
kill "$started"

store=$(new_database two)
pa=$(free_port); start_web "$first" "$pa" --store "$store" --trusted-proxy 127.0.0.1/32; a=$started
pb=$(free_port); start_web "$second" "$pb" --store "$store" --trusted-proxy 127.0.0.1/32; b=$started
pn=$(free_port)
start_nginx balancer "stream { upstream rover_web { server 127.0.0.1:$pa; server 127.0.0.1:$pb; }
  server { listen 127.0.0.1:$pn backlog=4096; proxy_pass rover_web; proxy_protocol on; } }" 1 "$nginx_cpu"
n=$started
wait_for "$pn" "nginx in front of the two"
measure "two rover-web, PostgreSQL, behind nginx (stream, PROXY)" "$pn" "$a" "$b"
kill "$n" "$a" "$b"

static_bodies "$work/static/html"
chmod -R a+rX "$work/static"
ps_=$(free_port)
start_nginx static "http { access_log off; types { } default_type text/html;
  client_body_temp_path $work/static/tmp; proxy_temp_path $work/static/tmp; fastcgi_temp_path $work/static/tmp;
  uwsgi_temp_path $work/static/tmp; scgi_temp_path $work/static/tmp;
  server { listen 127.0.0.1:$ps_ backlog=4096; root $work/static/html; } }" 2 "$first"
s=$started
wait_for "$ps_" "static nginx"
measure "static nginx" "$ps_" "$s" $(pgrep -P "$s" || true)

say "machine: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo "| Server | Requests/s | p50 / p99 | Failed or not 200 | Server CPU per robot-second | PostgreSQL CPU per robot-second |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${results[@]}"
