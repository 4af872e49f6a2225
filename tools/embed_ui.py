#!/usr/bin/env python3
"""Writes the C++ source that holds the front end's files inside the program.

The manifest (ui/embedded_files.txt) names one file a line, relative to the
front end's folder; '#' starts a comment. A name ending in '/' is a folder and
stands for every file below it, in the order of their paths. Each file is
looked up in the source folders in the order given (the build's generated
folder first, then ui/).
The source defines shell::embedded_ui_file() (shell/ui_embedded.hpp) over a
table of "/app/<file>" paths and their bytes. It is rewritten only when its
text changes, so an unchanged front end recompiles nothing.

    embed_ui.py MANIFEST OUT SOURCEDIR...    write OUT
    embed_ui.py --list MANIFEST SOURCEDIR... print the files, ';'-separated
"""
import sys
from pathlib import Path

PREFIX = "/app/"


def folder_files(folder: str, dirs: list[Path]) -> list[str]:
    found = set()
    for d in dirs:
        if (d / folder).is_dir():
            found.update(p.relative_to(d).as_posix() for p in (d / folder).rglob("*")
                         if p.is_file() and not p.name.startswith("."))
    if not found:
        sys.exit(f"{folder}: no files in {', '.join(map(str, dirs))}")
    return sorted(found)


def manifest_files(manifest: Path, dirs: list[Path]) -> list[str]:
    names = []
    for line in manifest.read_text(encoding="utf-8").splitlines():
        name = line.split("#", 1)[0].strip()
        if not name:
            continue
        if name.startswith("/") or ".." in Path(name).parts or "\\" in name:
            sys.exit(f"{manifest}: {name}: a name relative to the front end's folder, please")
        names.extend(folder_files(name, dirs) if name.endswith("/") else [name])
    return names


def locate(name: str, dirs: list[Path]) -> Path:
    for d in dirs:
        if (d / name).is_file():
            return d / name
    sys.exit(f"{name}: in none of {', '.join(map(str, dirs))}")


def literal(data: bytes) -> str:
    """The bytes as adjacent string literals of about 100 columns each.

    Printable ASCII stays as it is; every other byte, the quote, the backslash
    and '?' (no trigraphs) become three-digit octal escapes, which never take
    the digit after them.
    """
    lines, cur, width = [], [], 0
    for b in data:
        if 0x20 <= b < 0x7F and b not in b'"\\?':
            piece = chr(b)
        else:
            piece = f"\\{b:03o}"
        cur.append(piece)
        width += len(piece)
        if width >= 96 or b == 0x0A:
            lines.append('    "' + "".join(cur) + '"')
            cur, width = [], 0
    if cur or not lines:
        lines.append('    "' + "".join(cur) + '"')
    return "\n".join(lines)


def source(manifest: Path, files: list[tuple[str, bytes]]) -> str:
    out = [f"// Written by the build (tools/embed_ui.py) from {manifest.name}: the front\n"
           "// end's files, served to the window as plenwarth://app/<file>.\n"
           '#include "shell/ui_embedded.hpp"\n\n'
           "#include <array>\n\n"
           "namespace plenwarth::shell {\nnamespace {\n"]
    for i, (_, data) in enumerate(files):
        out.append(f"// {files[i][0]}\nconstexpr char kFile{i}[] =\n{literal(data)};\n")
    out.append("struct Entry {\n    std::string_view path;\n    std::string_view bytes;\n};\n")
    out.append(f"constexpr std::array<Entry, {len(files)}> kFiles{{{{\n")
    for i, (name, _) in enumerate(files):
        out.append(f'    {{"{PREFIX}{name}", {{kFile{i}, sizeof kFile{i} - 1}}}},\n')
    out.append("}};\n}  // namespace\n\n"
               "std::optional<std::string_view> embedded_ui_file(std::string_view path) {\n"
               "    for (const auto& f : kFiles)\n"
               "        if (f.path == path) return f.bytes;\n"
               "    return std::nullopt;\n}\n\n}  // namespace plenwarth::shell\n")
    return "".join(out)


def main() -> None:
    args = sys.argv[1:]
    if args[:1] == ["--list"]:
        manifest, dirs = Path(args[1]), [Path(d) for d in args[2:]]
        print(";".join(str(locate(n, dirs)) for n in manifest_files(manifest, dirs)), end="")
        return
    if len(args) < 3:
        sys.exit(__doc__)
    manifest, out, dirs = Path(args[0]), Path(args[1]), [Path(d) for d in args[2:]]
    files = [(n, locate(n, dirs).read_bytes()) for n in manifest_files(manifest, dirs)]
    text = source(manifest, files)
    if out.exists() and out.read_text(encoding="utf-8") == text:
        return
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_suffix(out.suffix + ".tmp")
    tmp.write_text(text, encoding="utf-8")
    tmp.replace(out)


if __name__ == "__main__":
    main()
