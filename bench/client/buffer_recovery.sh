#!/usr/bin/env bash
# Measures how long the client's buffer takes to come back near its target
# after a server left it thin (refusals after 20 blocks of every connection for
# 12 s and on until the client resumes with audio held) or overfull (2000
# blocks at once), once the server streams steadily in
# real time: the real BrivantaClient (Buffer 3 s, target 2.96 s) against
# scripted_stream_server. Prints the buffer once a second from the moment the
# stream turned steady and the time from which it stays within 15 % of the
# target.
#   bench/client/buffer_recovery.sh [thin|burst] [SECONDS after steady, default 30]
# Needs build/ with BrivantaClient and bench/client/scripted_stream_server;
# BRIVANTA_CLIENT names another client program to measure.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
script=${1:-thin}
seconds=${2:-30}
client_bin=${BRIVANTA_CLIENT:-$root/build/apps/BrivantaClient}
server_bin="$root/build/bench/client/scripted_stream_server"
[ -x "$client_bin" ] && [ -x "$server_bin" ] || { echo "build the programs first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/brivanta-recovery-XXXXXX")
source "$root/bench/server/bench_lib.sh"

# Each line of a program's output with the time it arrived.
stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }

"$server_bin" "$script" > >(stamp >"$work/server.log") 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q ' port ' "$work/server.log" 2>/dev/null && break
  sleep 0.05
done
port=$(awk '$2 == "port" { print $3 }' "$work/server.log")
[ -n "$port" ] || { echo "the scripted server did not start" >&2; exit 1; }

printf '[Setting]\nDevice=Virtual null output\nIP=127.0.0.1\nPort=%s\nBuffer=3\nMode=1\n' \
  "$port" >"$work/client.ini"
"$client_bin" --headless --config "$work/client.ini" --status-interval 100 \
  > >(stamp >"$work/client.log") 2>&1 &
pids+=($!)

until grep -q ' steady$' "$work/server.log"; do sleep 0.1; done
sleep "$seconds"

steady=$(awk '$2 == "steady" { print $1 }' "$work/server.log")
echo "# $script: Buffer 3 s, target 2.96 s, within 15 %: 2.516 .. 3.404 s; allowed 16 s"
echo "# seconds after the stream turned steady, buffered, state, rebuild"
grep ' status {' "$work/client.log" |
  awk -v t0="$steady" '{
    match($0, /"state":"[^"]*"/); state = substr($0, RSTART + 9, RLENGTH - 10)
    match($0, /"buffered":[0-9.]+/); buffered = substr($0, RSTART + 11, RLENGTH - 11)
    rebuild = match($0, /"rebuild":-?[0-9]+/) ? substr($0, RSTART + 10, RLENGTH - 10) : "-"
    printf "%.1f %s %s %s\n", $1 - t0, buffered, state, rebuild }' >"$work/trace"
awk '$1 >= -2 { second = int($1 + 100); if (second != last) { print; last = second } }' "$work/trace"
awk '$1 >= 0 { if ($2 < 2.516 || $2 > 3.404) back = ""; else if (back == "") back = $1 }
     END { if (back == "") print "# never back within 15 %"; else printf "# back within 15 %% from %.1f s after the stream turned steady\n", back }' \
  "$work/trace"
