# Shell helpers of the load benchmarks; sourced after `work` is set.
# Processes started in the background go into `pids`: they are stopped and
# the work folder removed when the script exits.
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The first port from $1 on that nothing listens on.
free_port() {
  for candidate in $(seq "$1" $(($1 + 200))); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then echo "$candidate"; return; fi
  done
  echo "no free port" >&2; exit 1
}
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on $1" >&2; exit 1
}
# Runs BrivantaServer headless on the settings file INI (its output in
# INI's name with .out); sets server_pid once every PORT listens, and gives
# the stream 2 s to start (a relay's port opens at the origin's first block).
start_server() {  # INI PORT...
  local ini=$1 port
  shift
  "$server_bin" --headless --config "$ini" >"${ini%.ini}.out" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  for port in "$@"; do wait_port "$port"; done
  sleep 2
}
cpu_seconds() {  # utime + stime of a process, in seconds
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}
# The value of KEY=value in the load generator's line $1 for KEY $2.
field() { sed -n "s/.*[ ^]$2=\([^ ]*\).*/\1/p" <<<" $1"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# Icecast 2 (Debian icecast2) taking up to $1 listeners on a free port from
# $2 on, fed by ffmpeg with a 128 kbit/s MP3 sine on /stream; sets ice_port
# and ice_pid once the source has had 3 s to start. Its error log (warnings
# and up) is $work/icecast-error.log.
start_icecast() {
  ice_port=$(free_port "$2")
  cat >"$work/icecast.xml" <<XML
<icecast>
  <limits><clients>$(($1 + 64))</clients><sources>2</sources><burst-size>65536</burst-size></limits>
  <authentication><source-password>bench</source-password><admin-user>admin</admin-user>
    <admin-password>bench</admin-password></authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>$ice_port</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <fileserve>0</fileserve>
  <paths><basedir>/usr/share/icecast2</basedir><logdir>$work</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><errorlog>icecast-error.log</errorlog><loglevel>2</loglevel></logging>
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
}
