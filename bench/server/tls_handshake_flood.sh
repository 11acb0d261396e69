#!/usr/bin/env bash
# TLS handshakes flooding the stream port while listeners stream over TLS:
# BrivantaServer (the virtual tone as MP3 at 128 kbit/s, the stream port on
# TLS 1.3 with a self-signed certificate made by brivanta-ctl) with N TLS
# listeners (bench_listener_load tls, from 127.3.x.y); once they stream,
# bench_handshake_flood opens RATE TLS connections a second from addresses of
# their own (127.4.0.1 on) that never log in, and tries a real login once a
# second. Prints the listeners' line (complete = every block in order, none
# starved or dropped) and the flood's (real_in of real_logins got their
# first block within 5 s), and how many log lines of each kind the server wrote.
#   bench/server/tls_handshake_flood.sh [N] [SECONDS] [RATE]   (defaults 200 30 500)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
listeners=${1:-200}
seconds=${2:-30}
rate=${3:-500}
server_bin="${BRIVANTA_SERVER_BIN:-$root/build/apps/BrivantaServer}"
load_bin="$root/build/bench/server/bench_listener_load"
flood_bin="$root/build/bench/server/bench_handshake_flood"
ctl_bin="$root/build/tools/brivanta-ctl/brivanta-ctl"
for bin in "$server_bin" "$load_bin" "$flood_bin" "$ctl_bin"; do
  [ -x "$bin" ] || { echo "build $(basename "$bin") first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/brivanta-flood-XXXXXX")
source "$root/bench/server/bench_lib.sh"

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $listeners TLS listeners, ${seconds}s, $rate handshakes/s"

fingerprint=$("$ctl_bin" make-certificate --out "$work" 127.0.0.1 | sed -n 's/^ServerFingerprint=//p')
port=$(free_port 21800)
printf '[setting]\nDevice=Virtual tone\nPort=%s\nAuto=1\nDelay=0\nExtPort=0\nPassword=\nMaxConnections=%s\nTls=1\nTlsCertificate=%s\nTlsKey=%s\n[Codec]\nDriver=MPEG Layer-3 (LAME)\nTag=85\nFormatIndex=11\n' \
  "$port" "$((listeners + 64))" "$work/server.crt" "$work/server.key" >"$work/server.ini"
start_server "$work/server.ini" "$port"

# The listeners connect and warm up (3 s) before their window; the flood
# runs inside that window, which lasts 4 s longer.
"$load_bin" tls "$port" "$listeners" "$((seconds + 4))" "$server_pid" "$fingerprint" >"$work/listeners.out" &
load_pid=$!
pids+=("$load_pid")
sleep "$(awk -v n="$listeners" 'BEGIN { print 5 + n / 200 }')"
"$flood_bin" "$port" "$rate" "$seconds" "$server_pid" "$fingerprint"
wait "$load_pid"
cat "$work/listeners.out"
echo "server log lines during the run: $(wc -l <"$work/server.out"); by kind (addresses and numbers left out):"
cut -d' ' -f3- "$work/server.out" | sed -E 's/[0-9a-fA-F:.]*[0-9][0-9a-fA-F:.]*/N/g' | sort | uniq -c | sort -rn | head -n 8
