#pragma once
// A network camera on loopback: tests/support/rtsp_lavfi.py (GStreamer's RTSP
// server fed by ffmpeg's test pattern) on 127.0.0.1 at a free port. It serves
// "/ch1" at 640x360 and "/ch2" at 320x180, H.264 over RTSP on TCP only, with a
// basic login when one is given; with a login, "/own" (320x180) takes only a
// login of its own (kOwnLogin) and refuses the given one with 401. Destroying the object kills the
// stand-in's process group (the server and every ffmpeg it started). Its standard error goes to the
// test's own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/stand_in.hpp"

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

private:
    StandIn server_;
};

}  // namespace plenwarth::test
