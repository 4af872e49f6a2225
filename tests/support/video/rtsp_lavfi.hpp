#pragma once
// A network camera on loopback: tests/support/video/rtsp_lavfi.py (GStreamer's RTSP
// server fed by ffmpeg's test pattern) on 127.0.0.1 at a free port. It serves
// "/ch1" at 640x360 and "/ch2" at 320x180 (15 fps) and "/hd" at 1280x720
// (30 fps), H.264 over RTSP on TCP only, with a basic login when one is given; with a login, "/own"
// (320x180) takes only a login of its own (kOwnUser, kOwnPassword) and refuses the given one with
// 401. Destroying the object kills the stand-in's process group (the server
// and every ffmpeg it started). Its standard error goes to the test's own.
//
// For a camera that goes silent, pause() stops the whole group (SIGSTOP): the
// connections stay open and nothing more is sent, until resume() or the end.
#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/core/stand_in.hpp"

namespace plenwarth::test {

class RtspLavfi {
public:
    struct Login {
        std::string user;
        std::string password;
    };
    // The login of "/own".
    static constexpr std::string_view kOwnUser = "owner";
    static constexpr std::string_view kOwnPassword = "owner-pw";
    // A login whose password holds the characters an address reserves ("@",
    // ":", "/") and a space.
    static Login odd_login() { return Login{"op erator", "p@ss:w/rd x"}; }

    explicit RtspLavfi(const std::optional<Login>& login = std::nullopt);
    RtspLavfi(const RtspLavfi&) = delete;
    RtspLavfi& operator=(const RtspLavfi&) = delete;

    // The server printed "ready <port>" within 20 s.
    bool ready() const { return server_.ok(); }
    std::uint16_t port() const { return server_.port(); }
    // "127.0.0.1:<port>" followed by `path` (e.g. "/ch1"), without a scheme.
    std::string address(std::string_view path) const;
    // "rtsp://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path) const { return "rtsp://" + address(path); }

    // The server's process id (it leads the group of every ffmpeg it starts).
    pid_t pid() const { return server_.pid(); }
    // Stops the server and its ffmpeg runs (SIGSTOP to the group) / lets them go on.
    bool pause() { return server_.signal_group(SIGSTOP); }
    bool resume() { return server_.signal_group(SIGCONT); }
    // Kills the group and reaps the server now, paused or not.
    void kill() { server_.kill(); }

private:
    StandIn server_;
};

}  // namespace plenwarth::test
