#!/usr/bin/env python3
"""Checks that the source areas depend one way.

Reads every `#include "<area>/..."` in core/src and app/src (and every
`#include <area/...>`, which fails) and fails when an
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

Inside every folder of an area (the area's own and each one under it) the
folder's direct children (a file pair, `<folder>/<name>.hpp` with its `.cpp`,
or a sub-folder, everything under `<folder>/<sub>/`) depend one way too: an
include cycle between two or more of them fails, unless a row of ONE_MODULE
names them (they are drawn as one). An include between two files is an arrow
of the deepest folder holding both. A source that includes its own area's
face, and that the face's code line names, is the face's own code, not an
arrow (the face rule covers faces). The code line is the one line of the
face's top comment that starts "// Code:", with the sources by their paths in
the area ("dim_commands/{csv,flush}.cpp" names two); each must exist.

Project headers are included in quotes; one in angle brackets (core/src and
app/src are on the include path, so it compiles) fails, and is read as every
other include by the checks above.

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

# The low header of an area's shared records, which the faces in LOW_FACES
# may include (the shared handle hands its records out).
LOW_HEADERS = {
    "packvideo/dezizidado/records.hpp",
}

# Inside an area the modules and folders include each other one way. A row
# names nodes that are one piece of logic, drawn as one node, with the reason;
# a row whose nodes no longer close a loop fails, so a loop that is broken
# drops its row. A module is "<area>/<name>", a folder "<area>/<folder>/".
ONE_MODULE = {
    # desktop_module.hpp is the entry table of the desktop module that
    # ui_loop.cpp loads, and the table's run function takes ui_loop.hpp's
    # UiLoopInput: the loop and the table of the module it loads.
    ("app/shell/desktop_module", "app/shell/ui_loop"):
        "one module: the UI loop and the desktop module's entry table",
    # The clock's own sleep and the wake-up's waits are the stop-aware waits,
    # which wait on a Clock and take a Notify: one layer of waits.
    ("base/clock", "base/notify", "base/stop_wait"):
        "one module: the station's waits",
    # config.hpp's Config holds the sections these files declare, and their
    # loaders and savers take the whole Config; splitting them needs the
    # section functions moved behind Config's own header.
    ("config/camera_secrets", "config/config", "config/printers", "config/scales"):
        "one module: the configuration and its sections",
    # inference.cpp's engine maker builds the simulated engine, which is an
    # engine of inference.hpp; moving the maker into a file of its own breaks it.
    ("detect/inference", "detect/sim_engine"):
        "one module: the engine interface and its maker",
    # vision_detect.cpp's detector maker builds each detector, and each is a
    # detector of vision_detect.hpp; moving the maker into a file of its own
    # breaks it.
    ("detect/vision_detect", "detect/vision_detectors_counting",
     "detect/vision_detectors_health", "detect/vision_detectors_ops",
     "detect/vision_detectors_pack_count", "detect/vision_detectors_tracking",
     "detect/vision_onnx_backend", "detect/vision_post"):
        "one module: the detector interface, its maker and the detectors",
    # scale_protocols.cpp's protocol table builds each vendor's protocol, each
    # a protocol of scale_protocols.hpp; moving the table into a file of its
    # own breaks it.
    ("devices/scale_proto_and", "devices/scale_proto_cas", "devices/scale_proto_generic",
     "devices/scale_proto_nci", "devices/scale_proto_toledo", "devices/scale_protocols"):
        "one module: the scale protocol interface, its table and the protocols",
    # The module's entry table carries the peer's own types, and the peer runs
    # every call through the table.
    ("live/webrtc_module_abi", "live/webrtc_peer"):
        "one module: the WebRTC peer and its module's table",
    # The spdlog side of logging.hpp's set-up: the sinks take its LogSetup,
    # and the set-up builds the sinks.
    ("logging/log_sink", "logging/logging"):
        "one module: the logging set-up and its sinks",
    # The package check proves a package against release_updater.hpp's
    # ReleaseUpdate, and the updater runs the check; moving the release
    # records into a header of their own breaks it.
    ("upgrade/package_check", "upgrade/release_updater"):
        "one module: the release updater and its package check",
    # The detection worker and sink are the runtime's own parts and work on
    # DetectRuntime's members; moving the class into detect/ breaks it.
    ("vision/detect/", "vision/vision_detect_runtime"):
        "one module: the detection runtime and its worker and sink",
}

# Folders of app/src, all part of the area "app".
APP_FOLDERS = ("commands", "shell", "updater")

SOURCE_ROOTS = (("core/src", None), ("app/src", "app"))
SUFFIXES = (".cpp", ".hpp", ".h", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')

TIER_OF = {area: i for i, tier in enumerate(TIERS) for area in tier}
TIER_NAMES = {
    0: "base", 1: "config", 2: "device and camera", 3: "cloud", 4: "feature", 5: "state",
    6: "local API and cloud sync", 7: "app",
}


def project_include(line):
    """(path, angled) of a line's include of a project header, or None. A
    quoted include is the project's; one in angle brackets is when its first
    folder is an area or a folder of the app (core/src and app/src are on the
    include path, so `#include <localapi/dispatch.hpp>` compiles too)."""
    m = INCLUDE.match(line)
    if not m:
        return None
    if m.group(1) is not None:
        return m.group(1), False
    first, sep, _ = m.group(2).partition("/")
    if sep and (first in TIER_OF or first in APP_FOLDERS):
        return m.group(2), True
    return None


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
                inc = (project_include(line) or ("",))[0]
                if inc not in faces or inc in LOW_FACES:
                    continue
                problems.append(
                    f"{f.relative_to(root)}:{n}: #include \"{inc}\": the inner header "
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
            inc = (project_include(line) or ("",))[0]
            if (inc.startswith(area + "/") and inc not in FACES[area]
                    and inc not in LOW_HEADERS):
                problems.append(f"{f.relative_to(root)}:{n}: #include \"{inc}\": a face "
                                f"in LOW_FACES includes an inner header of `{area}`; move it "
                                f"out of LOW_FACES or drop the include")
    return problems


def nodes_of(path, inc):
    """The two nodes an include between two files of one area joins: the
    children of the deepest folder that holds both, each "<folder>/<name>" for
    a file pair or "<folder>/<sub>/" for a folder (paths under core/src, or
    "app/..."). None when both files are one module (a file pair)."""
    a, b = path.split("/"), inc.split("/")
    common = 0
    while common < min(len(a), len(b)) - 1 and a[common] == b[common]:
        common += 1
    folder = "/".join(a[:common])

    def node(parts):
        rest = parts[common:]
        if len(rest) > 1:
            return f"{folder}/{rest[0]}/"
        return f"{folder}/{rest[0].rsplit('.', 1)[0]}"

    src, dst = node(a), node(b)
    return None if src == dst else (src, dst)


def source_includes(root):
    """Yields (file, fixed area or None, path as "<area>/...", line number,
    include text, angled) for every include of a project header in core/src
    and app/src, quoted or in angle brackets (see project_include)."""
    for rel, fixed_area in SOURCE_ROOTS:
        base = root / rel
        if not base.is_dir():
            continue
        for f in sorted(base.rglob("*")):
            if f.suffix not in SUFFIXES or not f.is_file():
                continue
            path = f.relative_to(base).as_posix()
            if fixed_area:
                path = f"{fixed_area}/{path}"
            if "/" not in path:
                continue  # a file directly in core/src belongs to no area
            for n, line in enumerate(f.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                found = project_include(line)
                if found:
                    yield f, fixed_area, path, n, found[0], found[1]


CODE_LINE = "// Code:"


def expand_names(text):
    """The names of a face's code line: separated by blanks or commas, each
    with at most one group "{a,b}" ("dir/{a,b}.cpp" is dir/a.cpp, dir/b.cpp)."""
    names = []
    for word in re.split(r"[\s,]+(?![^{]*})", text.strip().rstrip(".")):
        m = re.fullmatch(r"([^{}]*)\{([^{}]*)\}([^{}]*)", word)
        if m:
            names.extend(m.group(1) + part.strip() + m.group(3) for part in m.group(2).split(","))
        elif word:
            names.append(word)
    return names


def face_code(root):
    """(code, problems): for each face header, the sources under core/src
    that are its code, read from the one line of its top comment that starts
    "// Code:" (names relative to the area's folder; the line may go on in
    comment lines indented under it, as clang-format keeps them); each named
    source must exist. A mention of a source anywhere else in the comment
    names nothing."""
    named, problems = {}, []
    base = root / "core/src"
    for area, faces in FACES.items():
        for face in faces:
            f = base / face
            if not f.is_file():
                continue
            lines, in_code = [], False
            for n, line in enumerate(f.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                stripped = line.strip()
                if stripped.startswith("#pragma") or not stripped:
                    continue
                if not stripped.startswith("//"):
                    break
                if stripped.startswith(CODE_LINE):
                    lines.append((n, stripped[len(CODE_LINE):]))
                    in_code = True
                elif in_code and re.match(r"//\s{2,}\S", stripped):
                    n0, text = lines[-1]
                    lines[-1] = (n0, text + " " + stripped[2:])  # the line goes on, indented
                else:
                    in_code = False
            where = f"{f.relative_to(root)}"
            if len(lines) > 1:
                problems.append(f"{where}:{lines[1][0]}: a second \"{CODE_LINE}\" line; a face "
                                f"names its code on one line")
            code = set()
            for n, text in lines[:1]:
                for name in expand_names(text):
                    source = f"{area}/{name}"
                    if Path(name).suffix not in (".cpp", ".cc") or not (base / source).is_file():
                        problems.append(f"{where}:{n}: the code line names \"{name}\", which is "
                                        f"no source under core/src/{area}/; name each source "
                                        f"by its path in the area")
                    else:
                        code.add(source)
            named[face] = code
    return named, problems


def module_scan(root):
    """Yields (file, line number, include text, from node, to node) for the
    includes between two nodes of one folder of an area (the folder's direct
    children: its file pairs and its sub-folders), at every folder level."""
    code, _ = face_code(root)
    for f, fixed_area, path, n, text, _ in source_includes(root):
        area = path.partition("/")[0]
        inc = text
        if fixed_area and inc.partition("/")[0] in APP_FOLDERS:
            inc = f"{fixed_area}/{inc}"
        if "/" not in inc or inc.partition("/")[0] != area:
            continue
        if (f.suffix not in (".hpp", ".h") and inc in FACES.get(area, ())
                and path in code.get(inc, ())):
            continue  # the face's own code, as its code line names it; the face rule covers faces
        nodes = nodes_of(path, inc)
        if nodes:
            yield f.relative_to(root), n, text, nodes[0], nodes[1]


def module_cycle_problems(root, one_module):
    """Include cycles between the modules and folders of one area, with the
    rows of `one_module` drawn as one node each."""
    raw, first_use = {}, {}
    for f, n, inc, src, dst in module_scan(root):
        raw.setdefault(src, set()).add(dst)
        first_use.setdefault((src, dst), f"{f}:{n}: #include \"{inc}\"")
    raw_comps = [set(c) for c in find_cycles(raw)]
    problems = []
    merged_into = {}
    for row in sorted(one_module):
        if not any(set(row) <= comp for comp in raw_comps):
            problems.append("tools/check_areas.py: ONE_MODULE row " + ", ".join(row) +
                            " closes no include loop now; remove the row")
        for node in row:
            merged_into[node] = " + ".join(row)
    edges = {}
    for src, dsts in raw.items():
        for dst in dsts:
            a, b = merged_into.get(src, src), merged_into.get(dst, dst)
            if a != b:
                edges.setdefault(a, set()).add(b)
    for comp in find_cycles(edges):
        members = set(comp)
        lines = [f"  {use}" for (a, b), use in sorted(first_use.items())
                 if merged_into.get(a, a) in members and merged_into.get(b, b) in members
                 and merged_into.get(a, a) != merged_into.get(b, b)]
        problems.append("include cycle inside an area between " + ", ".join(comp) +
                        " (an arrow back; break the stray include, move the declaration "
                        "down, or add a ONE_MODULE row with the reason):\n" + "\n".join(lines))
    return problems


def scan(root):
    """Yields (file, line number, include text, from area, to area)."""
    core = root / "core/src"
    core_areas = {p.name for p in core.iterdir() if p.is_dir()} if core.is_dir() else set()
    for f, _, path, n, text, _ in source_includes(root):
        area = path.partition("/")[0]
        to = target_area(text, core_areas)
        if to is not None and to != area:
            yield f.relative_to(root), n, text, area, to


def angled_problems(root):
    """Project headers included in angle brackets: the house writes them in quotes."""
    return [f"{f.relative_to(root)}:{n}: #include <{text}> names a project header in angle "
            f"brackets; write #include \"{text}\""
            for f, _, _, n, text, angled in source_includes(root) if angled]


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


def check(root, one_module=None):
    """(problems, include count, areas) of the tree at `root`; `one_module`
    replaces ONE_MODULE (the self-test's planted rows)."""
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
    problems.extend(angled_problems(root))
    problems.extend(face_code(root)[1])
    problems.extend(inner_face_problems(root))
    problems.extend(module_cycle_problems(root, ONE_MODULE if one_module is None else one_module))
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
            f = root / path if path.startswith("app/src/") else root / "core/src" / path
            f.parent.mkdir(parents=True, exist_ok=True)
            f.write_text(text)

    # Loops between the modules and folders of one area, and the planted
    # tree's own ONE_MODULE rows.
    loop = {"dimensioning/measure_flow.hpp": '#include "dimensioning/calibration.hpp"\n',
            "dimensioning/calibration.hpp": "#pragma once\n",
            "dimensioning/calibration.cpp": '#include "dimensioning/measure_flow.hpp"\n'}
    one_row = {("dimensioning/calibration", "dimensioning/measure_flow"): "one module"}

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
        ("a module that includes back the module using it", loop,
         "include cycle inside an area between dimensioning/calibration, "
         "dimensioning/measure_flow"),
        ("a folder and a module of one area that include each other",
         {"live/live_gateway/path_ops.cpp": '#include "live/peer_table.hpp"\n',
          "live/peer_table.hpp": '#include "live/live_gateway/path_ops.hpp"\n'},
         "include cycle inside an area between live/live_gateway/, live/peer_table"),
        ("a back arrow through three modules",
         {"base/a.hpp": '#include "base/b.hpp"\n', "base/b.hpp": '#include "base/c.hpp"\n',
          "base/c.cpp": '#include "base/a.hpp"\n'},
         "include cycle inside an area between base/a, base/b, base/c"),
        ("two folders of the app that include each other",
         {"app/src/commands/pv.cpp": '#include "shell/window.hpp"\n',
          "app/src/shell/window.cpp": '#include "commands/pv.hpp"\n'},
         "include cycle inside an area between app/commands/, app/shell/"),
        ("modules of two areas (the area check's, not this one)",
         {"base/a.hpp": '#include "config/b.hpp"\n', "config/b.cpp": '#include "config/c.hpp"\n',
          "config/c.cpp": '#include "config/b.hpp"\n'},
         "include cycle inside an area between config/b, config/c"),
        ("a one-way chain of modules and folders",
         {"base/a.hpp": '#include "base/b.hpp"\n', "base/a.cpp": '#include "base/a.hpp"\n',
          "live/live_gateway/path_ops.cpp": '#include "live/peer_table.hpp"\n'}, None),
        ("sources of a folder that implement their area's face, as its code line names them",
         {"dimensioning/desk_commands.hpp":
          "#pragma once\n// The CSV output.\n// Code: dim_commands/{csv,flush}.cpp\n",
          "dimensioning/dim_commands/csv.cpp": '#include "dimensioning/desk_commands.hpp"\n',
          "dimensioning/dim_commands/flush.cpp": '#include "dimensioning/desk_commands.hpp"\n',
          "dimensioning/desk_commands.cpp": '#include "dimensioning/dim_commands/csv.hpp"\n'},
         None),
        ("a code line that goes on in an indented comment line",
         {"dimensioning/desk_commands.hpp":
          "#pragma once\n// Code: desk_commands.cpp\n//       dim_commands/csv.cpp\n",
          "dimensioning/dim_commands/csv.cpp": '#include "dimensioning/desk_commands.hpp"\n',
          "dimensioning/desk_commands.cpp": '#include "dimensioning/dim_commands/csv.hpp"\n'},
         None),
        ("an inner source that includes its area's face, which does not name it",
         {"dimensioning/desk_commands.hpp":
          "#pragma once\n// Code: dim_commands/csv.cpp\n",
          "dimensioning/dim_commands/csv.cpp": "\n",
          "dimensioning/dim_commands/serial.cpp": '#include "dimensioning/desk_commands.hpp"\n',
          "dimensioning/desk_commands.cpp": '#include "dimensioning/dim_commands/serial.hpp"\n'},
         "include cycle inside an area between dimensioning/desk_commands, "
         "dimensioning/dim_commands/"),
        ("a source the face's prose mentions, outside its code line",
         {"dimensioning/desk_commands.hpp":
          "#pragma once\n// The queue (dim_commands/dim_queue.cpp is not this face's code.)\n"
          "// Code: dim_commands/csv.cpp\n",
          "dimensioning/dim_commands/csv.cpp": "\n",
          "dimensioning/dim_commands/dim_queue.cpp": '#include "dimensioning/desk_commands.hpp"\n',
          "dimensioning/desk_commands.cpp":
          '#include "dimensioning/dim_commands/dim_queue.hpp"\n'},
         "include cycle inside an area between dimensioning/desk_commands, "
         "dimensioning/dim_commands/"),
        ("a code line that names a source that is not there",
         {"dimensioning/desk_commands.hpp": "#pragma once\n// Code: dim_commands/gone.cpp\n"},
         "the code line names \"dim_commands/gone.cpp\", which is no source"),
        ("a code line that names a header",
         {"dimensioning/desk_commands.hpp": "#pragma once\n// Code: dim_commands/csv.hpp\n",
          "dimensioning/dim_commands/csv.hpp": "#pragma once\n"},
         "the code line names \"dim_commands/csv.hpp\", which is no source"),
        ("a second code line",
         {"dimensioning/desk_commands.hpp":
          "#pragma once\n// Code: dim_commands/csv.cpp\n//\n// Code: dim_commands/csv.cpp\n",
          "dimensioning/dim_commands/csv.cpp": "\n"},
         "a second \"// Code:\" line"),
        ("a project header of a higher tier in angle brackets",
         {"base/a.hpp": "#include <localapi/dispatch.hpp>\n",
          "localapi/dispatch.hpp": "#pragma once\n"},
         "`base` (base tier) includes `localapi`, which is in a higher tier"),
        ("a project header in angle brackets",
         {"base/a.hpp": "#include <base/b.hpp>\n", "base/b.hpp": "#pragma once\n"},
         "#include <base/b.hpp> names a project header in angle brackets"),
        ("a loop closed by an include in angle brackets",
         {"base/a.hpp": '#include "base/b.hpp"\n', "base/b.cpp": "#include <base/a.hpp>\n"},
         "include cycle inside an area between base/a, base/b"),
        ("library headers in angle brackets",
         {"base/a.hpp": "#include <nlohmann/json.hpp>\n#include <string>\n"
          "#include <sys/types.h>\n"}, None),
        ("two modules of a sub-folder that include each other",
         {"packvideo/pv_standalone/sa_client.hpp":
          '#include "packvideo/pv_standalone/supervisor.hpp"\n',
          "packvideo/pv_standalone/supervisor.hpp":
          '#include "packvideo/pv_standalone/execute.hpp"\n',
          "packvideo/pv_standalone/execute.cpp":
          '#include "packvideo/pv_standalone/sa_client.hpp"\n'},
         "include cycle inside an area between packvideo/pv_standalone/execute, "
         "packvideo/pv_standalone/sa_client, packvideo/pv_standalone/supervisor"),
        ("a loop two folders down, between a module and a folder",
         {"live/a/b/c.hpp": '#include "live/a/b/d/e.hpp"\n',
          "live/a/b/d/e.cpp": '#include "live/a/b/c.hpp"\n'},
         "include cycle inside an area between live/a/b/c, live/a/b/d/"),
        ("a one-way chain inside a sub-folder",
         {"packvideo/pv_standalone/intake.cpp":
          '#include "packvideo/pv_standalone/split_merge.hpp"\n',
          "packvideo/pv_standalone/split_merge.cpp":
          '#include "packvideo/pv_standalone/commands.hpp"\n'}, None),
        ("a loop of one module's files with its row", (loop, one_row), None),
        ("a loop through a row's module and a third one", (
            {**loop, "dimensioning/calibration.cpp": '#include "dimensioning/measure_flow.hpp"\n'
             '#include "dimensioning/flow_log.hpp"\n',
             "dimensioning/flow_log.cpp": '#include "dimensioning/measure_flow.hpp"\n'}, one_row),
         "include cycle inside an area between dimensioning/calibration + "
         "dimensioning/measure_flow, dimensioning/flow_log"),
        ("a row whose loop is gone",
         ({"dimensioning/measure_flow.hpp": '#include "dimensioning/calibration.hpp"\n'},
          one_row), "closes no include loop now; remove the row"),
    ]
    bad = 0
    for name, planted, want in cases:
        planted, rows = planted if isinstance(planted, tuple) else (planted, {})
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            tree(root, planted)
            problems, _, _ = check(root, rows)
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
