/*
 * Keeps one process-wide atomic flag, so a read from another thread needs no lock.
 */
#include "shell/tray_presence.hpp"

#include <atomic>

namespace plenwarth::shell {
namespace {

std::atomic<bool> g_tray_shown{false};

}  // namespace

void set_tray_icon_shown(bool shown) { g_tray_shown.store(shown); }

bool tray_icon_shown() { return g_tray_shown.load(); }

}  // namespace plenwarth::shell
