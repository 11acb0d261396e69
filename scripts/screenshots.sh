#!/usr/bin/env bash
# Takes the screenshots shown in the README under a private X server (Xvfb)
# and writes them to docs/screenshots/. Needs a build in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target server_screenshots client_screenshots
mkdir -p docs/screenshots
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" \
  build/tests/gui/server_screenshots docs/screenshots
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" \
  build/tests/gui/client_screenshots docs/screenshots
