#!/usr/bin/env python3
"""Writes the linker's dynamic list of the one-file station program.

The list holds the dynamic symbols of the desktop module that the program's own
archives define. The program exports just those: what the module takes from it,
and its copies of shared template and inline data (one instance of each for
both, as when the program exported everything). The file is rewritten only when
its text changes, so an unchanged list relinks nothing.

    desktop_imports.py NM MODULE OUT ARCHIVE...
"""
import subprocess
import sys


def symbols(nm, *args):
    out = subprocess.run([nm, *args], check=True, capture_output=True, text=True).stdout
    return {line.split("@", 1)[0] for line in out.splitlines() if line}


def main():
    nm, module, out, *archives = sys.argv[1:]
    wanted = symbols(nm, "-D", "--format=just-symbols", module)
    defined = symbols(nm, "--defined-only", "--extern-only", "--format=just-symbols", *archives)
    text = "{\n" + "".join(f"  {s};\n" for s in sorted(wanted & defined)) + "};\n"
    try:
        with open(out, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
