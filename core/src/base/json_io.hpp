#pragma once
// JSON values to and from the record value tree.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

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

namespace detail {

// Forwards a parser's events to `inner` and refuses nesting beyond
// kMaxJsonDepth: the parse stops at the first level too deep, so neither the
// value tree nor the time spent grows with what follows. It also takes the
// parser's error, so the inner handler never sees one.
template <class Inner>
class DepthGuard {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    explicit DepthGuard(Inner& inner) : inner_(inner) {}

    bool null() { return inner_.null(); }
    bool boolean(bool v) { return inner_.boolean(v); }
    bool number_integer(number_integer_t v) { return inner_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return inner_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return inner_.number_float(v, s); }
    bool string(string_t& v) { return inner_.string(v); }
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t n) { return enter() && inner_.start_object(n); }
    bool start_array(std::size_t n) { return enter() && inner_.start_array(n); }
    bool end_object() {
        --depth_;
        return inner_.end_object();
    }
    bool end_array() {
        --depth_;
        return inner_.end_array();
    }
    bool key(string_t& k) { return inner_.key(k); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (auto pos = error.find("] ");
            error.starts_with("[json.exception") && pos != std::string::npos)
            error.erase(0, pos + 2);
        return false;
    }

    // Runs the parse; the error when it failed.
    std::optional<std::string> run(std::string_view text) {
        if (nlohmann::json::sax_parse(text.begin(), text.end(), this)) return std::nullopt;
        return error.empty() ? std::string("invalid JSON") : error;
    }

    std::string error;

private:
    bool enter() {
        if (++depth_ <= kMaxJsonDepth) return true;
        error = json_too_deep_text();
        return false;
    }

    Inner& inner_;
    std::size_t depth_ = 0;
};

}  // namespace detail

// Runs nlohmann's SAX parser over one JSON text (white space around it
// allowed) into `handler` (the parser's event methods; no aliases and no
// parse_error needed), nesting refused beyond kMaxJsonDepth as every reader
// here does. Nothing when the text parsed and the handler accepted every
// event, else the parser's description (without the library's tag),
// json_too_deep_text() or "invalid JSON" (the handler refused).
template <class Handler>
std::optional<std::string> sax_parse_guarded(std::string_view text, Handler& handler) {
    detail::DepthGuard<Handler> guard(handler);
    return guard.run(text);
}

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
