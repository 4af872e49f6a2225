/*
 * Matches the cloud's camera rows to the station's camera entries and listed devices, and writes
 * the outcome into the section. Planning and applying are separate: the planner judges rows
 * against a snapshot of the entries and returns plans, then apply_planned_bindings carries them
 * out in list order. Local keys tie the two together, so devices should have theirs filled before
 * planning; a matched device with an empty key gets no plan. Keys and devices handed out during a
 * pass are remembered, so when two rows want the same one, the earlier row wins.
 */
#include "packvideo/dezizidado/binding_plan.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "packvideo/dezizidado_settings.hpp"

namespace plenwarth {

namespace {

// Tests for emptiness only: a string of blanks counts as text here, unlike in trimmed().
bool has_text(const std::optional<std::string>& s) { return s && !s->empty(); }

// The trimmed text, or nothing when it is absent or blank.
std::optional<std::string> trimmed(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    auto t = trim(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The pointer goes into the caller's vector and lasts only while that vector is unchanged; the
// planner never alters its entries. An entry without a camera id matches nothing.
const LocalCameraEntry* find_by_camera_id(const std::vector<LocalCameraEntry>& entries,
                                          std::string_view camera_id) {
    for (const auto& e : entries) {
        if (e.camera_id == camera_id) return &e;
    }
    return nullptr;
}

// Whether an entry with this key is bound to a camera other than `row_id`.
bool key_bound_elsewhere(const std::vector<LocalCameraEntry>& entries, std::string_view key,
                         std::string_view row_id) {
    // Counts a binding to any other camera, even one no longer in the roster; bound_to_other_row
    // is the looser test that ignores those.
    return std::any_of(entries.begin(), entries.end(), [&](const LocalCameraEntry& e) {
        return e.local_key == key && e.camera_id && *e.camera_id != row_id;
    });
}

bool has_key(const std::vector<LocalCameraEntry>& entries, std::string_view key) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const LocalCameraEntry& e) { return e.local_key == key; });
}

// The device's stable id to write back onto a row that has none.
std::optional<std::string> backfill_of(const CloudCameraRow& row, const DiscoveredDevice& d) {
    if (!has_text(row.stable_id) && has_text(d.stable_id)) return d.stable_id;
    return std::nullopt;
}

// One planning pass: the working sets and the plans made so far.
class Planner {
public:
    // Copies the entries but keeps references to rows and devices, so both vectors must outlive
    // the planner.
    Planner(const DeziZidadoSection& section, const std::vector<CloudCameraRow>& rows,
            const std::vector<DiscoveredDevice>& devices)
        : entries_(effective_cameras(section)), rows_(rows), devices_(devices) {
        for (const auto& r : rows_) row_ids_.insert(r.id);
        for (const auto& d : devices_) device_keys_.insert(d.local_key);
    }

    std::vector<PlannedBinding> run() {
        // The stale entry has to be known before any row is planned, since both the takeover and
        // an unbound row may use it up.
        find_stale_entry();
        if (reusable_) take_over_with_stale_entry();
        for (const auto& row : rows_) {
            // The takeover has already planned this row; a second plan would compete with it for
            // the same camera.
            if (takeover_rows_.contains(row.id)) continue;
            if (const auto* bound = find_by_camera_id(entries_, row.id))
                plan_bound_row(row, *bound);
            else
                plan_unbound_row(row);
        }
        // Empties the member, so a planner serves for one run.
        return std::move(plans_);
    }

private:
    void add(std::string key, const CloudCameraRow& row, std::string device_ref,
             std::optional<std::string> backfill = std::nullopt,
             std::optional<std::string> replaces = std::nullopt) {
        plans_.push_back(PlannedBinding{.local_key = std::move(key),
                                        .camera_id = row.id,
                                        .source_type = row.source_type,
                                        .device_ref = std::move(device_ref),
                                        .backfill_stable_id = std::move(backfill),
                                        .replaces_local_key = std::move(replaces)});
    }

    // The first entry is stale when its camera is gone from the cloud and no
    // listed device carries its key.
    void find_stale_entry() {
        // Only the front entry is considered for reuse. For example, with a first entry of key A
        // bound to camera c1, a roster holding only c2 and one listed device with key B, A becomes
        // reusable.
        if (entries_.empty()) return;
        const auto& first = entries_.front();
        if (!first.camera_id || row_ids_.contains(*first.camera_id)) return;
        if (device_keys_.contains(first.local_key)) return;
        reusable_ = first.local_key;
        stale_device_ref_ = first.device_ref;
    }

