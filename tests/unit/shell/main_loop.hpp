#pragma once
// Runs the GLib default main context in tests until a condition holds, for
// at most `limit`.
#include <glib.h>

#include <chrono>
#include <functional>

namespace plenwarth::test {

inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Non-blocking: an async reply may still be on its way from the pool.
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
}

}  // namespace plenwarth::test
