#!/usr/bin/env python3
"""Computes the lists of sources that compile together: tests/unity_groups.txt,
core/unity_groups.txt and app/unity_groups.txt.

A test program (unit_<area>, integration_<area>, integration_<area>_ns) compiles
its sources in batches of a few ("groups"), one generated source per group that
includes them in turn (cmake/unity_sources.cmake); so do the engine library
(plenwarth_core, the sources of one folder of core/src per group) and the app
library (plenwarth_station, one folder of app/src per group). Each program, or
each library folder, is packed on its own. Sources compiled together share
one translation unit, so their file-level names meet: two anonymous-namespace
helpers of one name clash, and a helper of one file could silently take the
place of a name another file finds in a header. This script packs each
program's sources into groups that are safe to compile together and writes the
list; a source the list does not name compiles alone.

For each program, in order of the sources' names:
  1. Each source's file-level names (functions, types, aliases, constants,
     matchers at column 0) and the identifiers it uses (not as a member, not
     qualified) are read. Two sources where one defines a name the other uses
     (or defines too) never share a group: in one unit the first one's
     definition would be found, or join an overload set, where the second one
     alone finds another. The same alias in both is no clash. In the
     libraries, where a file-level definition is mostly that of a function its
     header declares, such a definition (not in an anonymous namespace, not
     static) counts only against a source that uses the name without reaching
     a project header that names it (Source.meets).
  2. A source with a file-level `using namespace` (other than a `*_literals`
     one) or a `#define` it does not `#undef` changes the meaning of what
     follows it; it goes last in its group, one such source per group.
  3. In the libraries (--set core, --set app), a source that reaches a heavy
     header (Asio, Beast, OpenCV, GStreamer, GTK/WebKit, ONNX; through its own
     includes or those of the project headers it includes) shares a group only
     with sources that reach the same heavy headers: the time budget alone
     would let a light source wait behind a heavy one, and a light source
     would recompile whenever its heavy neighbour does.
  4. Sources are packed first-fit into groups of at most --size sources and at
     most --budget seconds of single-source compile time (from a build's
     .ninja_log; a long group is the last unit a 2-core build waits for).
  5. Every group is compiled with -fsyntax-only, with the program's own compile
     command from compile_commands.json. The compiler's redefinition and
     conflicting declaration errors (an error with a note in another source)
     name the two sources that clash; they are kept apart
     and the program is packed again (at most --rounds times; a group that
     still fails is split into single sources).

Usage: tools/unity_groups.py [--set tests|core|app] [--build build] [-j N] [--size 8]
                             [--budget 90] [--costs <.ninja_log> ...] [--out <list>]
                             [--rounds 4] [--max-minutes 60] [--program <name> ...]
Each check runs at most CHECK_TIMEOUT seconds, and no round starts after
--max-minutes. With --program (a test program, or a library folder such as
`cloud` or `packvideo/dezizidado`), only those rows are written anew.

       tools/unity_groups.py [--set ...] --build build --verify build-off
compares each group's object in `build` with its sources' objects in
`build-off` (configured with -DPLENWARTH_TEST_UNITY=OFF for the tests,
-DPLENWARTH_CORE_UNITY=OFF for the libraries): the external symbols the group
defines and references must be those its sources do apart; a call that found
another function in the group shows as a symbol that differs.
The build folder must be configured and the precompiled headers built (`cmake
--build build --target testsupport_core`); `make unity-groups` does both.

       tools/unity_groups.py --self-test [--compiler clang++-16]
compiles planted clashing groups and checks that each error names its pair.
"""

import argparse
import concurrent.futures
import json
import math
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
TESTS = REPO / "tests"
# The folders of test programs, and the program each area's sources make.
KINDS = {"unit": "unit_{}", "integration": "integration_{}", "netns": "integration_{}_ns"}
# The libraries whose folders batch: --set name -> (source root, target).
LIBRARIES = {"core": (REPO / "core" / "src", "plenwarth_core"),
             "app": (REPO / "app" / "src", "plenwarth_station")}
