#!/usr/bin/python3
"""A network camera for tests: an RTSP server with ffmpeg's test pattern.

    /usr/bin/python3 rtsp_lavfi.py ADDR PORT [USER PASS]

Serves /ch1 (640x360) and /ch2 (320x180) at 15 fps and /hd (1280x720) at
30 fps, H.264 over RTSP, interleaved on the TCP connection only. PORT 0 picks a free port. When it listens it prints
"ready <port>" on standard output. With USER and PASS every request needs that
basic login (a wrong one gets 401), and a third mount, /own (320x180), has a
login of its own, "owner" and "owner-pw": USER and PASS get 401 there, and
the owner's login gets 401 on the other mounts.

Every session gets its own live stream: an ffmpeg lavfi run sends RTP to a
UDP socket of ours on 127.0.0.1, which the server repacks. A file or pipe
source fails PLAY (the server seeks), and an MPEG-TS leg makes every probe
slow, hence this shape. The ffmpeg run ends when its session's media is
unprepared.

The program leads its own process group: the test stops it and every ffmpeg
it started by killing that group.
"""

import os
import signal
import subprocess
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

CHANNELS = {"/ch1": (640, 360), "/ch2": (320, 180), "/hd": (1280, 720, 30)}
OWN_MOUNT = "/own"
OWN_LOGIN = ("owner", "owner-pw")


class MountAuth(GstRtspServer.RTSPAuth):
    """Basic logins, each good only on its own mounts: /own takes the owner's
    login alone, every other mount the main one alone."""

    def __init__(self, main_login):
        super().__init__()
        self.logins = {True: GstRtspServer.RTSPAuth.make_basic(*OWN_LOGIN),
                       False: GstRtspServer.RTSPAuth.make_basic(*main_login)}
        for login in self.logins.values():
            token = GstRtspServer.RTSPToken()
            token.set_string("media.factory.role", "user")
            self.add_basic(login, token)

    def do_authenticate(self, ctx):
        res, value = ctx.request.get_header(GstRtsp.RTSPHeaderField.AUTHORIZATION, 0)
        path = ctx.uri.abspath if ctx.uri is not None else ""
        own = path == OWN_MOUNT or path.startswith(OWN_MOUNT + "/")
        if res != GstRtsp.RTSPResult.OK or value != "Basic " + self.logins[own]:
            return False
        return GstRtspServer.RTSPAuth.do_authenticate(self, ctx)

PIPELINE = (
    "( udpsrc name=src caps=application/x-rtp,media=video,clock-rate=90000,"
    "encoding-name=H264,payload=96 ! rtph264depay ! h264parse config-interval=-1 "
    "! rtph264pay name=pay0 pt=96 )"
)


class LavfiFactory(GstRtspServer.RTSPMediaFactory):
    def __init__(self, size):
        super().__init__()
        self.size = size
        self.runs = {}  # element name -> (ffmpeg process, UDP socket)
        self.count = 0
        self.set_shared(False)
        self.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
        self.connect("media-configure", self.on_media_configure)

    def do_create_element(self, url):
        sock = Gio.Socket.new(Gio.SocketFamily.IPV4, Gio.SocketType.DATAGRAM,
                              Gio.SocketProtocol.UDP)
        sock.bind(Gio.InetSocketAddress.new_from_string("127.0.0.1", 0), True)
        port = sock.get_local_address().get_port()
        element = Gst.parse_launch(PIPELINE)
        self.count += 1
        name = "cam%d" % self.count
        element.set_name(name)
        element.get_by_name("src").set_property("socket", sock)
        w, h = self.size[:2]
        rate = self.size[2] if len(self.size) > 2 else 15
        ffmpeg = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
             "testsrc2=size=%dx%d:rate=%d" % (w, h, rate), "-c:v", "libx264", "-preset",
             "ultrafast", "-tune", "zerolatency", "-g", str(rate), "-bf", "0", "-pix_fmt", "yuv420p", "-f", "rtp",
             "-payload_type", "96", "-sdp_file", "/dev/null",
             "rtp://127.0.0.1:%d?pkt_size=1200" % port],
            stdin=subprocess.DEVNULL)
        self.runs[name] = (ffmpeg, sock)
        return element

    def on_media_configure(self, _factory, media):
        name = media.get_element().get_name()
        media.connect("unprepared", lambda _m: self.stop(name))

    def stop(self, name):
        run = self.runs.pop(name, None)
        if run is None:
            return
        ffmpeg, _sock = run
        ffmpeg.kill()
        ffmpeg.wait()

    def stop_all(self):
        for name in list(self.runs):
            self.stop(name)


def main():
    if len(sys.argv) not in (3, 5):
        sys.stderr.write("usage: rtsp_lavfi.py ADDR PORT [USER PASS]\n")
        return 2
    os.setpgrp()
    Gst.init(None)
    addr, port = sys.argv[1], sys.argv[2]
    server = GstRtspServer.RTSPServer()
    server.set_address(addr)
    server.set_service(port)
    factories = []
    mounts = server.get_mount_points()
    channels = dict(CHANNELS)
    if len(sys.argv) == 5:
        channels[OWN_MOUNT] = (320, 180)
    for path, size in channels.items():
        factory = LavfiFactory(size)
        if len(sys.argv) == 5:
            role = Gst.Structure.from_string(
                "user, media.factory.access=(boolean)true, "
                "media.factory.construct=(boolean)true")[0]
            factory.add_role_from_structure(role)
        mounts.add_factory(path, factory)
        factories.append(factory)
    if len(sys.argv) == 5:
        server.set_auth(MountAuth((sys.argv[3], sys.argv[4])))
    if server.attach(None) == 0:
        sys.stderr.write("rtsp_lavfi: cannot listen on %s:%s\n" % (addr, port))
        return 1
    loop = GLib.MainLoop()

    def quit_loop(*_args):
        loop.quit()
        return GLib.SOURCE_REMOVE

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, quit_loop)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, quit_loop)
    print("ready %d" % server.get_bound_port(), flush=True)
    try:
        loop.run()
    finally:
        for factory in factories:
            factory.stop_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
