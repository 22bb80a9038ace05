#!/usr/bin/env bash
# The stores side by side in one run, under the same open-loop load (rover-web-bench, one
# source address per robot, a fetch, a status and an RSSI report per cycle, a new
# connection each, as the module does):
#   - one rover-web --fleet on SQLite, on two pinned cores;
#   - one rover-web --fleet on PostgreSQL (the server on two cores of its own);
#   - two rover-web --fleet on that PostgreSQL, two cores each, behind nginx's stream
#     module with the PROXY protocol (--trusted-proxy), nginx on a core of its own;
#   - static nginx serving the same bodies from files, on the first two cores.
# For each: requests/s, p50/p99 and the CPU the servers used per robot-second at ROBOTS,
# then the most robots each holds at p99 < 10 ms with no request failed (the search: the
# level doubles from SEARCH_FROM, every server still in the search taking its turn at each
# level so that the machine's other work falls on all alike; a server leaves after two failed
# levels in a row, then the gap below is halved three times; a level holds when one of two
# tries of PROBE_SECONDS does). Loopback only, the PostgreSQL server on a unix socket of its
# own; every run is bounded. A benchmark, not a test.
#
# Usage: web/bench/store-bench.sh [BUILD_DIR]     (default build/host-release)
# Environment: ROBOTS (1000), PERIOD (1 s per cycle), DURATION (15 s), WARMUP (3 s);
#   SEARCH (1; 0: the table at ROBOTS only), SEARCH_FROM (1000), SEARCH_TO (64000),
#   PROBE_SECONDS (8, after 2 s of warm-up);
#   BEFORE (a build folder: its rover-web's rows as well, side by side in the same run);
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

robots=${ROBOTS:-1000}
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
$( [[ "$1" == balancer* ]] && echo "load_module $stream_module;" )
error_log $dir/nginx-error.log;
events { worker_connections 16384; }
$2
EOF
  taskset -c "${4:-$first}" "$nginx_bin" -c "$dir/nginx.conf" -p "$dir" >"$dir/nginx.out" 2>&1 &
  started=$!
  pids+=($started)
}

# One measurement of a server: sets rps p50 p99 failed cpu pg_cpu ok limited.
measure() {  # PORT ROBOTS SECONDS WARMUP PIDS...
  local p=$1 n=$2 seconds=$3 warm=$4; shift 4
  local before after pg_before pg_after out hz robot_seconds total late
  before=$(ticks "$@"); pg_before=$(postgres_ticks)
  out=$(taskset -c "$load_cpus" "$bench" --target "127.0.0.1:$p" --robots "$n" --period "$period" \
    --duration "$seconds" --warmup "$warm" --threads 3 --address-per-robot 2>"$work/bench-$p.err") || true
  after=$(ticks "$@"); pg_after=$(postgres_ticks)
  hz=$(getconf CLK_TCK)
  robot_seconds=$(echo "$n * $seconds / $period" | bc -l)
  rps=$(echo "$out" | sed -n 's/^requests .* in [0-9.]* s: \([0-9]*\) requests\/s.*/\1/p')
  failed=$(echo "$out" | sed -n 's/^requests *[0-9]* completed, \([0-9]*\) failed, \([0-9]*\) non-200.*/\1 + \2/p' | bc)
  total=$(echo "$out" | sed -n 's/^requests *\([0-9]*\) completed.*/\1/p')
  late=$(echo "$out" | sed -n 's/^schedule *\([0-9]*\) requests started.*/\1/p')
  p50=$(echo "$out" | sed -n 's/^latency ms *p50 \([0-9.]*\).*/\1/p')
  p99=$(echo "$out" | sed -n 's/^latency ms .* p99 \([0-9.]*\).*/\1/p')
  measured=$(echo "$out" | sed -n 's/^latency ms .*(\([0-9]*\) requests after.*/\1/p')
  cpu=$(printf '%.3f' "$(echo "($after - $before) * 1000 / $hz / $robot_seconds" | bc -l)")
  pg_cpu=$(printf '%.3f' "$(echo "($pg_after - $pg_before) * 1000 / $hz / $robot_seconds" | bc -l)")
  ok=0
  if [ -n "$p99" ] && [ "${measured:-0}" -gt 0 ] && [ "${failed:-1}" = 0 ] && awk -v p="$p99" 'BEGIN { exit !(p < 10) }'; then ok=1; fi
  # The load tool fell behind its schedule for over 1 % of the requests: the figure is its limit.
  limited=0
  [ -n "$total" ] && [ "${late:-0}" -gt $(( ${total:-0} / 100 )) ] && limited=1
  return 0
}

