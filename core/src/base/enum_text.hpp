#pragma once
// Texts standing for enumerations, declared once beside each enumeration.
//
// An enumeration whose values reach the wire, a file or a log line by name
// specialises EnumTexts<E> right after its declaration, in the enumeration's
// order, and checks at compile time that the table names every enumerator:
//
//   enum class Kind : std::uint8_t { Alpha, Beta };
//   template <> struct rec::EnumTexts<Kind> {
//       static constexpr std::string_view name = "Kind";
//       static constexpr rec::TextTable<Kind, 2> values{{
//           {Kind::Alpha, "alpha"}, {Kind::Beta, "beta"}}};
//   };
//   static_assert(rec::enum_texts_complete(Kind::Beta));  // Beta: the last enumerator
//
// Then `to_string(Kind::Beta)` gives "beta", `rec::enum_from_text<Kind>("beta")`
// gives Beta, and the record layer reads and writes Kind as those texts
// (base/record.hpp). A second text of the same enumeration (an operator
// message, a debug name) is another TextTable read with `text_in`.
//
// Options a specialisation may add:
//   static constexpr bool type_error_lists_texts = true;
//     a value that is not a text fails its record with "invalid type: …,
//     expected one of `alpha`, `beta`" instead of "… expected enum Kind".
//
// Everything here is constexpr and allocation-free; this header stays light so
// that any header declaring an enumeration may include it.
#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace plenwarth::rec {

// One text per value of E, in the enumeration's order.
template <class E, std::size_t N>
using TextTable = std::array<std::pair<E, std::string_view>, N>;

template <class E>
struct EnumTexts;

template <class E>
concept TextEnum = std::is_enum_v<E> && requires {
    { EnumTexts<E>::name } -> std::convertible_to<std::string_view>;
    { EnumTexts<E>::values.size() } -> std::convertible_to<std::size_t>;
};

// Whether EnumTexts<E> asks for the texts in the type error of the record reader.
template <TextEnum E>
constexpr bool type_error_lists_texts() {
    if constexpr (requires { EnumTexts<E>::type_error_lists_texts; })
        return EnumTexts<E>::type_error_lists_texts;
    else
        return false;
}

// The text of `v` in `table`; empty when the table has no row for it.
template <class E, std::size_t N>
constexpr std::string_view text_in(const TextTable<E, N>& table, E v) {
    for (const auto& [value, text] : table)
        if (value == v) return text;
    return {};
}

// Whether `table` holds one row for each enumerator from the first (0) to
// `last`, in the enumeration's order, each with a non-empty text.
template <class E, std::size_t N>
constexpr bool lists_every_enumerator(const TextTable<E, N>& table, E last) {
    using U = std::underlying_type_t<E>;
    if (static_cast<std::size_t>(static_cast<U>(last)) + 1 != N) return false;
    for (std::size_t i = 0; i < N; ++i)
        if (table[i].first != static_cast<E>(static_cast<U>(i)) || table[i].second.empty())
            return false;
    return true;
}

// Whether no two rows of `table` share a text (a reverse lookup needs it).
template <class E, std::size_t N>
constexpr bool texts_distinct(const TextTable<E, N>& table) {
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j)
            if (table[i].second == table[j].second) return false;
    return true;
}

// For a static_assert beside the specialisation: EnumTexts<E> names every
// enumerator up to `last` (the enumeration's last one) once, in order, each
// with its own non-empty text.
template <TextEnum E>
constexpr bool enum_texts_complete(E last) {
    return lists_every_enumerator(EnumTexts<E>::values, last) &&
           texts_distinct(EnumTexts<E>::values);
}

// The text of an enumeration value; empty for a value without one.
template <TextEnum E>
constexpr std::string_view enum_text(E v) {
    return text_in(EnumTexts<E>::values, v);
}

// The value whose text is exactly `text` (case and white space count);
// nothing for any other text.
template <TextEnum E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
    for (const auto& [value, t] : EnumTexts<E>::values)
        if (t == text) return value;
    return std::nullopt;
}

}  // namespace plenwarth::rec

namespace plenwarth {

// The wire, file or log text of any enumeration with EnumTexts.
template <rec::TextEnum E>
constexpr std::string_view to_string(E v) {
    return rec::enum_text(v);
}

}  // namespace plenwarth
