#!/usr/bin/python3
"""Reads node_exporter text-file metrics with the Prometheus client's own parser.

  metrics_check.py dump FILE OUT
      writes the families to OUT as JSON: {name: {"type": ..., "help": ..., "samples": [[name,
      labels, value], ...]}}; when FILE does not parse, OUT holds {"error": the parser's reason}
  metrics_check.py watch FILE STOP REPORT FAMILIES SAMPLES
      reads FILE over and over until the file STOP appears (at most two minutes) and writes to
      REPORT as JSON how many reads found the file, and the first read that did not parse or was
      not whole: FAMILIES families holding SAMPLES samples in all, the text ending in a line feed
"""

import json
import os
import sys
import time

from prometheus_client.parser import text_string_to_metric_families


def families_of(text):
    result = {}
    for family in text_string_to_metric_families(text):
        result[family.name] = {
            "type": family.type,
            "help": family.documentation,
            "samples": [[s.name, s.labels, s.value] for s in family.samples],
        }
    return result


def dump(path, out):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    try:
        result = families_of(text)
    except Exception as error:  # the parser raises plain ValueErrors and others
        result = {"error": str(error)}
    with open(out + ".part", "w", encoding="utf-8") as f:
        json.dump(result, f)
    os.replace(out + ".part", out)
    return 0


def watch(path, stop, report, families, samples):
    reads = 0
    problem = None
    deadline = time.monotonic() + 120
    while not os.path.exists(stop) and time.monotonic() < deadline:
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            time.sleep(0.001)
            continue
        reads += 1
        try:
            found = families_of(text)
            count = sum(len(f["samples"]) for f in found.values())
            if not text.endswith("\n") or len(found) != families or count != samples:
                raise ValueError(f"{len(found)} families, {count} samples")
        except Exception as error:
            if problem is None:
                problem = f"read {reads}: {error}: {text!r}"
    with open(report + ".part", "w", encoding="utf-8") as f:
        json.dump({"reads": reads, "problem": problem}, f)
    os.replace(report + ".part", report)
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "dump":
        sys.exit(dump(sys.argv[2], sys.argv[3]))
    sys.exit(watch(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6])))
