#!/usr/bin/env python3
"""Where a build folder's time went: compiles, links and tests.

Reads the folder's `.ninja_log` (every step ninja ran, with its start and end)
and the last ctest run (Testing/Temporary/LastTest.log, else the running
averages in CTestCostData.txt), and prints:
  - the summed compile time and the number of units,
  - the slowest compile units and the slowest links,
  - the slowest tests and the ctest run's wall time.

A step built more than once counts with its latest run, as ninja itself keeps
it; a step that writes several files counts once. Units that came from the
compiler cache show as near zero, so a warm build's sum is mostly the misses.

Usage: tools/build_report.py [build folder] [--top N]   (default: build, 15)
"""

import argparse
import re
import sys
from pathlib import Path

COMPILE_SUFFIXES = (".o", ".obj", ".gch", ".pch")
# Steps that neither compile nor link: CMake's own checks and generated files.
OTHER_SUFFIXES = (".ninja", ".cmake", ".c", ".cpp", ".h", ".hpp", ".txt", ".stamp", ".json")


def read_ninja_log(path):
    """Returns {(start, end, hash): [outputs]} for the latest run of each output."""
    latest = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        header = f.readline()
        if not header.startswith("# ninja log v"):
            raise ValueError(f"{path}: not a ninja log")
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 5:
                continue
            start, end, _mtime, output, cmd_hash = fields
            latest[output] = (int(start), int(end), cmd_hash)
    steps = {}
    for output, key in latest.items():
        steps.setdefault(key, []).append(output)
    return steps


def kind_of(outputs):
    name = min(outputs, key=len)
    base = name.rsplit("/", 1)[-1]
    if base.endswith(COMPILE_SUFFIXES):
        return "compile"
    if "cmake.verify_globs" in name or base.endswith(OTHER_SUFFIXES):
        return "other"
    if base.endswith(".a") or ".so" in base or "." not in base:
        return "link"
    return "other"


def unit_name(output):
    """core/CMakeFiles/plenwarth_core.dir/src/base/text.cpp.o -> core/src/base/text.cpp"""
    m = re.match(r"(?:(.*)/)?CMakeFiles/[^/]+\.dir/(.*?)(\.o|\.obj)$", output)
    if not m:
        return output
    prefix, rest = m.group(1), m.group(2)
    rest = rest.replace("__/", "../")
    return f"{prefix}/{rest}" if prefix else rest


def minutes(ms):
    return f"{ms / 60000:.1f} min"


def seconds(ms):
    return f"{ms / 1000:8.1f} s"


def report_build(build, top):
    log = build / ".ninja_log"
    if not log.exists():
        print(f"{log}: no ninja log (build the folder first)")
        return
    steps = read_ninja_log(log)
    compiles, links = [], []
    for (start, end, _hash), outputs in steps.items():
        kind = kind_of(outputs)
        entry = (end - start, min(outputs, key=len))
        if kind == "compile":
            compiles.append(entry)
        elif kind == "link":
            links.append(entry)
    compiles.sort(reverse=True)
    links.sort(reverse=True)
    total = sum(t for t, _ in compiles)
    cached = sum(1 for t, _ in compiles if t < 500)
    print(f"== {build}: {len(compiles)} compile units, {minutes(total)} summed "
          f"({cached} under 0.5 s, mostly cache hits); "
          f"{len(links)} links, {minutes(sum(t for t, _ in links))} summed")
    print(f"-- {min(top, len(compiles))} slowest compile units")
    for t, out in compiles[:top]:
        print(f"{seconds(t)}  {unit_name(out)}")
    print(f"-- {min(top, len(links))} slowest links")
    for t, out in links[:top]:
        print(f"{seconds(t)}  {out}")


def read_last_test_log(path):
    """[(seconds, name)], start, end of the run from LastTest.log."""
    times, current = [], None
    start = end = None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.match(r"^\d+/\d+ Test: (.+)$", line)
            if m:
                current = m.group(1).strip()
                continue
            m = re.match(r"^Test time =\s*([\d.]+) sec", line)
            if m and current is not None:
                times.append((float(m.group(1)), current))
                current = None
                continue
            m = re.match(r"^(Start|End) testing: (.+)$", line)
            if m:
                when = m.group(2).strip()
                if m.group(1) == "Start":
                    start = when
                else:
                    end = when
    return times, start, end


def read_cost_data(path):
    """[(average seconds, name)] from CTestCostData.txt (the lines before ---)."""
    times = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("---"):
                break
            parts = line.split()
            if len(parts) == 3:
                try:
                    times.append((float(parts[2]), parts[0]))
                except ValueError:
                    pass
    return times


def report_tests(build, top):
    temp = build / "Testing" / "Temporary"
    last, costs = temp / "LastTest.log", temp / "CTestCostData.txt"
    if last.exists():
        times, start, end = read_last_test_log(last)
        source = f"last ctest run ({last})"
        if start and end:
            source += f", {start} to {end}"
    elif costs.exists():
        times = read_cost_data(costs)
        source = f"ctest's running averages ({costs})"
    else:
        print(f"== tests: no ctest run in {build}")
        return
    times.sort(reverse=True)
    print(f"== tests: {len(times)} from the {source}; {sum(t for t, _ in times) / 60:.1f} min summed")
    print(f"-- {min(top, len(times))} slowest tests")
    for t, name in times[:top]:
        print(f"{t:8.1f} s  {name}")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", nargs="?", default="build", help="build folder (default: build)")
    parser.add_argument("--top", type=int, default=15, help="rows per list (default: 15)")
    args = parser.parse_args(argv)
    build = Path(args.build)
    if not build.is_dir():
        print(f"{build}: no such build folder", file=sys.stderr)
        return 1
    report_build(build, args.top)
    report_tests(build, args.top)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
