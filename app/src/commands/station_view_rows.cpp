/*
 * Builds the table of commands through which the station window reads and changes pairing,
 * identity and bindings, each row being a thin adapter over a function declared elsewhere. A
 * handler that takes arguments reads them from the JSON first and returns at once with the error
 * if that fails. It then calls its function and turns the outcome into a CommandResult, through
 * one of the answer overloads where the call can fail. All handlers share one constant set of
 * dependencies.
 */
#include "commands/station_view_rows.hpp"

#include "commands/bindings_view.hpp"
#include "commands/hub_info.hpp"
#include "commands/identity_view.hpp"
#include "commands/startup_pairing.hpp"

namespace plenwarth::commands {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The error passes through unchanged; the value is converted to ordered_json, so T must be
// convertible to JSON.
template <class T>
CommandResult answer(Result<T> r) {
    if (!r) return std::unexpected(r.error());
    return ordered_json(*r);
}

// A Status carries no value, so success becomes JSON null; the nullptr is an answer, not an error.
CommandResult answer(Status s) {
    if (!s) return std::unexpected(s.error());
    return nullptr;
}

}  // namespace

std::vector<CommandSpec> station_view_commands(StationViewDeps deps) {
    // Moved once into shared storage: each handler copies only the pointer, and the dependencies
    // live until the last row is gone. The const covers the members, not what they point to, so
    // the hub state can still be changed through `d->state`.
    auto d = std::make_shared<const StationViewDeps>(std::move(deps));
    const std::vector<std::string> H{"state"};
    std::vector<CommandSpec> rows;

    rows.push_back(sync_row("cmd_get_pairing_code", H, {}, [d](const json&) -> CommandResult {
        return ordered_json(get_pairing_code(*d->state, *d->clock));
    }));
    rows.push_back(
        sync_row("cmd_regenerate_pairing_code", H, {}, [d](const json&) -> CommandResult {
            return answer(regenerate_pairing(*d->state, *d->clock, Regeneration::Pairing));
        }));
    rows.push_back(
        sync_row("cmd_get_standalone_pairing_code", H, {}, [d](const json&) -> CommandResult {
            // Having no standalone code is a normal answer, given as null.
            auto code = get_standalone_pairing_code(*d->state, *d->clock);
            return code ? ordered_json(*code) : ordered_json(nullptr);
        }));
    rows.push_back(sync_row("cmd_complete_setup", H, {}, [d](const json&) -> CommandResult {
        return answer(complete_setup(*d->state));
    }));
    rows.push_back(
        async_row("cmd_get_hub_info", H, {}, [d](CommandExecutor&, const json&) -> CommandResult {
            return ordered_json(hub_info(*d->state));
        }));
    // No "state" context is requested, since the handler uses only the executor and collect_host;
    // cmd_open_binding_site likewise needs only its opener.
    rows.push_back(async_row("cmd_get_host_info", {}, {},
                             [d](CommandExecutor& exec, const json&) -> CommandResult {
                                 return ordered_json(host_info(exec, d->collect_host));
                             }));
    rows.push_back(async_row(
        "cmd_get_identity_view", H, {}, [d](CommandExecutor& exec, const json&) -> CommandResult {
            return ordered_json(get_identity_view(*d->state, exec, d->collect_host));
        }));
    rows.push_back(async_row("cmd_get_bindings_view", H, {},
                             [d](CommandExecutor&, const json&) -> CommandResult {
                                 return ordered_json(get_bindings_view(*d->state));
                             }));
    rows.push_back(
        async_row("cmd_rename_hub", H,
                  {{"bindingKey", ArgType::Text, true}, {"displayName", ArgType::Text, true}},
                  [d](CommandExecutor&, const json& a) -> CommandResult {
                      // Both arguments are read before the call, so an unusable displayName stops
                      // the rename even when bindingKey was fine. This is the one row that passes
                      // machine_http on.
                      auto key = opt_text_arg(a, "bindingKey");
                      if (!key) return std::unexpected(key.error());
                      auto name = opt_text_arg(a, "displayName");
                      if (!name) return std::unexpected(name.error());
                      return answer(rename_hub(*d->state, *key, *name, d->machine_http));
                  }));
    rows.push_back(async_row("cmd_unbind_binding", H, {{"unbindKey"}},
                             [d](CommandExecutor&, const json& a) -> CommandResult {
                                 auto key = text_arg(a, "unbindKey");
                                 if (!key) return std::unexpected(key.error());
                                 return answer(unbind_binding(*d->state, *key));
                             }));
    // Reads its key exactly as cmd_unbind_binding does, so a change to how unbindKey is read
    // belongs in both rows.
    rows.push_back(async_row("cmd_force_remove_binding", H, {{"unbindKey"}},
                             [d](CommandExecutor&, const json& a) -> CommandResult {
                                 auto key = text_arg(a, "unbindKey");
                                 if (!key) return std::unexpected(key.error());
                                 return answer(force_remove_binding(*d->state, *key));
                             }));
    rows.push_back(
        sync_row("cmd_open_binding_site", {}, {{"url"}}, [d](const json& a) -> CommandResult {
            auto url = text_arg(a, "url");
            if (!url) return std::unexpected(url.error());
            return answer(open_binding_site(*url, d->open_site));
        }));
    return rows;
}

}  // namespace plenwarth::commands
