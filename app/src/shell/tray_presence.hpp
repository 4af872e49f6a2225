#pragma once
// Whether a tray host shows the station's tray icon now. The desktop layer's
// tray sets it (main thread) as the indicator registers with a host or loses
// it; the page reads it through cmd_get_tray_state from any thread, since
// closing the window hides it only while the icon is shown and otherwise ends
// the station. False until a host shows the icon, and on a headless station.
namespace plenwarth::shell {

void set_tray_icon_shown(bool shown);
bool tray_icon_shown();

}  // namespace plenwarth::shell