# Where quoted includes are found, for the heavy headers a source reaches.
INCLUDE_ROOTS = (REPO / "core" / "src", REPO / "app" / "src", TESTS)
# Heavy headers by family: a source reaching one of them batches only with
# sources reaching the same families (in the libraries). Beast is Asio too.
HEAVY = {
    "asio": re.compile(r"^boost/(asio|beast)\b"),
    "beast": re.compile(r"^boost/beast\b"),
    "opencv": re.compile(r"^opencv2/"),
    "gstreamer": re.compile(r"^gst/"),
    "gtk": re.compile(r"^(gtk|gdk|webkit2|libayatana-appindicator)/"),
    "onnx": re.compile(r"^onnx/"),
}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
# Compile time assumed for a source no ninja log knows.
DEFAULT_COST = 20.0
# No single check may take longer than this.
CHECK_TIMEOUT = 900

HEADERS = {
    "tests": """\
# Test sources that compile together, one group per line:
#   <program> <source> <source> ...
# (sources relative to the program's folder: tests/unit/<area>/,
# tests/integration/<area>/ or tests/netns/<area>/). A source that no line
# names compiles alone. Written by tools/unity_groups.py (`make unity-groups`);
# see docs/contributing.md, "Build and test time".
""",
    "core": """\
# Engine sources that compile together, one group per line:
#   <folder> <source> <source> ...
# (the folder relative to core/src, e.g. cloud or packvideo/dezizidado; the
# sources in it). A source that no line names compiles alone. Written by
# tools/unity_groups.py --set core (`make unity-groups`); see
# docs/contributing.md, "Build and test time".
""",
    "app": """\
# App library sources that compile together, one group per line:
#   <folder> <source> <source> ...
# (the folder relative to app/src; the sources in it). A source that no line
# names compiles alone. Written by tools/unity_groups.py --set app (`make
# unity-groups`); see docs/contributing.md, "Build and test time".
""",
}

KEYWORDS = {
    "return", "if", "for", "while", "switch", "case", "else", "do", "using", "namespace",
    "typedef", "template", "static_assert", "throw", "co_return", "co_await", "co_yield",
    "delete", "new", "sizeof", "decltype", "operator", "public", "private", "protected",
}


LEXEMES = re.compile(
    r"//[^\n]*"
    r"|/\*.*?\*/"
    r'|R"(?P<delim>[^(\s"\\]{0,16})\(.*?\)(?P=delim)"'
    r'|"(?:\\.|[^"\\\n])*"'
    r"|(?<![\w])'(?:\\.|[^'\\\n])*'",
    re.S)


def strip_comments_and_strings(text):
    """The source without comments, string and character literals (left as "")."""
    return LEXEMES.sub(lambda m: "" if m.group(0).startswith("/") else '""', text)


FUNCTION = re.compile(
    r"^(?:template\s*<.*>\s*)?(?:\[\[\w+\]\]\s*)?(?:(?:static|inline|constexpr|consteval|extern)\s+)*"
    r"(?P<type>[A-Za-z_][\w:<>,\s\*&]*?)[\s\*&]+(?P<name>[A-Za-z_]\w*)\s*\(")
TYPE = re.compile(r"^(?:template\s*<.*>\s*)?(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+(?:\[\[\w+\]\]\s*)?([A-Za-z_]\w*)")
ALIAS = re.compile(r"^using\s+([A-Za-z_]\w*)\s*=")
VARIABLE = re.compile(
    r"^(?:(?:static|inline|constexpr|const|constinit|thread_local)\s+)*[A-Za-z_][\w:<>,\s\*&]*?[\s\*&]+"
    r"([A-Za-z_]\w*)\s*(?:=|\{|\[[^\]]*\]\s*=)")
MATCHER = re.compile(r"^(?:MATCHER|MATCHER_P\d*|ACTION|ACTION_P\d*)\(\s*([A-Za-z_]\w*)")
NAMESPACE = re.compile(r"^\s*(?:inline\s+)?namespace\b([\w:\s]*)\{")
USING_NAMESPACE = re.compile(r"^\s*using\s+namespace\s+([\w:]+)\s*;", re.M)
DEFINE = re.compile(r"^\s*#\s*define\s+([A-Za-z_]\w*)", re.M)
UNDEF = re.compile(r"^\s*#\s*undef\s+([A-Za-z_]\w*)", re.M)
# An identifier found by unqualified lookup: not a member (a.x, a->x) nor qualified (n::x).
IDENT = re.compile(r"(?<![\w.>:])(?<!::)[A-Za-z_]\w*")


