/*
 * Turns the page's scale requests into command rows and the plain functions behind them. A handler
 * that takes an argument extracts it from the JSON, answers a text error if that fails, and then
 * calls the function that does the work. Changes edit HubConfig inside ConfigStore::write and save
 * within the same callback, so edit and save form one step. Engine reads work on a copied entry,
 * so no store callback is open while the scale is being read. The direct HID read uses neither the
 * store nor the engine.
 */
#include "commands/scale_commands.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "base/text.hpp"
#include "devices/discovery.hpp"
#include "devices/scale.hpp"
#include "devices/scale_engine.hpp"
#include "devices/scale_protocols.hpp"

namespace plenwarth::commands {

namespace {

constexpr const char* kNoScale = "找不到这台电子秤，请先添加这台秤";
constexpr auto kReadTimeout = std::chrono::seconds(5);

// Success has no data to give the page, so it becomes JSON null; a failure passes the save's text
// on unchanged.
CommandResult saved(const Status& st) {
    if (!st) return std::unexpected(st.error());
    return nullptr;
}

// Shared by the configured and the unsaved read. Failures are told apart in order: the task itself
// broke, it left no result, or the engine answered an error. Only the last one uses the engine's
// own message.
CommandResult read_via_engine(ScaleEngine& engine, CommandExecutor& exec, const ScaleEntry& entry) {
    // The outer optional says whether the task stored anything, the inner expected whether the
    // read worked.
    std::optional<std::expected<ScaleReading, ScaleEngineError>> got;
    auto settings = scale_settings_from(entry);
    // The lambda writes to locals by reference, so this relies on run_blocking not returning while
    // the callable can still run.
    auto ran = exec.run_blocking([&] { got.emplace(engine.read_once(settings, kReadTimeout)); });
    if (!ran) return std::unexpected(fmt::format("读取电子秤的任务异常结束：{}", ran.error()));
    if (!got) return std::unexpected(fmt::format("读取电子秤的任务异常结束：{}", "no result"));
    if (!*got) return std::unexpected(got->error().message());
    // The first star opens the optional, the second the expected; both were checked above.
    return reading_to_page_json(**got);
}

}  // namespace

std::expected<ScaleEntry, std::string> lookup_scale_entry(const ConfigStore& store,
                                                          const std::string& device_id) {
    // The entry is cloned inside the callback because a pointer or reference into cfg.scales must
    // not be used once the callback has ended.
    auto found = store.read([&](const HubConfig& cfg) -> std::optional<ScaleEntry> {
        for (const auto& s : cfg.scales)
            if (s.device_id == device_id) return s.clone();
        return std::nullopt;
    });
    if (!found) return std::unexpected(kNoScale);
    // `*found` is an lvalue, so without the move the entry would be copied once more.
    return std::move(*found);
}

nlohmann::ordered_json reading_to_page_json(const ScaleReading& r) {
    nlohmann::ordered_json j;
    // JSON has no NaN or infinity. Both branches are wrapped in ordered_json because the
    // conditional operator needs one common type.
    j["weight_g"] = std::isfinite(r.weight_g) ? nlohmann::ordered_json(r.weight_g)
                                              : nlohmann::ordered_json(nullptr);
    j["unit"] = r.unit;
    j["stable"] = r.stable;
    return j;
}

// The checks run before the write callback, so a refused entry changes nothing. Trimming serves
// the checks alone: a name of three blanks is refused, while an accepted entry is passed on
// exactly as given.
CommandResult register_scale(ConfigStore& store, const ScaleEntry& entry) {
    if (trim(entry.device_id).empty() || trim(entry.name).empty())
        return std::unexpected("秤的标识和名称不能为空");
    // Family "hid" is the one case that may leave the port blank; any other family value needs a
    // port.
    if (entry.family != "hid" && trim(entry.port).empty())
        return std::unexpected("串口秤必须选一个串口");
    // write() hands back what the callback returns, so the save's outcome becomes the command's
    // answer.
    return store.write([&](HubConfig& cfg) {
        cfg.upsert_scale(entry.clone());
        return saved(cfg.save());
    });
}

CommandResult set_default_scale(ConfigStore& store, const std::string& device_id) {
    // The result of the lookup by id is dropped; the answer depends on the save alone.
    return store.write([&](HubConfig& cfg) {
        (void)cfg.set_default_scale(device_id);
        return saved(cfg.save());
    });
}

CommandResult remove_scale(ConfigStore& store, const std::string& device_id) {
    return store.write([&](HubConfig& cfg) {
        (void)cfg.remove_scale(device_id);
        return saved(cfg.save());
    });
}

// Works on a copy of the entry, so a configuration change made during the read does not affect it.
// An unknown id answers before the engine is touched.
CommandResult scale_test_read(ConfigStore& store, ScaleEngine& engine, CommandExecutor& exec,
                              const std::string& device_id) {
    auto entry = lookup_scale_entry(store, device_id);
    if (!entry) return std::unexpected(entry.error());
    return read_via_engine(engine, exec, *entry);
}

// Takes the entry from the caller and needs no store, so settings can be tried before they are
// registered.
CommandResult scale_probe_read(ScaleEngine& engine, CommandExecutor& exec,
                               const ScaleEntry& entry) {
    return read_via_engine(engine, exec, entry);
}

std::vector<CommandSpec> scale_commands(ScaleCommandDeps deps) {
    // The handlers outlive this call. Each one that needs the dependencies copies this pointer,
    // which keeps them alive as long as any such handler exists.
    auto d = std::make_shared<ScaleCommandDeps>(std::move(deps));
    // Checks the shape first because at() throws on a missing key; a bad argument thus becomes an
    // error text and not an exception. It captures nothing, so handlers can hold their own copy.
    auto entry_arg = [](const nlohmann::json& a) -> std::expected<ScaleEntry, std::string> {
        if (!a.is_object() || !a.contains("entry"))
            return std::unexpected("参数 entry 缺失或格式不对");
        auto e = scale_from_json(a.at("entry"));
        if (!e) return std::unexpected(e.error());
        return std::move(*e);
    };
    std::vector<CommandSpec> out;
    // The fields are positional: name, kind, arguments, synchronous handler, asynchronous handler.
    // A row fills the handler that matches its kind and leaves the other as {}.
    out.push_back({"cmd_register_scale",
                   CommandKind::Sync,
                   {{"entry", ArgType::ScaleEntry}},
                   [d, entry_arg](const nlohmann::json& a) -> CommandResult {
                       auto e = entry_arg(a);
                       if (!e) return std::unexpected(e.error());
                       return register_scale(*d->store, *e);
                   },
                   {}});
    out.push_back({"cmd_set_default_scale",
                   CommandKind::Sync,
                   {{"deviceId", ArgType::Text}},
                   [d](const nlohmann::json& a) -> CommandResult {
                       auto id = text_arg(a, "deviceId");
                       if (!id) return std::unexpected(id.error());
                       return set_default_scale(*d->store, *id);
                   },
                   {}});
    out.push_back({"cmd_remove_scale",
                   CommandKind::Sync,
                   {{"deviceId", ArgType::Text}},
                   [d](const nlohmann::json& a) -> CommandResult {
                       auto id = text_arg(a, "deviceId");
                       if (!id) return std::unexpected(id.error());
                       return remove_scale(*d->store, *id);
                   },
                   {}});
    // Asynchronous rows are handed the executor, which the engine read needs for its blocking
    // pool.
    out.push_back({"cmd_scale_test_read",
                   CommandKind::Async,
                   {{"deviceId", ArgType::Text}},
                   {},
                   [d](CommandExecutor& exec, const nlohmann::json& a) -> CommandResult {
                       auto id = text_arg(a, "deviceId");
                       if (!id) return std::unexpected(id.error());
                       return scale_test_read(*d->store, *d->engine, exec, *id);
                   }});
    out.push_back({"cmd_scale_probe_read",
                   CommandKind::Async,
                   {{"entry", ArgType::ScaleEntry}},
                   {},
                   [d, entry_arg](CommandExecutor& exec, const nlohmann::json& a) -> CommandResult {
                       auto e = entry_arg(a);
                       if (!e) return std::unexpected(e.error());
                       return scale_probe_read(*d->engine, exec, *e);
                   }});
    out.push_back({"cmd_read_scale_weight",
                   CommandKind::Sync,
                   {{"deviceId", ArgType::Text}},
                   [d](const nlohmann::json& a) -> CommandResult {
                       auto id = text_arg(a, "deviceId");
                       if (!id) return std::unexpected(id.error());
                       // Goes by the id alone, without looking up a configured entry. A given
                       // backend is passed by reference, so the pointer is tested first.
                       auto r = d->hid ? read_scale_weight(*id, *d->hid) : read_scale_weight(*id);
                       if (!r) return std::unexpected(r.error().message());
                       return reading_to_page_json(*r);
                   },
                   {}});
    out.push_back({"cmd_discover_printers",
                   CommandKind::Async,
                   {},
                   {},
                   [](CommandExecutor&, const nlohmann::json&) -> CommandResult {
                       // Starts as an array so that finding no printers answers [] and not null.
                       auto list = nlohmann::ordered_json::array();
                       for (const auto& p : discover_printers()) list.push_back(to_json(p));
                       return list;
                   }});
    return out;
}

}  // namespace plenwarth::commands
