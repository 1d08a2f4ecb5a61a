#!/usr/bin/env bash
# Builds the desktop program and tolvane-cli (Release, in build/app), installing missing Debian
# packages first. Quiet on success: the build's output goes to build/app-build.log, which is
# shown when the build fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Clones in other folders share the cache: paths are hashed relative to the checkout.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
log=build/app-build.log
mkdir -p build
if ! { cmake -S . -B build/app -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BUILD_TESTS=OFF \
        -DTOLVANE_BUILD_GUI=ON &&
    cmake --build build/app -j "$(nproc)" --target tolvane tolvane-cli; } >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi
