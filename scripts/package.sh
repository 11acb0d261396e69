#!/usr/bin/env bash
# Builds the Debian packages into dist/:
#   brivanta-headless  both programs without windows (no Qt), brivanta-ctl,
#                      the plug-ins, man pages, systemd units, /etc/brivanta
#   brivanta-desktop   the same with the windows, menu entries and icons
# each with its -dbgsym package of debug symbols.
#   scripts/package.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dist="$root/dist"
[ $# -eq 0 ] || { echo "package: no arguments expected (usage: scripts/package.sh)" >&2; exit 2; }

bash "$root/scripts/install-deps.sh"
build="$root/build-package"
echo "package: building in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DBRIVANTA_BUILD_TESTS=OFF -DBRIVANTA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${BRIVANTA_JOBS:-$(nproc)}"
mkdir -p "$dist"
(cd "$build" && cpack -G DEB -B "$dist" >/dev/null)
rm -rf "$dist/_CPack_Packages"
echo "package: done"
ls -1 "$dist"/*.deb "$dist"/*.ddeb 2>/dev/null
