#!/usr/bin/env python3
"""Writes the linker's dynamic list of the one-file station program.

The list holds the dynamic symbols of the program's modules (the desktop
module, the WebRTC peer's module) that the program's own archives define. The
program exports just those: what the modules take from it, and its copies of
shared template and inline data (one instance of each for the program and its
modules, as when the program exported everything). The file is rewritten only
when its text changes, so an unchanged list relinks nothing.

    module_imports.py NM OUT MODULE... --archives ARCHIVE...

After a program's link, --check makes sure it exports every symbol of the
list that the given modules (those the program loads) leave undefined: an
archive object the program did not take in leaves one out, and the module
would not load (dlopen reports the first undefined symbol).

    module_imports.py NM --check PROGRAM LIST MODULE...
"""
import subprocess
import sys


def symbols(nm, *args):
    out = subprocess.run([nm, *args], check=True, capture_output=True, text=True).stdout
    return {line.split("@", 1)[0] for line in out.splitlines() if line}


def check(nm, program, listed, modules):
    with open(listed, encoding="utf-8") as f:
        names = {line.strip().rstrip(";") for line in f} - {"{", "};", ""}
    undefined = set()
    for module in modules:
        undefined |= symbols(nm, "-D", "--undefined-only", "--format=just-symbols", module)
    exported = symbols(nm, "-D", "--defined-only", "--format=just-symbols", program)
    missing = sorted((undefined & names) - exported)
    if missing:
        sys.exit(f"{program} does not export what its modules take from it:\n  " +
                 "\n  ".join(missing))


def main():
    args = sys.argv[1:]
    if len(args) >= 5 and args[1] == "--check":
        check(args[0], args[2], args[3], args[4:])
        return
    if "--archives" not in args:
        sys.exit(__doc__)
    at = args.index("--archives")
    nm, out, *modules = args[:at]
    archives = args[at + 1 :]
    if not modules or not archives:
        sys.exit(__doc__)
    wanted = set()
    for module in modules:
        wanted |= symbols(nm, "-D", "--format=just-symbols", module)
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
