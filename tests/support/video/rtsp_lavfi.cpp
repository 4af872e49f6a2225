#include "support/video/rtsp_lavfi.hpp"

namespace plenwarth::test {

namespace {

std::vector<std::string> command(const std::optional<RtspLavfi::Login>& login) {
    // Debian's interpreter by its path: the one on PATH may lack the
    // GStreamer bindings.
    std::vector<std::string> argv{
        "/usr/bin/python3", (support_dir() / "video/rtsp_lavfi.py").string(), "127.0.0.1", "0"};
    if (login) {
        argv.push_back(login->user);
        argv.push_back(login->password);
    }
    return argv;
}

}  // namespace

RtspLavfi::RtspLavfi(const std::optional<Login>& login)
    : server_(command(login), std::chrono::seconds{20}, /*show_errors=*/true) {}

std::string RtspLavfi::address(std::string_view path) const {
    return "127.0.0.1:" + std::to_string(port()) + std::string(path);
}

}  // namespace plenwarth::test
