#pragma once
// JSON values to and from the record value tree.
#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "base/result.hpp"

namespace plenwarth::rec {

Node from_json_value(const nlohmann::json& j);
Node from_json_value(const nlohmann::ordered_json& j);
// Objects keep the record's declared key order.
nlohmann::ordered_json to_json_value(const Node& n);

// Any JSON value, kept as it came (key order included), as a record field.
template <>
struct Codec<nlohmann::ordered_json> {
    static std::string expecting() { return "any valid JSON value"; }
    static MaybeError read(const Node& n, nlohmann::ordered_json& out, const DecodeCtx&) {
        out = to_json_value(n);
        return std::nullopt;
    }
    static Node write(const nlohmann::ordered_json& v) { return from_json_value(v); }
};

// Any JSON value as a record field, its object keys in ascending order.
template <>
struct Codec<nlohmann::json> {
    static std::string expecting() { return "any valid JSON value"; }
    static MaybeError read(const Node& n, nlohmann::json& out, const DecodeCtx&) {
        out = nlohmann::json(to_json_value(n));
        return std::nullopt;
    }
    static Node write(const nlohmann::json& v) { return from_json_value(v); }
};

// Deepest nesting of arrays and objects any JSON reader here accepts. A
// deeper text (a cloud answer of a million nested arrays) is refused while
// it is read, before any value of it is built.
inline constexpr std::size_t kMaxJsonDepth = 128;
// The error of a text nested deeper than kMaxJsonDepth.
std::string json_too_deep_text();

// Parses one JSON text (white space around it allowed, nothing else) into a
// value tree that keeps every object member in source order, repeated keys
// included, so that the record reader can refuse a repeated field. The error
// is the parser's description, or json_too_deep_text().
Result<Node> parse_json(std::string_view text);

// The reader of every cloud answer and realtime frame: one JSON text (white
// space around it allowed) as a JSON value, nesting refused beyond
// kMaxJsonDepth. The error is the parser's description (without the
// library's "[json.exception…]" tag), or json_too_deep_text().
Result<nlohmann::json> parse_json_value(std::string_view text);
// The same in the form of nlohmann's non-throwing parse: a discarded value
// (is_discarded()) when the text does not read.
nlohmann::json parse_json_or_discarded(std::string_view text);

// Reads a record from a JSON text; a repeated field fails the record with
// "duplicate field `key`".
template <Record R>
Result<R> from_json_text(std::string_view text) {
    auto node = parse_json(text);
    if (!node) return fail(node.error());
    R r{};
    if (auto err = decode_record(*node, r, DecodeCtx{.strict_length = true}))
        return fail(err->message);
    return r;
}

// Reads a record from a JSON value (arrays with extra elements are refused).
// The error is the bare reader message ("missing field `port`").
template <Record R>
Result<R> from_json(const nlohmann::json& j) {
    R r{};
    if (auto err = decode_record(from_json_value(j), r, DecodeCtx{.strict_length = true}))
        return fail(err->message);
    return r;
}

template <Record R>
nlohmann::ordered_json to_json(const R& r) {
    return to_json_value(encode_record(r));
}

}  // namespace plenwarth::rec
