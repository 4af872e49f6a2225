#!/usr/bin/env python3
"""Checks that the source areas depend one way.

Reads every `#include "<area>/..."` in core/src and app/src and fails when an
area includes one of a higher tier, when two areas of the same tier include
each other without a row in SAME_TIER_USES, or when the areas include each
other in a cycle. Each problem is printed with the file, line and include.

The tiers are the table below, lowest first: an area may include its own
tier's listed uses and every area of a lower tier. A step that adds an area
adds it here. Everything under app/src is the area "app"; its folders
(commands/, shell/, updater/) are included by those names.

Usage: tools/check_areas.py [repository root]   (default: this file's parent folder)
"""

import re
import sys
from pathlib import Path

TIERS = [
    ("base",),
    ("config",),
    ("logging", "bindings", "devices", "camera"),
    ("cloud",),
    ("diag", "ledger", "jobs", "detect", "packvideo", "vision", "automation", "live",
     "dimensioning", "selfcheck", "upgrade"),
    ("state",),
    ("localapi", "cloudsync"),
    ("app",),
]

# Inside a tier an area uses another only where a row says so, one way:
# (user, used).
SAME_TIER_USES = {
    ("logging", "camera"),  # the environment snapshot reports the cameras and the video tool
    ("devices", "logging"),  # the printer layer's step lines go through the debug-logging switch
    ("jobs", "ledger"),
    ("ledger", "dimensioning"),  # the hub status carries the dimensioning report's segment
    ("ledger", "live"),  # and the live health segment
    ("jobs", "diag"),
    ("diag", "upgrade"),  # the log pull reaches the machine API through its channel helpers
    ("diag", "live"),
    ("packvideo", "live"),  # the recorder serves the live tap and the live fork  # the upload round keeps the health book's diagnostic members current
    ("packvideo", "detect"),  # the check plans run the recognition engines
    ("packvideo", "ledger"),  # the standalone heartbeat writes the hub row with its query
    ("vision", "packvideo"),  # the packing-camera roster binds cloud rows through the handle
    ("vision", "live"),  # the ingest carries the live fork of a camera
    ("vision", "detect"),  # the detection runtime runs the detectors on ingested frames
    ("vision", "automation"),  # the detection sink hands events to the edge automation
    ("cloudsync", "localapi"),  # the claim round names a binding's brand by its origin
    # The cloud measure-request run measures through the dimensioning flows
    # and takes its evidence frame with the packing-video tool.
    ("jobs", "dimensioning"),
    ("jobs", "packvideo"),
}

# The faces of the big areas: the headers other areas may include. Every other
# header of such an area is inner, free for its owner to change; an include of
# one from outside fails until its row is added here. A row is a promise to the
# other areas, so add one only for a header meant to be used from outside.
FACES = {
    "packvideo": (
        # The desk's surfaces: the camera card's commands (app commands/pv_commands),
        # the local play start (localapi pv_actions), the standalone pairing state
        # at start-up (app commands/startup_pairing).
        "packvideo/desk.hpp",
        # Which configured camera stands for which cloud camera row: the roster
        # pass (vision pv_roster) and the camera card's listing (app pv_commands).
        "packvideo/dezizidado/binding_plan.hpp",
        # The shared handle, with the records it hands out (records.hpp): state,
        # localapi, cloudsync (orchestrator, tasks, live manager and relay), app
        # commands, vision (pv_roster, framepipe).
        "packvideo/dezizidado/handle.hpp",
        # The operations over the packing-video settings: cloudsync live_manager
        # and live_relay, vision framepipe.
        "packvideo/dezizidado_settings.hpp",
        # Segment files and the video tool lines shared with other capturers:
        # vision vision_ingest, jobs dim_run.
        "packvideo/segment_files.hpp",
        # The two supervisors with the station's neighbours: cloudsync
        # dezizidado_task and standalone_task.
        "packvideo/station.hpp",
    ),
    "dimensioning": (
        "dimensioning/desk_commands.hpp",  # app: the desktop window's station commands
        "dimensioning/dim_report.hpp",  # ledger: the hub status segment
        "dimensioning/measure_requests.hpp",  # jobs: the cloud's measurement requests
        "dimensioning/station_actions.hpp",  # localapi, jobs: measuring and calibrating
        "dimensioning/status_snapshot.hpp",  # localapi, app: the station's state
    ),
    "live": (
        "live/capture_outputs.hpp",  # the tap and fork outputs of a process that has the camera open
        "live/direct_mode.hpp",  # the start of direct-mode viewing from the station
        "live/live_report.hpp",  # the live health book
        "live/relay_gateway.hpp",  # the relay gateway as the relay loop drives it
    ),
}

