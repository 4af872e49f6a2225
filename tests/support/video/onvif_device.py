#!/usr/bin/python3
"""A stand-in ONVIF camera or recorder for tests (Python standard library only).

    onvif_device.py ADDR PORT FIXTURE.json [--fault NAME]... [--slow-seconds S] [--log FILE]

Binds ADDR:PORT (PORT 0 picks a free one), prints "ready <port>" and answers
SOAP 1.2 POSTs on /onvif/device_service (GetDeviceInformation,
GetSystemDateAndTime) and /onvif/media_service (GetProfiles, GetStreamUri)
from the fixture until it is killed. It runs in a process group of its own.

Fixture (JSON):
    {"user": "admin", "password": "pw",            # optional: a login is required
     "device": {"manufacturer": ..., "model": ..., "firmware_version": ...,
                "serial_number": ...},
     "utc": [2026, 12, 16, 20, 0, 0],              # year month day hour minute second
     "utc_offset_ms": 2000,                        # instead: now plus this, whole seconds
     "profiles": [{"token": "Profile_1", "name": "main", "encoding": "H264",
                   "width": 1920, "height": 1080, "source_token": "VideoSource_1",
                   "uri": "rtsp://127.0.0.1:8554/ch1",
                   "stream_uri_fails": false}]}     # this profile's GetStreamUri fails

With a login, every request but GetSystemDateAndTime must carry a
WS-Security UsernameToken whose password digest (Base64 of SHA-1 over the
nonce bytes, the Created text and the password) matches; otherwise the answer
is 400 with a ter:NotAuthorized fault.

Faults (--fault, repeatable):
    status401          every answer is 401 with an empty body
    fault500-notauth   every answer is 500 with a ter:NotAuthorized fault
    fault500-other     every answer is 500 with an ter:ActionNotSupported fault
    invalid-security   every answer is 200 with a wsse:InvalidSecurity fault
    slow               answers after --slow-seconds (default 3)
    plain              every answer is a 200 HTML page, not SOAP
    stream-uri-fail    every GetStreamUri answers 500 (ter:NoProfile)
    gbk                answers are encoded in GBK (Content-Type charset=GBK)
    uri-userinfo       each Uri carries "camuser:campass@" and a query
                       "?a=1&b=2" (written "&amp;" in the document)
    month13            GetSystemDateAndTime answers Month 13
    redirect           every answer is 302 to the same path on this server
    huge               GetProfiles answers with more than 5 MiB

--log FILE appends one JSON line per request: {"path", "content_type", "body"}.

--ws-discovery FIXTURE.json also answers WS-Discovery: a UDP socket on port
3702 joins 239.255.255.250 on ADDR's interface, and each Probe that comes in
is logged (with --log: {"probe", "from", "ttl", "message_id", "types"}) and
answered, to the prober's own address and port, with the datagrams the
fixture lists. Run it only inside a network namespace a test made: it
multicasts nothing itself but joins a group on ADDR.

Discovery fixture (JSON):
    {"matches": [{"xaddrs": "http://192.168.77.20:8000/onvif/device_service",
                  "scopes": "onvif://www.onvif.org/name/Front%20Door"}],
     "per_datagram": 1,                          # matches per answer datagram
     "raw": ["<any text sent as one datagram>"]} # after the matches
With --ws-discovery and PORT -1 no ONVIF web service is started.
"""

import base64
import datetime
import hashlib
import socket
import struct
import uuid
import hmac
import json
import os
import sys
import threading
import time
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NS_SOAP = "http://www.w3.org/2003/05/soap-envelope"
NS_DEVICE = "http://www.onvif.org/ver10/device/wsdl"
NS_MEDIA = "http://www.onvif.org/ver10/media/wsdl"
NS_SCHEMA = "http://www.onvif.org/ver10/schema"
NS_WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
NS_WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
NS_ERR = "http://www.onvif.org/ver10/error"

MAX_REQUEST = 1 << 20


