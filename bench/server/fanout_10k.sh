#!/usr/bin/env bash
# Ten thousand listeners, one server after the other in the same run:
# BrivantaServer (the virtual tone as MP3 at 128 kbit/s) read at once by
# STREAM_N stream-port listeners and HTTP_N players of its HTTP mount (two
# load generators side by side), then Icecast 2 (Debian icecast2, fed by
# ffmpeg with a 128 kbit/s MP3 sine) read by as many HTTP listeners as both
# together. Per server: CPU in cores and RSS from /proc over one window that
# opens 3 s after every listener is connected, the RSS before any listener
# and the RSS per listener beyond it, and per kind of listener the load
# generator's line (complete, starved, dropped; CPU and RSS there are over the
# generator's own window). The generators' own CPU shows whether they kept
# up. The CPU ratio Brivanta / Icecast comes last.
#   bench/server/fanout_10k.sh [STREAM_N] [HTTP_N] [SECONDS]   (defaults 2048 8000 60)
# The stream port takes at most 2048 listeners (MaxConnections). Needs build/
# with BrivantaServer and bench_listener_load; installs icecast2 and ffmpeg
# when missing. SEND_INTERVAL, when set, becomes the server's SendInterval
# (otherwise the server's default applies); ICECAST=0 leaves Icecast out.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
stream_listeners=${1:-2048}
http_listeners=${2:-8000}
seconds=${3:-60}
icecast_listeners=$((stream_listeners + http_listeners))
idle_seconds=10
# The generators run this much longer than the window, so that the window
# lies within theirs although the second one connects later.
margin_seconds=30
server_bin="${BRIVANTA_SERVER_BIN:-$root/build/apps/BrivantaServer}"
load_bin="$root/build/bench/server/bench_listener_load"
[ -x "$server_bin" ] && [ -x "$load_bin" ] || { echo "build BrivantaServer and bench_listener_load first" >&2; exit 1; }
[ "$stream_listeners" -le 2048 ] || { echo "the stream port takes 2048 listeners at most" >&2; exit 1; }
with_icecast=${ICECAST:-1}
if [ "$with_icecast" != 0 ] && { ! command -v icecast2 >/dev/null || ! command -v ffmpeg >/dev/null; }; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends icecast2 ffmpeg >/dev/null
fi
# Every server and generator started here inherits this.
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -gt $((icecast_listeners + 512)) ] ||
  echo "# descriptor limit $(ulimit -n) is short of $icecast_listeners listeners" >&2

work=$(mktemp -d "${TMPDIR:-/tmp}/brivanta-fanout10k-XXXXXX")
chmod 777 "$work"
source "$root/bench/server/bench_lib.sh"

icecast_text=", Icecast $icecast_listeners HTTP"
[ "$with_icecast" != 0 ] || icecast_text=""
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; descriptors $(ulimit -n); Brivanta $stream_listeners stream + $http_listeners HTTP$icecast_text; ${seconds}s; SendInterval ${SEND_INTERVAL:-default}"

established() {  # connections established to the local ports given
  local port total=0
  for port in "$@"; do
    total=$((total + $(ss -Htn state established "( sport = :$port )" | wc -l)))
  done
  echo "$total"
}

generators_cpu() {  # CPU seconds of the processes given (those still running), together
  local pid sum=0
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    sum=$(awk -v s="$sum" -v c="$(cpu_seconds "$pid")" 'BEGIN { print s + c }')
  done
  echo "$sum"
}
running() {  # whether every process given still runs
  local pid
  for pid in "$@"; do kill -0 "$pid" 2>/dev/null || return 1; done
}

# Waits until WANTED connections are established to the PORTS (a list) or
# one of the generators PIDS (a list) ended: their number into `connected`.
wait_established() {
  local wanted=$1 port_list generator_list waited=0
  read -ra port_list <<<"$2"
  read -ra generator_list <<<"$3"
  for _ in $(seq 1 1200); do
    connected=$(established "${port_list[@]}")
    [ "$connected" -lt "$wanted" ] || break
    running "${generator_list[@]}" || break
    sleep 0.25
    waited=$((waited + 1))
  done
  echo "# $connected of $wanted connections established after $(awk -v w="$waited" 'BEGIN { printf "%.1f", w / 4 }') s"
}

