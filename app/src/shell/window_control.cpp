/*
 * Raises a window through fixed request sequences, with focus last, after it is shown.
 */
#include "shell/window_control.hpp"

namespace plenwarth::shell {

void bring_to_front(WindowControl& window) {
    window.unminimize();
    window.show();
    window.focus();
}

void reveal(WindowControl& window) {
    window.show();
    window.focus();
}

}  // namespace plenwarth::shell
