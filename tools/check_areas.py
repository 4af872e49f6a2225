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

Inside an area with a face (FACES) the arrows run down from the face: an
inner header that includes its own area's face fails (LOW_FACES lists the
faces that include no header of their area, which inner code may include).

Usage: tools/check_areas.py [repository root]   (default: this file's parent folder)
       tools/check_areas.py --self-test          (the check's own planted cases)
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

# Inside an area with a face the arrows run down from the face: a face header
# includes the area's inner headers (or the area's one low header of shared
# records), never the reverse. An inner header that includes its own area's
# face fails, unless the face header is listed here: a face that includes
# none of its area's headers but dezizidado/records.hpp (checked), so an inner
# header including it closes no loop.
LOW_FACES = {
    # The shared handle: handle.cpp's class, over dezizidado/records.hpp; the
    # recorder, the cloud rounds and the reports all hold it.
    "packvideo/dezizidado/handle.hpp",
    # The operations over the packing-video settings, dezizidado_settings.cpp's;
    # it includes no header of the area.
    "packvideo/dezizidado_settings.hpp",
    # Segment files and the video tool lines, a leaf over base/ that the
    # capturers of other areas share; segments.hpp and cmdline.hpp declare the
    # rest of the sources it fronts (its top names them).
    "packvideo/segment_files.hpp",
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


def inner_face_problems(root):
    """An inner header of an area with a face that includes one of that face's headers."""
    problems = []
    base = root / "core/src"
    for area, faces in sorted(FACES.items()):
        folder = base / area
        if not folder.is_dir():
            continue
        for f in sorted(folder.rglob("*")):
            if f.suffix not in (".hpp", ".h") or not f.is_file():
                continue
            header = f.relative_to(base).as_posix()
            if header in faces:
                continue
            for n, line in enumerate(f.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m or m.group(1) not in faces or m.group(1) in LOW_FACES:
                    continue
                problems.append(
                    f"{f.relative_to(root)}:{n}: #include \"{m.group(1)}\": the inner header "
                    f"\"{header}\" includes its own area's face, an arrow back up inside "
                    f"`{area}`; move what both need into a low header the face includes, or "
                    f"the declarations it needs into their owner's header")
    for face in sorted(LOW_FACES):
        area = face.partition("/")[0]
        if face not in FACES.get(area, ()):
            problems.append(f"tools/check_areas.py: LOW_FACES names \"{face}\", which is not "
                            f"in FACES[\"{area}\"]; remove the row")
            continue
        f = base / face
        if not f.is_file():
            continue  # the FACES check reports it
        for n, line in enumerate(f.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if (m and m.group(1).startswith(area + "/") and m.group(1) not in FACES[area]
                    and not m.group(1).endswith("/records.hpp")):
                problems.append(f"{f.relative_to(root)}:{n}: #include \"{m.group(1)}\": a face "
                                f"in LOW_FACES includes an inner header of `{area}`; move it "
                                f"out of LOW_FACES or drop the include")
    return problems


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


def check(root):
    """(problems, include count, areas) of the tree at `root`."""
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
    problems.extend(inner_face_problems(root))
    for comp in find_cycles(edges):
        lines = [f"  {first_use[(a, b)]}" for a in comp for b in sorted(edges.get(a, ()))
                 if b in comp]
        problems.append("include cycle between areas " + ", ".join(comp) + ":\n" +
                        "\n".join(lines))
    areas = sorted({a for a in edges} | {b for s in edges.values() for b in s})
    return problems, count, areas


def self_test():
    """Plants copies of the faults in a small tree of the faces and checks
    that each is refused, and that the tree without them passes."""
    import tempfile

    def tree(root, planted):
        for area, headers in FACES.items():
            for header in headers:
                (root / "core/src" / header).parent.mkdir(parents=True, exist_ok=True)
                (root / "core/src" / header).write_text("#pragma once\n")
        for path, text in planted.items():
            (root / "core/src" / path).parent.mkdir(parents=True, exist_ok=True)
            (root / "core/src" / path).write_text(text)

    cases = [
        ("no planted file", {}, None),
        ("an inner header under the face's own types",
         {"live/live_types.hpp": "#pragma once\n",
          "live/live_gateway/path_ops.hpp": '#include "live/live_types.hpp"\n'}, None),
        ("an inner source that includes the face it implements",
         {"live/live_gateway/path_ops.cpp": '#include "live/relay_gateway.hpp"\n'}, None),
        ("an inner header that includes its area's face",
         {"live/live_gateway/path_ops.hpp": '#include "live/relay_gateway.hpp"\n'},
         "live/live_gateway/path_ops.hpp"),
        ("an inner header at the area's top that includes a face",
         {"dimensioning/measure_flow.hpp": '#include "dimensioning/station_actions.hpp"\n'},
         "dimensioning/measure_flow.hpp"),
        ("an inner header under a low face",
         {"packvideo/dezizidado/supervisor.hpp":
          '#include "packvideo/dezizidado/handle.hpp"\n'}, None),
        ("a low face that includes an inner header",
         {"packvideo/dezizidado/handle.hpp": '#include "packvideo/dezizidado/ticks.hpp"\n',
          "packvideo/dezizidado/ticks.hpp": "#pragma once\n"},
         "a face in LOW_FACES includes an inner header"),
        ("an area including the face of another (no arrow inside an area)",
         {"vision/pv_roster.hpp": '#include "packvideo/dezizidado/handle.hpp"\n'}, None),
    ]
    bad = 0
    for name, planted, want in cases:
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            tree(root, planted)
            problems, _, _ = check(root)
        ok = not problems if want is None else any(want in p for p in problems)
        if not ok:
            print(f"self-test: {name}: expected {want or 'no problem'}, got {problems}")
            bad += 1
    print(f"{len(cases) - bad} passed, {bad} failed")
    return 1 if bad else 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    problems, count, areas = check(root)
    if problems:
        for p in problems:
            print(f"check-areas: {p}", file=sys.stderr)
        print(f"check-areas: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    print(f"areas: ok ({count} includes between {len(areas)} areas)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
