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
# SEND_INTERVAL sets the server's SendInterval (ms between write rounds, default 0).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
listeners=${1:-2048}
seconds=${2:-60}
idle_seconds=10
server_bin="${BRIVANTA_SERVER_BIN:-$root/build/apps/BrivantaServer}"
load_bin="$root/build/bench/server/bench_listener_load"
[ -x "$server_bin" ] && [ -x "$load_bin" ] || { echo "build BrivantaServer and bench_listener_load first" >&2; exit 1; }

if ! command -v icecast2 >/dev/null || ! command -v ffmpeg >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends icecast2 ffmpeg >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/brivanta-fanout-XXXXXX")
chmod 777 "$work"
source "$root/bench/server/bench_lib.sh"

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $listeners listeners, ${seconds}s, SendInterval ${SEND_INTERVAL:-0} ms"

# Icecast 2, fed by ffmpeg.
ice_port=$(free_port 21400)
cat >"$work/icecast.xml" <<XML
<icecast>
  <limits><clients>$((listeners + 64))</clients><sources>2</sources><burst-size>65536</burst-size></limits>
  <authentication><source-password>bench</source-password><admin-user>admin</admin-user>
    <admin-password>bench</admin-password></authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>$ice_port</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <fileserve>0</fileserve>
  <paths><basedir>/usr/share/icecast2</basedir><logdir>$work</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><errorlog>icecast-error.log</errorlog><loglevel>1</loglevel></logging>
  <security><chroot>0</chroot><changeowner><user>icecast2</user><group>icecast</group></changeowner></security>
</icecast>
XML
icecast2 -c "$work/icecast.xml" >"$work/icecast.out" 2>&1 &
ice_pid=$!
pids+=("$ice_pid")
wait_port "$ice_port"
ffmpeg -nostdin -loglevel error -re -f lavfi -i "sine=frequency=440:sample_rate=44100" -ac 2 \
  -c:a libmp3lame -b:a 128k -content_type audio/mpeg -f mp3 \
  "icecast://source:bench@127.0.0.1:$ice_port/stream" >"$work/ffmpeg.out" 2>&1 &
pids+=("$!")
sleep 3
ice_line=$("$load_bin" icecast "$ice_port" "$listeners" "$seconds" "$ice_pid" /stream)
echo "$ice_line"
kill "${pids[@]}" 2>/dev/null || true
wait "${pids[@]}" 2>/dev/null || true
pids=()

# BrivantaServer on the virtual tone.
bri_port=$(free_port 21600)
printf '[setting]\nDevice=Virtual tone\nPort=%s\nAuto=1\nDelay=0\nExtPort=0\nPassword=\nMaxConnections=%s\nSendInterval=%s\n[Codec]\nDriver=MPEG Layer-3 (LAME)\nTag=85\nFormatIndex=11\n' \
  "$bri_port" "$((listeners < 2048 ? listeners : 2048))" "${SEND_INTERVAL:-0}" >"$work/server.ini"
"$server_bin" --headless --config "$work/server.ini" >"$work/server.out" 2>&1 &
bri_pid=$!
pids+=("$bri_pid")
wait_port "$bri_port"
sleep 2
idle_before=$(cpu_seconds "$bri_pid")
sleep "$idle_seconds"
idle_after=$(cpu_seconds "$bri_pid")
idle_cores=$(awk -v a="$idle_before" -v b="$idle_after" -v s="$idle_seconds" 'BEGIN { printf "%.4f", (b - a) / s }')
bri_line=$("$load_bin" brivanta "$bri_port" "$listeners" "$seconds" "$bri_pid")
echo "$bri_line idle_cpu_cores=$idle_cores"

field() { sed -n "s/.*[ ^]$2=\([^ ]*\).*/\1/p" <<<" $1"; }
ice_cpu=$(field "$ice_line" cpu_cores)
bri_cpu=$(field "$bri_line" cpu_cores)
awk -v b="$bri_cpu" -v i="$ice_cpu" 'BEGIN { printf "cpu ratio brivanta/icecast = %.2f\n", (i > 0 ? b / i : 0) }'
