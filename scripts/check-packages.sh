#!/usr/bin/env bash
# Inspects the packages scripts/package.sh built into dist/ (or the folder
# given): the files each
# must hold, Depends (no Qt without windows), the units (systemd-analyze
# verify against the unpacked tree), the man pages, the manuals, the
# maintainer scripts; then lintian. Exits non-zero at the first fault.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dist="${1:-$root/dist}"
fail() { echo "check-packages: $*" >&2; exit 1; }

checked=0
for deb in "$dist"/brivanta-headless_*.deb "$dist"/brivanta-desktop_*.deb; do
  [ -e "$deb" ] || continue
  name=$(dpkg-deb -f "$deb" Package)
  echo "check-packages: $name"
  files=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for path in ./usr/bin/BrivantaServer ./usr/bin/BrivantaClient ./usr/bin/brivanta-ctl \
    ./usr/lib/brivanta/plugins/dsp_gain.so ./usr/lib/brivanta/plugins/dsp_swap.so \
    ./usr/share/man/man1/BrivantaServer.1.gz ./usr/share/man/man1/BrivantaClient.1.gz \
    ./usr/share/man/man1/brivanta-ctl.1.gz ./lib/systemd/system/brivanta-server.service \
    ./lib/systemd/system/brivanta-client.service ./lib/systemd/system/brivanta-server@.service \
    ./lib/systemd/system/brivanta-client@.service ./etc/brivanta/BrivantaServer.ini \
    ./etc/brivanta/BrivantaClient.ini "./usr/share/doc/$name/copyright" \
    "./usr/share/doc/$name/operations.md" "./usr/share/doc/$name/security.md" \
    "./usr/share/doc/$name/client.md" "./usr/share/doc/$name/settings.md"; do
    grep -qx -- "$path" <<<"$files" || fail "$name lacks $path"
  done
  depends=$(dpkg-deb -f "$deb" Depends)
  grep -q 'libavcodec' <<<"$depends" || fail "$name: Depends lacks the shared libraries: $depends"
  if [ "$name" = brivanta-headless ]; then
    grep -qi 'qt' <<<"$depends" && fail "$name depends on Qt: $depends"
    grep -q '/usr/share/applications/' <<<"$files" && fail "$name holds menu entries"
  else
    grep -q 'libqt6widgets' <<<"$depends" || fail "$name does not depend on Qt Widgets: $depends"
    grep -qx './usr/share/applications/brivanta-server.desktop' <<<"$files" \
      || fail "$name lacks its menu entries"
  fi
  dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx './conffiles' || fail "$name has no conffiles"

  tree=$(mktemp -d)
  dpkg-deb -x "$deb" "$tree"
  file "$tree/usr/bin/BrivantaServer" | grep -q 'not stripped' && fail "$name: programs not stripped"
  for page in BrivantaServer BrivantaClient brivanta-ctl; do
    man -l "$tree/usr/share/man/man1/$page.1.gz" 2>/dev/null | grep -q 'SYNOPSIS' \
      || fail "$name: the man page of $page does not render"
  done
  # The units as installed: their programs and man pages taken from the
  # unpacked tree.
  units=$(mktemp -d)
  # The template units are verified as an instance of each.
  for unit in brivanta-server.service brivanta-client.service brivanta-server@.service \
    brivanta-client@.service; do
    sed "s#/usr/bin/#$tree/usr/bin/#g" "$tree/lib/systemd/system/$unit" >"$units/$unit"
  done
  MANPATH="$tree/usr/share/man" SYSTEMD_LOG_LEVEL=err systemd-analyze verify \
    "$units/brivanta-server.service" "$units/brivanta-client.service" \
    "$units/brivanta-server@studio.service" "$units/brivanta-client@studio.service" 2>&1 \
    | { ! grep .; } || fail "$name: systemd-analyze verify found faults"
  rm -rf "$units"
  "$tree/usr/bin/BrivantaServer" --version | grep -q '^BrivantaServer ' \
    || fail "$name: the installed server does not run"
  rm -rf "$tree"
  checked=$((checked + 1))
done
[ "$checked" -gt 0 ] || fail "no package in $dist (run scripts/package.sh)"

# Lintian's pedantic findings are shown; an error, a warning, a program
# built without Debian's hardening or a library that names no prerequisite
# fails the check.
if command -v lintian >/dev/null; then
  echo "check-packages: lintian"
  findings=$(lintian --pedantic --tag-display-limit 0 "$dist"/*.deb 2>&1 |
    grep -v 'running with root privileges' || true)
  [ -z "$findings" ] || echo "$findings"
  if grep -E '^[EW]: |hardening-no-|shared-library-lacks-prerequisites' <<<"$findings"; then
    fail "lintian found the faults above"
  fi
fi
echo "check-packages: $checked package(s) correct"
