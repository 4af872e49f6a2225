#pragma once
// Reading action parameters from a request's `params` object. Without params,
// with null or with a value that is not an object, every parameter is missing.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_access.hpp"
#include "base/text.hpp"
#include "localapi/protocol.hpp"

namespace plenwarth::params {

// The member, or nullptr when params is not an object or lacks the key.
inline const nlohmann::json* member(const Request& req, std::string_view key) {
    return req.params ? json_access::member(*req.params, key) : nullptr;
}
inline bool has(const Request& req, std::string_view key) { return member(req, key) != nullptr; }

// The string value exactly as sent; otherwise the empty text.
inline std::string raw(const Request& req, std::string_view key) {
    auto* m = member(req, key);
    return m && m->is_string() ? m->get<std::string>() : std::string();
}
// The string value with Unicode white space trimmed; otherwise the empty text.
inline std::string trimmed(const Request& req, std::string_view key) {
    auto* m = member(req, key);
    return m && m->is_string() ? std::string(trim(m->get_ref<const std::string&>()))
                               : std::string();
}
// The trimmed text, absent when empty.
inline std::optional<std::string> opt_trimmed(const Request& req, std::string_view key) {
    auto t = trimmed(req, key);
    return t.empty() ? std::nullopt : std::optional<std::string>(std::move(t));
}
// The string value exactly as sent, absent when not a string.
inline std::optional<std::string> opt_raw(const Request& req, std::string_view key) {
    auto* m = member(req, key);
    return m && m->is_string() ? std::optional<std::string>(m->get<std::string>()) : std::nullopt;
}

// A whole number within [lo, hi]: `fallback` when the key is absent or null;
// otherwise (a fraction, a text, a number out of range) the refusal naming
// the key and its range.
inline std::expected<std::int64_t, std::string> int_in_range(const Request& req,
                                                             std::string_view key, std::int64_t lo,
                                                             std::int64_t hi,
                                                             std::int64_t fallback) {
    auto* m = member(req, key);
    if (!m || m->is_null()) return fallback;
    if (m->is_number_unsigned()) {
        const auto v = m->get<std::uint64_t>();
        if (v >= static_cast<std::uint64_t>(lo) && v <= static_cast<std::uint64_t>(hi))
            return static_cast<std::int64_t>(v);
    } else if (m->is_number_integer()) {
        const auto v = m->get<std::int64_t>();
        if (v >= lo && v <= hi) return v;
    }
    return std::unexpected(std::string(key) + " 须为 " + std::to_string(lo) + "–" +
                           std::to_string(hi) + " 之间的整数");
}

}  // namespace plenwarth::params
