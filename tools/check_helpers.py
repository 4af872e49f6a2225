#!/usr/bin/env python3
"""Checks that the small helpers kept in core/src/base/ are not written again.

Every row of HELPERS names a helper that lives in base/ and the patterns that
mean a copy of it: a definition of a function of that name (or of one of the
names its copies used), a local struct of the same job, or the inline form
the helper replaces. The check reads every .cpp and .hpp under core/src and
app/src outside core/src/base and fails on each match, naming the file, the
line and the base/ helper to use instead.

KNOWN lists the copies that are still in place on purpose, with the reason;
a row there that no longer matches anything is reported too, so the list
only shrinks.

Usage: tools/check_helpers.py [repository root]   (default: this file's parent folder)
       tools/check_helpers.py --self-test
"""

import re
import sys
from pathlib import Path

# A definition of a function called NAME: a return type at the start of the
# line, the name, its parameter list, and no ";" on that line (which would
# make it a declaration or a call).
_RETURN_TYPE = r"^\s*(?:template\s*<[^;{}]*>\s*)?(?:(?:static|inline|constexpr|\[\[nodiscard\]\])\s+)*" \
    r"(?!return\b|else\b|co_return\b|throw\b|case\b)(?:const\s+)?[A-Za-z_][\w:]*(?:<[^;{}()]*>)?(?:\s*[\*&]+\s*|\s+)"


def definition(*names):
    alt = "|".join(re.escape(n) for n in names)
    return re.compile(_RETURN_TYPE + r"(?:" + alt + r")\s*\((?![^\n]*;\s*(?://.*)?$)")


def json_definition(*names):
    """A definition of one of `names` that returns a JSON value."""
    alt = "|".join(re.escape(n) for n in names)
    return re.compile(r"^\s*(?:static\s+|inline\s+)*(?:nlohmann::)?(?:ordered_)?json\s+(?:" + alt +
                      r")\s*\((?![^\n]*;\s*$)")


# (helper in base/, what to use, patterns of a copy)
HELPERS = [
    ("base/errno_text.hpp", "errno_text(err)",
     [definition("errno_text", "sys_text", "sys_error"),
      re.compile(r"\bstrerror\s*\("),
      re.compile(r"generic_category\(\)\)\.message\(\)|generic_category\(\)\.message\(")]),
    ("base/json_access.hpp", "json_access::compact_text(value)",
     [re.compile(r"\.dump\(\s*-1\s*,\s*' '\s*,\s*false\s*,"),
      definition("compact_text")]),
    ("base/json_access.hpp", "json_access::or_null / finite_or_null",
     [json_definition("text_or_null", "optional_text", "or_null", "json_or_null",
                      "stable_or_null", "number_or_null", "finite_or_null"),
      re.compile(r"^\s*(?:template\s*<[^>]*>\s*)?(?:nlohmann::)?(?:ordered_)?json\s+(?:or_null|json_or_null)\s*\(")]),
    ("base/json_access.hpp", "json_access::member / member_or_null",
     [definition("member")]),
    ("base/json_access.hpp", "json_access::text / text_ref / text_or",
     [definition("text_member", "string_member", "text_of")]),
    ("base/json_access.hpp", "json_access::int64",
     [definition("int64_member")]),
    ("base/owned_fd.hpp", "OwnedFd",
     [re.compile(r"^\s*struct\s+(?:Fd|Closer|FdCloser|FdGuard)\b(?!\s*;)")]),
    ("base/path_text.hpp", "is_single_path_component(name)",
     [definition("is_single_component", "bare_file_name")]),
    ("base/atomic_file.hpp", "remove_quietly(path)",
     [definition("remove_quietly")]),
    ("base/url_parts.hpp", "percent_decode / percent_decode_lenient",
     [definition("percent_decode", "url_decode", "pct_decode")]),
    ("base/url_parts.hpp", "domain_to_ascii(name)",
     [definition("domain_to_ascii", "to_ascii_domain", "idna_to_ascii"),
      re.compile(r"\bidn2_(?:to_ascii|lookup)\w*\s*\(")]),
    ("base/utf8.hpp", "utf8::first_chars / first_bytes",
     [definition("first_chars")]),
    ("base/time_units.hpp", "whole_secs(duration)",
     [definition("whole_secs")]),
    ("base/json_access.hpp", "json_access::member_or_null(args, \"params\")",
     [json_definition("params_of")]),
    ("base/debug_quote.hpp", "debug_optional(text) / some_or_none(flag or number)",
     [definition("some_or_none", "debug_optional", "debug_pid", "raw_debug", "desired_text",
                 "debug_opt", "shown_bool", "shown_text"),
      re.compile(r'"Some\((?:true|false|\{\}|\\"\{\}\\")\)"')]),
]

# Helpers whose one home is an area's own file rather than base/: (name
# pattern, the file that defines it, what to use).
AREA_HELPERS = [
    (definition("csv_dir_of", "csv_dir_for"), "core/src/dimensioning/dim_dispatch.cpp",
     "dim_dispatch::csv_dir_for(settings)"),
]

