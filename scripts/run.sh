#!/usr/bin/env bash
# Builds the desktop program Tolvane (Release, in build/app) and starts it; arguments go to the
# program (Qt's own, e.g. -style Fusion). Missing Debian packages are installed first.
# Without a graphical display the program says so in one line and ends with status 1; use
# build/app/src/cli/tolvane-cli on servers.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build-app.sh
exec build/app/src/app/tolvane "$@"