    // The stale entry takes over the first row whose bound entry records the
    // same device as the stale entry (or whose row names that device).
    void take_over_with_stale_entry() {
        // Without a recorded device there is nothing to compare, and two empty references would
        // otherwise pass for the same device.
        if (stale_device_ref_.empty()) return;
        for (const auto& row : rows_) {
            const auto* bound = find_by_camera_id(entries_, row.id);
            if (!bound) continue;
            const auto ref = trimmed(row.source_ref);
            // One of the two matches is enough. An absent row reference equals no string, so it
            // cannot match by accident.
            if (bound->device_ref != stale_device_ref_ && ref != stale_device_ref_) continue;
            // The plan keeps the bound entry's key but names the stale key as replaced, so
            // applying it folds both entries into the stale one's place in the list.
            add(bound->local_key, row, bound->device_ref, std::nullopt, *reusable_);
            used_keys_.insert(bound->local_key);
            takeover_rows_.insert(row.id);
            // One stale entry serves one row; once cleared, no later plan of the pass can replace
            // it.
            reusable_.reset();
            return;
        }
    }

    // Whether the entry is bound to a camera of the roster other than `row_id`.
    bool bound_to_other_row(const LocalCameraEntry& e, std::string_view row_id) const {
        return e.camera_id && *e.camera_id != row_id && row_ids_.contains(*e.camera_id);
    }
    bool bound_to_other_row(std::string_view key, std::string_view row_id) const {
        // Looks at each entry with the key, because a key may occur on more than one entry.
        return std::any_of(entries_.begin(), entries_.end(), [&](const LocalCameraEntry& e) {
            return e.local_key == key && bound_to_other_row(e, row_id);
        });
    }

    // A row without a listed device that carries a stable id binds the entry
    // of that stable id.
    void plan_by_row_stable_id(const CloudCameraRow& row, std::string device_ref) {
        // The caller has checked that the stable id has text. No entry with that key needs to
        // exist yet: applying the plan then creates one.
        const std::string& s = *row.stable_id;
        if (key_bound_elsewhere(entries_, s, row.id) || used_keys_.contains(s)) return;
        used_keys_.insert(s);
        add(s, row, std::move(device_ref));
    }

    void plan_bound_row(const CloudCameraRow& row, const LocalCameraEntry& bound) {
        const std::string& key = bound.local_key;
        if (row.source_type == "rtsp") {
            // A network camera follows the address the cloud gives it.
            const auto ref = trimmed(row.source_ref);
            // A missing or blank address leaves the entry as it is, and an unchanged one yields no
            // plan, so a settled camera causes no write.
            if (ref && *ref != bound.device_ref) add(key, row, *ref);
            return;
        }
        const auto index = match_row_to_device(row, devices_);
        if (!index) {
            // With no device matched, the row's own stable id is the remaining evidence. When it
            // is absent or already the entry's key, the present binding stands.
            if (!has_text(row.stable_id) || *row.stable_id == key) return;
            plan_by_row_stable_id(row, row.source_ref.value_or(""));
            return;
        }
        const auto& d = devices_[*index];
        // An empty key means the device has no resolved identity, and binding to it would give the
        // entry a key that identifies nothing.
        if (d.local_key.empty()) return;
        if (d.local_key == key) {
            // Same camera; only its device reference may have moved.
            if (d.id != bound.device_ref) add(key, row, d.id);
            return;
        }
        // The row now matches another device than its entry records. The entry moves to that
        // device's key only if no other camera holds the key and no earlier row took the device or
        // key; otherwise the old binding stays.
        if (key_bound_elsewhere(entries_, d.local_key, row.id)) return;
        if (used_devices_.contains(*index) || used_keys_.contains(d.local_key)) return;
        used_devices_.insert(*index);
        used_keys_.insert(d.local_key);
        add(d.local_key, row, d.id, backfill_of(row, d));
    }

