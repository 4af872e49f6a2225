/*
 * Builds self-check items and reports, ranks the verdict and carries a report to and from its JSON
 * state file. A report is stamped and ranked by build_report, turned into JSON by to_json and
 * written by save_state; load_state goes the other way through report_from_json. Reading is all or
 * nothing, so a caller gets a complete report or none. Saves share one process-wide lock, which
 * loading does not take.
 */
#include "selfcheck/report.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <mutex>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/build_info.hpp"
#include "base/clock.hpp"
#include "base/time.hpp"

namespace plenwarth {

SelfCheckItem SelfCheckItem::make(std::string key, std::string_view result, bool applicable,
                                  std::string_view capability) {
    return SelfCheckItem{std::move(key), std::string(result), applicable, std::string(capability),
                         std::nullopt};
}

// Callable on an rvalue only, so it chains directly onto make(); a named item has to be passed
// through std::move. The item is moved out, not copied.
SelfCheckItem SelfCheckItem::with_detail(std::string_view text) && {
    detail = std::string(text);
    return std::move(*this);
}

// A "fail" ends the loop at once, while a warning has to go on looking because a later item may
// still fail. "na" and unknown results change nothing, and an empty list gives "pass".
std::string overall_verdict(const std::vector<SelfCheckItem>& items) {
    std::string verdict = "pass";
    for (const auto& item : items) {
        if (!item.applicable) continue;
        if (item.result == "fail") return "fail";
        if (item.result == "warn" || item.result == "skipped_timeout") verdict = "warn";
    }
    return verdict;
}

SelfCheckReport build_report(std::vector<SelfCheckItem> items) {
    SelfCheckReport report;
    report.ran_at = format_rfc3339_offset(system_clock()->now());
    report.hub_version = std::string(build_version());
    // Ranked before the items are moved into the report on the next line; afterwards the vector
    // would no longer hold them.
    report.overall = overall_verdict(items);
    report.items = std::move(items);
    return report;
}

// The ordered JSON type keeps the keys in the order they are inserted here, where the plain one
// would sort them by name.
nlohmann::ordered_json to_json(const SelfCheckReport& report) {
    auto items = nlohmann::ordered_json::array();
    for (const auto& item : report.items) {
        nlohmann::ordered_json j;
        j["key"] = item.key;
        j["result"] = item.result;
        j["applicable"] = item.applicable;
        j["capability"] = item.capability;
        if (item.detail) j["detail"] = *item.detail;
        items.push_back(std::move(j));
    }
    nlohmann::ordered_json out;
    out["ran_at"] = report.ran_at;
    out["hub_version"] = report.hub_version;
    out["overall"] = report.overall;
    out["items"] = std::move(items);
    return out;
}

namespace {

// Returns a pointer into `obj` without copying, valid while `obj` lives. Missing and non-string
// values both give null, so callers need a single test.
const std::string* text_at(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

std::optional<SelfCheckItem> item_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto* key = text_at(value, "key");
    const auto* result = text_at(value, "result");
    const auto* capability = text_at(value, "capability");
    auto applicable = value.find("applicable");
    if (!key || !result || !capability || applicable == value.end() || !applicable->is_boolean())
        return std::nullopt;
    SelfCheckItem item{*key, *result, applicable->get<bool>(), *capability, std::nullopt};
    // A missing or null detail is fine, but one of another type rejects the item and, through
    // report_from_json, the whole report.
    if (auto d = value.find("detail"); d != value.end() && !d->is_null()) {
        if (!d->is_string()) return std::nullopt;
        item.detail = d->get<std::string>();
    }
    return item;
}

// One save at a time in the whole process: every save goes through the same
// ".new" sibling.
std::mutex& save_mutex() {
    // A function-local static is created on first use, and the language makes that first use
    // thread-safe.
    static std::mutex m;
    return m;
}

}  // namespace

// Checks the form, not the meaning: the stored verdict is taken as it stands and not ranked again
// from the items, and result words are not compared with the known ones.
std::optional<SelfCheckReport> report_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto* ran_at = text_at(value, "ran_at");
    const auto* version = text_at(value, "hub_version");
    const auto* overall = text_at(value, "overall");
    auto items = value.find("items");
    if (!ran_at || !version || !overall || items == value.end() || !items->is_array())
        return std::nullopt;
    SelfCheckReport report{*ran_at, *version, *overall, {}};
    for (const auto& j : *items) {
        auto item = item_from_json(j);
        // One malformed item discards the report, since a shortened list could look better than
        // the run really was.
        if (!item) return std::nullopt;
        report.items.push_back(std::move(*item));
    }
    return report;
}

std::expected<void, std::string> save_state(const std::filesystem::path& data_dir,
                                            const SelfCheckReport& report) {
    // Held until the return, so two saves cannot write the shared sibling at the same time or
    // rename each other's half-written file.
    std::lock_guard lock(save_mutex());
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return std::unexpected(fmt::format("创建自检状态目录失败: {}", ec.message()));
    std::string bytes;
    // dump() throws when a string is not valid UTF-8, which an item's detail could contain; it
    // becomes an error text here, before any file is touched.
    try {
        bytes = to_json(report).dump(2);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("序列化自检结果失败: {}", e.what()));
    }
    const auto path = data_dir / kSelfCheckStateFile;
    // The sibling lies in the same directory, and so normally on the same file system, which a
    // rename needs to replace the file in one step.
    auto tmp = path;
    tmp += ".new";
    // The sibling is checked before the rename: its size must be what was serialised.
    auto written = write_file_via(path, tmp, bytes, 0644, FileSync::Full);
    if (!written) {
        const auto& err = written.error();
        // Splits the operator text: a failed write is named as such, and every other step is
        // reported as a failed replacement.
        if (err.step == WriteStep::Write)
            return std::unexpected(fmt::format("写入自检结果失败: {}", err.text));
        return std::unexpected(fmt::format("自检结果原子替换失败: {}", err.text));
    }
    return {};
}

std::optional<SelfCheckReport> load_state(const std::filesystem::path& data_dir) {
    auto text = read_file(data_dir / kSelfCheckStateFile);
    if (!text) return std::nullopt;
    // The last argument turns parse exceptions off; broken text comes back as a discarded value,
    // which the next line tests.
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return report_from_json(value);
}

}  // namespace plenwarth
