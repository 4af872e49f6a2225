#pragma once
// The window actions the tray, menu and launch handlers ask for.
//
// Each action is a request to the window system whose failure is ignored:
// the handler goes on with its next step. State reads fail when the window
// system cannot answer (no native window yet); callers treat a failed
// "minimized" read as not minimized and a failed "visible" read as hidden.
// Main thread only.
#include <expected>
#include <string>

namespace plenwarth::shell {

class WindowControl {
public:
    virtual ~WindowControl() = default;
    virtual std::expected<bool, std::string> is_minimized() = 0;
    virtual std::expected<bool, std::string> is_visible() = 0;
    virtual void unminimize() = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void focus() = 0;
};

// Unminimize, show, focus.
void bring_to_front(WindowControl& window);
// Show, focus.
void reveal(WindowControl& window);

}  // namespace plenwarth::shell
