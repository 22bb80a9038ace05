#!/usr/bin/env bash
# rover-web side by side with what a user would pick instead, in one run, on the same two
# pinned cores and under the same load:
#   - rover-web (in fleet mode when the build has it);
#   - the PHP peer: the robot's three paths in PHP (web/bench/php-peer) on nginx and
#     php-fpm, SQLite in WAL mode, set up here from Debian's packages;
#   - static nginx serving the same bodies from files: an upper bound.
# For each it measures the saturation (wrk, closed loop, the robot's cycle with a new
# connection per request), p50/p99 at 2,500 requests/s and the most robots held at
# p99 < 10 ms (rover-web-bench, open loop, one source address per robot), and prints one
# table. Loopback only; every run is bounded in time. A benchmark, not a test.
#
# Usage: web/bench/side-by-side.sh [BUILD_DIR]     (default build/host-release)
# Environment:
#   SERVER_CPUS (0,1), LOAD_CPUS (2,3,4,5), or PICK_IDLE_CPUS=1 for the six least busy cores
#   ROUNDS (3) saturation rounds per server, interleaved; SATURATION_SECONDS (8);
#     WRK_CONNECTIONS (1024): enough that a server answering after its commit (a few ms)
#     is not held to connections / latency
#   LATENCY_SECONDS (20) at 2,500 requests/s; PROBE_SECONDS (8) per step of the robot search
#   START_ROBOTS (2000), MAX_ROBOTS (400000): the search doubles from START up to MAX
#     (a server leaves after two failed levels in a row), then halves the gap three times
#   SERVERS ("rover-web php nginx"); CANDIDATE="NAME=COMMAND" adds a server started with
#     COMMAND, in which {PORT} and {DB} are replaced (e.g. another core built for comparison)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/host-release}
web="$build/web/rover-web"
bench="$build/web/rover-web-bench"
for f in "$web" "$bench"; do
  [ -x "$f" ] || { echo "side-by-side: $f is missing; build the host-release preset first" >&2; exit 2; }
done
say() { echo "side-by-side: $*" >&2; }
source "$here/wire_format.sh"
# The robot's cycle for wrk (robot-mix.lua): a fetch and its two reports.
export ROBOT_MIX_PATHS="$command_page $status_report?$(wire status_report_query)=$(wire codes.forward) $rssi_report?$(wire rssi_report_query)=-62"

