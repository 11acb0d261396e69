#!/usr/bin/env bash
# What a relay costs beside an origin: an origin BrivantaServer (the virtual
# tone as MP3 at 128 kbit/s: capture, encoding and fan-out) and a relay of it
# (fan-out only: it queues the origin's blocks without decoding or encoding).
# The same listener load generator reads N listeners first of the origin
# alone, then of the relay while the origin serves only the relay. For each:
# its CPU in cores and RSS with no listener and under the load, listeners
# that got the whole stream (every block, in order), starved or dropped; the
# other process's CPU over the same window; the ratio relay / origin last.
#   bench/server/relay_fanout.sh [N] [SECONDS]   (defaults 2048 30)
# Needs build/ with BrivantaServer and bench_listener_load.
# BRIVANTA_SERVER_BIN runs another BrivantaServer binary; SEND_INTERVAL sets
# both servers' SendInterval (ms between write rounds; default -1, automatic).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
listeners=${1:-2048}
seconds=${2:-30}
idle_seconds=10
server_bin="${BRIVANTA_SERVER_BIN:-$root/build/apps/BrivantaServer}"
load_bin="$root/build/bench/server/bench_listener_load"
[ -x "$server_bin" ] && [ -x "$load_bin" ] || { echo "build BrivantaServer and bench_listener_load first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/brivanta-relay-XXXXXX")
source "$root/bench/server/bench_lib.sh"

slots=$((listeners < 2048 ? listeners : 2048))
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $listeners listeners, ${seconds}s, SendInterval ${SEND_INTERVAL:--1} ms (-1: automatic)"

# CPU cores a process used over the next $idle_seconds.
idle_cores() {
  local before after
  before=$(cpu_seconds "$1")
  sleep "$idle_seconds"
  after=$(cpu_seconds "$1")
  awk -v a="$before" -v b="$after" -v s="$idle_seconds" 'BEGIN { printf "%.4f", (b - a) / s }'
}

# The load on one server's port: the generator's line, and with OTHER_PID
# that process's CPU over the same time.
load_on() {  # NAME PORT PID [OTHER_PID]
  local before after started ended line
  [ -z "${4:-}" ] || before=$(cpu_seconds "$4")
  started=$(date +%s.%N)
  line=$("$load_bin" brivanta "$2" "$listeners" "$seconds" "$3")
  ended=$(date +%s.%N)
  if [ -z "${4:-}" ]; then echo "$1: $line"; return; fi
  after=$(cpu_seconds "$4")
  awk -v n="$1" -v l="$line" -v a="$before" -v b="$after" -v s="$started" -v e="$ended" \
    'BEGIN { printf "%s: %s origin_cpu_cores=%.4f\n", n, l, (b - a) / (e - s) }'
}

origin_port=$(free_port 21900)
printf '[setting]\nName=Origin\nDevice=Virtual tone\nPort=%s\nAuto=1\nDelay=0\nExtPort=0\nPassword=\nMaxConnections=%s\nSendInterval=%s\n[Codec]\nDriver=MPEG Layer-3 (LAME)\nTag=85\nFormatIndex=11\n' \
  "$origin_port" "$slots" "${SEND_INTERVAL:--1}" >"$work/origin.ini"
start_server "$work/origin.ini" "$origin_port"
origin_pid=$server_pid
echo "origin idle_cpu_cores=$(idle_cores "$origin_pid")"

# The origin alone under the load (no relay yet: it would take a slot).
origin_line=$(load_on origin "$origin_port" "$origin_pid")
echo "$origin_line"

relay_port=$(free_port $((origin_port + 1)))
printf '[setting]\nName=Relay\nPort=%s\nAuto=1\nDelay=0\nExtPort=0\nPassword=\nMaxConnections=%s\nSendInterval=%s\n[Relay]\nSource=127.0.0.1:%s\nBuffer=3\n' \
  "$relay_port" "$slots" "${SEND_INTERVAL:--1}" "$origin_port" >"$work/relay.ini"
start_server "$work/relay.ini" "$relay_port"
relay_pid=$server_pid
echo "relay idle_cpu_cores=$(idle_cores "$relay_pid")"
relay_line=$(load_on relay "$relay_port" "$relay_pid" "$origin_pid")
echo "$relay_line"

awk -v r="$(field "$relay_line" cpu_cores)" -v o="$(field "$origin_line" cpu_cores)" \
  'BEGIN { printf "cpu ratio relay/origin = %.2f\n", (o > 0 ? r / o : 0) }'
