/*
 * Starts the camera script as a child and waits for the line that names its port; on a failed
 * start, an early end or silence the constructor returns without assigning port_.
 */
#include "support/rtsp_lavfi.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace plenwarth::test {

namespace {

constexpr auto kStartLimit = std::chrono::seconds{20};

std::string script_path() {
    return std::string(PLENWARTH_FIXTURES_DIR) + "/../support/rtsp_lavfi.py";
}

}  // namespace

RtspLavfi::RtspLavfi(std::optional<Login> login) {
    // Debian's interpreter by its path: the one on PATH may lack the
    // GStreamer bindings.
    SpawnOptions opts{.argv = {"/usr/bin/python3", script_path(), "127.0.0.1", "0"},
                      .out = Stdio::Pipe,
                      .err = Stdio::Inherit};
    if (login) {
        opts.argv.push_back(login->user);
        opts.argv.push_back(login->password);
    }
    auto child = Child::spawn(opts);
    if (!child) return;
    child_.emplace(std::move(*child));

    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    std::string seen;
    // The line may arrive in pieces, so reads collect until a newline.
    while (seen.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd pfd{child_->stdout_fd(), POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check above.
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[128];
        ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
        // Zero means the child closed its output before completing the line.
        if (n <= 0) return;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    static constexpr std::string_view kReady = "ready ";
    if (!seen.starts_with(kReady)) return;
    // strtoul stops at the newline: "ready 8554\n" gives 8554, and text without a number gives 0,
    // which the range check drops.
    unsigned long value = std::strtoul(seen.c_str() + kReady.size(), nullptr, 10);
    if (value > 0 && value < 65536) port_ = static_cast<std::uint16_t>(value);
}

std::string RtspLavfi::address(std::string_view path) const {
    return "127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace plenwarth::test
