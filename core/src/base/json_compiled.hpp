#pragma once
// <nlohmann/json.hpp> with its classes declared as compiled once, in
// base/json_compiled.cpp. Without it every source that builds, reads or
// prints a JSON value compiled its own copy of the class's members (the
// parser, the serializer, the element access): about a quarter of such a
// source's compile time in the test build, and a parse call alone about 5 s
// of a source's compile at any optimisation level. Both JSON flavours
// (`json`, and `ordered_json`, which keeps the order of an object's members)
// are covered, with the parser for the inputs the code reads: a string, a
// string view or character pointer, and a vector of characters. The
// precompiled header includes this file in place of the plain header.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace plenwarth::json_compiled {
using StringIn = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using CharsIn = nlohmann::detail::iterator_input_adapter<const char*>;
using VectorIn = nlohmann::detail::iterator_input_adapter<std::vector<char>::const_iterator>;
}  // namespace plenwarth::json_compiled

// Two lists, declared here and defined in base/json_compiled.cpp and
// base/json_compiled_ordered.cpp (two sources, so neither is a long unit of
// its own build).
#define PLENWARTH_JSON_COMPILED_CLASSES(X)                                          \
    X(nlohmann::basic_json<>)                                                       \
    X(nlohmann::detail::serializer<nlohmann::json>)                                 \
    X(nlohmann::detail::json_sax_dom_parser<nlohmann::json>)                        \
    X(nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>)               \
    X(nlohmann::detail::parser<nlohmann::json, plenwarth::json_compiled::StringIn>) \
    X(nlohmann::detail::parser<nlohmann::json, plenwarth::json_compiled::CharsIn>)  \
    X(nlohmann::detail::parser<nlohmann::json, plenwarth::json_compiled::VectorIn>) \
    X(nlohmann::detail::lexer<nlohmann::json, plenwarth::json_compiled::StringIn>)  \
    X(nlohmann::detail::lexer<nlohmann::json, plenwarth::json_compiled::CharsIn>)   \
    X(nlohmann::detail::lexer<nlohmann::json, plenwarth::json_compiled::VectorIn>)

#define PLENWARTH_ORDERED_JSON_COMPILED_CLASSES(X)                                          \
    X(nlohmann::basic_json<nlohmann::ordered_map>)                                          \
    X(nlohmann::detail::serializer<nlohmann::ordered_json>)                                 \
    X(nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>)                        \
    X(nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>)               \
    X(nlohmann::detail::parser<nlohmann::ordered_json, plenwarth::json_compiled::StringIn>) \
    X(nlohmann::detail::parser<nlohmann::ordered_json, plenwarth::json_compiled::CharsIn>)  \
    X(nlohmann::detail::lexer<nlohmann::ordered_json, plenwarth::json_compiled::StringIn>)  \
    X(nlohmann::detail::lexer<nlohmann::ordered_json, plenwarth::json_compiled::CharsIn>)

#define PLENWARTH_JSON_EXTERN(...) extern template class __VA_ARGS__;
PLENWARTH_JSON_COMPILED_CLASSES(PLENWARTH_JSON_EXTERN)
PLENWARTH_ORDERED_JSON_COMPILED_CLASSES(PLENWARTH_JSON_EXTERN)
#undef PLENWARTH_JSON_EXTERN