    void plan_unbound_row(const CloudCameraRow& row) {
        const auto index = match_row_to_device(row, devices_);
        if (index) {
            const auto& d = devices_[*index];
            // Two rows naming the same device both match it here; the first gets it, and the
            // second gets no plan in this pass.
            if (used_devices_.contains(*index) || d.local_key.empty()) return;
            // The entry of a key already given to a plan in this pass, or
            // bound to another camera of the roster, is not taken: two rows
            // on one entry would move it between them on every pass.
            if (used_keys_.contains(d.local_key) || bound_to_other_row(d.local_key, row.id)) return;
            used_devices_.insert(*index);
            used_keys_.insert(d.local_key);
            std::optional<std::string> replaces;
            // Replacing is for a key no entry has yet. Continuing the example of find_stale_entry:
            // row c2 matches the device with key B, no entry has B, so the plan carries B and
            // replaces A, and the old first entry lives on as B bound to c2.
            if (!has_key(entries_, d.local_key) && reusable_) {
                replaces = std::move(reusable_);
                // Moving out of an optional leaves it engaged with an emptied string, so without
                // the reset later rows would still see a reusable entry.
                reusable_.reset();
            }
            std::string device_ref = row.source_type == "rtsp" ? row.source_ref.value_or("") : d.id;
            add(d.local_key, row, std::move(device_ref), backfill_of(row, d), std::move(replaces));
            return;
        }
        // No listed device matched, for instance because the camera is unplugged or is a network
        // one, so the entries' recorded addresses are tried before the stable id.
        const auto ref = trimmed(row.source_ref);
        if (ref) {
            // An entry that records the address the row names. One bound to
            // another camera of the roster keeps its binding: taking it would
            // move the entry between the two rows on every pass.
            for (const auto& e : entries_) {
                if (e.device_ref != *ref) continue;
                if (bound_to_other_row(e, row.id)) continue;
                // The first eligible entry decides: if its key is already used, the row gets no
                // plan and its stable id is not tried either.
                if (used_keys_.contains(e.local_key)) return;
                used_keys_.insert(e.local_key);
                add(e.local_key, row, *ref);
                return;
            }
        }
        if (has_text(row.stable_id)) plan_by_row_stable_id(row, ref.value_or(""));
    }

    // A snapshot that the plans do not change. Rows planned later still see the bindings from
    // before the pass, which is why the used sets below are needed.
    std::vector<LocalCameraEntry> entries_;
    const std::vector<CloudCameraRow>& rows_;
    const std::vector<DiscoveredDevice>& devices_;
    std::set<std::string, std::less<>> row_ids_;
    std::set<std::string, std::less<>> device_keys_;
    std::set<std::string, std::less<>> used_keys_;
    // Indexes into devices_, as match_row_to_device returns them.
    std::set<std::size_t> used_devices_;
    std::set<std::string, std::less<>> takeover_rows_;
    std::optional<std::string> reusable_;  // the stale first entry's key, until used
    std::string stale_device_ref_;
    std::vector<PlannedBinding> plans_;
};

}  // namespace

// Gives devices without a stable id a lasting key of their own by adding a map entry with a random
// one. The entry is pushed before the next device is resolved, so later devices are checked
// against it too. A result of 0 means the map is unchanged.
std::size_t ensure_identity_entries(std::vector<CameraIdentityEntry>& map,
                                    const std::vector<DiscoveredDevice>& devices) {
    std::size_t added = 0;
    for (const auto& d : devices) {
        if (has_text(d.stable_id) || resolve_local_key(map, d)) continue;
        map.push_back(CameraIdentityEntry{.descriptor = d.id,
                                          .port_path = d.port_path.value_or(""),
                                          .label = d.label,
                                          .local_key = "map:" + uuid_v4(),
                                          .capability_override = std::nullopt});
        ++added;
    }
    return added;
}

std::vector<DiscoveredDevice> resolve_discovered(const std::vector<CameraIdentityEntry>& map,
                                                 std::vector<DiscoveredDevice> devices) {
    for (auto& d : devices) {
        auto key = resolve_local_key(map, d);
        // A device that cannot be resolved stays in the list with the key it came with.
        if (!key) continue;
        d.local_key = std::move(*key);
        // The map's capability override applies just to devices without a stable id.
        if (has_text(d.stable_id)) continue;
        const auto entry = std::find_if(map.begin(), map.end(), [&](const CameraIdentityEntry& e) {
            return e.local_key == d.local_key;
        });
        if (entry != map.end() && entry->capability_override)
            d.capability = *entry->capability_override;
    }
    return devices;
}

// The stable id is tried first and wins over the reference. If no device has it, the row's trimmed
// source reference must equal a device's id or label exactly. With two cameras both labelled "USB
// Camera", a row naming that label matches neither, while a row naming one's id can still match.
std::optional<std::size_t> match_row_to_device(const CloudCameraRow& row,
                                               const std::vector<DiscoveredDevice>& devices) {
    // Requires text, as two absent ids would compare equal and pair unrelated cameras.
    if (has_text(row.stable_id)) {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (devices[i].stable_id == row.stable_id) return i;
        }
    }
    const auto ref = trimmed(row.source_ref);
    if (!ref) return std::nullopt;
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].id != *ref && devices[i].label != *ref) continue;
        if (found) return std::nullopt;  // several devices answer to it: none is meant
        found = i;
    }
    return found;
}

