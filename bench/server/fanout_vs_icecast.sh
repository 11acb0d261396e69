#!/usr/bin/env bash
# Fan-out cost side by side: the same listener load generator against
# Icecast 2 (Debian icecast2, fed by ffmpeg with a 128 kbit/s MP3 sine) and
# against BrivantaServer (the virtual tone as MP3 at 128 kbit/s). For each:
# server CPU in cores and RSS (from /proc over the window), listeners that got
# the whole stream (Brivanta: every block, in order), listeners starved or
# dropped; for Brivanta also its idle CPU with no listener and how much later
# than at the first listener a block is complete at the others. The CPU
# ratio Brivanta / Icecast comes last.
#   bench/server/fanout_vs_icecast.sh [N] [SECONDS]   (defaults 2048 60)
# Needs build/ with BrivantaServer and bench_listener_load; installs icecast2
# and ffmpeg when missing (benchmark peers, not dependencies of the product).
# BRIVANTA_SERVER_BIN runs another BrivantaServer binary (e.g. an older build);
# SEND_INTERVAL sets the server's SendInterval (ms between write rounds; default -1,
# the automatic spacing from each listener's buffer). LISTENER_BUFFER_MS sets
# the buffer the stream listeners announce (default 3000: 250 ms rounds).
# TLS=1 runs BrivantaServer twice instead of Icecast and BrivantaServer: plain,
# then with the stream port on TLS 1.3 (a self-signed certificate made by
# brivanta-ctl, pinned by the listeners); it prints each run's RSS per
# listener (RSS under load less RSS idle, over the listeners) and the CPU
# ratio TLS / plain last. Needs brivanta-ctl built too.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
listeners=${1:-2048}
seconds=${2:-60}
tls=${TLS:-0}
idle_seconds=10
server_bin="${BRIVANTA_SERVER_BIN:-$root/build/apps/BrivantaServer}"
load_bin="$root/build/bench/server/bench_listener_load"
ctl_bin="$root/build/tools/brivanta-ctl/brivanta-ctl"
[ -x "$server_bin" ] && [ -x "$load_bin" ] || { echo "build BrivantaServer and bench_listener_load first" >&2; exit 1; }
[ "$tls" = 0 ] || [ -x "$ctl_bin" ] || { echo "build brivanta-ctl first" >&2; exit 1; }

if [ "$tls" = 0 ] && { ! command -v icecast2 >/dev/null || ! command -v ffmpeg >/dev/null; }; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends icecast2 ffmpeg >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/brivanta-fanout-XXXXXX")
chmod 777 "$work"
source "$root/bench/server/bench_lib.sh"

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $listeners listeners, ${seconds}s, SendInterval ${SEND_INTERVAL:--1} ms (-1: automatic)"

# Icecast 2, fed by ffmpeg: the load generator's line into `line`.
run_icecast() {
  start_icecast "$listeners" 21400
  line=$("$load_bin" icecast "$ice_port" "$listeners" "$seconds" "$ice_pid" /stream)
  kill "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
  pids=()
}

# BrivantaServer on the virtual tone, plain or (with a fingerprint) on TLS:
# the load generator's line with the idle CPU and RSS per listener into `line`.
run_brivanta() {
  local fingerprint=$1 bri_port server_pid tls_keys="" idle_before idle_after idle_cores idle_rss rss
  bri_port=$(free_port 21600)
  if [ -n "$fingerprint" ]; then
    tls_keys="Tls=1\nTlsCertificate=$work/server.crt\nTlsKey=$work/server.key\n"
  fi
  printf "[setting]\nDevice=Virtual tone\nPort=%s\nAuto=1\nDelay=0\nExtPort=0\nPassword=\nMaxConnections=%s\nSendInterval=%s\n${tls_keys}[Codec]\nDriver=MPEG Layer-3 (LAME)\nTag=85\nFormatIndex=11\n" \
    "$bri_port" "$((listeners < 2048 ? listeners : 2048))" "${SEND_INTERVAL:--1}" >"$work/server.ini"
  start_server "$work/server.ini" "$bri_port"
  idle_before=$(cpu_seconds "$server_pid")
  sleep "$idle_seconds"
  idle_after=$(cpu_seconds "$server_pid")
  idle_rss=$(rss_kib "$server_pid")
  idle_cores=$(awk -v a="$idle_before" -v b="$idle_after" -v s="$idle_seconds" 'BEGIN { printf "%.4f", (b - a) / s }')
  if [ -n "$fingerprint" ]; then
    line=$("$load_bin" tls "$bri_port" "$listeners" "$seconds" "$server_pid" "$fingerprint")
  else
    line=$("$load_bin" brivanta "$bri_port" "$listeners" "$seconds" "$server_pid")
  fi
  rss=$(field "$line" rss_mib)
  line="$line idle_cpu_cores=$idle_cores rss_per_listener_kib=$(awk -v r="$rss" -v i="$idle_rss" \
    -v n="$listeners" 'BEGIN { printf "%.1f", (r * 1024 - i) / n }')"
  kill "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
  pids=()
}

if [ "$tls" = 0 ]; then
  run_icecast
  ice_line=$line
  echo "$ice_line"
  run_brivanta ""
  bri_line=$line
  echo "$bri_line"
  ice_cpu=$(field "$ice_line" cpu_cores)
  bri_cpu=$(field "$bri_line" cpu_cores)
  awk -v b="$bri_cpu" -v i="$ice_cpu" 'BEGIN { printf "cpu ratio brivanta/icecast = %.2f\n", (i > 0 ? b / i : 0) }'
else
  fingerprint=$("$ctl_bin" make-certificate --out "$work" 127.0.0.1 | sed -n 's/^ServerFingerprint=//p')
  run_brivanta ""
  plain_line=$line
  echo "$plain_line"
  run_brivanta "$fingerprint"
  tls_line=$line
  echo "$tls_line"
  plain_cpu=$(field "$plain_line" cpu_cores)
  tls_cpu=$(field "$tls_line" cpu_cores)
  awk -v t="$tls_cpu" -v p="$plain_cpu" 'BEGIN { printf "cpu ratio tls/plain = %.2f\n", (p > 0 ? t / p : 0) }'
fi