# Folders of app/src, all part of the area "app".
APP_FOLDERS = ("commands", "shell", "updater")

SOURCE_ROOTS = (("core/src", None), ("app/src", "app"))
SUFFIXES = (".cpp", ".hpp", ".h", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')

TIER_OF = {area: i for i, tier in enumerate(TIERS) for area in tier}
TIER_NAMES = {
    0: "base", 1: "config", 2: "device and camera", 3: "cloud", 4: "feature", 5: "state",
    6: "local API and cloud sync", 7: "app",
}


def target_area(path, core_areas):
    """The area an include path names, or None when it names no area."""
    first, sep, _ = path.partition("/")
    if not sep:
        return None
    if first in APP_FOLDERS:
        return "app"
    if first in TIER_OF or first in core_areas:
        return first
    return None


def scan(root):
    """Yields (file, line number, include text, from area, to area)."""
    core = root / "core/src"
    core_areas = {p.name for p in core.iterdir() if p.is_dir()} if core.is_dir() else set()
    for rel, fixed_area in SOURCE_ROOTS:
        base = root / rel
        if not base.is_dir():
            continue
        for f in sorted(base.rglob("*")):
            if f.suffix not in SUFFIXES or not f.is_file():
                continue
            parts = f.relative_to(base).parts
            if fixed_area is None and len(parts) < 2:
                continue  # a file directly in core/src belongs to no area
            area = fixed_area or parts[0]
            for n, line in enumerate(f.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                to = target_area(m.group(1), core_areas)
                if to is not None and to != area:
                    yield f.relative_to(root), n, m.group(1), area, to


def tier_text(area):
    return f"{TIER_NAMES.get(TIER_OF[area], TIER_OF[area])} tier"


def find_cycles(edges):
    """Strongly connected components with more than one area (Tarjan)."""
    index, low, stack, on_stack, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return out


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    problems = []
    edges = {}
    first_use = {}
    count = 0
    for f, n, inc, src, dst in scan(root):
        count += 1
        edges.setdefault(src, set()).add(dst)
        first_use.setdefault((src, dst), f"{f}:{n}: #include \"{inc}\"")
        where = f"{f}:{n}: #include \"{inc}\""
        for area in (src, dst):
            if area not in TIER_OF:
                problems.append(f"{where}: area `{area}` is not in the tier table of "
                                f"tools/check_areas.py; add it to its tier")
        if dst in FACES and inc not in FACES[dst]:
            problems.append(f"{where}: `{src}` includes `{inc}`, an inner header of `{dst}`; "
                            f"include one of its face headers, or add \"{inc}\" to "
                            f"FACES[\"{dst}\"] in tools/check_areas.py")
        if src not in TIER_OF or dst not in TIER_OF:
            continue
        if TIER_OF[dst] > TIER_OF[src]:
            problems.append(f"{where}: `{src}` ({tier_text(src)}) includes `{dst}`, "
                            f"which is in a higher tier ({tier_text(dst)})")
        elif TIER_OF[dst] == TIER_OF[src] and (src, dst) not in SAME_TIER_USES:
            problems.append(f"{where}: `{src}` includes `{dst}` of its own tier "
                            f"({tier_text(src)}); SAME_TIER_USES has no row ({src}, {dst})")
    for area, headers in sorted(FACES.items()):
        for header in headers:
            if not (root / "core/src" / header).is_file():
                problems.append(f"tools/check_areas.py: FACES[\"{area}\"] names \"{header}\", "
                                f"which is not under core/src; remove or rename the row")
    for comp in find_cycles(edges):
        lines = [f"  {first_use[(a, b)]}" for a in comp for b in sorted(edges.get(a, ()))
                 if b in comp]
        problems.append("include cycle between areas " + ", ".join(comp) + ":\n" +
                        "\n".join(lines))
    if problems:
        for p in problems:
            print(f"check-areas: {p}", file=sys.stderr)
        print(f"check-areas: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    areas = sorted({a for a in edges} | {b for s in edges.values() for b in s})
    print(f"areas: ok ({count} includes between {len(areas)} areas)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
