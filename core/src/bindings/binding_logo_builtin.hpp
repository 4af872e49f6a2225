#pragma once
// The brand icons carried by the program and the default manifest listing them.
#include <optional>
#include <string_view>

namespace plenwarth {

// The default icon-pack manifest (valid; its sizes and digests are those of the built-in icons).
std::string_view builtin_manifest_json();
// Bytes of a built-in icon by file name ("trevolan.png", "zorvella.png",
// "fennistock.png", "slatewing.png"); nothing for any other name.
std::optional<std::string_view> builtin_icon(std::string_view file);

}  // namespace plenwarth
