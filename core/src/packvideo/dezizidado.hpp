#pragma once
// Shared packing-video state of the process: the handle every packing-video
// task, the local API and the desktop commands meet in
// (packvideo/dezizidado/handle.hpp), and the records it keeps
// (packvideo/dezizidado/records.hpp).
// The operations over the packing-video settings are in
// packvideo/dezizidado_settings.hpp; the recorder's command lines in
// packvideo/dezizidado/cmdline.hpp.
#include "packvideo/dezizidado/handle.hpp"   // IWYU pragma: export
#include "packvideo/dezizidado/records.hpp"  // IWYU pragma: export
