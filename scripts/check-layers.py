#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer it must not see.

The core is built as one library per layer, bottom up; a layer sees only the layers below it
(and itself). Static libraries would let a wrong include link anyway, so the build runs this
check before it compiles anything. Usage: check-layers.py SRC_DIR [STAMP_FILE]
"""
import pathlib
import re
import sys

# Each layer with the layers it may include (besides itself).
BELOW = {
    "core": set(),
    "model": {"core"},
    "storage": {"core", "model"},
    "remote": {"core", "model", "storage"},
    "download": {"core", "model", "storage"},
    "sites": {"core", "model", "storage", "remote", "download"},
    "schedule": {"core", "model", "storage", "remote", "download", "sites"},
}
FRONT_ENDS = ("cli", "ui", "app")
CORE = set(BELOW)
# Horizontal blanks only: "\s" would reach back over blank lines and spoil the line number.
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*[<"]([a-z]+)/[^">]+[">]', re.MULTILINE)


def allowed(layer: str) -> set:
    if layer in BELOW:
        return BELOW[layer] | {layer}
    if layer == "app":
        return CORE | {"ui", "app"}
    return CORE | {layer}  # cli and ui sit beside each other over the whole core


def main() -> int:
    src = pathlib.Path(sys.argv[1])
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".h", ".hpp", ".cpp", ".cc"}:
            continue
        layer = path.relative_to(src).parts[0]
        if layer not in BELOW and layer not in FRONT_ENDS:
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            if (target in BELOW or target in FRONT_ENDS) and target not in allowed(layer):
                line = text.count("\n", 0, match.start()) + 1
                sees = ", ".join(l for l in [*BELOW, *FRONT_ENDS] if l in allowed(layer) - {layer})
                faults.append(f"{path}:{line}: layer '{layer}' must not include '{target}/' "
                              f"('{layer}' sees only itself{' and ' + sees if sees else ''})")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        return 1
    if len(sys.argv) > 2:
        pathlib.Path(sys.argv[2]).touch()
    return 0


if __name__ == "__main__":
    sys.exit(main())