def reach(path, memo={}):
    """The project files a file includes, directly or through others (itself too)."""
    path = path.resolve()
    if path in memo:
        return memo[path]
    found, todo = set(), [path]
    while todo:
        file = todo.pop()
        if file in found:
            continue
        found.add(file)
        try:
            text = strip_comments(file.read_text(encoding="utf-8", errors="replace"))
        except OSError:
            continue
        for quote, name in INCLUDE.findall(text):
            if quote == '"':
                for root in (file.parent,) + INCLUDE_ROOTS:
                    if (root / name).is_file():
                        todo.append((root / name).resolve())
                        break
    memo[path] = frozenset(found)
    return memo[path]


def header_names(path, memo={}):
    """The identifiers of a header (comments and literals left out)."""
    if path not in memo:
        text = path.read_text(encoding="utf-8", errors="replace")
        memo[path] = frozenset(IDENT.findall(strip_comments_and_strings(text)))
    return memo[path]


def heavy_families(path, seen=None, memo={}):
    """The heavy header families (HEAVY) a file reaches: through its own
    includes, and those of the project headers it includes, in turn."""
    path = path.resolve()
    if path in memo:
        return memo[path]
    seen = set() if seen is None else seen
    if path in seen:
        return frozenset()
    seen.add(path)
    try:
        text = path.read_text(encoding="utf-8", errors="replace")
    except OSError:
        return frozenset()
    found = set()
    for quote, name in INCLUDE.findall(strip_comments(text)):
        found.update(family for family, pattern in HEAVY.items() if pattern.match(name))
        if quote == '"':
            for root in (path.parent,) + INCLUDE_ROOTS:
                if (root / name).is_file():
                    found.update(heavy_families(root / name, seen))
                    break
    memo[path] = frozenset(found)
    return memo[path]


def strip_comments(text):
    return re.sub(r"//[^\n]*|/\*.*?\*/", "", text, flags=re.S)


class Source:
    def __init__(self, path, cost):
        self.path = path
        self.name = path.name
        self.cost = cost
        text = strip_comments_and_strings(path.read_text(encoding="utf-8", errors="replace"))
        self.defines = set()
        # Of those, the ones only this file sees (in an anonymous namespace,
        # or static), and the others: definitions of what a header declares.
        self.internal = set()
        self.aliases = {}
        namespaces = []  # (anonymous, brace depth it opened at) of each open namespace
        depth = 0
        for line in text.splitlines():
            hidden = any(anonymous for anonymous, _ in namespaces) or line.startswith("static ")
            m = NAMESPACE.match(line)
            if m:
                namespaces.append((not m.group(1).strip(), depth))
            depth += line.count("{") - line.count("}")
            while namespaces and namespaces[-1][1] >= depth:
                namespaces.pop()
            if not line or line[0].isspace() or line.startswith(("#", "}", "namespace ")):
                continue
            name = None
            for pattern in (TYPE, ALIAS, MATCHER):
                m = pattern.match(line)
                if m:
                    name = m.group(1)
                    if pattern is ALIAS:
                        self.aliases[m.group(1)] = " ".join(line[m.end():].split())
                    break
            else:
                m = FUNCTION.match(line)
                if m and m.group("name") not in KEYWORDS and m.group("type").split()[0] not in KEYWORDS:
                    if not m.group("name").isupper():  # TEST(...), macros
                        name = m.group("name")
                else:
                    m = VARIABLE.match(line)
                    if m and m.group(1) not in KEYWORDS and line.split()[0] not in KEYWORDS:
                        name = m.group(1)
            if name:
                self.defines.add(name)
                if hidden:
                    self.internal.add(name)
        self.exports = self.defines - self.internal
        self.uses = set(IDENT.findall(text))
        # The names of the project headers this file reaches.
        self.sees = set().union(*(header_names(h) for h in reach(path) if h.suffix != ".cpp"))
        macros = set(DEFINE.findall(text)) - set(UNDEF.findall(text))
        directives = {n for n in USING_NAMESPACE.findall(text) if not n.endswith("_literals")}
        # What this source leaves behind for the sources after it.
        self.leaks = sorted(macros | {"using namespace " + n for n in directives})
        self.heavy = heavy_families(path)

    def meets(self, other, library=False):
        """The names one of the two defines at file level and the other uses.

        In a library, a source defines at file level mostly what its header
        declares, and the sources that call it see that declaration already:
        such a definition meets another source only where that one uses the
        name without reaching a header that names it (it would find the
        definition, or an overload more, only in the batch). A helper of the
        file's own (anonymous namespace, static) meets every use."""
        if library:
            names = set()
            for a, b in ((self, other), (other, self)):
                names |= (a.internal & b.uses) | ((a.exports & b.uses) - b.sees)
        else:
            names = (self.defines & other.uses) | (other.defines & self.uses)
        # The same alias in both (`using json = nlohmann::json;`) names one type.
        return {n for n in names if n not in self.aliases or self.aliases[n] != other.aliases.get(n)}


