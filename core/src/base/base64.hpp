#pragma once
// Standard Base64 (RFC 4648, alphabet A-Z a-z 0-9 + /, with '=' padding).
//
// The decoder is strict: the text must be whole groups of four symbols, the
// padding must be present and exactly right, nothing else may appear (no
// white space, no URL-safe symbols), and the bits that the last symbol
// carries beyond the data must be zero. Any such text has exactly one
// encoding, so what is accepted round-trips byte for byte.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace plenwarth {

// Whether the bits that a padded last group leaves over must be zero (the
// strict default) or are ignored (some senders leave garbage there).
enum class Base64LeftoverBits { MustBeZero, Ignored };

// The padded standard encoding of `bytes`.
std::string base64_encode(std::string_view bytes);

// Checks `text` without decoding it and gives the decoded length. Errors
// (short English texts): "Invalid symbol <byte>, offset <n>.",
// "Invalid last symbol <byte>, offset <n>.", "Invalid input length.",
// "Invalid padding".
Result<std::size_t> base64_decoded_size(
    std::string_view text, Base64LeftoverBits leftover = Base64LeftoverBits::MustBeZero);

// The bytes of a strictly valid text; the error as base64_decoded_size gives it.
Result<std::string> base64_decode(std::string_view text,
                                  Base64LeftoverBits leftover = Base64LeftoverBits::MustBeZero);

// The bytes of a text that base64_decoded_size accepted and gave `size` for,
// without checking the text again: for a caller that weighs a large text
// before it decodes it. (A text it did not accept gives bytes of no meaning,
// at most `size` of them, never a write past the result.)
std::string base64_decode_checked(std::string_view text, std::size_t size);

}  // namespace plenwarth
