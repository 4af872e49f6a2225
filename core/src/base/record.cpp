/*
 * Builds, searches, describes and frees the value tree that records are read from and written to,
 * and holds the non-template codecs and error texts for it. A codec's read checks the node's kind
 * first, then assigns its output and returns nothing, or returns an error carrying the node's
 * position and leaves the output as it was. Error texts embed what describe prints for the
 * offending node, and redact_value later searches for that same text to take a secret out, so the
 * two must stay in step.
 */
#include "base/record.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/debug_quote.hpp"
#include "base/float_text.hpp"
#include "base/time.hpp"

namespace plenwarth::rec {

Node::~Node() {
    // Ends the recursion: nodes emptied by the loop below return here, as do the moved-from ones,
    // whose vectors a move leaves empty.
    if (items.empty() && entries.empty()) return;
    std::vector<Node> pending;
    auto take_children = [&pending](Node& n) {
        for (Node& child : n.items) pending.push_back(std::move(child));
        for (auto& [key, child] : n.entries) pending.push_back(std::move(child));
        n.items.clear();
        n.entries.clear();
    };
    take_children(*this);
    while (!pending.empty()) {
        // Moved out before pop_back, because take_children appends to pending and may reallocate
        // it, which would invalidate a reference to its last element.
        Node next = std::move(pending.back());
        pending.pop_back();
        take_children(next);
    }  // each node is freed childless
}

Node Node::boolean(bool v) {
    Node n;
    n.kind = Kind::Bool;
    n.b = v;
    return n;
}
Node Node::integer(std::int64_t v) {
    Node n;
    n.kind = Kind::Integer;
    n.i = v;
    return n;
}
Node Node::unsigned_integer(std::uint64_t v) {
    Node n;
    n.kind = Kind::Unsigned;
    n.u = v;
    return n;
}
Node Node::floating(double v, std::string text) {
    Node n;
    n.kind = Kind::Float;
    n.f = v;
    n.s = std::move(text);
    return n;
}
Node Node::string(std::string v) {
    Node n;
    n.kind = Kind::String;
    n.s = std::move(v);
    return n;
}
Node Node::array(std::vector<Node> items) {
    Node n;
    n.kind = Kind::Array;
    n.items = std::move(items);
    return n;
}
Node Node::table() {
    Node n;
    n.kind = Kind::Table;
    return n;
}

// Linear search that returns the first match. The pointer refers into entries, so it holds only
// until the table is changed or destroyed.
const Node* Node::find(std::string_view key) const {
    if (kind != Kind::Table) return nullptr;
    for (const auto& [k, v] : entries)
        if (k == key) return &v;
    return nullptr;
}

// A replaced value keeps its key's place, so the writing order stays stable. The kind is not
// changed or checked, and find looks only in tables. The returned reference can dangle after the
// next set, since an append may reallocate entries.
Node& Node::set(std::string key, Node value) {
    for (auto& [k, v] : entries) {
        if (k == key) {
            v = std::move(value);
            return v;
        }
    }
    entries.emplace_back(std::move(key), std::move(value));
    return entries.back().second;
}

namespace {

std::string float_display(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string s = shortest_f64(v);
    // A whole number whose text is "3" becomes "3.0", so an error does not show a float as if it
    // were an integer. NaN and the infinities have returned already and never get the suffix.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}
}  // namespace

std::string describe(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Bool: return fmt::format("boolean `{}`", n.b ? "true" : "false");
        case Node::Kind::Integer: return fmt::format("integer `{}`", n.i);
        case Node::Kind::Unsigned: return fmt::format("integer `{}`", n.u);
        case Node::Kind::Float: return fmt::format("floating point `{}`", float_display(n.f));
        case Node::Kind::String: return "string " + debug_quoted(n.s);
        case Node::Kind::DateTime: return fmt::format("datetime `{}`", n.s);
        case Node::Kind::Array: return "sequence";
        case Node::Kind::Table: return "map";
    }
    return "value";
}

std::string describe_kind(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Bool: return "a boolean";
        case Node::Kind::Integer:
        case Node::Kind::Unsigned: return "an integer";
        case Node::Kind::Float: return "a floating point";
        case Node::Kind::String: return "a string";
        case Node::Kind::DateTime: return "a datetime";
        case Node::Kind::Array: return "sequence";
        case Node::Kind::Table: return "map";
    }
    return "value";
}

// Works by text: the description is built again and each occurrence replaced, so `invalid type:
// string "abc", expected u16` becomes `invalid type: a string, expected u16`. The search resumes
// after the inserted text because for null, sequences and maps the description equals the kind,
// and searching from the same place would never end.
void redact_value(DecodeError& err, const Node& found) {
    std::string shown = describe(found);
    std::string kind = describe_kind(found);
    for (auto at = err.message.find(shown); at != std::string::npos;
         at = err.message.find(shown, at + kind.size()))
        err.message.replace(at, shown.size(), kind);
}

DecodeError invalid_type(const Node& found, std::string_view expected) {
    return {fmt::format("invalid type: {}, expected {}", describe(found), expected), found.pos};
}

DecodeError invalid_value(const Node& found, std::string_view expected) {
    return {fmt::format("invalid value: {}, expected {}", describe(found), expected), found.pos};
}

