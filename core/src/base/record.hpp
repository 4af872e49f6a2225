#pragma once
// Field tables for the station's records.
//
// Each record declares its fields once (key, member, required or defaulted,
// written always or only when not empty) in a `schema()`; one lenient reader
// and one writer serve every record, whether it comes from TOML or JSON:
//
//   struct ScaleEntry {
//       std::string device_id;
//       std::uint32_t baud = 9600;
//       static const rec::Schema<ScaleEntry>& schema();
//   };
//   const rec::Schema<ScaleEntry>& ScaleEntry::schema() {
//       static const rec::Schema<ScaleEntry> s{"ScaleEntry", {
//           rec::required("device_id", &ScaleEntry::device_id),
//           rec::field("baud", &ScaleEntry::baud)}};
//       return s;
//   }
//
// Reading rules (shared by every record):
// - a table (or JSON object) is read by key, in the order the source gives
//   them; keys the record does not define are skipped whatever their value;
// - a key the record defines may appear once: a repeated one fails the
//   record with "duplicate field `key`" (only JSON read by parse_json can
//   repeat a key; TOML refuses it itself);
// - after the last key, the first missing required key in declaration order
//   fails the record with "missing field `key`"; other missing keys keep the
//   member's default (the default-constructed record, or the field's own);
// - an array is read by position in declaration order when the schema allows
//   it; missing trailing values take their defaults, a missing required one
//   fails with "invalid length N, expected struct X with M elements"; extra
//   values are ignored from TOML and refused from JSON;
// - any other value fails with "invalid type: <found>, expected struct X".
// Writing: fields in declaration order; absent optionals left out; lists
// flagged skip_empty left out when empty.
// Secrets: a field flagged `secret` (passwords, keys, tokens) never shows its
// value in an error, nor does a lone value in the place of a record that holds
// such a field. An error on the secret's line (the field itself, or a record
// with secrets written on one line) is marked `sensitive`, so the TOML error
// leaves that source line out.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/enum_text.hpp"

namespace plenwarth::rec {

// 1-based line and column of a value in its source text; 0 when unknown (JSON).
struct SourcePos {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::uint32_t end_column = 0;  // on the same line; 0 when unknown
    bool known() const { return line != 0; }
};

// A value tree common to TOML and JSON.
struct Node {
    enum class Kind : std::uint8_t {
        Null,
        Bool,
        Integer,
        Unsigned,
        Float,
        String,
        DateTime,
        Array,
        Table
    };
    Kind kind = Kind::Null;
    bool b = false;
    std::int64_t i = 0;       // Integer
    std::uint64_t u = 0;      // Unsigned: integers above INT64_MAX
    double f = 0;             // Float
    std::string s;            // String; DateTime source text; Float text when written
    std::vector<Node> items;  // Array
    std::vector<std::pair<std::string, Node>> entries;  // Table, in source order
    SourcePos pos;

    Node() = default;
    Node(const Node&) = default;
    Node(Node&&) noexcept = default;
    Node& operator=(const Node&) = default;
    Node& operator=(Node&&) noexcept = default;
    // Takes the tree apart with a list of its own, never by recursion, so a
    // tree of any depth is freed without running out of stack.
    ~Node();

    static Node null() { return Node{}; }
    static Node boolean(bool v);
    static Node integer(std::int64_t v);
    static Node unsigned_integer(std::uint64_t v);
    static Node floating(double v, std::string text);
    static Node string(std::string v);
    static Node array(std::vector<Node> items = {});
    static Node table();

