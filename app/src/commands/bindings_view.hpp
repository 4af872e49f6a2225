#pragma once
// The connected bindings card's record: one row per roster binding with its
// brand's presentation (short name, accent, letter, cached logo), names, a
// connection state from the stored state and the last-seen time, the site and
// the key the unbind commands take; and, for a station paired only through
// the older single cloud slot, the fallback keys. Answers without any network
// access; missing or stale logos start one background download of the icon
// pack, which a later call shows.
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/clock.hpp"
#include "bindings/bindings.hpp"
#include "config/config.hpp"

namespace plenwarth {
class HubState;
}

namespace plenwarth::commands {

// A binding last seen less than this long ago is online.
inline constexpr std::chrono::seconds kOnlineWindow{300};

struct BindingsViewResult {
    nlohmann::json view;     // {"bindings", "legacyBrand", …} in byte order of the keys
    bool need_sync = false;  // some logo is missing or stale, or no download has completed
};

// The record over copies of the configuration and the roster, with the logo
// cache in `cache_dir` at `now`. Reads cached icons; writes nothing.
BindingsViewResult bindings_view(const HubConfig& cfg, const std::vector<BindingEntry>& roster,
                                 const std::filesystem::path& cache_dir, UtcTime now);

// The command: copies the configuration and then the roster under their read
// locks, builds the record over the logo cache of the data directory, and
// when a download is wanted and no "pack.miss" is younger than a day, starts
// sync_icon_pack as a task of `state.tasks` without waiting for it.
nlohmann::json get_bindings_view(HubState& state);

}  // namespace plenwarth::commands
