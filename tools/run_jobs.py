#!/usr/bin/env python3
"""Runs one command per name, a given number at a time, each into a log of its own.

    tools/run_jobs.py --jobs N --logs DIR [--label TEXT] [--summary REGEX]
                      [--tail 60] [--costs FILE] [--names NAME ...] -- COMMAND ARG ...

Every `{}` in COMMAND's words is replaced by the name. The output of each run
(standard output and error together) goes to DIR/<name>.log and is printed
whole, in one piece, when the run ends, or only its lines matching --summary
when one is given and the run passed. When a run fails, its log's last --tail
lines are printed (all of it with --tail 0), no further run starts, the runs under way finish, and the
script exits with status 1. Without failures it exits with 0.

With --costs, the runs start longest first by the seconds FILE recorded for
each name ("<seconds> <name>" lines; a name it does not know first of all), so
that the last run to end is not a long one started late; the runs that passed
write their times back.
"""

import argparse
import concurrent.futures
import re
import subprocess
import sys
import threading
import time
from pathlib import Path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--logs", required=True)
    parser.add_argument("--label", default="run")
    parser.add_argument("--summary", default=None)
    parser.add_argument("--tail", type=int, default=60)
    parser.add_argument("--costs", default=None)
    parser.add_argument("--names", nargs="*", default=[])
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")
    if not args.names:
        return 0
    logs = Path(args.logs)
    logs.mkdir(parents=True, exist_ok=True)
    summary = re.compile(args.summary) if args.summary else None
    failed = threading.Event()
    printing = threading.Lock()
    costs = read_costs(args.costs)
    names = sorted(args.names, key=lambda n: -costs.get(n, float("inf")))
    took = {}

    def run(name):
        if failed.is_set():
            return True
        log = logs / (name.replace("/", "_") + ".log")
        words = [w.replace("{}", name) for w in command]
        started = time.monotonic()
        with open(log, "wb") as out:
            status = subprocess.call(words, stdout=out, stderr=subprocess.STDOUT)
        seconds = time.monotonic() - started
        if status == 0:
            took[name] = seconds
        lines = log.read_text(errors="replace").splitlines()
        if status != 0:
            failed.set()
            shown = lines[-args.tail :] if args.tail > 0 else lines
        elif summary:
            shown = [line for line in lines if summary.search(line)] or lines[-3:]
        else:
            shown = lines
        with printing:
            print(f"== {args.label} {name} ({seconds:.0f} s)")
            for line in shown:
                print(line)
            if status != 0:
                print(f"{args.label} {name} failed with status {status} (log: {log})")
            sys.stdout.flush()
        return status == 0

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        results = list(pool.map(run, names))
    if args.costs:
        costs.update(took)
        Path(args.costs).write_text("".join(f"{costs[n]:.1f} {n}\n" for n in sorted(costs)))
    return 0 if all(results) and not failed.is_set() else 1


def read_costs(path):
    costs = {}
    if path and Path(path).is_file():
        for line in Path(path).read_text().splitlines():
            seconds, _, name = line.partition(" ")
            try:
                costs[name] = float(seconds)
            except ValueError:
                pass
    return costs


if __name__ == "__main__":
    sys.exit(main())
