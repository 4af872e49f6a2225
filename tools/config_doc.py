#!/usr/bin/env python3
"""The key tables of docs/config.md, made from the configuration's field tables.

Each record of config.toml declares its keys once, in a field table (the
`schema()` of its record in core/src/config/*.cpp: `rec::field("key",
&S::member)`); the member's declaration in the record's header gives its type,
its default (the initializer; none: empty, zero or false) and its meaning (the
comment on or above it). The page's tables sit between the markers
"<!-- config-keys:begin -->" and "<!-- config-keys:end -->".

  tools/config_doc.py          check: the tables are what the code gives; exit 1 if not
  tools/config_doc.py --write  write the tables into the page
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "core/src/config"
PAGE = ROOT / "docs/config.md"
BEGIN, END = "<!-- config-keys:begin -->", "<!-- config-keys:end -->"

SCHEMA = re.compile(r"const rec::Schema<(\w+)>& \1::schema\(\) \{(.*?)\n\}", re.S)
ROW = re.compile(
    r'rec::(field|required|field_default)(?:<[^(]*?>)?\("([a-z0-9_]+)",\s*&S::(\w+)([^\n]*)')
STRUCT = re.compile(r"^struct (\w+) \{\n(.*?)^\};", re.S | re.M)
MEMBER = re.compile(
    r"^    ((?:const )?[\w:<>, ]+?[\w>])\s+(\w+)\s*(?:=\s*(.+?)|\{(.*?)\})?;\s*(?://\s*(.*))?$")
STRING_DEFAULT = re.compile(r'std::string (\w+)\(\) \{\s*return "([^"]*)";\s*\}')


# Meanings of members whose declaration carries no comment, by record and key.
# A key that has neither fails the check: say what a new key means, here or
# beside its member.
MEANINGS = {
    ("HubSection", "display_name"): "the station's name as the pages show it",
    ("HubSection", "setup_done"): "the first-run set-up in the window is done",
    ("HubSection", "debug_logging"): "diagnostic lines in hub.log (the log's debug switch)",
    ("HubSection", "brand"): "the brand id of the build that last ran (stamped at start)",
    ("HubSection", "last_run_version"): "the version that last ran (for the refresh after an upgrade)",
    ("PaperSize", "w_in"): "width in inches",
    ("PaperSize", "h_in"): "height in inches",
    ("PrinterEntry", "model"): "the model text, when known",
    ("ScaleEntry", "baud"): "line speed of a serial scale",
    ("ScaleEntry", "data_bits"): "data bits of a serial scale",
    ("ScaleEntry", "parity"): '"none", "even" or "odd"',
    ("ScaleEntry", "stop_bits"): "stop bits of a serial scale",
    ("ScaleEntry", "is_default"): "the station's default scale: the window's head shows it, and a measure request that names no scale weighs on it (pages always name the scale they read); on one scale only",
    ("CloudSection", "enabled"): "the legacy cloud slot is in use",
    ("CloudSection", "warehouse_id"): "the warehouse of the slot",
    ("CloudSection", "intended_organization_id"): "the organisation a pairing in progress binds to",
    ("CloudSection", "org_name"): "the organisation's name, as shown",
    ("CloudSection", "warehouse_name"): "the warehouse's name, as shown",
    ("RtspSecretEntry", "username"): "the login's user name",
    ("LocalCameraEntry", "source_type"): 'kind of source ("uvc": a local camera)',
    ("FramePipelineSection", "cameras"): "the cameras whose frames go to the cloud",
    ("EdgeConsoleSection", "port"): "port of the edge console",
    ("EdgeConsoleSection", "admin_salt"): "salt of the console's admin password hash",
    ("EdgeConsoleSection", "tenant_locale"): "the console's language",
    ("EdgeConsoleSection", "claim_serial"): "serial the console was claimed with",
    ("EdgeConsoleSection", "claimed_at"): "when the console was claimed",
    ("EdgeConsoleSection", "device_public_key"): "public half of the device key",
    ("EdgeConsoleSection", "pair_code_expires_at"): "end of the console's code",
    ("EdgeConsoleSection", "network"): "the network settings asked for in the console",
    ("EdgeNetworkIntent", "intent_set"): "settings were given (else the system's are kept)",
    ("EdgeNetworkIntent", "ip"): "static address",
    ("EdgeNetworkIntent", "netmask"): "static netmask",
    ("EdgeNetworkIntent", "gateway"): "static gateway",
    ("DimensioningSection", "pallet_length_mm"): "pallet length of the dock scene",
    ("DimensioningSection", "pallet_width_mm"): "pallet width of the dock scene",
    ("DimensioningSection", "dual_alignment"): "the alignment of camera B to camera A",
    ("DimensioningSection", "hiprec"): "the high-precision scanner",
    ("DualAlignmentSection", "translation_station"): "translation into the station frame",
    ("HiprecAcceptanceSection", "checked_at"): "when the acceptance was checked",
    ("HiprecAcceptanceSection", "checked_by"): "who checked it",
    ("HiprecAcceptanceSection", "note"): "the checker's note",
}
SECTIONS = "a section of its own (below)"


def read_all(pattern):
    return {p: p.read_text(encoding="utf-8") for p in sorted(SRC.glob(pattern))}


def structs():
    out = {}
    for text in read_all("*.hpp").values():
        for name, body in STRUCT.findall(text):
            members, above = {}, []
            last = None
            # A declaration the formatter broke after its type is one line.
            raw, joined = body.split("\n"), []
            for line in raw:
                if (joined and joined[-1].startswith("    ") and not joined[-1].strip().startswith("//")
                        and not joined[-1].rstrip().endswith((";", "{", "}", ")"))
                        and line.startswith("        ")):
                    joined[-1] = joined[-1].rstrip() + " " + line.strip()
                else:
                    joined.append(line)
            for line in joined:
                stripped = line.strip()
                if stripped.startswith("//"):
                    note = stripped[2:].strip()
                    # A comment lined up under the one of the member before
                    # continues it.
                    if last and line.startswith("     ") and not line.startswith("    //"):
                        members[last]["meaning"] += " " + note
                    else:
                        above.append(note)
                    continue
                m = MEMBER.match(line)
                if not m:
                    above, last = [], None
                    continue
                ctype, member, init, brace, note = m.groups()
                meaning = " ".join(above + ([note] if note else []))
                members[member] = {"type": ctype, "init": init if init is not None else brace,
                                   "meaning": meaning}
                above, last = [], member
            out[name] = members
    return out


def schemas():
    out = {}
    for text in read_all("*.cpp").values():
        for name, body in SCHEMA.findall(text):
            out[name] = [("required" if ".required = true" in rest else kind, key, member)
                         for kind, key, member, rest in ROW.findall(body)]
    return out


def string_defaults():
    out = {}
    for text in read_all("*.cpp").values():
        out.update(dict(STRING_DEFAULT.findall(text)))
    return out


def inner(ctype, wrapper):
    m = re.fullmatch(rf"{wrapper}<(.+)>", ctype)
    return m.group(1) if m else None


def type_text(ctype, records):
    if (t := inner(ctype, "std::optional")) is not None:
        return type_text(t, records)
    if (t := inner(ctype, "std::vector")) is not None:
        return "tables" if t in records else f"list of {type_text(t, records)}"
    if (t := inner(ctype, "std::map")) is not None:
        return "table"
    if m := re.fullmatch(r"std::array<(.+), (\d+)>", ctype):
        return f"list of {m.group(2)} {type_text(m.group(1), records)}s"
    if ctype in records:
        return "table"
    if ctype == "bool":
        return "boolean"
    if ctype in ("double", "float"):
        return "number"
    if re.fullmatch(r"(std::)?u?int\d+_t|int|unsigned|std::size_t", ctype):
        return "integer"
    if ctype == "UtcTime":
        return "date-time"
    if ctype == "std::string":
        return "text"
    return "text"  # an enumeration written as its text


def default_text(member, kind, records, named):
    if kind == "required":
        return "required"
    ctype, init = member["type"], member["init"]
    if ctype.startswith("std::optional") or ctype in records:
        return "absent" if not init else f"`{init}`"
    if inner(ctype, "std::vector") is not None or inner(ctype, "std::map") is not None:
        return "empty"
    if init in (None, ""):
        return {"bool": "`false`", "std::string": '`""`'}.get(
            ctype, "`0`" if type_text(ctype, records) in ("integer", "number") else "absent")
    call = re.fullmatch(r"(\w+)\(\)", init)
    if call and call.group(1) in named:
        return f'`"{named[call.group(1)]}"`'
    return f"`{init.strip()}`"


def cell(text):
    return text.replace("|", "\\|") or "—"


def render():
    records, tables, named = structs(), schemas(), string_defaults()
    lines, missing = [], []

    def section(title, record, seen):
        if record in seen:
            lines.extend([f"#### `{title}`", "", f"The keys of `{seen[record]}`.", ""])
            return
        seen[record] = title
        rows = tables.get(record, [])
        members = records.get(record, {})
        lines.extend([f"#### `{title}`", "", "| Key | Type | Default | Meaning |", "|---|---|---|---|"])
        nested = []
        for kind, key, member_name in rows:
            member = members.get(member_name)
            if member is None:
                sys.exit(f"{record}: no member `{member_name}` for key `{key}` in core/src/config")
            ctype = member["type"]
            target = inner(ctype, "std::optional") or inner(ctype, "std::vector") or ctype
            if target in tables:
                many = inner(ctype, "std::vector") is not None
                nested.append((f"[[{title.strip('[]')}.{key}]]" if many else
                               f"[{title.strip('[]')}.{key}]", target))
            meaning = member["meaning"] or MEANINGS.get((record, key)) or (
                SECTIONS if target in tables else "")
            if not meaning:
                missing.append(f"{record}.{key}")
            lines.append(f"| `{key}` | {type_text(ctype, tables)} | "
                         f"{default_text(member, kind, tables, named)} | {cell(meaning)} |")
        lines.append("")
        for sub_title, target in nested:
            section(sub_title, target, seen)

    seen = {}
    for kind, key, member_name in tables["HubConfig"]:
        member = records["HubConfig"][member_name]
        ctype = member["type"]
        target = inner(ctype, "std::optional") or inner(ctype, "std::vector") or ctype
        if target not in tables:
            continue
        many = inner(ctype, "std::vector") is not None
        section(f"[[{key}]]" if many else f"[{key}]", target, seen)
    top = [(k, m) for kind, k, m in tables["HubConfig"]
           if (inner(records["HubConfig"][m]["type"], "std::optional")
               or inner(records["HubConfig"][m]["type"], "std::vector")
               or records["HubConfig"][m]["type"]) not in tables]
    head = ["#### Top level", "", "| Key | Type | Default | Meaning |", "|---|---|---|---|"]
    for key, m in top:
        member = records["HubConfig"][m]
        head.append(f"| `{key}` | {type_text(member['type'], tables)} | "
                    f"{default_text(member, 'field', tables, named)} | {cell(member['meaning'])} |")
    head.append("")
    return "\n".join(head + lines), missing


def main():
    page = PAGE.read_text(encoding="utf-8")
    if BEGIN not in page or END not in page:
        sys.exit(f"{PAGE}: the markers {BEGIN} and {END} are missing")
    before, rest = page.split(BEGIN, 1)
    current, after = rest.split(END, 1)
    text, missing = render()
    wanted = "\n" + text + "\n"
    for key in missing:
        print(f"{key}: no meaning (a comment on its member, or a row of MEANINGS in "
              "tools/config_doc.py)", file=sys.stderr)
    if "--write" in sys.argv[1:]:
        PAGE.write_text(before + BEGIN + wanted + END + after, encoding="utf-8")
        return 0
    if missing:
        return 1
    if current != wanted:
        print(f"{PAGE.relative_to(ROOT)}: the key tables differ from the configuration's field "
              "tables (run tools/config_doc.py --write)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