say "load: $robots robots, a cycle per $period s, $duration s ($warmup s warm-up); cores: instances $first and $second, PostgreSQL $pg_cpus, nginx $nginx_cpu, load $load_cpus"
say "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
uptime >&2

# Every server runs from the start; only the one measured has load.
declare -A port procs label pg_column
columns=()
start_rover_columns() {  # KEY-SUFFIX LABEL-SUFFIX: the three rover-web columns with $web
  local k=$1 l=$2 p store pa pb pn a b
  p=$(free_port); start_web "$first" "$p" --db "$work/bench$k.db"
  port[sqlite$k]=$p; procs[sqlite$k]=$started; label[sqlite$k]="rover-web, SQLite$l"; pg_column[sqlite$k]=0
  store=$(new_database "one$k")
  p=$(free_port); start_web "$first" "$p" --store "$store"
  port[pg$k]=$p; procs[pg$k]=$started; label[pg$k]="rover-web, PostgreSQL$l"; pg_column[pg$k]=1
  store=$(new_database "two$k")
  pa=$(free_port); start_web "$first" "$pa" --store "$store" --trusted-proxy 127.0.0.1/32; a=$started
  pb=$(free_port); start_web "$second" "$pb" --store "$store" --trusted-proxy 127.0.0.1/32; b=$started
  pn=$(free_port)
  start_nginx "balancer$k" "stream { upstream rover_web { server 127.0.0.1:$pa; server 127.0.0.1:$pb; }
    server { listen 127.0.0.1:$pn backlog=4096; proxy_pass rover_web; proxy_protocol on; } }" 1 "$nginx_cpu"
  wait_for "$pn" "nginx in front of the two"
  port[two$k]=$pn; procs[two$k]="$a $b"; label[two$k]="two rover-web, PostgreSQL, behind nginx (stream, PROXY)$l"
  pg_column[two$k]=1
  columns+=("sqlite$k" "pg$k" "two$k")
}
if [ -n "${BEFORE:-}" ]; then
  [ -x "$BEFORE/web/rover-web" ] || { say "$BEFORE/web/rover-web is missing"; exit 2; }
  this_web=$web
  web="$BEFORE/web/rover-web"
  start_rover_columns _before " (before)"
  web=$this_web
fi
start_rover_columns "" ""

mkdir -p "$work/static/html/Telvora/feed"
printf '<html><body><p>-</p></body></html>\n' >"$work/static/html/Telvora/feed/index.php"
printf 'OK\n' >"$work/static/html/Telvora/status.php"
printf 'OK\n' >"$work/static/html/Telvora/registra.php"
chmod -R a+rX "$work/static"
ps_=$(free_port)
start_nginx static "http { access_log off; types { } default_type text/html;
  client_body_temp_path $work/static/tmp; proxy_temp_path $work/static/tmp; fastcgi_temp_path $work/static/tmp;
  uwsgi_temp_path $work/static/tmp; scgi_temp_path $work/static/tmp;
  server { listen 127.0.0.1:$ps_ backlog=4096; root $work/static/html; } }" 2 "$first"
s=$started
wait_for "$ps_" "static nginx"
port[nginx]=$ps_; procs[nginx]="$s $(pgrep -P "$s" | paste -sd' ')"; label[nginx]="static nginx"; pg_column[nginx]=0
columns+=(nginx)

