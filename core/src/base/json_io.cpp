#include "base/json_io.hpp"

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
            return u > static_cast<std::uint64_t>(INT64_MAX) ? Node::unsigned_integer(u)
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
            for (auto it = j.begin(); it != j.end(); ++it) n.entries.emplace_back(it.key(), convert(it.value()));
            return n;
        }
        default: return Node::null();
    }
}
}  // namespace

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
        case Node::Kind::DateTime: return n.s;
        case Node::Kind::Array: {
            auto a = nlohmann::ordered_json::array();
            for (const Node& item : n.items) a.push_back(to_json_value(item));
            return a;
        }
        case Node::Kind::Table: {
            auto o = nlohmann::ordered_json::object();
            for (const auto& [k, v] : n.entries) o[k] = to_json_value(v);
            return o;
        }
    }
    return nullptr;
}

}  // namespace plenwarth::rec