class Place:
    """One program of the tests, or one folder of a library: the sources that
    batch together, and where the build puts their objects."""
    def __init__(self, name, folder, directory, target, objects, groups):
        self.name = name  # the list's first field: unit_base, or cloud
        self.folder = folder  # relative to the include root: unit/base, or cloud
        self.directory = directory  # the sources' folder
        self.target = target
        self.objects = objects  # a source's object alone, in the build folder, without "<name>.o"
        self.groups = groups  # the folder of the group objects

    def object(self, name):
        return f"{self.objects}/{name}.o"

    def group_object(self, first):
        return f"{self.groups}/{Path(first).stem}_group.cpp.o"


def places(which):
    """The places of a set: "tests", "core" or "app"."""
    found = []
    if which == "tests":
        for kind, pattern in KINDS.items():
            for folder in sorted((TESTS / kind).iterdir()):
                if folder.is_dir():
                    target = pattern.format(folder.name)
                    found.append(Place(target, f"{kind}/{folder.name}", folder, target,
                                       f"tests/CMakeFiles/{target}.dir/{kind}/{folder.name}",
                                       f"tests/CMakeFiles/{target}.dir/unity/{target}"))
        return found
    root, target = LIBRARIES[which]
    # The root's own sources (the program's main) belong to no folder's batches.
    for folder in sorted({p.parent for p in root.rglob("*.cpp")} - {root}):
        rel = folder.relative_to(root).as_posix()
        sub = root.parent.name
        found.append(Place(rel, rel, folder, target, f"{sub}/CMakeFiles/{target}.dir/src/{rel}",
                           f"{sub}/CMakeFiles/{target}.dir/unity/{rel}"))
    return found


class Program:
    def __init__(self, place, sources, command, library):
        self.place = place
        self.name = place.name
        self.folder = place.folder
        self.sources = sources
        self.command = command  # (directory, argv without the source)
        self.library = library  # the engine's or the app's folders (meets, heavy headers)
        self.apart = set()  # frozenset({a, b}) of names kept apart
        self.reasons = {}

    def keep_apart(self, a, b, reason):
        key = frozenset((a, b))
        if key not in self.apart:
            self.apart.add(key)
            self.reasons[key] = reason


def read_costs(logs):
    """{object file name: seconds} from ninja logs (the latest run of each output)."""
    costs = {}
    for log in logs:
        try:
            lines = Path(log).read_text(encoding="utf-8", errors="replace").splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split("\t")
            if len(fields) == 5 and fields[3].endswith(".cpp.o"):
                costs[fields[3]] = (int(fields[1]) - int(fields[0])) / 1000
    return costs


def read_groups(path):
    """{program: [[source, ...], ...]} from a group list."""
    groups = {}
    if path.exists():
        for line in path.read_text().splitlines():
            fields = line.split()
            if len(fields) > 2 and not line.startswith("#"):
                groups.setdefault(fields[0], []).append(fields[1:])
    return groups


