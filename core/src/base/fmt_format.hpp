#pragma once
// <fmt/format.h> with its formatting core declared as compiled in the fmt
// library. fmt 9 builds `detail::vformat_to<char>` into the library but does
// not declare it extern, so every source that formats with arguments (each
// spdlog call does) compiled its own copy of the whole formatter: the float,
// integer and parsing routines behind it, several hundred KB of code per
// object. The precompiled header includes this file in place of the plain
// header.
#include <fmt/format.h>

namespace fmt {
inline namespace v9 {
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>& buf, string_view fmt,
                                              basic_format_args<FMT_BUFFER_CONTEXT(char)> args,
                                              locale_ref loc);
}  // namespace detail
}  // namespace v9
}  // namespace fmt
