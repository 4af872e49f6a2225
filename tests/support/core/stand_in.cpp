/*
 * Starts a child program and learns its port from the first line it prints. The constructor
 * gathers the piped output until a newline comes and leaves either port_ set or error_ filled. A
 * child that failed to get ready may still be running then, and the destructor kills it as it
 * would a working one.
 */
#include "support/core/stand_in.hpp"

#include <poll.h>
#include <unistd.h>

#include <charconv>

#include "support/core/build_paths.hpp"

namespace plenwarth::test {

std::filesystem::path support_dir() { return test::fixtures_dir().parent_path() / "support"; }

StandIn::StandIn(std::vector<std::string> argv, std::chrono::milliseconds limit, bool show_errors) {
    SpawnOptions opts;
    opts.argv = std::move(argv);
    opts.out = Stdio::Pipe;
    opts.err = show_errors ? Stdio::Inherit : Stdio::Null;
    auto child = Child::spawn(opts);
    if (!child) {
        error_ = "cannot start: " + child.error();
        return;
    }
    child_.emplace(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string seen;
    // A child that prints 4096 bytes without a newline ends the wait early.
    while (seen.size() < 4096) {
        if (const auto nl = seen.find('\n'); nl != std::string::npos) {
            const std::string_view line(seen.data(), nl);
            unsigned port = 0;
            if (line.starts_with("ready ")) {
                const auto digits = line.substr(6);
                const auto [end, ec] =
                    std::from_chars(digits.data(), digits.data() + digits.size(), port);
                // The whole rest of the line must be a port from 1 to 65535: "ready 8080" passes,
                // while "ready 8080x", "ready 0" and "ready 70000" are errors.
                if (ec == std::errc{} && end == digits.data() + digits.size() && port > 0 &&
                    port < 65536) {
                    port_ = static_cast<unsigned short>(port);
                    return;
                }
            }
            error_ = "unexpected first line: " + std::string(line);
            return;
        }
        // Taken anew on each pass, so a line that arrives in pieces gets one limit in total, not
        // one per piece.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{child_->stdout_fd(), POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
        // Zero bytes mean that the child closed its output, usually by exiting.
        if (n <= 0) {
            error_ = "ended before it was ready";
            return;
        }
        seen.append(buf, static_cast<std::size_t>(n));
    }
    if (error_.empty()) error_ = "no ready line in time";
}

StandIn::~StandIn() {
    if (child_ && child_->running()) child_->kill_and_wait();
}

}  // namespace plenwarth::test
