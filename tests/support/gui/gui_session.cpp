/*
 * Brings up an X server and a session bus as child processes and learns where each one listens
 * from the first line it prints on its stdout pipe. The display comes first, then the bus, and
 * only then the environment variables, so a start that fails on either child leaves the
 * environment as it was. Both addresses are kept, and later tool runs get them passed explicitly.
 */
#include "support/gui/gui_session.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace plenwarth::test {

std::optional<std::string> read_line_within(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // Waits at least 1 ms: a remainder of 0.4 ms truncates to 0, which would spin, and a
        // negative one, when the deadline passes just after the loop's check, would make poll wait
        // without end. A timeout or an interrupted poll goes back to the deadline check.
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
        char c = 0;
        // One byte at a time, so nothing after the line break is taken out of the pipe.
        const auto n = ::read(fd, &c, 1);
        if (n <= 0) return std::nullopt;  // the writer went away
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

std::unique_ptr<GuiSession> GuiSession::start(std::string& why_not) {
    std::unique_ptr<GuiSession> s(new GuiSession());
    auto xvfb = Child::spawn({.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen",
                                       "0", "1280x800x24", "-noreset"},
                              .out = Stdio::Pipe});
    if (!xvfb) {
        why_not = "Xvfb: " + xvfb.error();
        return nullptr;
    }
    // The session owns the child before the wait, so an early return below stops Xvfb through the
    // destructor.
    s->xvfb_ = std::make_unique<Child>(std::move(*xvfb));
    auto number = read_line_within(s->xvfb_->stdout_fd(), std::chrono::seconds(15));
    if (!number || number->empty()) {
        why_not = "Xvfb gave no display number";
        return nullptr;
    }
    // A printed 99 becomes ":99".
    s->display_ = ":" + *number;

    auto dbus = Child::spawn(
        {.argv = {"dbus-daemon", "--session", "--nofork", "--print-address"}, .out = Stdio::Pipe});
    if (!dbus) {
        why_not = "dbus-daemon: " + dbus.error();
        return nullptr;
    }
    s->dbus_ = std::make_unique<Child>(std::move(*dbus));
    auto address = read_line_within(s->dbus_->stdout_fd(), std::chrono::seconds(15));
    if (!address || address->empty()) {
        why_not = "dbus-daemon gave no address";
        return nullptr;
    }
    s->bus_ = *address;
    s->display_env_ = std::make_unique<ScopedEnv>("DISPLAY", s->display_);
    s->bus_env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", s->bus_);
    // No accessibility bus: it would be one more daemon to start and stop.
    s->no_a11y_env_ = std::make_unique<ScopedEnv>("NO_AT_BRIDGE", "1");
    s->gtk_a11y_env_ = std::make_unique<ScopedEnv>("GTK_A11Y", "none");
    return s;
}

GuiSession::~GuiSession() {
    // The Child destructors kill each process group and reap it.
    dbus_.reset();
    xvfb_.reset();
}

Result<ProcessResult> GuiSession::tool(std::vector<std::string> argv) const {
    return run_process({.argv = std::move(argv),
                        .env_set = {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", bus_}},
                        .timeout = std::chrono::seconds(20)});
}

}  // namespace plenwarth::test
