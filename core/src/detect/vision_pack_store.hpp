#pragma once
// The root folder of the detector packs, where the applied detector-pack state
// lives ("activations-applied.json", "automations-applied.json"): the
// variable VISION_PACK_DIR when it is set, valid UTF-8 and not empty; else
// $HOME/.cache/trevolan-vision/packs ("." in place of an unset HOME). Read
// from the environment on every call; never fails; the folder need not exist.
#include <filesystem>

namespace plenwarth::vision {

std::filesystem::path packs_root();

}  // namespace plenwarth::vision