def program_commands(entries, target):
    """{source file: (directory, argv)} of the target's units: argv without the
    source, its object and its dependency file."""
    marker = f"/CMakeFiles/{target}.dir/"
    commands = {}
    for entry in entries:
        argv = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
        out = argv[argv.index("-o") + 1] if "-o" in argv else ""
        if marker not in "/" + out:
            continue
        kept, skip = [], False
        for arg in argv:
            if skip:
                skip = False
                continue
            if arg in ("-o", "-MF", "-MT", "-MQ"):
                skip = True
                continue
            # The group units' own option (tests/CMakeLists.txt) is no
            # difference of the program's sources.
            if arg in ("-c", "-MD", "-MMD", "-Wno-subobject-linkage") or arg == entry["file"]:
                continue
            kept.append(arg)
        commands[entry["file"]] = (entry["directory"], kept)
    return commands


def program_command(commands):
    """The command most of the program's units share."""
    counts = {}
    for command in commands.values():
        key = (command[0], tuple(command[1]))
        counts[key] = counts.get(key, 0) + 1
    if not counts:
        return None
    directory, argv = max(counts, key=counts.get)
    return directory, list(argv)


def find_programs(which, build, costs, only, current):
    entries = json.loads((build / "compile_commands.json").read_text())
    programs = []
    for place in places(which):
        srcs = sorted(place.directory.glob("*.cpp"))
        if not srcs or (only and place.name not in only):
            continue
        commands = program_commands(entries, place.target)
        command = program_command(commands)
        if command is None:
            print(f"{place.name}: {place.target} not in {build}/compile_commands.json, skipped",
                  file=sys.stderr)
            continue
        known = {}
        for src in srcs:
            if place.object(src.name) in costs:
                known[src.name] = costs[place.object(src.name)]
        # A grouped source's share of its group's time, where the log has
        # only the group (a build that batched its sources already).
        for group in current.get(place.name, []):
            seconds = costs.get(place.group_object(group[0]))
            if seconds is not None:
                for name in group:
                    known.setdefault(name, seconds / len(group))
        default = sorted(known.values())[len(known) // 2] if known else DEFAULT_COST
        # A source that another target compiles (the program's main, a module
        # of its own) is not one of this target's.
        elsewhere = {e["file"] for e in entries} - set(commands)
        # A source compiled with flags of its own (build_info_test.cpp's
        # definitions) compiles alone; so does one this build compiles
        # alone already (its own unit) with a command unlike the others.
        srcs = [s for s in srcs if str(s) not in elsewhere and commands.get(str(s), command) == command]
        sources = [Source(s, known.get(s.name, default)) for s in srcs]
        programs.append(Program(place, sources, command, library=which != "tests"))
    return programs


def pack(program, size, budget):
    """First-fit groups of the program's sources that respect what is kept apart."""
    n = len(program.sources)
    if n < 2:
        return []
    # Groups of even size: 9 sources in two groups of 5 and 4 rather than 8 and 1.
    cap = math.ceil(n / math.ceil(n / size))
    groups = []
    for src in program.sources:
        for group in groups:
            if (len(group) < cap and sum(s.cost for s in group) + src.cost <= budget
                    and not (src.leaks and any(s.leaks for s in group))
                    and not (program.library and src.heavy != group[0].heavy)
                    and all(frozenset((src.name, s.name)) not in program.apart for s in group)):
                group.append(src)
                break
        else:
            groups.append([src])
    # A source that leaves a macro or a using-directive behind goes last.
    return [sorted(g, key=lambda s: bool(s.leaks)) for g in groups if len(g) > 1]


def unity_text(program, group):
    return "".join(f'#include "{program.folder}/{s.name}"\n' for s in group)


LOCATION = re.compile(r"^(?P<file>[^:\s][^:]*):(?P<line>\d+):(?:\d+:)? (?P<kind>error|fatal error|note|warning): (?P<text>.*)$")
INCLUDED = re.compile(r"^(?:In file included from|\s+from) ([^:]+):\d+[:,]")


def member_of(path, program, group):
    for s in group:
        if path.endswith(f"{program.folder}/{s.name}"):
            return s.name
    return None


def check(program, group, scratch):
    """Compiles the group with -fsyntax-only: (ok, [(a, b, message)], unattributed errors)."""
    directory, argv = program.command
    unit = Path(scratch) / f"{program.name.replace('/', '-')}-{group[0].path.stem}.cpp"
    unit.write_text(unity_text(program, group))
    # GCC warns of a type from another main file used in a header's; clang has
    # no such warning (nor its option).
    # (The compiler is the first word, or the second after a launcher such as ccache.)
    clang = any("clang" in Path(word).name for word in argv[:2])
    quiet = [] if clang else ["-Wno-subobject-linkage"]
    cmd = argv + quiet + ["-fsyntax-only", str(unit)]
    try:
        run = subprocess.run(cmd, cwd=directory, capture_output=True, text=True, timeout=CHECK_TIMEOUT)
    except subprocess.TimeoutExpired:
        return False, [], [(None, f"timed out after {CHECK_TIMEOUT} s")]
    if run.returncode == 0:
        return True, [], []
    pairs, loose = [], []
    chain = []
    current = None  # (member, message) of the last error
    in_chain = False
    for line in run.stderr.splitlines():
        # GCC writes a diagnostic's include chain as "In file included from"
        # and "from" lines, clang as one "In file included from" line per step.
        m = INCLUDED.match(line)
        if m:
            if not in_chain:
                chain = []
            in_chain = True
            chain.append(m.group(1))
            continue
        in_chain = False
        m = LOCATION.match(line)
        if not m:
            continue
        where = member_of(m.group("file"), program, group)
        if where is None:
            where = next((member_of(c, program, group) for c in chain if member_of(c, program, group)), None)
        chain = []
        if m.group("kind") in ("error", "fatal error"):
            if current and not current[2]:
                loose.append(current)
            current = [where, m.group("text"), False]
        elif m.group("kind") == "note" and current and where and current[0] and where != current[0]:
            pairs.append((current[0], where, current[1]))
            current[2] = True
    if current and not current[2]:
        loose.append(current)
    return False, pairs, [(w, t) for w, t, _ in loose]


# Complete- and base-object constructors and destructors are one function for
# the comparison (GCC emits one as an alias of the other as it sees fit).
STRUCTOR = re.compile(r"([CD])[0-5](?=E|I)")


def symbols(obj):
    """(strongly defined, undefined, weakly defined) external symbols of an object
    file. Inline functions and template instances (weak) are compiled again by
    every unit that uses them, and which of them a unit emits or calls depends
    on what else it holds; they are no difference."""
    run = subprocess.run(["nm", "-g", str(obj)], capture_output=True, text=True, check=True)
    defined, undefined, weak = set(), set(), set()
    for line in run.stdout.splitlines():
        fields = line.split()
        name = STRUCTOR.sub(r"\1x", fields[-1]) if fields else ""
        if len(fields) == 2 and fields[0] == "U":
            undefined.add(name)
        elif len(fields) == 3:
            (weak if fields[1] in "WVu" else defined).add(name)
    return defined, undefined, weak


def verify(which, build, single, groups, jobs):
    """Compares each group's object with its sources' objects of a build that
    compiled them apart: the same external symbols defined, the same ones
    referenced. A call that found another function in the group (another
    source's helper, an overload a header declares) shows as a symbol the
    sources alone do not reference, or one they do that the group does not."""
    work = []
    by_name = {place.name: place for place in places(which)}
    for program, rows in groups.items():
        place = by_name.get(program)
        if place is None:
            print(f"{program}: no such program or folder, not compared", file=sys.stderr)
            continue
        for row in rows:
            obj = build / place.group_object(row[0])
            parts = [single / place.object(name) for name in row]
            if obj.exists() and all(p.exists() for p in parts):
                work.append((program, row, obj, parts))
            else:
                print(f"{program} {' '.join(row)}: objects missing, not compared", file=sys.stderr)
    bad = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(lambda w: (symbols(w[2]), [symbols(p) for p in w[3]]), work))
    for (program, row, _, _), ((g_def, g_und, g_weak), parts) in zip(work, results):
        p_def = set().union(*(d for d, _, _ in parts))
        weak = g_weak.union(*(w for _, _, w in parts))
        p_und = set().union(*(u for _, u, _ in parts)) - p_def - weak
        g_und = g_und - g_def - weak
        # The sanitizers' helpers (a frame size class for the largest frame) are no call of ours.
        extra = {n for n in (g_def - p_def) | (g_und - p_und) if not n.startswith(("__asan", "__ubsan"))}
        missing = {n for n in (p_def - g_def) | (p_und - g_und) if not n.startswith(("__asan", "__ubsan"))}
        if extra or missing:
            bad += 1
            print(f"{program} {' '.join(row)}:")
            for name in sorted(extra)[:10]:
                print(f"  only batched: {name}")
            for name in sorted(missing)[:10]:
                print(f"  only apart:   {name}")
    print(f"{len(work)} groups compared, {bad} differ", file=sys.stderr)
    return bad == 0


