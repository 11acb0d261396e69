#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang-format
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # optional: the io_uring cases of bench_send_paths
  liburing-dev
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libmp3lame-dev
  portaudio19-dev libasound2-dev libjack-jackd2-dev
  libsoundtouch-dev libsystemd-dev libssl-dev openssl
  qt6-base-dev qt6-base-dev-tools libgl-dev
  xvfb xauth libxcb1-dev tzdata
  # the packages and their check
  scdoc lintian man-db file systemd
  # peers the tests run against: an independent decoder, the field's server, an HTTP client
  ffmpeg icecast2 curl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
