#!/usr/bin/env bash
# Idle cost of the server: BrivantaServer on the virtual tone, encoding MP3 at
# 128 kbit/s with no listener; prints the CPU it used over the window as a
# percentage of one core (utime + stime from /proc).
#   bench/server/idle_cpu.sh [SECONDS]   (default 20)
# Builds nothing: needs build/apps/BrivantaServer (BRIVANTA_SERVER_BIN runs
# another binary). Measure on a quiet machine: the load average and the share
# of the machine's CPU time left idle over the window are printed with it.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-20}
server_bin="${BRIVANTA_SERVER_BIN:-$root/build/apps/BrivantaServer}"
[ -x "$server_bin" ] || { echo "build BrivantaServer first ($server_bin)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/brivanta-idle-XXXXXX")
source "$root/bench/server/bench_lib.sh"

port=$(free_port 21800)
printf '[setting]\nDevice=Virtual tone\nPort=%s\nAuto=1\nDelay=0\nExtPort=0\nPassword=\n[Codec]\nDriver=MPEG Layer-3 (LAME)\nTag=85\nFormatIndex=11\n' \
  "$port" >"$work/server.ini"
"$server_bin" --headless --config "$work/server.ini" --status-interval 500 >"$work/server.out" 2>&1 &
pid=$!
pids+=("$pid")

# Streaming: the status line shows a block sequence number above 0.
for _ in $(seq 1 100); do
  grep -q '"seq":[1-9]' "$work/server.out" && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/server.out" >&2; exit 1; }
  sleep 0.1
done
grep -q '"seq":[1-9]' "$work/server.out" || { echo "the server does not stream" >&2; cat "$work/server.out" >&2; exit 1; }
sleep 2  # past the start-up work

machine_idle() {  # idle and total jiffies of all cores
  awk '/^cpu / { print $5 + $6, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }' /proc/stat
}
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; ${seconds}s, MP3 128 kbit/s, no listener"
read -r idle_before total_before < <(machine_idle)
before=$(cpu_seconds "$pid")
sleep "$seconds"
after=$(cpu_seconds "$pid")
read -r idle_after total_after < <(machine_idle)
awk -v i="$((idle_after - idle_before))" -v t="$((total_after - total_before))" \
  'BEGIN { printf "machine_idle_percent=%.0f\n", 100 * i / t }'
awk -v a="$before" -v b="$after" -v s="$seconds" 'BEGIN { printf "idle_cpu_percent=%.2f\n", 100 * (b - a) / s }'