# Copies kept for now: (file relative to the root, helper file, why).
KNOWN = [
    # The member of a request's params (a Request, not a JSON value): it
    # forwards to json_access::member.
    ("core/src/localapi/params.hpp", "base/json_access.hpp",
     "the request's params, forwarding to json_access::member"),
]


_LINE_COMMENT = re.compile(r"(?<!:)//")  # not the "//" of "https://"


def _strip_comment(line):
    m = _LINE_COMMENT.search(line)
    return line if m is None else line[:m.start()]


def problems_in(text, rel):
    """Every (line number, helper, use) a source text breaks."""
    found = []
    for number, raw in enumerate(text.splitlines(), 1):
        line = _strip_comment(raw)
        if not line.strip():
            continue
        for helper, use, patterns in HELPERS:
            if any(p.search(line) for p in patterns):
                found.append((number, helper, use))
                break
        else:
            for pattern, home, use in AREA_HELPERS:
                if rel != home and pattern.search(line):
                    found.append((number, home, use))
    return found


def sources(root):
    for top in ("core/src", "app/src"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in (".cpp", ".hpp") or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            if rel.startswith("core/src/base/"):
                continue
            yield path, rel


def check(root):
    known = {(f, h) for f, h, _ in KNOWN}
    used = set()
    failures = []
    for path, rel in sources(root):
        for number, helper, use in problems_in(path.read_text(encoding="utf-8", errors="replace"), rel):
            if (rel, helper) in known:
                used.add((rel, helper))
                continue
            where = helper if helper.startswith("core/") else f"core/src/{helper}"
            failures.append(f"{rel}:{number}: a copy of a helper kept in {where}; use {use}")
    for f, h in sorted(known - used):
        failures.append(f"{f}: listed as keeping a copy of {h} but has none; drop its KNOWN row")
    return failures


def self_test():
    cases = [
        # (source line, the helper it copies or None)
        ("std::string errno_text(int e) { return std::strerror(e); }", "base/errno_text.hpp"),
        ("    return fail(std::strerror(errno));", "base/errno_text.hpp"),
        ("    return fail(errno_text(errno));", None),
        ("    return fail(std::error_code(errno, std::generic_category()).message());",
         "base/errno_text.hpp"),
        ("std::string errno_text(int err);", None),
        ("    req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);", "base/json_access.hpp"),
        ("    text = stats.dump(2, ' ', false, json::error_handler_t::replace);", None),
        ("json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }",
         "base/json_access.hpp"),
        ("std::string optional_text(const std::optional<std::string>& v) {", None),
        ("const json* member(const json& row, std::string_view key) {", "base/json_access.hpp"),
        ("    const json* m = member(row, \"id\");", None),
        ("    return member(row, \"id\");", None),
        ("std::optional<std::string> text_of(const json& row, std::string_view key) {", "base/json_access.hpp"),
        ("struct Fd {", "base/owned_fd.hpp"),
        ("struct Closer {", "base/owned_fd.hpp"),
        ("// struct Fd { in a comment", None),
        ('    get("https://x.example", std::strerror(errno));', "base/errno_text.hpp"),
        ("bool is_single_component(std::string_view s) {", "base/path_text.hpp"),
        ("void remove_quietly(const fs::path& p) {", "base/atomic_file.hpp"),
        ("std::string percent_decode(std::string_view s) {", "base/url_parts.hpp"),
        ("std::optional<std::string> domain_to_ascii(const std::string& domain) {",
         "base/url_parts.hpp"),
        ("    int rc = idn2_to_ascii_8z(host.c_str(), &out, 0);", "base/url_parts.hpp"),
        ("std::string first_chars(std::string_view s, std::size_t n) {", "base/utf8.hpp"),
        ("std::int64_t whole_secs(UtcTime now, UtcTime t) {", "base/time_units.hpp"),
        ("json params_of(const json& args) {", "base/json_access.hpp"),
        ('    return *d ? "Some(true)" : "Some(false)";', "base/debug_quote.hpp"),
        ('    return pid ? fmt::format("Some({})", *pid) : std::string("None");', "base/debug_quote.hpp"),
        ("fs::path csv_dir_of(const DimDispatchSection& settings) {",
         "core/src/dimensioning/dim_dispatch.cpp"),
        ("    const fs::path csv_dir = dim_dispatch::csv_dir_for(section.dispatch);", None),
    ]
    bad = 0
    for line, want in cases:
        got = problems_in(line, "x.cpp")
        helper = got[0][1] if got else None
        if helper != want:
            print(f"self-test: {line!r}: found {helper}, expected {want}")
            bad += 1
    print(f"{len(cases) - bad} passed, {bad} failed")
    return 1 if bad else 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    failures = check(root)
    for f in failures:
        print(f)
    if failures:
        print(f"check_helpers: {len(failures)} problem(s)")
        return 1
    print("check_helpers: no copy of a base/ helper")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
