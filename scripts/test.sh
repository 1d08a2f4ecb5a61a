#!/usr/bin/env bash
# Builds Tolvane and runs every test: the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the threaded suites under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Clones in other folders share the cache: paths are hashed relative to the checkout.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# With CI set, a test that skipped fails the run: a peer server that is missing hides a missing
# install step. Only these tests may skip there, on purpose (file permissions do not bind root).
allowed_skips=("Schema.ReadOnlyFileIsReportedAndLeftAlone")

check_skips() { # check_skips <ctest log>
    [[ -n "${CI:-}" ]] || return 0
    local skipped
    skipped=$(sed -n 's/^.*Test *#[0-9]*: \([^ ]*\) .*\*\*\*Skipped.*$/\1/p' "$1" |
        grep -vxF -f <(printf '%s\n' "${allowed_skips[@]}") || true)
    if [[ -n "$skipped" ]]; then
        echo "CI: these tests skipped (is a peer server not installed?): $(echo $skipped)" >&2
        return 1
    fi
}

build() { # build <dir> <sanitizers> <gui ON|OFF> [target]
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE="$2" \
        -DTOLVANE_BUILD_TESTS=ON -DTOLVANE_BUILD_GUI="$3" >/dev/null
    cmake --build "$1" -j "$jobs" ${4:+--target "$4"}
}

echo "== ASan/UBSan build and full suite"
build build/asan "address,undefined" ON
ctest --test-dir build/asan --output-on-failure -j "$jobs" | tee build/asan/ctest.log
check_skips build/asan/ctest.log

echo "== TSan build and threaded suites"
# The windows run on the UI thread alone; none of their suites is threaded.
build build/tsan "thread" OFF threaded_tests
# Newer kernels randomise mmap beyond what this TSan runtime maps; run without ASLR.
setarch "$(uname -m)" -R ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threaded |
    tee build/tsan/ctest.log
check_skips build/tsan/ctest.log
