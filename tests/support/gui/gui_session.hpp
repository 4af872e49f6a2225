#pragma once
// A private X display and D-Bus session bus for GUI tests.
//
// Starts `Xvfb -displayfd <fd> -nolisten tcp` (it picks a free display, so
// parallel tests never collide) and `dbus-daemon --session --nofork
// --print-address`, points DISPLAY and DBUS_SESSION_BUS_ADDRESS at them for
// the session's lifetime, and stops both by process id at the end.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/process.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::test {

class GuiSession {
public:
    // Null, with the reason in `why_not`, when Xvfb or dbus-daemon cannot run here.
    static std::unique_ptr<GuiSession> start(std::string& why_not);
    ~GuiSession();
    GuiSession(const GuiSession&) = delete;
    GuiSession& operator=(const GuiSession&) = delete;

    const std::string& display() const { return display_; }  // ":N"
    const std::string& bus_address() const { return bus_; }

    // Runs a program against this display (xwininfo, …) and returns its output.
    Result<ProcessResult> tool(std::vector<std::string> argv) const;

private:
    GuiSession() = default;
    std::string display_;
    std::string bus_;
    std::unique_ptr<Child> xvfb_;
    std::unique_ptr<Child> dbus_;
    std::unique_ptr<ScopedEnv> display_env_, bus_env_, no_a11y_env_, gtk_a11y_env_;
};

// Reads from `fd` until a line ends or `limit` passes; the line without its
// line break, or nothing.
std::optional<std::string> read_line_within(int fd, std::chrono::milliseconds limit);

}  // namespace plenwarth::test