# Waits until `wanted` listeners and `others` other connections (Icecast's
# source) are established to the ports, then measures the server for
# `seconds` from 3 s later: `summary` gets the server's CPU and RSS with the
# RSS per listener beyond idle_rss, and the generators' own CPU.
measure() {
  local server_pid=$1 idle_rss=$2 wanted=$3 others=$4 ports=$5 generators=$6 t0 t1 cpu0 cpu1 load0 load1 rss
  local generator_list
  read -ra generator_list <<<"$generators"
  wait_established $((wanted + others)) "$ports" "$generators"
  sleep 3
  t0=$EPOCHREALTIME; cpu0=$(cpu_seconds "$server_pid"); load0=$(generators_cpu "${generator_list[@]}")
  sleep "$seconds"
  t1=$EPOCHREALTIME; cpu1=$(cpu_seconds "$server_pid"); load1=$(generators_cpu "${generator_list[@]}")
  rss=$(rss_kib "$server_pid")
  summary=$(awk -v t0="$t0" -v t1="$t1" -v c0="$cpu0" -v c1="$cpu1" -v l0="$load0" -v l1="$load1" \
    -v rss="$rss" -v idle="$idle_rss" -v n="$wanted" -v connected="$((connected - others))" 'BEGIN {
      printf "cpu_cores=%.3f rss_mib=%.1f idle_rss_mib=%.1f rss_per_listener_kib=%.1f established=%d generators_cpu_cores=%.3f",
        (c1 - c0) / (t1 - t0), rss / 1024, idle / 1024, (rss - idle) / n, connected, (l1 - l0) / (t1 - t0) }')
}

# BrivantaServer: stream port and HTTP port read at once.
run_brivanta() {
  local stream_port http_port server_pid idle_rss cpu0 cpu1 send_interval="" stream_load http_load
  stream_port=$(free_port 22400)
  http_port=$(free_port $((stream_port + 1)))
  [ -z "${SEND_INTERVAL:-}" ] || send_interval="SendInterval=$SEND_INTERVAL\n"
  printf "[setting]\nDevice=Virtual tone\nPort=%s\nAuto=1\nDelay=0\nExtPort=0\nPassword=\nMaxConnections=%s\n${send_interval}[Codec]\nDriver=MPEG Layer-3 (LAME)\nTag=85\nFormatIndex=11\n[Http]\nPort=%s\nMaxListeners=%s\n" \
    "$stream_port" "$stream_listeners" "$http_port" "$((http_listeners + 64))" >"$work/server.ini"
  start_server "$work/server.ini" "$stream_port" "$http_port"
  cpu0=$(cpu_seconds "$server_pid")
  sleep "$idle_seconds"
  cpu1=$(cpu_seconds "$server_pid")
  idle_rss=$(rss_kib "$server_pid")
  # The stream listeners first: each logs in one after the other, which takes
  # long while the reactor serves thousands of players.
  "$load_bin" brivanta "$stream_port" "$stream_listeners" $((seconds + margin_seconds)) "$server_pid" >"$work/stream.line" &
  stream_load=$!
  pids+=("$stream_load")
  wait_established "$stream_listeners" "$stream_port" "$stream_load"
  "$load_bin" http "$http_port" "$http_listeners" $((seconds + margin_seconds)) "$server_pid" /stream >"$work/http.line" &
  http_load=$!
  pids+=("$http_load")
  measure "$server_pid" "$idle_rss" "$icecast_listeners" 0 "$stream_port $http_port" "$http_load $stream_load"
  bri_summary="server=brivanta $summary idle_cpu_cores=$(awk -v a="$cpu0" -v b="$cpu1" -v s="$idle_seconds" 'BEGIN { printf "%.4f", (b - a) / s }')"
  wait "$http_load" "$stream_load" || true
  bri_http_line=$(cat "$work/http.line")
  bri_stream_line=$(cat "$work/stream.line")
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "# BrivantaServer ended during the run:"
    tail -5 "$work/server.out"
  fi
  grep -iE "refus|limit|too many|error" "$work/server.out" | sort | uniq -c | sort -rn | head -5 | sed 's/^/# server log: /' || true
  kill "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
  pids=()
}

# Icecast 2 fed by ffmpeg, read by as many HTTP listeners.
run_icecast() {
  local idle_rss ice_load
  start_icecast "$icecast_listeners" 22600
  idle_rss=$(rss_kib "$ice_pid")
  echo "# icecast descriptor limit: $(awk '/Max open files/ { print $4 }' "/proc/$ice_pid/limits")"
  "$load_bin" icecast "$ice_port" "$icecast_listeners" $((seconds + margin_seconds)) "$ice_pid" /stream >"$work/icecast.line" &
  ice_load=$!
  pids+=("$ice_load")
  measure "$ice_pid" "$idle_rss" "$icecast_listeners" 1 "$ice_port" "$ice_load"
  ice_summary="server=icecast $summary"
  wait "$ice_load" || true
  ice_line=$(cat "$work/icecast.line")
  grep -iE "error|limit|too many" "$work/icecast-error.log" | sed 's/^\[[^]]*\] //' | sort | uniq -c |
    sort -rn | head -5 | sed 's/^/# icecast log: /' || true
  kill "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
  pids=()
}

run_brivanta
echo "$bri_summary"
echo "  stream: $bri_stream_line"
echo "  http:   $bri_http_line"
[ "$with_icecast" != 0 ] || exit 0
run_icecast
echo "$ice_summary"
echo "  http:   $ice_line"
awk -v b="$(field "$bri_summary" cpu_cores)" -v i="$(field "$ice_summary" cpu_cores)" \
  'BEGIN { printf "cpu ratio brivanta/icecast = %.2f\n", (i > 0 ? b / i : 0) }'
