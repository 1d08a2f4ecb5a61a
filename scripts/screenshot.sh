#!/usr/bin/env bash
# Renews the main window's picture in README (docs/screenshots/main-window.png): runs the demo
# on a virtual X display of its own and photographs it once the sites have reached their states.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build-app.sh
output=${1:-docs/screenshots/main-window.png}
QT_QPA_PLATFORM=xcb timeout 300 xvfb-run --auto-servernum --server-args="-screen 0 1000x640x24" \
    scripts/demo.sh --screenshot "$output"
