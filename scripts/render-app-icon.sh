#!/bin/sh
# Renders the application icon's pixel sizes from its drawing; run after changing the drawing.
set -eu
icons=$(dirname "$0")/../icons
for s in 16 22 24 32 48 64 128 256; do
    mkdir -p "$icons/hicolor/${s}x$s/apps"
    rsvg-convert -w $s -h $s "$icons/org.tolvane.Tolvane.svg" \
        -o "$icons/hicolor/${s}x$s/apps/org.tolvane.Tolvane.png"
done
