// The ordered JSON flavour's classes, compiled once (see base/json_compiled.hpp).
#include "base/json_compiled.hpp"

#define PLENWARTH_JSON_INSTANTIATE(...) template class __VA_ARGS__;
PLENWARTH_ORDERED_JSON_COMPILED_CLASSES(PLENWARTH_JSON_INSTANTIATE)
#undef PLENWARTH_JSON_INSTANTIATE
