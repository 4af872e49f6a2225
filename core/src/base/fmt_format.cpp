// fmt's formatting core, compiled here for clang builds. GCC and clang mangle
// the declaration of `detail::vformat_to<char>` differently (its parameter
// type names `std::is_same` inside a dependent name: GCC writes `St`, clang
// `3std`), so under clang the declaration in base/fmt_format.hpp names no
// symbol of the fmt library (built by GCC), and every program that formats
// failed at start with an undefined symbol. Under clang the engine defines
// its own copy once, with clang's name; under GCC the library's is used.
#include "base/fmt_format.hpp"

#if defined(__clang__)
namespace fmt {
inline namespace v9 {
namespace detail {
template FMT_API void vformat_to<char>(buffer<char>& buf, string_view fmt,
                                       basic_format_args<FMT_BUFFER_CONTEXT(char)> args,
                                       locale_ref loc);
}  // namespace detail
}  // namespace v9
}  // namespace fmt
#endif
