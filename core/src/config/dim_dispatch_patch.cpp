/*
 * Turns a JSON settings change into a checked copy of the dispatch section, and a section back
 * into JSON. The patch function copies the current section, lets small helpers overwrite one
 * member each, and hands the copy back once every check has passed, so a failure never leaves a
 * half-applied change. Column names are checked against one constant table, the same one offered
 * to callers. Nothing mutable is shared between calls.
 */
#include "config/dim_dispatch_patch.hpp"

#include <array>

#include "base/json_access.hpp"
#include "base/text.hpp"

namespace plenwarth {

namespace {

// Keep the count in step with the list: one entry too many fails to compile, but one too few
// leaves an empty-named entry at the end, and "" would then pass as a known column.
constexpr std::array<KnownColumn, 14> kKnownColumns{{
    {"measured_at", ColumnKind::Text},
    {"subject_type", ColumnKind::Text},
    {"subject_ref", ColumnKind::Text},
    {"subject_code", ColumnKind::Text},
    {"station_code", ColumnKind::Text},
    {"method", ColumnKind::Text},
    {"calibration_state", ColumnKind::Text},
    {"client_ref", ColumnKind::Text},
    {"length_mm", ColumnKind::Whole},
    {"width_mm", ColumnKind::Whole},
    {"height_mm", ColumnKind::Whole},
    {"dim_volume_cm3", ColumnKind::Whole},
    {"weight_g", ColumnKind::Whole},
    {"flags", ColumnKind::List},
}};

using json_access::member;

void take_bool(const nlohmann::json& patch, const char* key, bool& field) {
    if (const auto* v = member(patch, key); v && v->is_boolean()) field = v->get<bool>();
}

// A JSON null is not a text, so it leaves the member as it was; only a blank text clears it. With
// "/data" stored, null keeps "/data", "  " unsets it and " /out " stores "/out".
void take_trimmed(const nlohmann::json& patch, const char* key, std::optional<std::string>& field) {
    const auto* v = member(patch, key);
    if (!v || !v->is_string()) return;
    const std::string_view t = trim(v->get_ref<const std::string&>());
    field = t.empty() ? std::nullopt : std::optional<std::string>(t);
}

// Trimming only decides whether the text is blank. The untrimmed text is stored, because edge
// characters can matter in a template: "{L}\t" keeps its final tab.
Status take_template(const nlohmann::json& patch, const char* key, std::string& field) {
    const auto* v = member(patch, key);
    if (!v || !v->is_string()) return {};
    const auto& text = v->get_ref<const std::string&>();
    if (trim(text).empty()) return fail("dispatch_template_empty");
    field = text;
    return {};
}

// Collects the names aside and moves them in after the last one passed, so ["length_mm", "foo"]
// fails on "foo" with the member untouched.
Status take_columns(const nlohmann::json& patch, std::vector<std::string>& field) {
    const auto* v = member(patch, "csv_columns");
    if (!v || !v->is_array()) return {};
    if (v->empty()) return fail("dispatch_csv_columns_empty");
    std::vector<std::string> columns;
    for (const auto& e : *v) {
        if (!e.is_string()) return fail("dispatch_csv_unknown_column:");
        const auto& name = e.get_ref<const std::string&>();
        if (!find_known_column(name)) return fail("dispatch_csv_unknown_column:" + name);
        columns.push_back(name);
    }
    field = std::move(columns);
    return {};
}

}  // namespace

std::span<const KnownColumn> known_csv_columns() { return kKnownColumns; }

// The result points into the constant table, so it stays valid for the whole run and is not the
// caller's to free.
const KnownColumn* find_known_column(std::string_view name) {
    for (const auto& c : kKnownColumns)
        if (c.name == name) return &c;
    return nullptr;
}

// The ordered JSON type keeps keys in the order assigned here; the plain one would sort them by
// name.
nlohmann::ordered_json dispatch_json(const DimDispatchSection& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["csv_enabled"] = s.csv_enabled;
    j["csv_dir"] = json_access::or_null<nlohmann::ordered_json>(s.csv_dir);
    j["csv_columns"] = s.csv_columns;
    j["serial_enabled"] = s.serial_enabled;
    j["serial_path"] = json_access::or_null<nlohmann::ordered_json>(s.serial_path);
    j["serial_template"] = s.serial_template;
    j["wedge_enabled"] = s.wedge_enabled;
    j["wedge_template"] = s.wedge_template;
    j["wedge_enter"] = s.wedge_enter;
    return j;
}

Result<DimDispatchSection> apply_dispatch_patch(const DimDispatchSection& current,
                                                const nlohmann::json& patch) {
    DimDispatchSection next = current;
    if (patch.is_object()) {
        take_bool(patch, "csv_enabled", next.csv_enabled);
        take_bool(patch, "serial_enabled", next.serial_enabled);
        take_bool(patch, "wedge_enabled", next.wedge_enabled);
        take_bool(patch, "wedge_enter", next.wedge_enter);
        take_trimmed(patch, "csv_dir", next.csv_dir);
        take_trimmed(patch, "serial_path", next.serial_path);
        // With several bad values the order of these calls picks the reported code: serial
        // template, then wedge template, then columns. The booleans and paths above cannot fail.
        if (auto st = take_template(patch, "serial_template", next.serial_template); !st)
            return fail(st.error());
        if (auto st = take_template(patch, "wedge_template", next.wedge_template); !st)
            return fail(st.error());
        if (auto st = take_columns(patch, next.csv_columns); !st) return fail(st.error());
    }
    // Judges the merged section, not the patch, so even an empty patch fails when the current
    // section has serial output on without a path. The trim matters for a blank path already in
    // `current`, since a patch never stores one.
    if (next.serial_enabled && (!next.serial_path || trim(*next.serial_path).empty()))
        return fail("dispatch_serial_path_required");
    return next;
}

}  // namespace plenwarth