pg_text() { [ "${pg_column[$1]}" = 1 ] && echo "$pg_cpu ms" || echo "-"; }
results=()
for c in "${columns[@]}"; do
  # shellcheck disable=SC2086
  measure "${port[$c]}" "$robots" "$duration" "$warmup" ${procs[$c]}
  results+=("| ${label[$c]} | ${rps:-?} | ${p50:-?} / ${p99:-?} ms | ${failed:-?} | $cpu ms | $(pg_text "$c") |")
  say "${label[$c]}: $robots robots: ${rps:-?} requests/s, p50 ${p50:-?} ms, p99 ${p99:-?} ms, ${failed:-?} failed"
done
say "machine: load average $(cut -d' ' -f1-3 /proc/loadavg) after the table at $robots robots"
echo "| Server | Requests/s | p50 / p99 | Failed or not 200 | Server CPU per robot-second | PostgreSQL CPU per robot-second |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${results[@]}"
[ "${SEARCH:-1}" = 1 ] || exit 0

# --- the most robots held at p99 < 10 ms ---------------------------------------------------
probe_seconds=${PROBE_SECONDS:-8}
declare -A lo hi misses note at
step() {  # COLUMN ROBOTS: sets ok (one of two tries holds) and the figures of the last try
  for _ in 1 2; do
    # shellcheck disable=SC2086
    measure "${port[$1]}" "$2" "$probe_seconds" 2 ${procs[$1]}
    say "search: ${label[$1]}, $2 robots: p99 ${p99:-?} ms, ${failed:-?} failed, $cpu ms CPU per robot-second $([ "$ok" = 1 ] && echo holds || echo fails)$([ "$limited" = 1 ] && echo ', load tool behind schedule')"
    [ "$ok" = 1 ] && break
  done
  if [ "$ok" = 1 ]; then
    lo[$1]=$2
    at[$1]="${p50:-?} / ${p99:-?} ms | $cpu ms | $(pg_text "$1")"
    if [ "$limited" = 1 ]; then note[$1]=" (load tool behind)"; else note[$1]=""; fi
  fi
  return 0
}
for c in "${columns[@]}"; do lo[$c]=0; hi[$c]=0; misses[$c]=0; note[$c]=""; at[$c]="- | - | -"; done
n=${SEARCH_FROM:-1000}
while [ "$n" -le "${SEARCH_TO:-64000}" ]; do
  searching=0
  for c in "${columns[@]}"; do
    [ "${misses[$c]}" -ge 2 ] && continue
    searching=1
    step "$c" "$n"
    if [ "$ok" = 1 ]; then hi[$c]=0; misses[$c]=0
    else [ "${hi[$c]}" = 0 ] && hi[$c]=$n; misses[$c]=$(( ${misses[$c]} + 1 )); fi
  done
  [ "$searching" = 1 ] || break
  n=$((n * 2))
done
for _ in 1 2 3; do
  for c in "${columns[@]}"; do
    [ "${hi[$c]}" -gt 0 ] || continue
    mid=$(( (${lo[$c]} + ${hi[$c]}) / 2 / 100 * 100 ))
    [ "$mid" -le "${lo[$c]}" ] && continue
    step "$c" "$mid"
    [ "$ok" = 1 ] || hi[$c]=$mid
  done
done
say "machine: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
uptime >&2
echo
echo "| Server | Robots held at p99 < 10 ms | Of static nginx | p50 / p99 there | Server CPU per robot-second | PostgreSQL CPU per robot-second |"
echo "|---|---|---|---|---|---|"
for c in "${columns[@]}"; do
  if [ "${hi[$c]}" = 0 ]; then held="≥ ${lo[$c]}${note[$c]}"
  elif [ "${lo[$c]}" = 0 ]; then held="< ${hi[$c]}"
  else held="${lo[$c]} (not ${hi[$c]})${note[$c]}"; fi
  share=$( [ "${lo[nginx]}" -gt 0 ] && printf '%.2f' "$(echo "${lo[$c]} / ${lo[nginx]}" | bc -l)" || echo "-")
  echo "| ${label[$c]} | $held | $share | ${at[$c]} |"
done
