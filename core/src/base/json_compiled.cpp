/*
 * Instantiates the plain `json` classes, whose extern declarations in the header keep other
 * sources from compiling them, and, under the macro below, defines the two JSON literals.
 */
#include "base/json_compiled.hpp"

#define PLENWARTH_JSON_INSTANTIATE(...) template class __VA_ARGS__;
PLENWARTH_JSON_COMPILED_CLASSES(PLENWARTH_JSON_INSTANTIATE)
#undef PLENWARTH_JSON_INSTANTIATE

#ifdef PLENWARTH_JSON_LITERALS_OUT_OF_LINE
// The build's copy of <nlohmann/json.hpp> declares these only.
NLOHMANN_JSON_NAMESPACE_BEGIN
inline namespace literals {
inline namespace json_literals {

nlohmann::json operator"" _json(const char* s, std::size_t n) {
    return nlohmann::json::parse(s, s + n);
}

nlohmann::json::json_pointer operator"" _json_pointer(const char* s, std::size_t n) {
    // Built with the length, so an embedded NUL does not end the text.
    return nlohmann::json::json_pointer(std::string(s, n));
}

}  // namespace json_literals
}  // namespace literals
NLOHMANN_JSON_NAMESPACE_END
#endif
