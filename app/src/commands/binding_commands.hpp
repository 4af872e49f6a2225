#pragma once
// The desktop commands that act on one binding of the roster: rename the
// station in the cloud (mirrored locally), ask for a binding to be dissolved,
// remove one from this computer only, and open a binding's site.
//
// A key matches a binding by BindingsStore::find_by_key (its local key or its
// hub row id). The asynchronous ones hold no lock during a cloud call and
// never hold the roster and the configuration lock at once.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/desktop_open.hpp"
#include "base/result.hpp"
#include "bindings/reconcile.hpp"

namespace plenwarth {
class HubState;
}

namespace plenwarth::commands {

// Renames the station's row in the cloud and mirrors the cloud's name into
// the binding's snapshot (and into hub.display_name when the binding is the
// single cloud slot's row). `binding_key` blank or absent: the first active
// binding, else the first; a key that matches nothing (or an empty roster):
// the single cloud slot's row. Answers the cloud's reply. Errors:
// "该条目尚未落册完成（无云端行/凭证），不能改名", "该条目缺 api_base，无法调云端改名服务",
// "绑定条目不存在", "缺 api_base，无法调云端改名服务", or the cloud call's text
// (nothing local changes then). Local updates after a successful rename are
// best effort.
Result<nlohmann::json> rename_hub(HubState& state, const std::optional<std::string>& binding_key,
                                  const std::optional<std::string>& display_name,
                                  const MachineHttpOptions& opts = {});

// A binding without a cloud row is removed at once; one with a row becomes
// revoking with that row as its only pending revoke (the binding round
// reports it and removes the binding). Errors: "绑定条目不存在", the roster's text.
Status unbind_binding(HubState& state, const std::string& unbind_key);

// Removes the binding and its device mappings from this computer only, with
// one warning line. Errors: "绑定条目不存在", the roster's text.
Status force_remove_binding(HubState& state, const std::string& unbind_key);

// Starts the desktop browser on `url` without waiting for it (the station's
// is open_with_desktop).
using SiteOpener = std::function<Status(const std::string& url)>;

// Trims `url`, checks it begins with "https://" or "http://" (lower case) and
// opens it. Errors: "这个绑定没有网站地址，打不开", "网站地址不对，打不开",
// "打开网站失败：{}".
Status open_binding_site(const std::string& url, const SiteOpener& open = open_with_desktop);

}  // namespace plenwarth::commands
