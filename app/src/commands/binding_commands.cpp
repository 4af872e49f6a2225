/*
 * Renames, dissolves, removes or opens one roster binding. A rename runs in steps: the entry is
 * picked and copied under the roster's read lock, the cloud is called after that lock is released,
 * and the name in the reply is then written to the roster and, when the rows match, to the
 * configuration. When no entry is chosen, the row and its proof come from the configuration's
 * cloud slot instead. Dissolving and removing change the roster alone and make no cloud call here.
 */
#include "commands/binding_commands.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/text.hpp"
#include "config/api_base.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::commands {

namespace {

// The new name of a rename reply: its "display_name" when that is a text.
std::optional<std::string> name_of_reply(const nlohmann::json& reply) {
    // A reply that is not an object, or whose name is null or another type, counts as having no
    // name, and the callers then clear the local copies.
    if (reply.is_object())
        if (auto it = reply.find("display_name"); it != reply.end() && it->is_string())
            return it->get<std::string>();
    return std::nullopt;
}

// Sets (or clears) hub.display_name and saves when it differs; a failed save
// is ignored (the cloud already holds the name).
void mirror_hub_display_name(HubState& state, const std::optional<std::string>& name) {
    state.config.write([&](HubConfig& cfg) {
        // An unchanged name returns before save, so repeating the same rename does not write the
        // configuration again.
        if (cfg.hub.display_name == name) return;
        cfg.hub.display_name = name;
        (void)cfg.save();
    });
}

Result<nlohmann::json> rename_binding(HubState& state, const BindingEntry& b,
                                      const std::optional<std::string>& display_name,
                                      const MachineHttpOptions& opts) {
    // Both optionals are dereferenced for the MachineAuth below, so a missing one has to end the
    // call here.
    if (!b.hub_row_id || !b.device_token_hash)
        return fail("该条目尚未落册完成（无云端行/凭证），不能改名");
    if (b.api_base.empty()) return fail("该条目缺 api_base，无法调云端改名服务");
    // The key is copied out so that the configuration lock is released before the slow cloud call.
    const std::string anon_key =
        state.config.read([](const HubConfig& c) { return c.cloud.supabase_anon_key; });
    auto reply = rename_hub_display_name(
        b.api_base, MachineAuth{anon_key, *b.hub_row_id, *b.device_token_hash}, display_name, opts);
    // Leaving here keeps the local names as they were, because both mirrors are written only after
    // a successful reply.
    if (!reply) return fail(reply.error());
    // The local copies take the name the cloud answered with, not the one requested, so they
    // follow the cloud if the two differ.
    const auto name = name_of_reply(*reply);
    state.bindings.write([&](BindingsStore& s) {
        (void)s.update_name_snapshots(
            b.key(), std::nullopt,
            name ? DisplayNameUpdate::set(*name) : DisplayNameUpdate::clear());
    });
    // The row id was checked above, so a configuration without a row id cannot compare equal. The
    // comparison finishes its read before the mirror takes the write lock.
    const bool single_slot_row =
        state.config.read([&](const HubConfig& c) { return c.cloud.hub_row_id == b.hub_row_id; });
    if (single_slot_row) mirror_hub_display_name(state, name);
    return reply;
}

// Renames through the configuration's own cloud slot, with the hub's token hash as the proof.
// There is no roster entry here, so only hub.display_name is mirrored.
Result<nlohmann::json> rename_single_slot(HubState& state,
                                          const std::optional<std::string>& display_name,
                                          const MachineHttpOptions& opts) {
    struct Slot {
        std::string base;
        std::optional<std::string> row_id;
        std::optional<std::string> proof;
        std::string anon_key;
    };
    const Slot slot = state.config.read([](const HubConfig& c) {
        std::string base;
        // A blank address counts as absent. If deriving one fails as well, the base becomes empty
        // and the check after this read reports it.
        if (c.cloud.api_base && !trim(*c.cloud.api_base).empty())
            base = std::string(trim(*c.cloud.api_base));
        else
            base = derive_machine_api_base().value_or("");
        return Slot{base, c.cloud.hub_row_id, c.hub.token_hash, c.cloud.supabase_anon_key};
    });
    if (!slot.row_id || !slot.proof) return fail("绑定条目不存在");
    if (slot.base.empty()) return fail("缺 api_base，无法调云端改名服务");
    auto reply = rename_hub_display_name(
        slot.base, MachineAuth{slot.anon_key, *slot.row_id, *slot.proof}, display_name, opts);
    if (!reply) return fail(reply.error());
    mirror_hub_display_name(state, name_of_reply(*reply));
    return reply;
}

}  // namespace

