/*
 * Carries out the window's changes to the configured printers. Each table row reads its typed
 * arguments from the JSON, answers with the error of the first bad one, and otherwise calls one of
 * the functions above it. Those functions look up, change and save inside a single store.write()
 * call, so no other writer can slip in between the steps. Setting paper, setting the kind and
 * removing answer with the whole list after the change, registering answers null, and pruning
 * answers the names it removed.
 */
#include "commands/printer_commands.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "config/printers.hpp"
#include "devices/device_records.hpp"

namespace plenwarth::commands {

namespace {

constexpr const char* kNoPrinter = "找不到该打印机的本地配置";

// Called inside the write callbacks after the save, so the answer shows the very state that was
// written, in configuration order.
nlohmann::ordered_json printer_list(const HubConfig& cfg) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& p : cfg.printers) out.push_back(printer_to_json(p));
    return out;
}

}  // namespace

// Adds the printer or replaces the entry with the same device id. The entry is built anew from the
// arguments and the split id; from an older entry only the paper and the document default survive.
CommandResult register_printer(ConfigStore& store, const std::string& device_id,
                               const std::string& name, bool is_default,
                               const std::optional<std::string>& kind_arg) {
    auto parts = split_device_id(device_id);
    if (!parts) return std::unexpected(parts.error());
    // A given kind is used as it comes; the name is consulted only when none was given.
    std::string kind = kind_arg ? *kind_arg : guess_printer_kind(name);
    return store.write([&](HubConfig& cfg) -> CommandResult {
        PrinterEntry entry;
        entry.device_id = device_id;
        entry.name = name;
        entry.connection = parts->connection;
        entry.address = parts->address;
        entry.is_default = is_default;
        // Registering again must not undo what the user declared. The old paper is copied even
        // when it is undeclared, so the default size below applies to new printers only. The copy
        // has to come before upsert_printer(), which changes the list `old` points into.
        if (const auto* old = cfg.find_printer(device_id)) {
            entry.paper = old->paper;
            entry.is_default_document = old->is_default_document;
        } else {
            // A new "document" printer starts with 8.5 x 11 inches, any other kind with 4 x 6.
            // This reads `kind`, so it must stay ahead of the move below.
            entry.paper = kind == "document" ? PaperSize(8.5F, 11.0F) : PaperSize(4.0F, 6.0F);
        }
        entry.kind = std::move(kind);
        cfg.upsert_printer(std::move(entry));
        if (auto st = cfg.save(); !st) return std::unexpected(st.error());
        return nullptr;
    });
}

// Two sizes declare the loaded paper, no sizes clear the declaration. The arguments are settled
// before the lock is taken, so a refusal leaves the configuration untouched.
CommandResult set_printer_paper(ConfigStore& store, const std::string& device_id,
                                std::optional<float> w_in, std::optional<float> h_in) {
    std::optional<PaperSize> paper;
    // One side alone means nothing: a width of 4 without a height is refused rather than completed
    // from the old paper.
    if (w_in.has_value() != h_in.has_value())
        return std::unexpected("宽和高要一起填，或一起清空。");
    if (w_in) {
        // Written so that NaN fails as well.
        auto fits = [](float v) { return v > 0.0F && v <= 48.0F; };
        if (!fits(*w_in) || !fits(*h_in))
            return std::unexpected("纸张尺寸不对：宽和高都要在 0 到 48 英寸之间。");
        paper = PaperSize(*w_in, *h_in);
    }
    return store.write([&](HubConfig& cfg) -> CommandResult {
        auto it = std::find_if(cfg.printers.begin(), cfg.printers.end(),
                               [&](const PrinterEntry& p) { return p.device_id == device_id; });
        if (it == cfg.printers.end()) return std::unexpected(kNoPrinter);
        // Assigned even when `paper` is empty; that is how the declaration is cleared.
        it->paper = paper;
        std::string name = it->name;
        if (auto st = cfg.save(); !st) return std::unexpected(st.error());
        spdlog::info("已切换「{}」当前装纸：{}", name,
                     paper ? paper->label() : std::string("未声明"));
        return printer_list(cfg);
    });
}

CommandResult set_printer_kind(ConfigStore& store, const std::string& device_id,
                               const std::string& kind) {
    // The comparison is exact, so "Label" or an empty text is refused, and this happens before the
    // write lock is taken.
    if (kind != "label" && kind != "document")
        return std::unexpected(fmt::format("打印机类型只许是 label 或 document，收到：{}", kind));
    return store.write([&](HubConfig& cfg) -> CommandResult {
        const auto* p = cfg.find_printer(device_id);
        if (p == nullptr) return std::unexpected(kNoPrinter);
        // Copied ahead of the change so that the log line does not depend on `p` afterwards.
        std::string name = p->name;
        if (!cfg.set_printer_kind(device_id, kind)) return std::unexpected(kNoPrinter);
        if (auto st = cfg.save(); !st) return std::unexpected(st.error());
        spdlog::info("已改打印机类型：{}（{}）→ {}", name, device_id, kind);
        return printer_list(cfg);
    });
}

