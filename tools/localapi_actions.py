#!/usr/bin/env python3
"""The local API's action list in docs/localapi.md, made from the dispatch table.

The table is the one in core/src/localapi/dispatch.cpp (kActions): one row per
action with its name, whether it needs a token, its handler (nullptr: not in
this build) and whether it may block. The page's list sits between the
markers "<!-- actions:begin -->" and "<!-- actions:end -->".

  tools/localapi_actions.py          check: the list is what the table gives,
                                     and every action has a description line
                                     ("**`name`**") on the page; exit 1 if not
  tools/localapi_actions.py --write  write the list into the page
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
TABLE = ROOT / "core/src/localapi/dispatch.cpp"
PAGE = ROOT / "docs/localapi.md"
BEGIN, END = "<!-- actions:begin -->", "<!-- actions:end -->"

ROW = re.compile(r'\{"([a-z_.]+)",\s*(true|false),\s*(nullptr|&\w+)(?:,\s*(true|false))?\}')


def table_rows():
    text = TABLE.read_text(encoding="utf-8")
    start = text.index("kActions{{")
    end = text.index("}};", start)
    rows = []
    for m in ROW.finditer(text[start:end]):
        name, token, handler, may_block = m.groups()
        rows.append((name, token == "true", handler != "nullptr", may_block != "false"))
    if not rows:
        sys.exit(f"{TABLE}: no rows found in kActions")
    return rows


def render(rows):
    lines = ["| Action | Token | Runs |", "|---|---|---|"]
    for name, token, built, may_block in rows:
        runs = "not in this build" if not built else ("pool" if may_block else "at once")
        lines.append(f"| `{name}` | {'yes' if token else 'no'} | {runs} |")
    return "\n".join(lines)


def main():
    write = "--write" in sys.argv[1:]
    rows = table_rows()
    page = PAGE.read_text(encoding="utf-8")
    if BEGIN not in page or END not in page:
        sys.exit(f"{PAGE}: the markers {BEGIN} and {END} are missing")
    before, rest = page.split(BEGIN, 1)
    current, after = rest.split(END, 1)
    wanted = "\n" + render(rows) + "\n"
    if write:
        PAGE.write_text(before + BEGIN + wanted + END + after, encoding="utf-8")
        print(f"{PAGE.relative_to(ROOT)}: {len(rows)} actions")
        return 0
    problems = []
    if current != wanted:
        problems.append("the action list differs from the dispatch table "
                        "(run tools/localapi_actions.py --write)")
    described = before + after
    for name, _, _, _ in rows:
        if f"**`{name}`**" not in described:
            problems.append(f"`{name}` has no description line (**`{name}`** …) on the page")
    for p in problems:
        print(f"{PAGE.relative_to(ROOT)}: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
