#pragma once
// Small readers and writers of JSON values shared by every area: one member
// of an object, a member as text, number or flag, an optional value as JSON,
// and the compact text every sender writes.
//
// "Absent" means one of three things to a caller, and each has its own name:
//   member(o, k)          nullptr when `o` is not an object or has no `k`
//   text(o, k)            nothing when the member is absent or not a text
//   text_or(o, k, dflt)   `dflt` (empty by default) in the same cases
//   member_or_null(o, k)  a copy of the member, JSON null when absent
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace plenwarth::json_access {

// The member `key` of `obj`; nullptr when `obj` is not an object or has none.
template <class Json>
const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// A copy of the member `key` of `obj`; JSON null when absent.
template <class Json>
Json member_or_null(const Json& obj, std::string_view key) {
    const Json* m = member(obj, key);
    return m ? *m : Json(nullptr);
}

// The value as text; nothing when it is absent (nullptr) or not a text.
template <class Json>
std::optional<std::string> text(const Json* v) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->template get<std::string>();
}

// The member `key` as text; nothing when absent or not a text.
template <class Json>
std::optional<std::string> text(const Json& obj, std::string_view key) {
    return text(member(obj, key));
}

// The member `key` as the text inside `obj`; nullptr when absent or not a text.
template <class Json>
const std::string* text_ref(const Json& obj, std::string_view key) {
    const Json* m = member(obj, key);
    return m && m->is_string() ? m->template get_ptr<const std::string*>() : nullptr;
}

// The member `key` as text; `fallback` when absent or not a text.
template <class Json>
std::string text_or(const Json& obj, std::string_view key, std::string_view fallback = {}) {
    const std::string* t = text_ref(obj, key);
    return t ? *t : std::string(fallback);
}

// The value as a signed 64-bit integer; nothing when absent, not an integer
// or above the range.
template <class Json>
std::optional<std::int64_t> int64(const Json* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->template get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->template get<std::int64_t>();
    return std::nullopt;
}

// The member `key` as a signed 64-bit integer (see int64 above).
template <class Json>
std::optional<std::int64_t> int64(const Json& obj, std::string_view key) {
    return int64(member(obj, key));
}

// The member `key` as a boolean; nothing when absent or not a boolean.
template <class Json>
std::optional<bool> flag(const Json& obj, std::string_view key) {
    const Json* m = member(obj, key);
    if (m == nullptr || !m->is_boolean()) return std::nullopt;
    return m->template get<bool>();
}

// An optional value as JSON: the value, or null.
template <class Json = nlohmann::json, class T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// A number as JSON, null when it is not finite (NaN or infinite).
template <class Json = nlohmann::json>
Json finite_or_null(double v) {
    return std::isfinite(v) ? Json(v) : Json(nullptr);
}
template <class Json = nlohmann::json>
Json finite_or_null(const std::optional<double>& v) {
    return v ? finite_or_null<Json>(*v) : Json(nullptr);
}

// The compact text of a value (no white space), ill-formed UTF-8 in its
// texts replaced by U+FFFD rather than thrown on.
template <class Json>
std::string compact_text(const Json& v) {
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The text of a value indented by `indent` spaces per level, ill-formed UTF-8
// replaced as in compact_text.
template <class Json>
std::string indented_text(const Json& v, int indent) {
    return v.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// The same text appended to `out`, with no string of its own in between.
template <class Json>
void append_compact_text(std::string& out, const Json& v) {
    nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                              Json::error_handler_t::replace);
    writer.dump(v, false, false, 0);
}

}  // namespace plenwarth::json_access
