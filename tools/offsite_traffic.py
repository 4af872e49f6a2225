#!/usr/bin/env python3
"""Lists the network traffic of a test run that left the machine.

Reads the log of a run under strace and prints every connect, sendto and
sendmsg whose address is an IPv4 or IPv6 one outside 127.0.0.0/8 and ::1
(Unix and netlink sockets are local), with the test it belongs to (the
nearest process started with --gtest_filter=, as ctest starts each case),
the program that sent it and, for a name lookup (port 53), the names asked.
A process in a network namespace of the test's own shows up too: tell it by
the test and the address (the private addresses of the test's veth pairs).

Record the log with the calls this script reads:

  strace -f -qq -s 256 -o run.st \\
    -e trace=connect,sendto,sendmsg,sendmmsg,execve,clone,clone3,fork,vfork \\
    ctest -R '^integration\\.shell\\.' -j 8
  tools/offsite_traffic.py run.st

Exits 1 when it found any, 0 when none.

Usage: tools/offsite_traffic.py <strace log>
       tools/offsite_traffic.py --self-test
"""

import ipaddress
import re
import sys

LINE = re.compile(r"^(\d+)\s+(?:<\.\.\. (\w+) resumed>|(\w+)\()(.*)$")
INET4 = re.compile(r'sin_port=htons\((\d+)\), sin_addr=inet_addr\("([^"]+)"\)')
INET6 = re.compile(r'sin6_port=htons\((\d+)\).*?inet_pton\(AF_INET6, "([^"]+)"')
PAYLOAD = re.compile(r'(?:iov_base=|^\d+, )"((?:[^"\\]|\\.)*)"')
ESCAPES = {"n": 10, "t": 9, "r": 13, "v": 11, "f": 12, '"': 34, "\\": 92}


def unescape(text):
    """The bytes of a string as strace prints it (octal, hex and C escapes)."""
    out, i = bytearray(), 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode("utf-8", "replace")
            i += 1
            continue
        nxt = text[i + 1 : i + 2]
        if nxt == "x":
            out.append(int(text[i + 2 : i + 4], 16))
            i += 4
        elif nxt.isdigit():
            digits = re.match(r"[0-7]{1,3}", text[i + 1 :]).group(0)
            out.append(int(digits, 8))
            i += 1 + len(digits)
        else:
            out.append(ESCAPES.get(nxt, ord(nxt or "\\")))
            i += 2
    return bytes(out)


def dns_question(payload):
    """The name a DNS query asks for, or None when it is not one."""
    if len(payload) < 17:
        return None
    labels, at = [], 12
    while at < len(payload):
        size = payload[at]
        if size == 0:
            return ".".join(labels) if labels else None
        if size > 63 or at + 1 + size > len(payload):
            return None
        labels.append(payload[at + 1 : at + 1 + size].decode("ascii", "replace"))
        at += 1 + size
    return None


def offsite(host):
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return True
    if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped:
        address = address.ipv4_mapped
    return not address.is_loopback


def scan(lines):
    """The offsite sends of a log: (pid, call, host, port, test, program, names)."""
    parent, execs, hits, names, dns_pids = {}, {}, [], {}, set()
    for raw in lines:
        m = LINE.match(raw)
        if not m:
            continue
        pid, call, rest = int(m.group(1)), m.group(2) or m.group(3), m.group(4)
        if call in ("clone", "clone3", "fork", "vfork"):
            r = re.search(r"=\s*(\d+)\s*$", rest)
            if r:
                parent[int(r.group(1))] = pid
        elif call == "execve":
            execs.setdefault(pid, []).append(rest)
        elif call in ("connect", "sendto", "sendmsg", "sendmmsg"):
            a = INET4.search(rest) or INET6.search(rest)
            if a and offsite(a.group(2)):
                hits.append((pid, call, a.group(2), int(a.group(1))))
                if a.group(1) == "53":
                    dns_pids.add(pid)
            if call != "connect":
                for p in PAYLOAD.findall(rest):
                    q = dns_question(unescape(p))
                    if q:
                        names.setdefault(pid, set()).add(q)
    found = []
    for pid, call, host, port in hits:
        test = program = "?"
        seen, p = set(), pid
        while p is not None and p not in seen:
            seen.add(p)
            for e in execs.get(p, []):
                if program == "?":
                    program = e.split(",")[0].strip('"')
                f = re.search(r'--gtest_filter=([^"\s]+)', e)
                if f and test == "?":
                    test = f.group(1)
            p = parent.get(p)
        asked = sorted(names.get(pid, ())) if port == 53 else []
        found.append((pid, call, host, port, test, program, asked))
    return found


def self_test():
    log = [
        '10 execve("/b/tests/integration_shell", ["/b/tests/integration_shell", '
        '"--gtest_filter=HeadlessStation.Serves"], 0x1 /* 3 vars */) = 0\n',
        '10 clone3({flags=CLONE_VM, exit_signal=SIGCHLD}, 88) = 11\n',
        '11 execve("/b/app/plenwarth", ["/b/app/plenwarth"], 0x2 /* 4 vars */) = 0\n',
        '11 clone3({flags=CLONE_VM|CLONE_THREAD, child_tid=0x7f} => {parent_tid=[12]}, 88) = 12\n',
        '12 connect(7, {sa_family=AF_INET, sin_port=htons(53), '
        'sin_addr=inet_addr("10.255.255.53")}, 16) = 0\n',
        '12 sendmmsg(7, [{msg_hdr={msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base='
        '"f\\317\\1\\0\\0\\1\\0\\0\\0\\0\\0\\0\\3wms\\10trevolan\\7example\\0\\0\\1\\0\\1", '
        "iov_len=38}], msg_iovlen=1}, msg_len=38}], 1, MSG_NOSIGNAL) = 1\n",
        '12 connect(8, {sa_family=AF_INET, sin_port=htons(4431), '
        'sin_addr=inet_addr("127.0.0.1")}, 16) = 0\n',
        '12 connect(9, {sa_family=AF_INET6, sin6_port=htons(80), sin6_flowinfo=htonl(0), '
        'inet_pton(AF_INET6, "::1", &sin6_addr), sin6_scope_id=0}, 28) = 0\n',
        '12 connect(9, {sa_family=AF_UNIX, sun_path="/run/x"}, 110) = 0\n',
        '13 connect(3, {sa_family=AF_INET6, sin6_port=htons(443), sin6_flowinfo=htonl(0), '
        'inet_pton(AF_INET6, "2001:db8::1", &sin6_addr), sin6_scope_id=0}, 28 <unfinished ...>\n',
    ]
    found = scan(log)
    assert [(f[2], f[3]) for f in found] == [("10.255.255.53", 53), ("2001:db8::1", 443)], found
    assert found[0][4] == "HeadlessStation.Serves", found[0]
    assert found[0][5] == "/b/app/plenwarth", found[0]
    assert found[0][6] == ["wms.trevolan.example"], found[0]
    assert found[1][4] == "?" and found[1][6] == [], found[1]
    assert not offsite("127.3.4.5") and not offsite("::ffff:127.0.0.1") and offsite("224.0.0.251")
    print("offsite_traffic: self-test ok")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    with open(argv[1], errors="replace") as f:
        found = scan(f)
    for pid, call, host, port, test, program, asked in found:
        line = f"{test}: {program} (pid {pid}) {call} {host}:{port}"
        print(line + (f" asking {', '.join(asked)}" if asked else ""))
    print(f"offsite_traffic: {len(found)} offsite send(s)", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
