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


def lambda_named(*names):
    """A local lambda called one of `names` (`const auto member = [&](...`)."""
    alt = "|".join(re.escape(n) for n in names)
    return re.compile(r"^\s*(?:const\s+)?auto\s*&?\s*(?:" + alt + r")\s*=\s*\[")


def json_definition(*names):
    """A definition of one of `names` that returns a JSON value."""
    alt = "|".join(re.escape(n) for n in names)
    return re.compile(r"^\s*(?:static\s+|inline\s+)*(?:nlohmann::)?(?:ordered_)?json\s+(?:" + alt +
                      r")\s*\((?![^\n]*;\s*$)")


# (helper in base/, what to use, patterns of a copy)
HELPERS = [
    ("base/errno_text.hpp", "errno_text(err)",
     [definition("errno_text", "sys_text", "sys_error", "system_text"),
      re.compile(r"\bstrerror\s*\("),
      # The sentence of an errno through a category: generic or system,
      # straight or through an error_code built on the spot.
      re.compile(r"\b(?:generic|system)_category\(\)\s*\)?\s*\.message\(")]),
    ("base/json_access.hpp", "json_access::compact_text(value) / indented_text(value, indent)",
     [re.compile(r"\.dump\(\s*-1\s*,\s*' '\s*,\s*false\s*,"),
      definition("compact_text"),
      # Any text of a value that replaces ill-formed UTF-8: compact_text or
      # indented_text does it.
      re.compile(r"\berror_handler_t::replace\b")]),
    ("base/json_access.hpp", "json_access::or_null / finite_or_null",
     [json_definition("text_or_null", "optional_text", "or_null", "json_or_null",
                      "stable_or_null", "number_or_null", "finite_or_null"),
      re.compile(r"^\s*(?:template\s*<[^>]*>\s*)?(?:nlohmann::)?(?:ordered_)?json\s+(?:or_null|json_or_null)\s*\(")]),
    ("base/json_access.hpp", "json_access::member / member_or_null",
     [definition("member", "value_of"), lambda_named("member", "value_of")]),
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
    ("base/debug_quote.hpp",
     "debug_optional(text) / debug_optional_quoted(text) / some_or_none(flag, number or shown value)",
     [definition("some_or_none", "debug_optional", "debug_optional_quoted", "debug_pid", "raw_debug",
                 "desired_text", "debug_opt", "debug_option", "shown_bool", "shown_text"),
      re.compile(r'"Some\((?:true|false|\{\}|\\"\{\}\\")\)"'),
      # "Some(" + shown + ")" built by hand.
      re.compile(r'"Some\("\s*\+')]),
    ("base/atomic_file.hpp", "read_file(path)",
     # A whole file read through a stream is a shape (whole_stream_reads).
     [definition("read_file", "read_text", "read_whole_file", "slurp")]),
    ("base/tls_client.hpp", "trust_peers / expect_peer_name / host_header",
     [definition("host_header", "ws_host_header", "tls_context"),
      # The name asked for and checked, the store trusted: set up in one place.
      re.compile(r"\bSSL_set_tlsext_host_name\s*\(|\bhost_name_verification\s*\(|"
                 r"(?:\.|->)(?:load_verify_file|set_default_verify_paths)\s*\(")]),
    ("base/time_json.hpp", "time_or_null(time)",
     [definition("time_or_null")]),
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


# Shapes that span lines: (helper in base/, what to use, finder). A finder
# takes the source with comments and literals blanked and yields the line
# numbers of its copies.
_CLASS_HEAD = re.compile(r"^[ \t]*(?:template\s*<[^;{}]*>\s*)?(?:struct|class)\s+(\w+)\s*"
                         r"(?:final\s*)?(?::[^;{}()]*)?\{", re.M)
_CLOSE_ONLY = re.compile(r"^(?:if\s*\([^(){};]*\)\s*)?\{?\s*(?:\(void\)\s*)?::close\s*\(\s*[\w.>-]+\s*\)\s*;\s*\}?$")
_TRIVIAL_BODY = re.compile(r"^(?:return\s+[\w.:]+(?:\([^(){};]*\))?\s*;)?$")


def _blank(text):
    """`text` with comments, string and character literals turned to spaces
    (line breaks kept), so that braces and names inside them do not count."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i) and (i == 0 or text[i - 1] != ":"):
            j = text.find("\n", i)
            j = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2:open_paren]
            j = text.find(")" + delim + '"', open_paren)
            j = n if j < 0 else j + len(delim) + 2
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):  # not a digit separator
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
        else:
            out.append(c)
            i += 1
            continue
        out.append(re.sub(r"[^\n]", " ", text[i:j]))
        i = j
    return "".join(out)


def _members(body):
    """The members of a class body: (head text, function body or None)."""
    members, head, depth, start = [], [], 0, 0
    for i, c in enumerate(body):
        if depth == 0:
            if c == "{":
                depth, start = 1, i + 1
            elif c == ";":
                members.append(("".join(head).strip(), None))
                head = []
            else:
                head.append(c)
        else:
            depth += {"{": 1, "}": -1}.get(c, 0)
            if depth == 0:
                text = "".join(head).strip()
                inner = body[start:i]
                if "(" in text:   # a function with its body
                    members.append((text, " ".join(inner.split())))
                else:             # a member with a brace initializer
                    head.append("{}")
                    continue
                head = []
    if "".join(head).strip():
        members.append(("".join(head).strip(), None))
    return members


def fd_closer_classes(text):
    """Classes whose whole job is to close one descriptor: one data member, a
    destructor that only calls ::close, and nothing else but constructors,
    deleted or defaulted copies and one-line accessors."""
    for m in _CLASS_HEAD.finditer(text):
        name, depth, i = m.group(1), 1, m.end()
        while i < len(text) and depth:
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
        data, closes, other = 0, False, False
        for head, body in _members(text[m.end():i - 1]):
            head = re.sub(r"^(?:\s*(?:public|private|protected)\s*:)+", "", head).strip()
            if not head or re.match(r"(?:using|friend|static|typedef|enum)\b", head):
                continue
            if "(" not in head:
                data += 1
            elif re.search(r"~\s*" + re.escape(name) + r"\s*\(", head):
                closes = body is not None and bool(_CLOSE_ONLY.match(body))
                other |= not closes
            elif body is None:
                other |= not re.search(r"=\s*(?:delete|default)\s*$", head)
            else:
                other |= not _TRIVIAL_BODY.match(body)
        if closes and data == 1 and not other:
            yield text.count("\n", 0, m.start(1)) + 1


# A whole file read through a stream: its iterators (with or without the
# "<char>"), or its buffer poured into another stream, whatever the stream's
# spelling ("in.rdbuf()", "file->rdbuf()", "(*in).rdbuf()",
# "std::ifstream(p).rdbuf()") and wherever clang-format breaks the line.
_STREAM_READ = re.compile(r"\bistreambuf_iterator\b|"
                          r"<<[^;{}]*?(?:\.|->)\s*rdbuf\s*\(\s*\)")


def whole_stream_reads(text):
    for m in _STREAM_READ.finditer(text):
        yield text.count("\n", 0, m.start()) + 1


SHAPES = [
    ("base/owned_fd.hpp", "OwnedFd", fd_closer_classes),
    ("base/atomic_file.hpp", "read_file(path)", whole_stream_reads),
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
    blanked = _blank(text)
    for helper, use, finder in SHAPES:
        for number in finder(blanked):
            found.append((number, helper, use))
    return sorted(found)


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
        ("    text = stats.dump(2, ' ', false, json::error_handler_t::replace);", "base/json_access.hpp"),
        ("    text = json_access::indented_text(stats, 2);", None),
        ("    return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);",
         "base/json_access.hpp"),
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
        ("std::string system_text(int err) { return std::system_category().message(err); }",
         "base/errno_text.hpp"),
        ("    return std::error_code(err, std::system_category()).message();", "base/errno_text.hpp"),
        ("    if (ec) co_return fail(ec.message());", None),
        ("const json* value_of(const json& record, std::string_view key) {", "base/json_access.hpp"),
        ("    const auto member = [&](const char* key) -> const nlohmann::json* {", "base/json_access.hpp"),
        ("    const json* roi = json_access::member(params, \"roi\");", None),
        ("std::string debug_option(const std::optional<T>& v) {", "base/debug_quote.hpp"),
        ('    return v ? "Some(" + debug_quoted(*v) + ")" : "None";', "base/debug_quote.hpp"),
        ('        return "Some(" + format_rfc3339(*t) + ")";', "base/debug_quote.hpp"),
        ("    return some_or_none(t, format_rfc3339);", None),
        ("    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());",
         "base/atomic_file.hpp"),
        ("std::optional<std::string> read_text(const std::filesystem::path& p) {", "base/atomic_file.hpp"),
        ("        if (in) buf << in.rdbuf();", "base/atomic_file.hpp"),
        ("    ss << file->rdbuf();", "base/atomic_file.hpp"),
        ("    std::cout.rdbuf(old);", None),
        ("    auto text = read_file(path);", None),
        ("json time_or_null(const std::optional<UtcTime>& t) {", "base/time_json.hpp"),
        ("    if (addr_ec) SSL_set_tlsext_host_name(native, target->host.c_str());", "base/tls_client.hpp"),
        ("    ws.next_layer().set_verify_callback(ssl::host_name_verification(t.host));",
         "base/tls_client.hpp"),
        ("        ctx->load_verify_file(ca, ec);", "base/tls_client.hpp"),
        ("std::unique_ptr<ssl::context> tls_context(boost::system::error_code& ec) {",
         "base/tls_client.hpp"),
        ("    co_await ws.async_handshake(host_header(target->host, target->port, true), path, tok);",
         None),
        ("        {\"last_ok_at\", time_or_null(st.last_ok_at)},", None),
        ("fs::path csv_dir_of(const DimDispatchSection& settings) {",
         "core/src/dimensioning/dim_dispatch.cpp"),
        ("    const fs::path csv_dir = dim_dispatch::csv_dir_for(section.dispatch);", None),
    ]
    # Whole sources for the shapes that span lines: (source, the helper it
    # copies or None, the line reported).
    sources_cases = [
        ("namespace {\n"
         "// A socket closed when it goes.\n"
         "class Fd {\n"
         "public:\n"
         "    explicit Fd(int fd) : fd_(fd) {}\n"
         "    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}\n"
         "    Fd& operator=(Fd&&) = delete;\n"
         "    ~Fd() {\n"
         "        if (fd_ >= 0) ::close(fd_);\n"
         "    }\n"
         "    int get() const { return fd_; }\n"
         "\n"
         "private:\n"
         "    int fd_;\n"
         "};\n", "base/owned_fd.hpp", 3),
        # Any name, a struct, a brace initializer, a one-line destructor.
        ("struct SegmentHandle {\n"
         "    int handle{-1};\n"
         "    ~SegmentHandle() { ::close(handle); }\n"
         "    int fd() const { return handle; }\n"
         "};\n", "base/owned_fd.hpp", 1),
        # A writer that holds more than the descriptor and does more than close it.
        ("class AppendFile {\n"
         "public:\n"
         "    explicit AppendFile(int fd) : fd_(fd), open_errno_(fd < 0 ? errno : 0) {}\n"
         "    ~AppendFile() {\n"
         "        if (fd_ >= 0) ::close(fd_);\n"
         "    }\n"
         "    Status write(std::string_view text) { return write_all(fd_, text); }\n"
         "private:\n"
         "    int fd_;\n"
         "    int open_errno_;\n"
         "};\n", None, None),
        # One descriptor with a job of its own (defined elsewhere).
        ("class PushStopSignal {\n"
         "public:\n"
         "    PushStopSignal();\n"
         "    ~PushStopSignal() { if (fd_ >= 0) ::close(fd_); }\n"
         "    void send();\n"
         "private:\n"
         "    int fd_ = -1;  // an eventfd; ~Closer() { ::close(fd_); } in a comment\n"
         "};\n", None, None),
        ("const char* k = \"struct Fd { int fd; ~Fd() { ::close(fd); } };\";\n", None, None),
        # Whole file reads through a stream, as clang-format may lay them out.
        ("    std::ostringstream buf;\n    buf << std::ifstream(p).rdbuf();\n",
         "base/atomic_file.hpp", 2),
        ("    std::ostringstream long_named_buffer;\n    long_named_buffer\n"
         "        << long_named_stream.rdbuf();\n", "base/atomic_file.hpp", 3),
        ("    ss << header <<\n        in.rdbuf();\n", "base/atomic_file.hpp", 1),
        ("    buf << (*in).rdbuf();\n", "base/atomic_file.hpp", 1),
        ("    buf << in -> rdbuf ( );\n", "base/atomic_file.hpp", 1),
        ("    std::string s{std::istreambuf_iterator(in), {}};\n", "base/atomic_file.hpp", 1),
        ("    std::string s(std::istreambuf_iterator<char>{in},\n"
         "                  std::istreambuf_iterator<char>{});\n", "base/atomic_file.hpp", 1),
        # A stream's buffer swapped or handed on, and a write after a line's end.
        ("    log << \"done\";\n    auto* b = in.rdbuf();\n    std::cout.rdbuf(old);\n",
         None, None),
        ("    // buf << in.rdbuf(); in a comment\n    const char* k = \"<< in.rdbuf()\";\n",
         None, None),
    ]
    bad = 0
    for text, want, at in sources_cases:
        got = problems_in(text, "x.cpp")
        helper, line = (got[0][1], got[0][0]) if got else (None, None)
        if (helper, line) != (want, at):
            print(f"self-test: {text.splitlines()[0]!r}...: found {helper} at {line}, expected {want} at {at}")
            bad += 1
    for line, want in cases:
        got = problems_in(line, "x.cpp")
        helper = got[0][1] if got else None
        if helper != want:
            print(f"self-test: {line!r}: found {helper}, expected {want}")
            bad += 1
    print(f"{len(cases) + len(sources_cases) - bad} passed, {bad} failed")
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
