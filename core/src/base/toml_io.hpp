#pragma once
// TOML text to and from the record value tree.
#include <span>
#include <string>
#include <string_view>

#include "base/record.hpp"
#include "base/result.hpp"

namespace plenwarth::rec {

// Parses TOML text into a table node (keys in source order, with positions).
// The error names the line and column, quotes the line and states the problem;
// a line that holds one of `secret_words` (keys of passwords, keys, tokens) is
// not quoted.
Result<Node> parse_toml(std::string_view text, std::span<const std::string_view> secret_words = {});

// "TOML parse error at line L, column C", the quoted line with a marker under
// the value, then the message. Only the message when the position is unknown.
// A sensitive error (see DecodeError) leaves the line out.
std::string format_toml_error(std::string_view text, const DecodeError& err);

// Writes a table in the station's layout:
// plain keys of a table first, in order (scalars, lists of plain values, empty
// lists), then its tables ("[a.b]") and non-empty lists of tables ("[[a.b]]"),
// in order, recursively (a table holding only tables gets no header of its own); a list of two or
// more plain values one item per line, indented four spaces, each followed by a comma; a blank line
// before each header.
std::string write_toml(const Node& table);

// As write_toml, but fails when a value cannot be read back from TOML (an
// integer above the largest signed 64-bit value): a file the station wrote
// must always load again. The error names the key path.
Result<std::string> write_toml_checked(const Node& table);

// Reads a record from TOML text (any error formatted as above).
template <Record R>
Result<R> from_toml(std::string_view text, std::span<const std::string_view> secret_words = {}) {
    auto root = parse_toml(text, secret_words);
    if (!root) return fail(root.error());
    R r{};
    if (auto err = decode_record(*root, r, DecodeCtx{})) return fail(format_toml_error(text, *err));
    return r;
}

template <Record R>
std::string to_toml(const R& r) {
    return write_toml(encode_record(r));
}

}  // namespace plenwarth::rec