std::vector<PlannedBinding> plan_camera_bindings(const DeziZidadoSection& section,
                                                 const std::vector<CloudCameraRow>& rows,
                                                 const std::vector<DiscoveredDevice>& devices) {
    return Planner(section, rows, devices).run();
}

void apply_planned_bindings(DeziZidadoSection& section, const std::vector<PlannedBinding>& plans) {
    import_legacy_entry(section);
    auto& cams = section.cameras;
    const auto first_with_key = [&](std::string_view key) {
        return std::find_if(cams.begin(), cams.end(),
                            [&](const LocalCameraEntry& e) { return e.local_key == key; });
    };
    // Changes identity and source only; picture size, rate and the other settings of the entry
    // survive, which is what reusing an entry preserves. An empty device reference means the plan
    // knows none, so the recorded one is kept.
    const auto take_plan = [](LocalCameraEntry& e, const PlannedBinding& p) {
        e.local_key = p.local_key;
        e.camera_id = p.camera_id;
        e.source_type = p.source_type;
        if (!p.device_ref.empty()) e.device_ref = p.device_ref;
    };
    for (const auto& p : plans) {
        // One camera id, one entry.
        for (auto& e : cams) {
            // Frees the camera id from entries under other keys before the plan is placed, so a
            // camera that moves from key A to key B does not stay bound to A as well.
            if (e.local_key != p.local_key && e.camera_id == p.camera_id) e.camera_id.reset();
        }
        if (p.replaces_local_key && !cams.empty()) {
            const std::string& stale = *p.replaces_local_key;
            // If the entry to replace is no longer there, the plan falls through and is placed by
            // its own key.
            if (first_with_key(stale) != cams.end()) {
                // Removes the entry that already has the plan's key, since the stale one is about
                // to take that key. An entry bound to a different camera is spared, and so is the
                // stale entry itself when both keys are equal.
                std::erase_if(cams, [&](const LocalCameraEntry& e) {
                    return e.local_key == p.local_key && e.local_key != stale &&
                           (!e.camera_id || e.camera_id == p.camera_id);
                });
                // Searched again because erasing shifts the elements and invalidates earlier
                // iterators.
                take_plan(*first_with_key(stale), p);
                continue;
            }
        }
        if (auto it = first_with_key(p.local_key); it != cams.end()) {
            take_plan(*it, p);
            continue;
        }
        if (auto it =
                std::find_if(cams.begin(), cams.end(),
                             [&](const LocalCameraEntry& e) { return e.camera_id == p.camera_id; });
            it != cams.end()) {
            take_plan(*it, p);
            continue;
        }
        // A new entry starts with the section's own picture settings, as the plan carries none.
        cams.push_back(LocalCameraEntry{.local_key = p.local_key,
                                        .camera_id = p.camera_id,
                                        .source_type = p.source_type,
                                        .device_ref = p.device_ref,
                                        .width = section.width,
                                        .height = section.height,
                                        .fps = section.fps,
                                        .capture_auto = section.capture_auto,
                                        .live_enabled = true});
    }
}

std::optional<CloudCameraHint> build_cloud_camera_hint(const std::vector<CloudCameraRow>& rows) {
    if (rows.empty()) return std::nullopt;
    // Prefers the first enabled row and falls back to the first row. The count covers all rows,
    // disabled ones included: of three rows with only the second enabled, the hint describes the
    // second and counts 3.
    const auto enabled =
        std::find_if(rows.begin(), rows.end(), [](const CloudCameraRow& r) { return r.enabled; });
    const CloudCameraRow& row = enabled != rows.end() ? *enabled : rows.front();
    return CloudCameraHint{.name = row.name,
                           .source_type = row.source_type,
                           .station_id = row.station_id,
                           .station_name = row.station_name,
                           .row_count = rows.size()};
}

std::optional<CloudCameraBackfill> decide_cloud_camera_backfill(
    const DeziZidadoSection& section, const std::vector<CloudCameraRow>& rows) {
    // A camera id already set is never overridden; one made of blanks counts as unset.
    if (section.camera_id && !trim(*section.camera_id).empty()) return std::nullopt;
    const CloudCameraRow* chosen = nullptr;
    for (const auto& r : rows) {
        if (!r.enabled) continue;
        // A second enabled row makes the choice ambiguous, so nothing is filled in. One enabled
        // row among several disabled ones is still chosen.
        if (chosen) return std::nullopt;
        chosen = &r;
    }
    if (!chosen) return std::nullopt;
    return CloudCameraBackfill{.camera_id = chosen->id,
                               .source_type = chosen->source_type,
                               .source_ref = chosen->source_ref.value_or("")};
}

}  // namespace plenwarth
