#!/usr/bin/env bash
# Renews the pictures in README: the main window (docs/screenshots/main-window.png), once the
# demo's sites have reached their states, the new-site wizard with its first page filled in
# (docs/screenshots/new-site-wizard.png) and the site editor's Retention tab
# (docs/screenshots/site-editor-retention.png). Each comes from a demo run on a virtual X display
# of its own.
#
#   scripts/screenshot.sh [MAIN_WINDOW_PNG [WIZARD_PNG [RETENTION_PNG]]]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build-app.sh
shoot() {
    QT_QPA_PLATFORM=xcb timeout 300 xvfb-run --auto-servernum --server-args="-screen 0 1000x640x24" \
        scripts/demo.sh "$@"
}
shoot --screenshot "${1:-docs/screenshots/main-window.png}"
shoot --wizard-screenshot "${2:-docs/screenshots/new-site-wizard.png}"
shoot --retention-screenshot "${3:-docs/screenshots/site-editor-retention.png}"
