/*
 * Resolves the detector packs' root through the model store's cache folder lookup.
 */
#include "detect/vision_pack_store.hpp"

#include "detect/vision_model_store.hpp"

namespace plenwarth::vision {

std::filesystem::path packs_root() { return vision_cache_dir("VISION_PACK_DIR", "packs"); }

}  // namespace plenwarth::vision
