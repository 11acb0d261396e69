#!/usr/bin/env bash
# Capture-to-play-out delay of one BrivantaClient (Buffer 1 s, virtual null
# output) behind one BrivantaServer (the virtual tone as MP3 at 128 kbit/s),
# twice in one run: (a) the client is the server's only listener, (b) N other
# stream listeners (bench_listener_load) are connected meanwhile.
# bench_playout_delay sends a numbered item into the server's LAN port of
# external data every 0.5 s, where it joins the stream behind the audio being
# captured, and is also the LAN receiver the client forwards the stream's
# external data to when the audio that came with it is heard: delay = heard -
# sent. The client starts afresh in each phase (in (b) once the others are
# in): its delay is set when it starts, by the padding of its first block to
# the buffer, and afterwards its slow rate correction moves it only while the
# buffer stays outside its band, so a load that came later would show in the
# buffer rather than in the delay. Each phase lets the client settle for SKIP
# seconds (default 20), then measures SECONDS. Prints per phase the items
# sent and heard, the delay's p50/p90/max and the client's buffer (lowest and
# median of its status reports, five a second), then the difference of the
# medians (b) - (a).
#   bench/client/playout_delay.sh [N] [SECONDS]   (defaults 2048 45)
# The stream port takes at most 2048 listeners (MaxConnections) and the client
# is one of them, so N is capped at 2047. SEND_INTERVAL, when set, becomes the
# server's SendInterval (otherwise the server's default applies).
# Needs build/ with BrivantaServer, BrivantaClient, bench_playout_delay and
# bench_listener_load.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
others=${1:-2048}
seconds=${2:-45}
skip=${SKIP:-20}
server_bin="${BRIVANTA_SERVER_BIN:-$root/build/apps/BrivantaServer}"
client_bin="${BRIVANTA_CLIENT:-$root/build/apps/BrivantaClient}"
probe_bin="$root/build/bench/client/bench_playout_delay"
load_bin="$root/build/bench/server/bench_listener_load"
for program in "$server_bin" "$client_bin" "$probe_bin" "$load_bin"; do
  [ -x "$program" ] || { echo "build $(basename "$program") first" >&2; exit 1; }
done
if [ "$others" -gt 2047 ]; then
  echo "# N capped at 2047: the stream port takes 2048 listeners at most, the client included"
  others=2047
fi
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d "${TMPDIR:-/tmp}/brivanta-playout-XXXXXX")
source "$root/bench/server/bench_lib.sh"

# Each line of a program's output with the time it arrived.
stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $others other listeners, settle ${skip}s, measure ${seconds}s, SendInterval ${SEND_INTERVAL:-default}"
stream_port=$(free_port 22000)
ext_port=$(free_port $((stream_port + 1)))
receiver_port=$(free_port $((ext_port + 1)))
send_interval=""
[ -z "${SEND_INTERVAL:-}" ] || send_interval="SendInterval=$SEND_INTERVAL\n"
printf "[setting]\nDevice=Virtual tone\nPort=%s\nAuto=1\nDelay=0\nPassword=\nMaxConnections=%s\nExtMode=1\nExtPort=%s\nExtPass=\n${send_interval}[Codec]\nDriver=MPEG Layer-3 (LAME)\nTag=85\nFormatIndex=11\n" \
  "$stream_port" "$((others + 1))" "$ext_port" >"$work/server.ini"
"$server_bin" --headless --config "$work/server.ini" >"$work/server.out" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_port "$stream_port"
wait_port "$ext_port"

"$probe_bin" "$ext_port" "$receiver_port" >"$work/probe.out" 2>"$work/probe.err" &
pids+=($!)
wait_port "$receiver_port"
printf '[Setting]\nDevice=Virtual null output\nIP=127.0.0.1\nPort=%s\nBuffer=1\nMode=1\nExternalMode=2\nExtIP=127.0.0.1\nExtPort=%s\nExtPassword=\n' \
  "$stream_port" "$receiver_port" >"$work/client.ini"
# Starts the client for one phase, its status lines stamped into client-LABEL.log.
start_client() {
  "$client_bin" --headless --config "$work/client.ini" --status-interval 200 \
    > >(stamp >"$work/client-$1.log") 2>&1 &
  client_pid=$!
  pids+=("$client_pid")
}

# Prints one phase's figures (LABEL NAME FROM TO) from the items sent within
# [FROM, TO) and sets
# `median` to its delay p50.
phase() {
  local label=$1 name=$2 from=$3 to=$4 sent buffered
  awk -v a="$from" -v b="$to" '$1 == "heard" && $3 >= a && $3 < b { print $4 }' "$work/probe.out" |
    sort -n >"$work/$label.delays"
  sent=$(awk -v a="$from" -v b="$to" '$1 == "sent" && $3 >= a && $3 < b' "$work/probe.out" | wc -l)
  buffered=$(awk -v a="$from" -v b="$to" '$1 >= a && $1 < b && / status \{/ {
      if (match($0, /"buffered":[0-9.]+/)) print substr($0, RSTART + 11, RLENGTH - 11) }' \
    "$work/client-$label.log" | sort -n |
    awk '{ v[NR] = $1 } END { print NR ? v[1] " " v[int((NR + 1) / 2)] : "- -" }')
  median=$(awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : "nan" }' "$work/$label.delays")
  awk -v label="$name" -v sent="$sent" -v low="${buffered% *}" -v buffered="${buffered#* }" '
    function at(p,   i) { i = int(p * NR + 0.999999); return v[i < 1 ? 1 : i] }
    { v[NR] = $1 }
    END {
      if (NR == 0) { printf "%s items=%d heard=0\n", label, sent; exit }
      printf "%s items=%d heard=%d delay_p50_ms=%.1f delay_p90_ms=%.1f delay_max_ms=%.1f delay_min_ms=%.1f buffered_low_s=%s buffered_p50_s=%s\n",
        label, sent, NR, at(0.5), at(0.9), v[NR], v[1], low, buffered }' "$work/$label.delays"
}

# A fresh client for phase $1: it settles, then its window of items runs;
# sets ${1}_from and ${1}_to.
run_phase() {
  start_client "$1"
  sleep "$skip"
  printf -v "${1}_from" '%s' "$EPOCHREALTIME"
  sleep "$seconds"
  printf -v "${1}_to" '%s' "$EPOCHREALTIME"
  sleep 3  # the last items of the window still on their way
}

# (a) the client alone.
run_phase a
kill "$client_pid"

# (b) N other listeners connect; the window opens once all of them are in.
"$load_bin" brivanta "$stream_port" "$others" $((skip + seconds + 15)) "$server_pid" >"$work/load.line" &
load_pid=$!
pids+=("$load_pid")
for _ in $(seq 1 600); do
  connected=$(ss -Htn state established "( sport = :$stream_port )" | wc -l)
  [ "$connected" -lt "$others" ] || break
  sleep 0.2
done
echo "# (b) $connected connections on the stream port after $(awk -v a="$a_to" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s"
run_phase b

phase a "(a)_alone" "$a_from" "$a_to"
a_median=$median
phase b "(b)_with_$others" "$b_from" "$b_to"
b_median=$median
wait "$load_pid"
echo "# load: $(cat "$work/load.line")"
awk -v a="$a_median" -v b="$b_median" 'BEGIN { printf "median (b) - (a) = %.1f ms\n", b - a }'
if [ -s "$work/probe.err" ]; then sed 's/^/# probe: /' "$work/probe.err"; fi
