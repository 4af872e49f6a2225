/*
 * Checks command arguments against their declared shapes, reads them for handlers and builds table
 * rows. arg_fits decides whether a value is acceptable, and arg_misfit calls it first and only
 * then words the reason. The readers look the argument up again by name and return either a typed
 * value or an error text, so a handler called without the earlier check still gets an error rather
 * than an exception for a missing or wrongly typed argument. The integer readers reuse arg_fits,
 * which keeps their ranges the same as the check's.
 */
#include "commands/command.hpp"

#include <fmt/format.h>

#include <limits>

#include "config/scales.hpp"

namespace plenwarth::commands {

namespace {

// Returns a pointer into args, valid only while args lives and is unchanged. A non-object and a
// missing name both give null, so callers handle them alike.
const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view name) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(name);
    return it == args.end() ? nullptr : &*it;
}

std::string bad_arg(std::string_view name) { return fmt::format("参数 {} 缺失或格式不对", name); }

}  // namespace

bool arg_fits(const ArgSpec& spec, const nlohmann::json* value) {
    // This must come before the null test: for Json a present null is a value, even when the
    // argument is required. An absent one still goes on to the optional rule.
    if (spec.type == ArgType::Json && value != nullptr) return true;
    if (value == nullptr || value->is_null()) return spec.optional;
    switch (spec.type) {
        case ArgType::Text: return value->is_string();
        case ArgType::Boolean: return value->is_boolean();
        case ArgType::Number: return value->is_number();
        case ArgType::TextList:
            if (!value->is_array()) return false;
            // One element that is not a string rejects the whole list; an empty array is accepted.
            for (const auto& e : *value)
                if (!e.is_string()) return false;
            return true;
        case ArgType::ScaleEntry: return scale_from_json(*value).has_value();
        case ArgType::Unsigned:
            // Parsed text gives unsigned numbers; a value built in code may be signed.
            if (value->is_number_unsigned())
                return value->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
            // The sign is tested before the upper bound. A signed -1 is refused, 4294967295 is
            // accepted and 4294967296 is not. A fraction such as 2.5 is no integer and fails at
            // once.
            return value->is_number_integer() && value->get<std::int64_t>() >= 0 &&
                   value->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
        case ArgType::Unsigned64:
            // An unsigned value needs no range test, as its type already spans 64 bits; a signed
            // one only has to be non-negative.
            return value->is_number_unsigned() ||
                   (value->is_number_integer() && value->get<std::int64_t>() >= 0);
        case ArgType::Signed64:
            // Unsigned values are tested first because is_number_integer is true for them too.
            // Without the bound, 9223372036854775808, one past the signed maximum, would be
            // accepted and turn negative when read.
            if (value->is_number_unsigned())
                return value->get<std::uint64_t>() <=
                       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            return value->is_number_integer();
        case ArgType::Json: return true;
    }
    return false;
}

std::string arg_misfit(const ArgSpec& spec, const nlohmann::json* value) {
    if (arg_fits(spec, value)) return {};
    // A null that reaches this point belongs to a required argument, since an optional one has
    // already been accepted.
    if (value == nullptr || value->is_null()) return "missing required key " + spec.name;
    std::string_view want;
    switch (spec.type) {
        case ArgType::Text: want = "a string"; break;
        case ArgType::Boolean: want = "a boolean"; break;
        case ArgType::Number: want = "a number"; break;
        case ArgType::TextList: want = "a list of strings"; break;
        case ArgType::ScaleEntry: want = "a scale entry"; break;
        case ArgType::Unsigned: want = "an unsigned 32-bit integer"; break;
        case ArgType::Unsigned64: want = "an unsigned 64-bit integer"; break;
        case ArgType::Signed64: want = "a signed 64-bit integer"; break;
        case ArgType::Json: want = "a JSON value"; break;
    }
    // Only numbers and booleans are shown: a text or an object may hold a password.
    const std::string got = value->is_number() || value->is_boolean()
                                ? value->dump()
                                : std::string("a ") + value->type_name();
    return fmt::format("expected {}, got {}", want, got);
}