DecodeError invalid_length(std::size_t len, std::string_view expected, SourcePos pos) {
    return {fmt::format("invalid length {}, expected {}", len, expected), pos};
}

// An absent key has no position of its own, so decode_record_fields passes that of the whole
// record.
DecodeError missing_field(std::string_view key, SourcePos pos) {
    return {fmt::format("missing field `{}`", key), pos};
}

DecodeError duplicate_field(std::string_view key, SourcePos pos) {
    return {fmt::format("duplicate field `{}`", key), pos};
}

DecodeError custom_error(std::string message, SourcePos pos) { return {std::move(message), pos}; }

MaybeError Codec<std::string>::read(const Node& n, std::string& out, const DecodeCtx&) {
    if (n.kind != Node::Kind::String) return invalid_type(n, expecting());
    out = n.s;
    return std::nullopt;
}

MaybeError Codec<bool>::read(const Node& n, bool& out, const DecodeCtx&) {
    if (n.kind != Node::Kind::Bool) return invalid_type(n, expecting());
    out = n.b;
    return std::nullopt;
}

// Both outputs are set on success and the integer codec picks one by the signedness of its type. A
// lower bound of 0 marks an unsigned type: 300 for a u8 (0 to 255) is an invalid type, while -129
// for an i8 (-128 to 127) is an invalid value.
MaybeError read_integer(const Node& n, std::int64_t lo, std::uint64_t hi, std::string_view name,
                        std::int64_t& s_out, std::uint64_t& u_out) {
    // An unsigned field refuses a negative or too large integer as a value of
    // the wrong type; a signed field calls it a wrong value.
    auto out_of_range = [&] { return lo == 0 ? invalid_type(n, name) : invalid_value(n, name); };
    if (n.kind == Node::Kind::Integer) {
        // The sign is tested before the cast, since -1 cast to unsigned is 2^64-1 and would exceed
        // every signed type's upper bound.
        if (n.i < lo || (n.i >= 0 && static_cast<std::uint64_t>(n.i) > hi)) return out_of_range();
        s_out = n.i;
        u_out = static_cast<std::uint64_t>(n.i);
        return std::nullopt;
    }
    if (n.kind == Node::Kind::Unsigned) {
        if (n.u > hi) return out_of_range();
        // This can wrap to a negative number for values above INT64_MAX, but those pass the check
        // above only when hi is that large, as for u64, whose codec reads u_out.
        s_out = static_cast<std::int64_t>(n.u);
        u_out = n.u;
        return std::nullopt;
    }
    return invalid_type(n, name);
}

namespace {
// Integers are accepted where a float is expected, so `5` reads as 5.0. Beyond 2^53 the conversion
// may round.
MaybeError read_number(const Node& n, double& out, std::string_view name) {
    switch (n.kind) {
        case Node::Kind::Float: out = n.f; return std::nullopt;
        case Node::Kind::Integer: out = static_cast<double>(n.i); return std::nullopt;
        case Node::Kind::Unsigned: out = static_cast<double>(n.u); return std::nullopt;
        default: return invalid_type(n, name);
    }
}
}  // namespace

MaybeError Codec<double>::read(const Node& n, double& out, const DecodeCtx&) {
    return read_number(n, out, expecting());
}

Node Codec<double>::write(double v) { return Node::floating(v, shortest_f64(v)); }

// Reads through a double and then narrows, so 0.1 becomes the nearest float and digits beyond
// float precision are lost without an error.
MaybeError Codec<float>::read(const Node& n, float& out, const DecodeCtx&) {
    double d = 0;
    if (auto err = read_number(n, d, expecting())) return err;
    out = static_cast<float>(d);
    return std::nullopt;
}

// The text is made from the float itself: 0.1f converted to a double would print as
// 0.10000000149011612.
Node Codec<float>::write(float v) { return Node::floating(widen_f32(v), shortest_f32(v)); }

MaybeError Codec<UtcTime>::read(const Node& n, UtcTime& out, const DecodeCtx&) {
    // A DateTime node is refused too: the time has to be a quoted string. A string that does not
    // parse is reported as an invalid value, not an invalid type.
    if (n.kind != Node::Kind::String) return invalid_type(n, expecting());
    auto t = parse_rfc3339(n.s);
    if (!t) return invalid_value(n, expecting());
    out = *t;
    return std::nullopt;
}

Node Codec<UtcTime>::write(UtcTime v) { return Node::string(format_rfc3339(v)); }

// Quotes found.s directly, so the node must be a String; the enumeration codec checks that before
// calling. The names appear in the order given.
DecodeError unknown_variant(const Node& found, const std::vector<std::string_view>& names) {
    std::string expected;
    if (names.empty()) {
        expected = "there are no variants";
    } else if (names.size() == 1) {
        expected = fmt::format("expected `{}`", names[0]);
    } else if (names.size() == 2) {
        expected = fmt::format("expected `{}` or `{}`", names[0], names[1]);
    } else {
        expected = "expected one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) expected += ", ";
            expected += fmt::format("`{}`", names[i]);
        }
    }
    return {fmt::format("unknown variant `{}`, {}", found.s, expected), found.pos};
}

}  // namespace plenwarth::rec