CommandResult remove_printer(ConfigStore& store, const std::string& device_id) {
    return store.write([&](HubConfig& cfg) -> CommandResult {
        const auto* p = cfg.find_printer(device_id);
        if (p == nullptr) return std::unexpected(kNoPrinter);
        // The copy is needed: `p` points at the entry that remove_printer() is about to take away,
        // and the log line still wants its name.
        std::string name = p->name;
        if (!cfg.remove_printer(device_id)) return std::unexpected(kNoPrinter);
        if (auto st = cfg.save(); !st) return std::unexpected(st.error());
        spdlog::info("已移除打印机：{}（{}）", name, device_id);
        return printer_list(cfg);
    });
}

// Takes the ids to keep, not the ids to drop.
CommandResult prune_unselected_printers(ConfigStore& store,
                                        const std::vector<std::string>& keep_ids) {
    return store.write([&](HubConfig& cfg) -> CommandResult {
        auto removed = cfg.remove_printers_not_in(keep_ids);
        auto names = nlohmann::ordered_json::array();
        // With nothing removed the answer is an empty list and the file is not written.
        if (removed.empty()) return names;
        if (auto st = cfg.save(); !st) return std::unexpected(st.error());
        // Logged and listed only once the save has succeeded; a failed save answers with its error
        // and no names.
        for (const auto& p : removed) {
            spdlog::info("向导替换收口：已移除未勾选打印机「{}」（{}）", p.name, p.device_id);
            names.push_back(p.name);
        }
        return names;
    });
}

// Each handler captures its own copy of the shared pointer, so the store lives at least as long as
// any row does.
std::vector<CommandSpec> printer_commands(std::shared_ptr<ConfigStore> store) {
    std::vector<CommandSpec> out;
    out.push_back({"cmd_register_printer",
                   CommandKind::Sync,
                   {{"deviceId", ArgType::Text},
                    {"name", ArgType::Text},
                    {"isDefault", ArgType::Boolean},
                    {"kind", ArgType::Text, true}},
                   [store](const nlohmann::json& a) -> CommandResult {
                       auto id = text_arg(a, "deviceId");
                       auto name = text_arg(a, "name");
                       auto def = bool_arg(a, "isDefault");
                       // The one argument of this command that may be absent: it then arrives as a
                       // success holding nothing, and register_printer() guesses the kind.
                       auto kind = opt_text_arg(a, "kind");
                       if (!id) return std::unexpected(id.error());
                       if (!name) return std::unexpected(name.error());
                       if (!def) return std::unexpected(def.error());
                       if (!kind) return std::unexpected(kind.error());
                       return register_printer(*store, *id, *name, *def, *kind);
                   },
                   {}});
    out.push_back({"cmd_set_printer_paper",
                   CommandKind::Sync,
                   {{"deviceId", ArgType::Text},
                    {"wIn", ArgType::Number, true},
                    {"hIn", ArgType::Number, true}},
                   [store](const nlohmann::json& a) -> CommandResult {
                       auto id = text_arg(a, "deviceId");
                       auto w = opt_f32_arg(a, "wIn");
                       auto h = opt_f32_arg(a, "hIn");
                       // An error here means a value of the wrong form. An absent side passes as
                       // an empty optional, and set_printer_paper() decides whether the pair makes
                       // sense.
                       if (!id) return std::unexpected(id.error());
                       if (!w) return std::unexpected(w.error());
                       if (!h) return std::unexpected(h.error());
                       return set_printer_paper(*store, *id, *w, *h);
                   },
                   {}});
    out.push_back({"cmd_set_printer_kind",
                   CommandKind::Sync,
                   {{"deviceId", ArgType::Text}, {"kind", ArgType::Text}},
                   [store](const nlohmann::json& a) -> CommandResult {
                       auto id = text_arg(a, "deviceId");
                       auto kind = text_arg(a, "kind");
                       if (!id) return std::unexpected(id.error());
                       if (!kind) return std::unexpected(kind.error());
                       return set_printer_kind(*store, *id, *kind);
                   },
                   {}});
    out.push_back({"cmd_remove_printer",
                   CommandKind::Sync,
                   {{"deviceId", ArgType::Text}},
                   [store](const nlohmann::json& a) -> CommandResult {
                       auto id = text_arg(a, "deviceId");
                       if (!id) return std::unexpected(id.error());
                       return remove_printer(*store, *id);
                   },
                   {}});
    out.push_back({"cmd_prune_unselected_printers",
                   CommandKind::Sync,
                   {{"keepIds", ArgType::TextList}},
                   [store](const nlohmann::json& a) -> CommandResult {
                       auto keep = text_list_arg(a, "keepIds");
                       if (!keep) return std::unexpected(keep.error());
                       return prune_unselected_printers(*store, *keep);
                   },
                   {}});
    return out;
}

}  // namespace plenwarth::commands
