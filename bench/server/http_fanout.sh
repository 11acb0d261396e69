#!/usr/bin/env bash
# One BrivantaServer (the virtual tone as MP3 at 128 kbit/s) serving HTTP
# listeners and stream-port listeners at once from its one send queue: two
# load generators run side by side, one GETs the HTTP mount, one logs in on
# the stream port. Each prints its line of figures (listeners complete,
# starved, dropped, kbit/s per listener, server CPU in cores and RSS over its
# window); the server's own status report comes last.
#   bench/server/http_fanout.sh [HTTP_N] [STREAM_N] [SECONDS]   (defaults 2000 500 60)
# Needs build/ with BrivantaServer and bench_listener_load.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
http_listeners=${1:-2000}
stream_listeners=${2:-500}
seconds=${3:-60}
server_bin="${BRIVANTA_SERVER_BIN:-$root/build/apps/BrivantaServer}"
load_bin="$root/build/bench/server/bench_listener_load"
[ -x "$server_bin" ] && [ -x "$load_bin" ] || { echo "build BrivantaServer and bench_listener_load first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/brivanta-http-fanout-XXXXXX")
source "$root/bench/server/bench_lib.sh"

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $http_listeners HTTP + $stream_listeners stream listeners, ${seconds}s"
stream_port=$(free_port 21800)
http_port=$(free_port $((stream_port + 1)))
printf '[setting]\nDevice=Virtual tone\nPort=%s\nAuto=1\nDelay=0\nPassword=\nMaxConnections=%s\n[Codec]\nDriver=MPEG Layer-3 (LAME)\nTag=85\nFormatIndex=11\n[Http]\nPort=%s\nMaxListeners=%s\n' \
  "$stream_port" "$((stream_listeners < 2048 ? stream_listeners : 2048))" "$http_port" "$((http_listeners + 64))" >"$work/server.ini"
start_server "$work/server.ini" "$stream_port" "$http_port"
"$load_bin" http "$http_port" "$http_listeners" "$seconds" "$server_pid" /stream >"$work/http.line" &
http_load=$!
"$load_bin" brivanta "$stream_port" "$stream_listeners" "$seconds" "$server_pid" >"$work/stream.line" &
stream_load=$!
wait "$http_load" "$stream_load"
cat "$work/http.line" "$work/stream.line"
curl -s "http://127.0.0.1:$http_port/status.json"