std::expected<std::optional<std::uint32_t>, std::string> opt_u32_arg(const nlohmann::json& args,
                                                                     std::string_view name) {
    const auto* v = find_arg(args, name);
    // Absent and null both mean no value, which is a success with an empty optional and not an
    // error.
    if (v == nullptr || v->is_null()) return std::optional<std::uint32_t>{};
    if (!arg_fits({std::string(name), ArgType::Unsigned, true}, v))
        return std::unexpected(bad_arg(name));
    // The check above limits the value to 32 bits, so neither the signed read nor the narrowing
    // cast can change it.
    return std::optional<std::uint32_t>{static_cast<std::uint32_t>(v->get<std::int64_t>())};
}

std::expected<std::string, std::string> text_arg(const nlohmann::json& args,
                                                 std::string_view name) {
    const auto* v = find_arg(args, name);
    // The argument is required here, so null is an error, unlike in opt_text_arg. An empty string
    // is accepted.
    if (v == nullptr || !v->is_string()) return std::unexpected(bad_arg(name));
    return v->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> opt_text_arg(const nlohmann::json& args,
                                                                    std::string_view name) {
    const auto* v = find_arg(args, name);
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(bad_arg(name));
    return std::optional<std::string>{v->get<std::string>()};
}

std::expected<bool, std::string> bool_arg(const nlohmann::json& args, std::string_view name) {
    const auto* v = find_arg(args, name);
    // Only a JSON true or false passes; 0, 1 and "true" are errors.
    if (v == nullptr || !v->is_boolean()) return std::unexpected(bad_arg(name));
    return v->get<bool>();
}

std::expected<std::optional<float>, std::string> opt_f32_arg(const nlohmann::json& args,
                                                             std::string_view name) {
    const auto* v = find_arg(args, name);
    if (v == nullptr || v->is_null()) return std::optional<float>{};
    // Integers pass as well as fractions, so 5 is read as 5.0. The value goes through double and
    // is rounded to the nearest float.
    if (!v->is_number()) return std::unexpected(bad_arg(name));
    return std::optional<float>{static_cast<float>(v->get<double>())};
}

std::expected<std::uint64_t, std::string> u64_arg(const nlohmann::json& args,
                                                  std::string_view name) {
    const auto* v = find_arg(args, name);
    // With optional set to false, arg_fits also refuses an absent or null value, so v can be
    // dereferenced below.
    if (!arg_fits({std::string(name), ArgType::Unsigned64, false}, v))
        return std::unexpected(bad_arg(name));
    return v->get<std::uint64_t>();
}

std::expected<std::int64_t, std::string> i64_arg(const nlohmann::json& args,
                                                 std::string_view name) {
    const auto* v = find_arg(args, name);
    // The same rule covers absent, null and out-of-range values, so the read below neither meets a
    // null pointer nor wraps.
    if (!arg_fits({std::string(name), ArgType::Signed64, false}, v))
        return std::unexpected(bad_arg(name));
    return v->get<std::int64_t>();
}

std::expected<std::vector<std::string>, std::string> text_list_arg(const nlohmann::json& args,
                                                                   std::string_view name) {
    const auto* v = find_arg(args, name);
    if (v == nullptr || !v->is_array()) return std::unexpected(bad_arg(name));
    std::vector<std::string> out;
    for (const auto& e : *v) {
        // Fails as a whole at the first element that is not a string, so a handler does not
        // receive a shortened list. An empty array gives an empty list.
        if (!e.is_string()) return std::unexpected(bad_arg(name));
        out.push_back(e.get<std::string>());
    }
    return out;
}

// The context names come before the page's arguments in the parameter list, although the struct
// declares them last. The async handler stays empty, so callers must go by kind before invoking
// one.
CommandSpec sync_row(std::string name, std::vector<std::string> context, std::vector<ArgSpec> args,
                     SyncHandler h) {
    CommandSpec c;
    c.name = std::move(name);
    c.kind = CommandKind::Sync;
    c.context = std::move(context);
    c.args = std::move(args);
    c.sync = std::move(h);
    return c;
}

// Mirrors sync_row with the other handler set: here sync stays empty, and calling it would throw
// std::bad_function_call.
CommandSpec async_row(std::string name, std::vector<std::string> context, std::vector<ArgSpec> args,
                      AsyncHandler h) {
    CommandSpec c;
    c.name = std::move(name);
    c.kind = CommandKind::Async;
    c.context = std::move(context);
    c.args = std::move(args);
    c.async = std::move(h);
    return c;
}

}  // namespace plenwarth::commands
