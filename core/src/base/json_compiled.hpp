#pragma once
// <nlohmann/json.hpp> with the default `nlohmann::json` declared as compiled
// once, in base/json_compiled.cpp. Without it every source that builds,
// reads or prints a JSON value compiled its own copy of the class's members
// (the parser, the serializer, the element access): about a quarter of such a
// source's compile time in the test build. The precompiled header includes
// this file in place of the plain header.
#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