# --- the peers' software, from Debian ---------------------------------------------------
php_fpm=$(command -v php-fpm8.2 || ls /usr/sbin/php-fpm* 2>/dev/null | head -1 || true)
missing=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
[ -n "$php_fpm" ] || missing+=(php-fpm)
php -m 2>/dev/null | grep -qx pdo_sqlite || missing+=(php-sqlite3)
command -v wrk >/dev/null || missing+=(wrk)
command -v sqlite3 >/dev/null || missing+=(sqlite3)
if [ ${#missing[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || { say "needs ${missing[*]}: run as root or install them"; exit 2; }
  say "installing ${missing[*]} (their system services are not started)"
  # The packages' scripts would start nginx on port 80 and php-fpm: refuse that for the install.
  added_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d && added_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 || status=$?
  [ "$added_policy" = 1 ] && rm -f /usr/sbin/policy-rc.d
  [ "${status:-0}" = 0 ] || exit 1
  php_fpm=$(command -v php-fpm8.2 || ls /usr/sbin/php-fpm* | head -1)
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

# --- cores -------------------------------------------------------------------------------
server_cpus=${SERVER_CPUS:-0,1}
load_cpus=${LOAD_CPUS:-2,3,4,5}
if [ "${PICK_IDLE_CPUS:-0}" = 1 ]; then
  busy() { awk '/^cpu[0-9]/ { print substr($1, 4), $2 + $3 + $4 + $7 + $8 + $9 }' /proc/stat; }
  before=$(busy); sleep 1; after=$(busy)
  idle=($(join <(echo "$before") <(echo "$after") | awk '{ print $3 - $2, $1 }' | sort -n | head -6 | awk '{ print $2 }'))
  server_cpus="${idle[0]},${idle[1]}"
  load_cpus="${idle[2]},${idle[3]},${idle[4]},${idle[5]}"
fi
load_threads=$(echo "$load_cpus" | tr ',' '\n' | wc -l)

work=$(mktemp -d /tmp/side-by-side.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
next_port=$((20000 + RANDOM % 20000))
free_port() {
  while ! port_free "$next_port"; do next_port=$((next_port + 1)); done
  echo "$next_port"
  next_port=$((next_port + 1))
}
wait_for_port() {  # PORT NAME
  for _ in $(seq 100); do
    port_free "$1" || return 0
    sleep 0.1
  done
  say "$2 did not start listening on port $1"; exit 1
}

declare -A port name
servers=(${SERVERS:-rover-web php nginx})

# --- rover-web -----------------------------------------------------------------------------
start_rover_web() {
  local p fleet=()
  p=$(free_port)
  "$web" --help | grep -q -- '--fleet' && fleet=(--fleet)
  taskset -c "$server_cpus" "$web" --listen "127.0.0.1:$p" --db "$work/rover-web.db" --threads 2 "${fleet[@]}" \
    >"$work/rover-web.log" 2>&1 &
  pids+=($!)
  wait_for_port "$p" rover-web
  port[rover-web]=$p
  name[rover-web]="rover-web${fleet:+ (fleet)}"
}

# --- the PHP peer: nginx + php-fpm + SQLite (WAL) -------------------------------------------
# One of the robot's paths to the peer's script for it, which takes the wire format's
# queries, codes and pages from its parameters.
peer_location() {  # PATH SCRIPT
  cat <<EOF
    location = $1 {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root/$2;
      fastcgi_param ROVER_PEER_DB $dir/db/peer.db;
      fastcgi_param ROVER_STATUS_QUERY $(wire_quoted status_report_query);
      fastcgi_param ROVER_RSSI_QUERY $(wire_quoted rssi_report_query);
      fastcgi_param ROVER_FIRST_CODE $(wire first_command_code);
      fastcgi_param ROVER_LAST_CODE $(wire last_command_code);
      fastcgi_param ROVER_PAGE_BEFORE_CODE $(wire_quoted command_page_before_code);
      fastcgi_param ROVER_PAGE_AFTER_CODE $(wire_quoted command_page_after_code);
      fastcgi_param ROVER_PAGE_WITHOUT_CODE $(wire_quoted page_without_code);
      fastcgi_param ROVER_REPORT_ANSWER $(wire_quoted report_answer);
      fastcgi_pass unix:$dir/php-fpm.sock;
    }
EOF
}

start_php() {
  local p dir="$work/php"
  p=$(free_port)
  mkdir -p "$dir/db" "$dir/tmp" && chmod 1777 "$dir/db" "$dir/tmp"
  # A copy the php-fpm workers (nobody) can read wherever the sources live.
  cp -r "$here/php-peer" "$dir/root" && chmod -R a+rX "$dir" && chmod 1777 "$dir/db" "$dir/tmp"
  sqlite3 "$dir/db/peer.db" <"$here/php-peer/schema.sql" >/dev/null
  chmod 666 "$dir/db/peer.db"
  cat >"$dir/php-fpm.conf" <<EOF
[global]
pid = $dir/php-fpm.pid
error_log = $dir/php-fpm.log
daemonize = no
[peer]
user = nobody
group = nogroup
listen = $dir/php-fpm.sock
listen.mode = 0666
listen.backlog = 4096
pm = static
pm.max_children = ${PHP_CHILDREN:-8}
EOF
  cat >"$dir/nginx.conf" <<EOF
user nobody nogroup;
worker_processes 2;
daemon off;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp; fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  server {
    listen 127.0.0.1:$p backlog=4096;
    root $dir/root;
$(peer_location "$command_page" command_page.php)
$(peer_location "$status_report" status_report.php)
$(peer_location "$rssi_report" rssi_report.php)
    location / { return 404; }
  }
}
EOF
  taskset -c "$server_cpus" "$php_fpm" -y "$dir/php-fpm.conf" -F >"$dir/php-fpm.out" 2>&1 &
  pids+=($!)
  taskset -c "$server_cpus" "$nginx_bin" -c "$dir/nginx.conf" -p "$dir" >"$dir/nginx.out" 2>&1 &
  pids+=($!)
  wait_for_port "$p" "the PHP peer"
  port[php]=$p
  name[php]="PHP peer"
}

# --- static nginx: the same bodies from files ----------------------------------------------
start_nginx() {
  local p dir="$work/static"
  p=$(free_port)
  mkdir -p "$dir/tmp" && chmod 755 "$dir"
  static_bodies "$dir/html"
  cat >"$dir/nginx.conf" <<EOF
user nobody nogroup;
worker_processes 2;
daemon off;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log;
events { worker_connections 16384; }
http {
  access_log off;
  types { }
  default_type text/html;
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp; fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  server { listen 127.0.0.1:$p backlog=4096; root $dir/html; }
}
EOF
  taskset -c "$server_cpus" "$nginx_bin" -c "$dir/nginx.conf" -p "$dir" >"$dir/nginx.out" 2>&1 &
  pids+=($!)
  wait_for_port "$p" "static nginx"
  port[nginx]=$p
  name[nginx]="static nginx"
}

start_candidate() {
  local p command
  p=$(free_port)
  command=${CANDIDATE#*=}
  command=${command//\{PORT\}/$p}
  command=${command//\{DB\}/$work/candidate.db}
  taskset -c "$server_cpus" bash -c "exec $command" >"$work/candidate.log" 2>&1 &
  pids+=($!)
  wait_for_port "$p" "${CANDIDATE%%=*}"
  port[candidate]=$p
  name[candidate]=${CANDIDATE%%=*}
}

for s in "${servers[@]}"; do "start_${s//-/_}"; done
if [ -n "${CANDIDATE:-}" ]; then start_candidate; servers+=(candidate); fi

# --- measuring -----------------------------------------------------------------------------
# Steal ticks of the server cores, and their total ticks.
steal_ticks() { awk -v cpus=",$server_cpus," '/^cpu[0-9]/ && index(cpus, "," substr($1, 4) ",") { s += $9 } END { print s + 0 }' /proc/stat; }
all_ticks() { awk -v cpus=",$server_cpus," '/^cpu[0-9]/ && index(cpus, "," substr($1, 4) ",") { for (i = 2; i <= 11; i++) s += $i } END { print s + 0 }' /proc/stat; }
declare -A steal_sum total_sum
measure_start() { m_steal=$(steal_ticks); m_all=$(all_ticks); }
measure_end() {  # SERVER
  steal_sum[$1]=$(( ${steal_sum[$1]:-0} + $(steal_ticks) - m_steal ))
  total_sum[$1]=$(( ${total_sum[$1]:-0} + $(all_ticks) - m_all ))
}

saturation_run() {  # SERVER SECONDS -> requests/s (errors noted in the log)
  local out
  out=$(taskset -c "$load_cpus" wrk -t"$load_threads" -c"${WRK_CONNECTIONS:-1024}" -d"$2s" -s "$here/robot-mix.lua" \
    "http://127.0.0.1:${port[$1]}/" 2>&1)
  echo "$out" >>"$work/saturation-$1.log"
  echo "$out" | awk '/Requests\/sec/ { printf "%d", $2 }'
}

probe() {  # SERVER ROBOTS SECONDS -> "p50 p99 ok late"
  local out failed bad late total p50 p99
  out=$(taskset -c "$load_cpus" "$bench" --target "127.0.0.1:${port[$1]}" --robots "$2" --duration "$3" \
    --warmup 2 --threads "$load_threads" --address-per-robot 2>/dev/null || true)
  echo "== $1 $2 robots" >>"$work/probes.log"
  echo "$out" >>"$work/probes.log"
  failed=$(echo "$out" | awk '/^requests/ { print $4 }')
  bad=$(echo "$out" | awk '/^requests/ { print $6 }')
  total=$(echo "$out" | awk '/^requests/ { print $2 }')
  p50=$(echo "$out" | awk '/^latency/ { print $4 }')
  p99=$(echo "$out" | awk '/^latency/ { print $8 }')
  late=$(echo "$out" | awk '/^schedule/ { print $2 }')
  local ok=0
  if [ -n "$p99" ] && [ "${failed:-1}" = 0 ] && [ "${bad:-1}" = 0 ] && awk -v p="$p99" 'BEGIN { exit !(p < 10) }'; then ok=1; fi
  # The load tool fell behind its schedule for over 1 % of the requests: the figure is its limit.
  local limited=0
  [ -n "$total" ] && [ "${late:-0}" -gt $(( ${total:-0} / 100 )) ] && limited=1
  echo "${p50:-?} ${p99:-?} $ok $limited"
}

# A step of the robot search holds when one of two tries holds: a burst of the machine's
# other work can spoil one try of a few seconds. Sets p50 p99 ok limited.
probe_step() {  # SERVER ROBOTS
  for _ in 1 2; do
    measure_start
    read -r p50 p99 ok limited < <(probe "$1" "$2" "${PROBE_SECONDS:-8}")
    measure_end "$1"
    [ "$ok" = 1 ] && return 0
  done
  return 0
}

say "servers on cores $server_cpus, load on cores $load_cpus ($load_threads threads); $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for s in "${servers[@]}"; do say "  ${name[$s]} on port ${port[$s]}"; done
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Saturation, the servers in turn, round after round, so that the machine's other work
# falls on all of them alike.
declare -A rates
rounds=${ROUNDS:-3}
for s in "${servers[@]}"; do saturation_run "$s" 2 >/dev/null; done  # warm-up
for r in $(seq "$rounds"); do
  for s in "${servers[@]}"; do
    measure_start
    rate=$(saturation_run "$s" "${SATURATION_SECONDS:-8}")
    measure_end "$s"
    rates[$s]="${rates[$s]:-} ${rate:-0}"
    say "saturation round $r/$rounds: ${name[$s]} $rate requests/s"
  done
done

# Latency at 2,500 requests/s: 10,000 robots, a cycle of three requests every 12 s.
declare -A at_2500
for s in "${servers[@]}"; do
  measure_start
  read -r p50 p99 ok limited < <(probe "$s" 10000 "${LATENCY_SECONDS:-20}")
  measure_end "$s"
  at_2500[$s]="$p50 / $p99 ms"
  say "2,500 requests/s: ${name[$s]} p50 $p50 ms, p99 $p99 ms"
done

# The most robots held at p99 < 10 ms. Each level doubles the last; at each level the
# servers still in the search take their turn, so that the machine's other work falls on
# all alike. A server leaves the doubling after two failed levels in a row (a burst of
# other work can spoil one); then the gap between its last held level and the failed one
# above it is halved three times.
declare -A lo hi misses note held
for s in "${servers[@]}"; do lo[$s]=0; hi[$s]=0; misses[$s]=0; note[$s]=""; done
robots=${START_ROBOTS:-2000}
while [ "$robots" -le "${MAX_ROBOTS:-400000}" ]; do
  searching=0
  for s in "${servers[@]}"; do
    [ "${misses[$s]}" -ge 2 ] && continue
    searching=1
    probe_step "$s" "$robots"
    say "robots: ${name[$s]} $robots robots: p99 $p99 ms $([ "$ok" = 1 ] && echo holds || echo fails)$([ "$limited" = 1 ] && echo ', load tool behind schedule')"
    if [ "$ok" = 1 ]; then
      lo[$s]=$robots; hi[$s]=0; misses[$s]=0
      if [ "$limited" = 1 ]; then note[$s]=" (load tool behind)"; else note[$s]=""; fi
    else
      [ "${hi[$s]}" = 0 ] && hi[$s]=$robots
      misses[$s]=$(( ${misses[$s]} + 1 ))
    fi
  done
  [ "$searching" = 1 ] || break
  robots=$((robots * 2))
done
for _ in 1 2 3; do
  for s in "${servers[@]}"; do
    [ "${hi[$s]}" -gt 0 ] && [ "${lo[$s]}" -gt 0 ] || continue
    mid=$(( (${lo[$s]} + ${hi[$s]}) / 2 / 1000 * 1000 ))
    [ "$mid" -le "${lo[$s]}" ] && continue
    probe_step "$s" "$mid"
    say "robots: ${name[$s]} $mid robots: p99 $p99 ms $([ "$ok" = 1 ] && echo holds || echo fails)"
    if [ "$ok" = 1 ]; then lo[$s]=$mid; else hi[$s]=$mid; fi
  done
done
for s in "${servers[@]}"; do
  if [ "${hi[$s]}" = 0 ]; then held[$s]="≥ ${lo[$s]}${note[$s]}"
  elif [ "${lo[$s]}" = 0 ]; then held[$s]="< ${hi[$s]}"
  else held[$s]="${lo[$s]} (not ${hi[$s]})${note[$s]}"; fi
done

# --- the table -----------------------------------------------------------------------------
median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
range() { tr ' ' '\n' | grep -v '^$' | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo "–" hi }'; }
row() { local line="| $1 |"; shift; for v in "$@"; do line+=" $v |"; done; echo "$line"; }
header=("Measure"); sep=("---")
for s in "${servers[@]}"; do header+=("${name[$s]}"); sep+=("---"); done
echo
row "${header[@]}"
row "${sep[@]}"
sat=(); lat=(); hold=(); st=()
for s in "${servers[@]}"; do
  sat+=("$(echo ${rates[$s]} | median) req/s ($(echo ${rates[$s]} | range))")
  lat+=("${at_2500[$s]}")
  hold+=("${held[$s]}")
  st+=("$(awk -v s="${steal_sum[$s]:-0}" -v t="${total_sum[$s]:-1}" 'BEGIN { printf "%.0f %%", t ? 100 * s / t : 0 }')")
done
row "Saturation, median of $rounds (range)" "${sat[@]}"
row "p50 / p99 at 2,500 req/s" "${lat[@]}"
row "Robots held at p99 < 10 ms" "${hold[@]}"
row "Steal on the server cores" "${st[@]}"
echo
nginx_rate=$(echo ${rates[nginx]:-0} | median)
rover_rate=$(echo ${rates[rover-web]:-0} | median)
[ "${nginx_rate:-0}" -gt 0 ] && [ -n "${rates[rover-web]:-}" ] && \
  echo "rover-web's saturation is $(awk -v a="$rover_rate" -v b="$nginx_rate" 'BEGIN { printf "%.0f", 100 * a / b }') % of static nginx's."
echo "Servers on cores $server_cpus, load (wrk, rover-web-bench) on cores $load_cpus; load average $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after, on $(nproc) cores."