    bool is_table() const { return kind == Kind::Table; }
    bool is_array() const { return kind == Kind::Array; }
    // The value of `key` in a table; nullptr when absent or not a table.
    const Node* find(std::string_view key) const;
    // Appends `key`, or replaces its value when present.
    Node& set(std::string key, Node value);
};

struct DecodeError {
    std::string message;
    SourcePos pos;
    bool sensitive = false;  // the source line may hold a secret: do not quote it
};
using MaybeError = std::optional<DecodeError>;

struct DecodeCtx {
    // JSON: an array with more elements than the record has fields is refused.
    bool strict_length = false;
};

// The reader's wording for what was found: "string \"x\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "sequence", "map", "null".
std::string describe(const Node& n);
// The kind of what was found without its value: "a string", "an integer", ...
std::string describe_kind(const Node& n);
// Replaces the description of `found` in the error by its kind alone.
void redact_value(DecodeError& err, const Node& found);
DecodeError invalid_type(const Node& found, std::string_view expected);
DecodeError invalid_value(const Node& found, std::string_view expected);
DecodeError invalid_length(std::size_t len, std::string_view expected, SourcePos pos);
DecodeError missing_field(std::string_view key, SourcePos pos);
DecodeError duplicate_field(std::string_view key, SourcePos pos);
DecodeError custom_error(std::string message, SourcePos pos);

// ---- codecs -------------------------------------------------------------
// Codec<T> knows how to read a T from a Node and write it back:
//   static std::string expecting();
//   static MaybeError read(const Node&, T&, const DecodeCtx&);
//   static Node write(const T&);
//   static bool omit(const T&)   (optional; true leaves the field out)
template <class T, class Enable = void>
struct Codec;

template <class T>
struct Schema;

template <class T>
concept Record = requires {
    { T::schema() } -> std::same_as<const Schema<T>&>;
};

template <>
struct Codec<std::string> {
    static std::string expecting() { return "a string"; }
    static MaybeError read(const Node& n, std::string& out, const DecodeCtx&);
    static Node write(const std::string& v) { return Node::string(v); }
};

template <>
struct Codec<bool> {
    static std::string expecting() { return "a boolean"; }
    static MaybeError read(const Node& n, bool& out, const DecodeCtx&);
    static Node write(bool v) { return Node::boolean(v); }
};

// Reads any integer node into [lo, hi]; the name is the type's ("u32").
MaybeError read_integer(const Node& n, std::int64_t lo, std::uint64_t hi, std::string_view name,
                        std::int64_t& s_out, std::uint64_t& u_out);

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "i32";
    else
        return "i64";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static std::string expecting() { return std::string(integer_name<T>()); }
    static MaybeError read(const Node& n, T& out, const DecodeCtx&) {
        std::int64_t s = 0;
        std::uint64_t u = 0;
        auto err = read_integer(n, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                                static_cast<std::uint64_t>(std::numeric_limits<T>::max()),
                                integer_name<T>(), s, u);
        if (err) return err;
        out = std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u);
        return std::nullopt;
    }
    static Node write(T v) {
        if constexpr (std::is_unsigned_v<T>) {
            if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(INT64_MAX))
                return Node::unsigned_integer(v);
        }
        return Node::integer(static_cast<std::int64_t>(v));
    }
};

template <>
struct Codec<double> {
    static std::string expecting() { return "f64"; }
    static MaybeError read(const Node& n, double& out, const DecodeCtx&);
    static Node write(double v);
};

template <>
struct Codec<float> {
    static std::string expecting() { return "f32"; }
    static MaybeError read(const Node& n, float& out, const DecodeCtx&);
    static Node write(float v);
};

// A UTC time kept as an RFC 3339 text.
template <>
struct Codec<UtcTime> {
    static std::string expecting() { return "an RFC 3339 formatted date and time string"; }
    static MaybeError read(const Node& n, UtcTime& out, const DecodeCtx&);
    static Node write(UtcTime v);
};

template <class T>
struct Codec<std::optional<T>> {
    static std::string expecting() { return Codec<T>::expecting(); }
    static MaybeError read(const Node& n, std::optional<T>& out, const DecodeCtx& ctx) {
        if (n.kind == Node::Kind::Null) {
            out.reset();
            return std::nullopt;
        }
        T v{};
        if (auto err = Codec<T>::read(n, v, ctx)) return err;
        out = std::move(v);
        return std::nullopt;
    }
    static Node write(const std::optional<T>& v) { return Codec<T>::write(*v); }
    static bool omit(const std::optional<T>& v) { return !v.has_value(); }
};

