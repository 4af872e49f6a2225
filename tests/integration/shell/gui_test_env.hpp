#pragma once
// One private display and session bus per test program, with GTK started on
// it. ctest runs every test in a process of its own, so each GUI test gets a
// fresh X server and bus.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "support/gui/gui_session.hpp"

namespace plenwarth::test {

// The session, or null with the reason (then the test skips).
inline GuiSession* gui_session(std::string& why_not) {
    static std::string reason;
    static std::unique_ptr<GuiSession> session = [] {
        auto s = GuiSession::start(reason);
        if (s && !gtk_init_check(nullptr, nullptr)) {
            reason = "gtk_init_check failed on " + s->display();
            s.reset();
        }
        return s;
    }();
    why_not = reason;
    return session.get();
}

#define PLENWARTH_NEED_GUI()                                 \
    std::string gui_why_not;                                 \
    auto* gui = ::plenwarth::test::gui_session(gui_why_not); \
    if (!gui) GTEST_SKIP() << "no private display here: " << gui_why_not

}  // namespace plenwarth::test
