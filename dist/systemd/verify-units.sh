#!/usr/bin/env bash
# Checks the systemd units with systemd's own reader: every key known, every command there.
# systemd-analyze only warns about an unknown key, so any word on stderr fails the check too.
# Templates are read under an instance name (the current user), as systemd would load them.
#
#   verify-units.sh USER_UNIT_DIR SYSTEM_UNIT_DIR
set -euo pipefail
user_dir=$1
system_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check() {
    local log="$work/log"
    if ! "$@" 2>"$log" || [[ -s $log ]]; then
        cat "$log" >&2
        echo "verify-units: failed: $*" >&2
        exit 1
    fi
}

# The user manager's reader wants a runtime folder of its own.
mkdir -m 700 "$work/runtime"
check env XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user verify "$user_dir"/*.service \
    "$user_dir"/*.timer

instance=$(id -un)
mkdir "$work/system"
for template in "$system_dir"/*@.*; do
    name=$(basename "$template")
    cp "$template" "$work/system/${name/@./@$instance.}"
done
check systemd-analyze verify "$work/system"/*
echo "verify-units: $(ls "$user_dir" | wc -l) user and $(ls "$system_dir" | wc -l) system units read cleanly"