template <class T>
struct Codec<std::vector<T>> {
    static std::string expecting() { return "a sequence"; }
    static MaybeError read(const Node& n, std::vector<T>& out, const DecodeCtx& ctx) {
        if (n.kind != Node::Kind::Array) return invalid_type(n, expecting());
        std::vector<T> items;
        items.reserve(n.items.size());
        for (const Node& item : n.items) {
            T v{};
            if (auto err = Codec<T>::read(item, v, ctx)) return err;
            items.push_back(std::move(v));
        }
        out = std::move(items);
        return std::nullopt;
    }
    static Node write(const std::vector<T>& v) {
        Node n = Node::array();
        n.items.reserve(v.size());
        for (const T& item : v) n.items.push_back(Codec<T>::write(item));
        return n;
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static std::string expecting() { return "a map"; }
    static MaybeError read(const Node& n, std::map<std::string, T>& out, const DecodeCtx& ctx) {
        if (n.kind != Node::Kind::Table) return invalid_type(n, expecting());
        std::map<std::string, T> items;
        for (const auto& [key, value] : n.entries) {
            T v{};
            if (auto err = Codec<T>::read(value, v, ctx)) return err;
            items.insert_or_assign(key, std::move(v));
        }
        out = std::move(items);
        return std::nullopt;
    }
    static Node write(const std::map<std::string, T>& v) {
        Node n = Node::table();
        for (const auto& [key, value] : v) n.entries.emplace_back(key, Codec<T>::write(value));
        return n;
    }
};

// ---- fields and schemas ---------------------------------------------------

template <class R>
struct FieldDesc {
    std::string key;
    bool required = false;
    bool skip_empty = false;  // an empty list or map is not written
    bool secret = false;      // the value never appears in an error text
    std::function<MaybeError(const Node&, R&, const DecodeCtx&)> read;
    std::function<std::optional<Node>(const R&)> write;  // nothing: leave the key out
    std::function<void(R&)> reset;                       // the field's own default, if any
};

template <class R>
struct Schema {
    std::string name;                  // "ScaleEntry": errors expect "struct ScaleEntry"
    std::vector<FieldDesc<R>> fields;  // declaration order
    bool positional = true;            // accepts the array form
    // Runs after a successful read; may refuse the record as a whole.
    std::function<MaybeError(R&, const Node&)> validate = {};
};

struct FieldOpts {
    bool required = false;
    bool skip_empty = false;
    bool secret = false;
};

template <class C, class T>
concept HasOmit = requires(const T& v) {
    { C::omit(v) } -> std::convertible_to<bool>;
};

template <class T>
concept Sized = requires(const T& v) {
    { v.empty() } -> std::convertible_to<bool>;
};

// A field read and written by Codec<M> (or a codec of the caller's choice).
template <class R, class M, class C = Codec<M>>
FieldDesc<R> field(std::string key, M R::*member, FieldOpts opts = {}) {
    FieldDesc<R> f;
    f.key = std::move(key);
    f.required = opts.required;
    f.skip_empty = opts.skip_empty;
    f.secret = opts.secret;
    f.read = [member](const Node& n, R& r, const DecodeCtx& ctx) {
        return C::read(n, r.*member, ctx);
    };
    // Only a member with empty() can be skipped when empty.
    bool skip_empty = Sized<M> && opts.skip_empty;
    f.write = [member, skip_empty](const R& r) -> std::optional<Node> {
        if constexpr (HasOmit<C, M>) {
            if (C::omit(r.*member)) return std::nullopt;
        }
        if (skip_empty) {
            if constexpr (Sized<M>) {
                if ((r.*member).empty()) return std::nullopt;
            }
        }
        return C::write(r.*member);
    };
    return f;
}

template <class R, class M>
FieldDesc<R> required(std::string key, M R::*member) {
    return field<R, M>(std::move(key), member, FieldOpts{.required = true});
}

// A field whose missing key takes `value` when the record is present (the
// record's own default may differ).
template <class R, class M, class V>
FieldDesc<R> field_default(std::string key, M R::*member, V value, FieldOpts opts = {}) {
    FieldDesc<R> f = field<R, M>(std::move(key), member, opts);
    f.reset = [member, value](R& r) { r.*member = value; };
    return f;
}

template <class R>
MaybeError decode_record_fields(const Node& n, R& out, const DecodeCtx& ctx);

template <class R>
MaybeError decode_record(const Node& n, R& out, const DecodeCtx& ctx) {
    auto err = decode_record_fields(n, out, ctx);
    if (!err) return err;
    const auto& fields = R::schema().fields;
    if (std::any_of(fields.begin(), fields.end(), [](const auto& f) { return f.secret; })) {
        // A lone value in the record's place may be the secret itself, and a
        // record written on one line (inline table, array) shows its secrets
        // on the line of the error.
        redact_value(*err, n);
        if (n.pos.known() && n.pos.line == err->pos.line) err->sensitive = true;
    }
    return err;
}

template <class R>
MaybeError read_field(const FieldDesc<R>& f, const Node& value, R& r, const DecodeCtx& ctx) {
    auto err = f.read(value, r, ctx);
    if (err && f.secret) {
        redact_value(*err, value);
        err->sensitive = true;
    }
    return err;
}

template <class R>
MaybeError decode_record_fields(const Node& n, R& out, const DecodeCtx& ctx) {
    const Schema<R>& schema = R::schema();
    std::string expected = "struct " + schema.name;
    R r{};
    for (const auto& f : schema.fields)
        if (f.reset) f.reset(r);
    if (n.kind == Node::Kind::Table) {
        std::vector<bool> seen(schema.fields.size(), false);
        for (const auto& [key, value] : n.entries) {
            for (std::size_t i = 0; i < schema.fields.size(); ++i) {
                if (schema.fields[i].key != key) continue;
                if (seen[i]) return duplicate_field(key, value.pos);
                if (auto err = read_field(schema.fields[i], value, r, ctx)) return err;
                seen[i] = true;
                break;
            }
        }
        for (std::size_t i = 0; i < schema.fields.size(); ++i)
            if (schema.fields[i].required && !seen[i])
                return missing_field(schema.fields[i].key, n.pos);
    } else if (n.kind == Node::Kind::Array && schema.positional) {
        std::string with = expected + " with " + std::to_string(schema.fields.size()) + " elements";
        for (std::size_t i = 0; i < schema.fields.size(); ++i) {
            if (i < n.items.size()) {
                if (auto err = read_field(schema.fields[i], n.items[i], r, ctx)) return err;
            } else if (schema.fields[i].required) {
                return invalid_length(n.items.size(), with, n.pos);
            }
        }
        if (ctx.strict_length && n.items.size() > schema.fields.size())
            return invalid_length(n.items.size(), "fewer elements in array", n.pos);
    } else {
        return invalid_type(n, expected);
    }
    if (schema.validate) {
        if (auto err = schema.validate(r, n)) return err;
    }
    out = std::move(r);
    return std::nullopt;
}

template <class R>
Node encode_record(const R& r) {
    Node n = Node::table();
    for (const auto& f : R::schema().fields) {
        if (auto v = f.write(r)) n.entries.emplace_back(f.key, std::move(*v));
    }
    return n;
}

template <Record R>
struct Codec<R> {
    static std::string expecting() { return "struct " + R::schema().name; }
    static MaybeError read(const Node& n, R& out, const DecodeCtx& ctx) {
        return decode_record(n, out, ctx);
    }
    static Node write(const R& r) { return encode_record(r); }
};

// ---- texts standing for enumerations --------------------------------------
// An enumeration with EnumTexts<E> (base/enum_text.hpp) is read and written as
// one of its texts. Another text fails with "unknown variant `x`, expected one
// of `a`, `b`, `c`" (or "expected `a` or `b`", "expected `a`"); a value that is
// not a text with "invalid type: …, expected enum Kind", or "…, expected one of
// `a`, `b`" when the table sets `type_error_lists_texts`.
DecodeError unknown_variant(const Node& found, const std::vector<std::string_view>& names);

template <TextEnum E>
struct Codec<E> {
    static std::string expecting() {
        if constexpr (type_error_lists_texts<E>()) {
            std::string out = "one of ";
            bool first = true;
            for (const auto& [value, text] : EnumTexts<E>::values) {
                if (!first) out += ", ";
                first = false;
                out += '`';
                out += text;
                out += '`';
            }
            return out;
        } else {
            return "enum " + std::string(EnumTexts<E>::name);
        }
    }
    static MaybeError read(const Node& n, E& out, const DecodeCtx&) {
        if (n.kind != Node::Kind::String) return invalid_type(n, expecting());
        if (auto v = enum_from_text<E>(n.s)) {
            out = *v;
            return std::nullopt;
        }
        std::vector<std::string_view> names;
        for (const auto& [value, text] : EnumTexts<E>::values) names.push_back(text);
        return unknown_variant(n, names);
    }
    static Node write(E v) { return Node::string(std::string(enum_text(v))); }
};

// ---- fixed-length arrays ----------------------------------------------------
// Exactly N values: fewer fail with "invalid length L, expected an array of
// length N"; values after the N-th are dropped unread from TOML and refused
// from JSON.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
    static std::string expecting() { return "an array of length " + std::to_string(N); }
    static MaybeError read(const Node& n, std::array<T, N>& out, const DecodeCtx& ctx) {
        if (n.kind != Node::Kind::Array) return invalid_type(n, expecting());
        if (n.items.size() < N) return invalid_length(n.items.size(), expecting(), n.pos);
        if (ctx.strict_length && n.items.size() > N)
            return invalid_length(n.items.size(), "fewer elements in array", n.pos);
        std::array<T, N> items{};
        for (std::size_t i = 0; i < N; ++i)
            if (auto err = Codec<T>::read(n.items[i], items[i], ctx)) return err;
        out = items;
        return std::nullopt;
    }
    static Node write(const std::array<T, N>& v) {
        Node n = Node::array();
        n.items.reserve(N);
        for (const T& item : v) n.items.push_back(Codec<T>::write(item));
        return n;
    }
};

}  // namespace plenwarth::rec