def esc(text):
    return (str(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def envelope(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            f'<env:Envelope xmlns:env="{NS_SOAP}" xmlns:tds="{NS_DEVICE}" xmlns:trt="{NS_MEDIA}"'
            f' xmlns:tt="{NS_SCHEMA}" xmlns:ter="{NS_ERR}" xmlns:wsse="{NS_WSSE}">'
            f'<env:Body>{body}</env:Body></env:Envelope>')


def fault(subcode, reason):
    return envelope('<env:Fault><env:Code><env:Value>env:Sender</env:Value>'
                    f'<env:Subcode><env:Value>{subcode}</env:Value></env:Subcode></env:Code>'
                    f'<env:Reason><env:Text xml:lang="en">{esc(reason)}</env:Text></env:Reason>'
                    '</env:Fault>')


def local(tag):
    return tag.rsplit("}", 1)[-1]


class Device:
    def __init__(self, fixture, faults, slow_seconds, log_path):
        self.fixture = fixture
        self.faults = faults
        self.slow_seconds = slow_seconds
        self.log_path = log_path
        self.log_lock = threading.Lock()

    def log(self, path, content_type, body):
        if not self.log_path:
            return
        line = json.dumps({"path": path, "content_type": content_type,
                           "body": body.decode("utf-8", "replace")}, ensure_ascii=False)
        with self.log_lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def login_ok(self, root):
        user = self.fixture.get("user")
        if user is None:
            return True
        token = root.find(f".//{{{NS_WSSE}}}UsernameToken")
        if token is None:
            return False
        name = token.findtext(f"{{{NS_WSSE}}}Username")
        digest = token.findtext(f"{{{NS_WSSE}}}Password")
        nonce = token.findtext(f"{{{NS_WSSE}}}Nonce")
        created = token.findtext(f"{{{NS_WSU}}}Created")
        if name != user or digest is None or nonce is None or created is None:
            return False
        try:
            nonce_bytes = base64.b64decode(nonce, validate=True)
        except ValueError:
            return False
        expected = base64.b64encode(hashlib.sha1(
            nonce_bytes + created.encode() + self.fixture.get("password", "").encode()).digest())
        return hmac.compare_digest(expected, digest.encode())

    def uri_of(self, profile):
        uri = profile.get("uri", "")
        if "uri-userinfo" in self.faults and "://" in uri:
            scheme, rest = uri.split("://", 1)
            uri = f"{scheme}://camuser:campass@{rest}?a=1&b=2"
        return uri

    def answer(self, op, root):
        """(status, document text) of one operation."""
        fx = self.fixture
        if op == "GetSystemDateAndTime":
            y, mo, d, h, mi, s = fx.get("utc", [2026, 1, 2, 3, 4, 5])
            if "utc_offset_ms" in fx:
                t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(
                    milliseconds=fx["utc_offset_ms"])
                y, mo, d, h, mi, s = t.year, t.month, t.day, t.hour, t.minute, t.second
            if "month13" in self.faults:
                mo = 13
            return 200, envelope(
                '<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>'
                '<tt:DateTimeType>NTP</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings>'
                '<tt:TimeZone><tt:TZ>CST-8</tt:TZ></tt:TimeZone>'
                f'<tt:UTCDateTime><tt:Time><tt:Hour>{h}</tt:Hour><tt:Minute>{mi}</tt:Minute>'
                f'<tt:Second>{s}</tt:Second></tt:Time><tt:Date><tt:Year>{y}</tt:Year>'
                f'<tt:Month>{mo}</tt:Month><tt:Day>{d}</tt:Day></tt:Date></tt:UTCDateTime>'
                '</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>')
        if not self.login_ok(root):
            return 400, fault("ter:NotAuthorized", "Sender not authorized")
        if op == "GetDeviceInformation":
            dev = fx.get("device", {})
            return 200, envelope(
                '<tds:GetDeviceInformationResponse>'
                f'<tds:Manufacturer>{esc(dev.get("manufacturer", ""))}</tds:Manufacturer>'
                f'<tds:Model>{esc(dev.get("model", ""))}</tds:Model>'
                f'<tds:FirmwareVersion>{esc(dev.get("firmware_version", ""))}</tds:FirmwareVersion>'
                f'<tds:SerialNumber>{esc(dev.get("serial_number", ""))}</tds:SerialNumber>'
                '<tds:HardwareId>1.0</tds:HardwareId></tds:GetDeviceInformationResponse>')
        if op == "GetProfiles":
            parts = []
            for p in fx.get("profiles", []):
                parts.append(
                    f'<trt:Profiles token="{esc(p.get("token", ""))}" fixed="true">'
                    f'<tt:Name>{esc(p.get("name", ""))}</tt:Name>'
                    f'<tt:VideoSourceConfiguration token="VSC_{esc(p.get("token", ""))}">'
                    f'<tt:Name>VideoSourceConfig</tt:Name><tt:UseCount>1</tt:UseCount>'
                    f'<tt:SourceToken>{esc(p.get("source_token", ""))}</tt:SourceToken>'
                    '<tt:Bounds x="0" y="0" width="1920" height="1080"/>'
                    '</tt:VideoSourceConfiguration>'
                    f'<tt:VideoEncoderConfiguration token="VEC_{esc(p.get("token", ""))}">'
                    f'<tt:Name>VideoEncoderConfig</tt:Name><tt:UseCount>1</tt:UseCount>'
                    f'<tt:Encoding>{esc(p.get("encoding", ""))}</tt:Encoding>'
                    f'<tt:Resolution><tt:Width>{p.get("width", 0)}</tt:Width>'
                    f'<tt:Height>{p.get("height", 0)}</tt:Height></tt:Resolution>'
                    '</tt:VideoEncoderConfiguration></trt:Profiles>')
            if "huge" in self.faults:
                parts.append("<!--" + "x" * (5 << 20) + "-->")
            return 200, envelope('<trt:GetProfilesResponse>' + "".join(parts) +
                                 '</trt:GetProfilesResponse>')
        if op == "GetStreamUri":
            token = root.findtext(f".//{{{NS_MEDIA}}}ProfileToken") or ""
            profile = next((p for p in fx.get("profiles", []) if p.get("token") == token), None)
            if profile is None or profile.get("stream_uri_fails") or "stream-uri-fail" in self.faults:
                return 500, fault("ter:InvalidArgVal", "ter:NoProfile")
            return 200, envelope(
                '<trt:GetStreamUriResponse><trt:MediaUri>'
                f'<tt:Uri>{esc(self.uri_of(profile))}</tt:Uri>'
                '<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>'
                '<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot>'
                '<tt:Timeout>PT0S</tt:Timeout></trt:MediaUri></trt:GetStreamUriResponse>')
        return 500, fault("ter:ActionNotSupported", "unknown operation " + op)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    device = None  # set before serving

    def log_message(self, fmt, *args):
        pass

    def send(self, status, text, content_type="application/soap+xml; charset=utf-8",
             encoding="utf-8", extra=()):
        data = text.encode(encoding)
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.send(405, "", content_type="text/plain")

    def do_POST(self):
        dev = self.device
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_REQUEST:
            self.send(413, "", content_type="text/plain")
            return
        body = self.rfile.read(length)
        dev.log(self.path, self.headers.get("Content-Type", ""), body)
        faults = dev.faults
        if "slow" in faults:
            time.sleep(dev.slow_seconds)
        if "redirect" in faults:
            self.send(302, "", content_type="text/plain",
                      extra=[("Location", self.path + "?moved=1")])
            return
        if "status401" in faults:
            self.send(401, "", content_type="text/plain",
                      extra=[("WWW-Authenticate", 'Digest realm="onvif", nonce="abc"')])
            return
        if "fault500-notauth" in faults:
            self.send(500, fault("ter:NotAuthorized", "Sender not Authorized"))
            return
        if "fault500-other" in faults:
            self.send(500, fault("ter:ActionNotSupported", "Optional Action Not Implemented"))
            return
        if "invalid-security" in faults:
            self.send(200, fault("wsse:InvalidSecurity", "An error was discovered processing the header"))
            return
        if "plain" in faults:
            self.send(200, "<html><body><h1>Welcome</h1></body></html>",
                      content_type="text/html; charset=utf-8")
            return
        if self.path not in ("/onvif/device_service", "/onvif/media_service"):
            self.send(404, "", content_type="text/plain")
            return
        try:
            root = ET.fromstring(body)
            soap_body = root.find(f"{{{NS_SOAP}}}Body")
            op = local(soap_body[0].tag)
        except (ET.ParseError, TypeError, IndexError):
            self.send(400, fault("ter:WellFormed", "not a SOAP document"))
            return
        status, text = dev.answer(op, root)
        if "gbk" in faults:
            text = text.replace('encoding="UTF-8"', 'encoding="GBK"')
            self.send(status, text, content_type="application/soap+xml; charset=GBK",
                      encoding="gbk")
        else:
            self.send(status, text)


NS_WSD = "http://schemas.xmlsoap.org/ws/2005/04/discovery"
NS_WSA = "http://schemas.xmlsoap.org/ws/2004/08/addressing"
WSD_GROUP = "239.255.255.250"
WSD_PORT = 3702


def probe_matches_datagram(relates_to, matches):
    blocks = "".join(
        "<d:ProbeMatch><w:EndpointReference><w:Address>urn:uuid:%s</w:Address>"
        "</w:EndpointReference><d:Types>dn:NetworkVideoTransmitter</d:Types>"
        "<d:Scopes>%s</d:Scopes><d:XAddrs>%s</d:XAddrs>"
        "<d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch>"
        % (uuid.uuid4(), esc(m.get("scopes", "")), esc(m.get("xaddrs", ""))) for m in matches)
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            f'<s:Envelope xmlns:s="{NS_SOAP}" xmlns:w="{NS_WSA}" xmlns:d="{NS_WSD}"'
            ' xmlns:dn="http://www.onvif.org/ver10/network/wsdl">'
            f'<s:Header><w:MessageID>uuid:{uuid.uuid4()}</w:MessageID>'
            f'<w:RelatesTo>{esc(relates_to)}</w:RelatesTo>'
            '<w:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</w:To>'
            f'<w:Action>{NS_WSD}/ProbeMatches</w:Action></s:Header>'
            f'<s:Body><d:ProbeMatches>{blocks}</d:ProbeMatches></s:Body></s:Envelope>')


def serve_ws_discovery(addr, fixture, log_path):
    """Answers Probes until the process ends (a bounded test's stand-in)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_RECVTTL", 12), 1)  # Linux value
    sock.bind(("", WSD_PORT))
    mreq = struct.pack("4s4s", socket.inet_aton(WSD_GROUP), socket.inet_aton(addr))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    matches = fixture.get("matches", [])
    per = max(1, int(fixture.get("per_datagram", 1)))
    raw = fixture.get("raw", [])
    lock = threading.Lock()

    def serve():
        while True:
            data, anc, _flags, sender = sock.recvmsg(65535, socket.CMSG_SPACE(4))
            ttl = None
            for level, kind, value in anc:
                if level == socket.IPPROTO_IP and kind == socket.IP_TTL:
                    ttl = struct.unpack("i", value[:4])[0]
            try:
                root = ET.fromstring(data)
            except ET.ParseError:
                continue
            body = root.find(f"{{{NS_SOAP}}}Body")
            probe = body.find(f"{{{NS_WSD}}}Probe") if body is not None else None
            if probe is None:
                continue
            header = root.find(f"{{{NS_SOAP}}}Header")
            message_id = header.findtext(f"{{{NS_WSA}}}MessageID") if header is not None else ""
            if log_path:
                with lock, open(log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps({"probe": data.decode("utf-8", "replace"),
                                        "from": sender[0], "ttl": ttl,
                                        "message_id": message_id,
                                        "types": probe.findtext(f"{{{NS_WSD}}}Types")}) + "\n")
            for i in range(0, len(matches), per):
                sock.sendto(probe_matches_datagram(message_id, matches[i:i + per]).encode(), sender)
            for text in raw:
                sock.sendto(text.encode(), sender)

    threading.Thread(target=serve, daemon=True).start()


def main(argv):
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    addr, port, fixture_path = argv[1], int(argv[2]), argv[3]
    faults, slow_seconds, log_path, discovery_path = set(), 3.0, None, None
    rest = argv[4:]
    i = 0
    while i < len(rest):
        if rest[i] == "--fault" and i + 1 < len(rest):
            faults.add(rest[i + 1])
        elif rest[i] == "--slow-seconds" and i + 1 < len(rest):
            slow_seconds = float(rest[i + 1])
        elif rest[i] == "--log" and i + 1 < len(rest):
            log_path = rest[i + 1]
        elif rest[i] == "--ws-discovery" and i + 1 < len(rest):
            discovery_path = rest[i + 1]
        else:
            sys.stderr.write("unknown argument " + rest[i] + "\n")
            return 2
        i += 2
    with open(fixture_path, encoding="utf-8") as f:
        fixture = json.load(f)
    os.setpgrp()
    if discovery_path:
        with open(discovery_path, encoding="utf-8") as f:
            serve_ws_discovery(addr, json.load(f), log_path)
        if port < 0:
            print("ready", WSD_PORT, flush=True)
            threading.Event().wait()
            return 0
    Handler.device = Device(fixture, faults, slow_seconds, log_path)
    server = ThreadingHTTPServer((addr, port), Handler)
    server.daemon_threads = True
    print("ready", server.server_address[1], flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