Result<nlohmann::json> rename_hub(HubState& state, const std::optional<std::string>& binding_key,
                                  const std::optional<std::string>& display_name,
                                  const MachineHttpOptions& opts) {
    const auto chosen =
        state.bindings.read([&](const BindingsStore& s) -> std::optional<BindingEntry> {
            // A key with text in it is matched or yields nothing; it does not fall back to the
            // first active entry. Only a blank or absent key reaches the default choice below.
            if (binding_key && !trim(*binding_key).empty()) {
                const BindingEntry* b = s.find_by_key(*binding_key);
                // The entry is returned by value because the pointer belongs to the store and must
                // not be used once the read lock is gone.
                return b ? std::optional<BindingEntry>(*b) : std::nullopt;
            }
            for (const auto& e : s.entries())
                if (e.state == BindingState::Active) return e;
            if (!s.entries().empty()) return s.entries().front();
            return std::nullopt;
        });
    if (chosen) return rename_binding(state, *chosen, display_name, opts);
    return rename_single_slot(state, display_name, opts);
}

Status unbind_binding(HubState& state, const std::string& unbind_key) {
    const auto found =
        state.bindings.read([&](const BindingsStore& s) -> std::optional<BindingEntry> {
            const BindingEntry* b = s.find_by_key(unbind_key);
            return b ? std::optional<BindingEntry>(*b) : std::nullopt;
        });
    if (!found) return fail("绑定条目不存在");
    return state.bindings.write([&](BindingsStore& s) -> Status {
        // Without a cloud row there is nothing to revoke remotely, so the entry goes at once,
        // found by its local key.
        if (!found->hub_row_id) {
            if (auto r = s.remove(found->local_key); !r) return fail(r.error());
            return {};
        }
        const std::string& row = *found->hub_row_id;
        // The pending row is recorded before the state changes, so a failure here leaves the
        // binding in its former state.
        if (auto r = s.set_pending_revoke_row_ids(row, {row}); !r) return fail(r.error());
        if (auto r = s.set_state(row, BindingState::Revoking); !r) return fail(r.error());
        return {};
    });
}

Status force_remove_binding(HubState& state, const std::string& unbind_key) {
    return state.bindings.write([&](BindingsStore& s) -> Status {
        const BindingEntry* b = s.find_by_key(unbind_key);
        if (!b) return fail("绑定条目不存在");
        spdlog::warn("强制移除本地绑定：origin={} brand={} state={}（只清本机，云端行不动）",
                     b->origin, b->brand, rec::enum_text(b->state));
        // The key is taken as a separate string because remove may destroy the entry that b points
        // to.
        const std::string key = b->key();
        if (auto r = s.remove(key); !r) return fail(r.error());
        return {};
    });
}

Status open_binding_site(const std::string& url, const SiteOpener& open) {
    const std::string trimmed(trim(url));
    if (trimmed.empty()) return fail("这个绑定没有网站地址，打不开");
    if (!trimmed.starts_with("https://") && !trimmed.starts_with("http://"))
        return fail("网站地址不对，打不开");
    if (auto opened = open(trimmed); !opened)
        return fail(fmt::format("打开网站失败：{}", opened.error()));
    return {};
}

}  // namespace plenwarth::commands
