/*
 * Moves JSON between text, nlohmann values and the Node tree. Text goes through sax_parse_guarded,
 * whose events feed either NodeSax, which keeps repeated keys, or nlohmann's own DOM builder,
 * where the last of the repeated keys wins. The other conversions walk a finished value
 * recursively; the depth limit is applied only while text is parsed, so they go as deep as the
 * value they are given.
 */
#include "base/json_io.hpp"

#include <fmt/format.h>

namespace plenwarth::rec {
namespace {
template <class J>
Node convert(const J& j) {
    switch (j.type()) {
        case J::value_t::null: return Node::null();
        case J::value_t::boolean: return Node::boolean(j.template get<bool>());
        case J::value_t::number_integer: return Node::integer(j.template get<std::int64_t>());
        case J::value_t::number_unsigned: {
            auto u = j.template get<std::uint64_t>();
            // Unsigned is used only above INT64_MAX, so a number has one kind however nlohmann
            // stored it: 5 becomes an Integer, 9223372036854775808 stays Unsigned.
            return u > static_cast<std::uint64_t>(INT64_MAX)
                       ? Node::unsigned_integer(u)
                       : Node::integer(static_cast<std::int64_t>(u));
        }
        case J::value_t::number_float: return Node::floating(j.template get<double>(), "");
        case J::value_t::string: return Node::string(j.template get<std::string>());
        case J::value_t::array: {
            Node n = Node::array();
            for (const auto& item : j) n.items.push_back(convert(item));
            return n;
        }
        case J::value_t::object: {
            Node n = Node::table();
            // Entries follow the source's iteration order: insertion order for ordered_json,
            // ascending keys for json.
            for (auto it = j.begin(); it != j.end(); ++it)
                n.entries.emplace_back(it.key(), convert(it.value()));
            return n;
        }
        // Binary and discarded values end up here as null.
        default: return Node::null();
    }
}
}  // namespace

namespace {

// Builds the tree straight from the parser's events, so repeated keys survive.
class NodeSax {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;

    bool null() { return value(Node::null()); }
    bool boolean(bool v) { return value(Node::boolean(v)); }
    bool number_integer(number_integer_t v) { return value(Node::integer(v)); }
    bool number_unsigned(number_unsigned_t v) {
        // The same split at INT64_MAX as in convert, so parsed text and converted values give the
        // same kinds.
        return value(v > static_cast<std::uint64_t>(INT64_MAX)
                         ? Node::unsigned_integer(v)
                         : Node::integer(static_cast<std::int64_t>(v)));
    }
    bool number_float(number_float_t v, const string_t&) { return value(Node::floating(v, "")); }
    bool string(string_t& v) { return value(Node::string(std::move(v))); }
    bool start_object(std::size_t) { return open(Node::table()); }
    bool start_array(std::size_t) { return open(Node::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& k) {
        // The key waits in the slot of the innermost open object until its value is complete; a
        // container opened meanwhile gets a slot of its own and cannot overwrite it.
        keys_.back() = std::move(k);
        return true;
    }

    Node root;

private:
    // Attaches a finished value to the innermost open container, or makes it the root when none is
    // open. For {"a":[1]}, 1 goes into the array, and closing the array files it under "a" in the
    // table.
    bool value(Node n) {
        if (stack_.empty()) {
            root = std::move(n);
            return true;
        }
        Node& parent = stack_.back();
        if (parent.kind == Node::Kind::Table)
            parent.entries.emplace_back(std::move(keys_.back()), std::move(n));
        else
            parent.items.push_back(std::move(n));
        return true;
    }
    bool open(Node n) {
        stack_.push_back(std::move(n));
        keys_.emplace_back();
        return true;
    }
    bool close() {
        // The container must be off both stacks before value() runs, so that back() is then its
        // parent.
        Node done = std::move(stack_.back());
        stack_.pop_back();
        keys_.pop_back();
        return value(std::move(done));
    }

    // Open containers, outermost first. keys_ has one slot for each, arrays included, so the two
    // are pushed and popped together.
    std::vector<Node> stack_;
    std::vector<std::string> keys_;
};
}  // namespace

std::string json_too_deep_text() {
    return fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth);
}

Result<Node> parse_json(std::string_view text) {
    NodeSax sax;
    if (auto err = sax_parse_guarded(text, sax)) return fail(std::move(*err));
    // A member is not moved implicitly on return; without std::move the whole tree would be
    // copied.
    return std::move(sax.root);
}

Result<nlohmann::json> parse_json_value(std::string_view text) {
    nlohmann::json out;
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom(out, /*allow_exceptions=*/false);
    if (auto err = sax_parse_guarded(text, dom)) return fail(std::move(*err));
    return out;
}

nlohmann::json parse_json_or_discarded(std::string_view text) {
    auto v = parse_json_value(text);
    return v ? std::move(*v) : nlohmann::json(nlohmann::json::value_t::discarded);
}

Node from_json_value(const nlohmann::json& j) { return convert(j); }
Node from_json_value(const nlohmann::ordered_json& j) { return convert(j); }

nlohmann::ordered_json to_json_value(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return nullptr;
        case Node::Kind::Bool: return n.b;
        case Node::Kind::Integer: return n.i;
        case Node::Kind::Unsigned: return n.u;
        case Node::Kind::Float: return n.f;
        case Node::Kind::String:
        // A DateTime becomes a plain JSON string, so converting back gives a String node.
        case Node::Kind::DateTime: return n.s;
        case Node::Kind::Array: {
            auto a = nlohmann::ordered_json::array();
            for (const Node& item : n.items) a.push_back(to_json_value(item));
            return a;
        }
        case Node::Kind::Table: {
            auto o = nlohmann::ordered_json::object();
            // A repeated key keeps its first position and takes the last value: a=1, b=2, a=3
            // gives {"a":3,"b":2}.
            for (const auto& [k, v] : n.entries) o[k] = to_json_value(v);
            return o;
        }
    }
    return nullptr;
}

}  // namespace plenwarth::rec
