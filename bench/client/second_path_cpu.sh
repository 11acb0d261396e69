#!/usr/bin/env bash
# The CPU cost of a second path: BrivantaServer on the virtual tone, encoding
# MP3 at 128 kbit/s, and BrivantaClient (Virtual null output, Buffer 1 s)
# receiving it over one path, then over two (Paths=2, from 127.0.0.1 and
# 127.0.0.2, so the server keeps both). Prints the client's CPU over the
# window as a percentage of one core (utime + stime from /proc) for each.
#   bench/client/second_path_cpu.sh [SECONDS]   (default 20)
# Needs build/apps/BrivantaServer and build/apps/BrivantaClient. Measure on a
# quiet machine: the load average is printed with it.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-20}
server_bin="$root/build/apps/BrivantaServer"
client_bin="$root/build/apps/BrivantaClient"
[ -x "$server_bin" ] && [ -x "$client_bin" ] || { echo "build the programs first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/brivanta-paths-XXXXXX")
source "$root/bench/server/bench_lib.sh"

port=$(free_port 21900)
printf '[setting]\nDevice=Virtual tone\nPort=%s\nAuto=1\nDelay=0\nExtPort=0\nPassword=\n[Codec]\nDriver=MPEG Layer-3 (LAME)\nTag=85\nFormatIndex=11\n' \
  "$port" >"$work/server.ini"
"$server_bin" --headless --config "$work/server.ini" >"$work/server.out" 2>&1 &
pids+=($!)
wait_port "$port"

# Client CPU over the window, once it streams on every path it has.
measure() {  # $1: paths
  local ini="$work/client$1.ini" out="$work/client$1.out"
  printf '[Setting]\nDevice=Virtual null output\nIP=127.0.0.1\nPort=%s\nBuffer=1\nMode=1\nPaths=%s\nBindAddress1=127.0.0.1\nBindAddress2=127.0.0.2\n' \
    "$port" "$1" >"$ini"
  "$client_bin" --headless --config "$ini" --status-interval 500 >"$out" 2>&1 &
  local pid=$!
  pids+=("$pid")
  local online='"state":"online"'
  for _ in $(seq 1 100); do
    [ "$(grep -o "$online" "$out" | tail -1)" ] && [ "$(grep -c 'Connected to' "$out")" -ge "$1" ] && break
    sleep 0.1
  done
  sleep 3  # past the pre-fill
  local before after
  before=$(cpu_seconds "$pid")
  sleep "$seconds"
  after=$(cpu_seconds "$pid")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  awk -v a="$before" -v b="$after" -v s="$seconds" -v p="$1" \
    'BEGIN { printf "paths=%s client_cpu_percent=%.2f\n", p, 100 * (b - a) / s }'
  grep -c 'Connected to' "$out" | awk -v p="$1" '{ printf "paths=%s logins=%s\n", p, $1 }'
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; ${seconds}s, MP3 128 kbit/s"
measure 1
measure 2
