#!/usr/bin/env python3
"""Write the list of functions a headless station runs at start.

Runs the built station program without a display under valgrind's callgrind,
in a fresh HOME holding a configured station (as bench_startup_bench does),
for a few seconds past its start, and writes the mangled names of the
program's own functions that ran, one a line, sorted. The program's link puts
these next to each other (PLENWARTH_STARTUP_ORDER in the top CMakeLists.txt),
so a start maps a megabyte of code instead of most of the program's text.

  tools/startup_order.py [--program build-run/app/plenwarth] [--seconds 25]
                         [--out app/startup_order.txt] [--merge]
  tools/startup_order.py --check [--program ...] [--out ...] [--min-share 0.9]

Profiling needs valgrind (apt-get install valgrind; the Makefile's package
list leaves it out, since only this tool runs it).

--check profiles nothing: it tells how many of the list's names the built
program has and how much of its text they span (one block when the link
applied the list). With --min-share it fails when the program has less than
that share of the names: the code has moved on from the list, which is due to
be written again (`make test` checks the program of `make run` so).

--merge keeps the names already in the list (say, to add those of a Release
build to those of the RelWithDebInfo one: each inlines differently). Run it
after a change that moves what a start runs, and compare the resident memory
in bench_startup_bench before and after.
"""
import argparse
import datetime
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
HEADER = """\
# The program's functions that a headless start and its first idle seconds
# run, in the order its link lays them out (one mangled name a line). Written
# by tools/startup_order.py; see PLENWARTH_STARTUP_ORDER in CMakeLists.txt.
"""


def configured_home(base: Path) -> Path:
    data = base / "Library/Application Support/TrevolanHub"
    data.mkdir(parents=True)
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    # As bench_startup_bench's: the cloud at a closed loopback port, so the
    # profile holds the station's first cloud rounds (which fail at once) and
    # the start never looks up or reaches the maker's default address.
    nowhere = f"http://127.0.0.1:{free_port()}"
    (data / "config.toml").write_text(
        "[hub]\n"
        'hub_id = "3f2a9c1e-0000-4000-8000-00000000beef"\n'
        'token_salt = "salt"\n'
        f'token_hash = "{secrets.token_hex(32)}"\n'
        'pairing_code = "234567"\n'
        f'pairing_code_rotated_at = "{now}"\n'
        "setup_done = true\n"
        f'\n[cloud]\nsupabase_url = "{nowhere}"\napi_base = "{nowhere}"\n')
    return base


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def local_api_accepts(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def program_functions(profile: Path, program: Path) -> set[str]:
    """Names of `program`'s functions in a callgrind profile."""
    names: set[str] = set()
    obj = ""
    target = str(program.resolve())
    for line in profile.read_text(errors="replace").splitlines():
        if line.startswith("ob="):
            obj = line[3:].strip()
        elif line.startswith("fn=") and obj == target:
            name = re.sub(r"'\d+$", "", line[3:].strip())  # callgrind's recursion marks
            if name and not name.startswith(("0x", "(")):
                names.add(name)
    return names


def profile_start(program: Path, seconds: float) -> set[str]:
    with tempfile.TemporaryDirectory(prefix="plenwarth-order-") as tmp:
        home = configured_home(Path(tmp) / "home")
        out = Path(tmp) / "callgrind.out"
        port = free_port()
        env = {"HOME": str(home), "PATH": "/usr/bin:/bin", "PLENWARTH_WS_PORT": str(port)}
        cmd = ["valgrind", "--tool=callgrind", "--demangle=no", "--compress-strings=no",
               "--compress-pos=no", f"--callgrind-out-file={out}", str(program)]
        with open(Path(tmp) / "valgrind.log", "w") as log:
            proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT)
            deadline = time.monotonic() + seconds
            # Once the local API listens, one connection that closes at once,
            # as bench_startup_bench's readiness probe makes (at most one try
            # every 0.2 s until the profile's end).
            while time.monotonic() < deadline and proc.poll() is None:
                if local_api_accepts(port):
                    break
                time.sleep(0.2)
            try:
                proc.wait(timeout=max(0.0, deadline - time.monotonic()))
                sys.exit(f"the station ended early (exit {proc.returncode}); "
                         f"see {log.name}")
            except subprocess.TimeoutExpired:
                pass
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                sys.exit("the station did not end within 60 s of SIGTERM")
        if not out.exists():
            sys.exit("callgrind wrote no profile")
        return program_functions(out, program)


def check(program: Path, listing: Path, min_share: float) -> None:
    names = {l.strip() for l in listing.read_text().splitlines()
             if l.strip() and not l.startswith("#")}
    out = subprocess.run(["nm", "--defined-only", "-S", str(program)], check=True,
                         capture_output=True, text=True).stdout
    spans = []
    text_size = 0
    for line in out.splitlines():
        parts = line.split()
        if len(parts) != 4 or parts[2] not in "tTwW":
            continue
        start, size = int(parts[0], 16), int(parts[1], 16)
        text_size += size
        if parts[3] in names:
            spans.append((start, start + size))
    found = len({l.split()[3] for l in out.splitlines()
                 if len(l.split()) == 4 and l.split()[3] in names})
    if not spans:
        sys.exit(f"{program}: none of the {len(names)} names in {listing}")
    low, high = min(s for s, _ in spans), max(e for _, e in spans)
    size = sum(e - s for s, e in spans)
    share = found / len(names)
    print(f"{program}: {found} of {len(names)} listed functions ({100 * share:.1f}%), "
          f"{size / 2**20:.2f} MiB of code spanning {(high - low) / 2**20:.2f} MiB (functions in "
          f"all: {text_size / 2**20:.2f} MiB)")
    if share < min_share:
        sys.exit(f"{listing}: the program has {100 * share:.1f}% of its names, under "
                 f"{100 * min_share:.0f}%: write it again (tools/startup_order.py with "
                 f"--merge from the RelWithDebInfo and the Release program; it runs them "
                 f"under valgrind, see docs/contributing.md)")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--program", type=Path, default=ROOT / "build-run/app/plenwarth")
    ap.add_argument("--seconds", type=float, default=25.0,
                    help="how long the station runs under callgrind (about 40 times slower)")
    ap.add_argument("--out", type=Path, default=ROOT / "app/startup_order.txt")
    ap.add_argument("--merge", action="store_true", help="keep the names already in --out")
    ap.add_argument("--check", action="store_true",
                    help="only report how the built program lays out the list")
    ap.add_argument("--min-share", type=float, default=0.0,
                    help="with --check: fail when the program has less than this share of "
                         "the listed names")
    args = ap.parse_args()
    if not args.program.exists():
        sys.exit(f"{args.program}: not built (make build-run)")
    if args.check:
        check(args.program, args.out, args.min_share)
        return
    if shutil.which("valgrind") is None:
        sys.exit("valgrind is not installed: the profile runs the station under its callgrind "
                 "(apt-get install valgrind; the Makefile's package list leaves it out)")
    started = time.monotonic()
    names = profile_start(args.program, args.seconds)
    if not names:
        sys.exit("no function of the program in the profile (built without symbols?)")
    kept = 0
    if args.merge and args.out.exists():
        old = {l.strip() for l in args.out.read_text().splitlines()
               if l.strip() and not l.startswith("#")}
        kept = len(old - names)
        names |= old
    args.out.write_text(HEADER + "".join(n + "\n" for n in sorted(names)))
    print(f"{args.out}: {len(names)} functions ({kept} kept from before), "
          f"{time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