def self_test(compiler):
    """Planted groups of two sources whose clash the compiler reports: each
    check must name the pair, wherever in the include chain the error is."""
    from types import SimpleNamespace
    cases = [
        # Two file-level helpers of one name: the error and its note are in
        # the two sources.
        ("redefinition",
         {"a.cpp": "namespace { int helper() { return 1; } }\nint a() { return helper(); }\n",
          "b.cpp": "namespace { int helper() { return 2; } }\nint b() { return helper(); }\n"}),
        # A macro of one source breaks a header another reaches through a
        # header of its own: the error is two includes below the source.
        ("macro through headers",
         {"a.cpp": "#define VALUE 3\nint a() { return VALUE; }\n",
          "b.cpp": '#include "f/g.hpp"\nint b() { return 0; }\n',
          "g.hpp": '#pragma once\n#include "f/k.hpp"\n',
          "k.hpp": "#pragma once\nint VALUE = 1;\n"}),
    ]
    failed = 0
    with tempfile.TemporaryDirectory(prefix="unity-self-") as tmp:
        for label, files in cases:
            root = Path(tmp) / label.replace(" ", "-")
            (root / "src/f").mkdir(parents=True)
            for name, text in files.items():
                (root / "src/f" / name).write_text(text)
            program = SimpleNamespace(name="f", folder="f",
                                      command=(str(root), [compiler, "-std=c++20", f"-I{root}/src"]))
            group = [SimpleNamespace(name=n, path=root / "src/f" / n) for n in ("a.cpp", "b.cpp")]
            ok, pairs, loose = check(program, group, tmp)
            named = {frozenset((a, b)) for a, b, _ in pairs}
            if ok or named != {frozenset(("a.cpp", "b.cpp"))}:
                failed += 1
                print(f"{compiler}, {label}: want the pair a.cpp/b.cpp, got {pairs} (unnamed: {loose})",
                      file=sys.stderr)
    print(f"unity_groups self-test ({compiler}): {len(cases) - failed} of {len(cases)} cases pass")
    return failed == 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--self-test":
        compiler = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--compiler" else "clang++-16"
        sys.exit(0 if self_test(compiler) else 1)
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--set", choices=("tests", "core", "app"), default="tests",
                        help="the test programs, or the engine's or the app library's folders")
    parser.add_argument("--build", default="build", help="configured build folder (compile_commands.json)")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--size", type=int, default=8, help="most sources in a group")
    parser.add_argument("--budget", type=float, default=90.0,
                        help="most summed single-source compile seconds in a group")
    parser.add_argument("--costs", action="append", default=[],
                        help="ninja log with single-source compile times (default: the build's)")
    parser.add_argument("--rounds", type=int, default=4, help="most packings of one program")
    parser.add_argument("--max-minutes", type=float, default=60,
                        help="no new round after this; groups not yet found sound compile apart")
    parser.add_argument("--program", action="append", default=[], help="only these programs")
    parser.add_argument("--out", help="the list (default: tests/, core/ or app/unity_groups.txt)")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--verify", metavar="SINGLE_BUILD",
                        help="compare the build's group objects with this build's one-source objects "
                             "(-DPLENWARTH_TEST_UNITY=OFF, or -DPLENWARTH_CORE_UNITY=OFF for the "
                             "libraries) instead of computing groups")
    args = parser.parse_args()
    if args.out is None:
        args.out = str(REPO / args.set / "unity_groups.txt")

    build = Path(args.build).resolve()
    if args.verify:
        ok = verify(args.set, build, Path(args.verify).resolve(), read_groups(Path(args.out)), args.jobs)
        sys.exit(0 if ok else 1)
    costs = read_costs(args.costs or [build / ".ninja_log"])
    programs = find_programs(args.set, build, costs, set(args.program), read_groups(Path(args.out)))
    started = time.monotonic()

    for program in programs:
        srcs = program.sources
        for i, a in enumerate(srcs):
            for b in srcs[i + 1:]:
                names = a.meets(b, library=program.library)
                if names:
                    program.keep_apart(a.name, b.name, "names: " + " ".join(sorted(names)[:4]))

    result = {p.name: [] for p in programs}
    pending = {p.name: (p, pack(p, args.size, args.budget)) for p in programs}
    checked = {}  # (program, text) -> ok
    with tempfile.TemporaryDirectory(prefix="unity-groups-") as scratch, \
            concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for round_no in range(1, args.rounds + 1):
            if time.monotonic() - started > args.max_minutes * 60:
                print(f"round {round_no}: past {args.max_minutes:g} minutes, stopping", file=sys.stderr)
                break
            jobs = {}
            for name, (program, groups) in pending.items():
                for group in groups:
                    key = (name, unity_text(program, group))
                    if key not in checked:
                        jobs[pool.submit(check, program, group, scratch)] = (program, group, key)
            print(f"round {round_no}: {len(jobs)} groups to check", file=sys.stderr, flush=True)
            failed_programs = set()
            for future in concurrent.futures.as_completed(jobs):
                program, group, key = jobs[future]
                ok, pairs, loose = future.result()
                checked[key] = ok
                if ok:
                    continue
                failed_programs.add(program.name)
                for a, b, text in pairs:
                    program.keep_apart(a, b, "compiler: " + text)
                if not pairs:
                    # An error that names no second source: the source it is in
                    # compiles with none of the others of this group.
                    culprit = next((w for w, _ in loose if w), None)
                    if culprit is None:
                        # Nothing names a source (the command itself fails):
                        # the whole group compiles apart.
                        print(f"  {program.name}: a group fails without naming a source: "
                              + "; ".join(t for _, t in loose[:3]), file=sys.stderr)
                        for i, a in enumerate(group):
                            for b in group[i + 1:]:
                                program.keep_apart(a.name, b.name, "compiler: group failed")
                    else:
                        text = next(t for w, t in loose if w == culprit)
                        for other in group:
                            if other.name != culprit:
                                program.keep_apart(culprit, other.name, "compiler: " + text)
                if args.verbose:
                    print(f"  {program.name} {' '.join(s.name for s in group)}: " + "; ".join(
                        f"{a}/{b}" for a, b, _ in pairs), file=sys.stderr)
            next_pending = {}
            for name, (program, groups) in pending.items():
                if name in failed_programs and round_no < args.rounds:
                    next_pending[name] = (program, pack(program, args.size, args.budget))
                else:
                    result[name] = [g for g in groups if checked.get((name, unity_text(program, g)))]
            pending = next_pending
            if not pending:
                break
    for name, (program, groups) in pending.items():
        result[name] = [g for g in groups if checked.get((name, unity_text(program, g)))]

    rows = []
    if args.program:
        # Only these programs were packed: the other programs' rows stay.
        for name, groups in read_groups(Path(args.out)).items():
            if name not in result:
                rows.extend((name, " ".join(row)) for row in groups)
    grouped = alone = 0
    for program in programs:
        groups = result[program.name]
        in_groups = {s.name for g in groups for s in g}
        grouped += len(in_groups)
        alone += len(program.sources) - len(in_groups)
        rows.extend((program.name, " ".join(s.name for s in group)) for group in groups)
    rows.sort(key=lambda row: row[0])  # stable: a program's groups keep their order
    Path(args.out).write_text(HEADERS[args.set] + "".join(f"{name} {row}\n" for name, row in rows))
    units = sum(len(result[p.name]) for p in programs) + alone
    print(f"{args.out}: {grouped} sources in {sum(len(result[p.name]) for p in programs)} groups, "
          f"{alone} alone ({units} units for {grouped + alone} sources), "
          f"{time.monotonic() - started:.0f} s", file=sys.stderr)
    if args.verbose:
        for program in programs:
            for key, reason in sorted(program.reasons.items(), key=lambda kv: sorted(kv[0])):
                print(f"  {program.name}: {' / '.join(sorted(key))}: {reason[:100]}", file=sys.stderr)


if __name__ == "__main__":
    main()
