/*
 * Reads the station's bindings from a TOML file, answers questions about them from memory and
 * writes the whole roster back after a change. The schemas near the top tie members to TOML keys
 * and serve both directions. A store comes from `open` or `open_or_recover`; its editing methods
 * then find an entry by key, alter `file_` in place and call `commit`, which raises the epoch,
 * serialises and replaces the file. Pointers returned by lookups point into the live entry vector,
 * so they must be dropped before an operation adds, merges or removes entries. The two functions
 * at the end work only on a list of entries and a flag.
 */
#include "bindings/bindings.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "base/errno_text.hpp"
#include "base/text.hpp"
#include "base/toml_io.hpp"
#include "config/pairing.hpp"

namespace plenwarth {
namespace fs = std::filesystem;

namespace {
// Names for log lines, kept apart from the lower-case texts stored in the roster, so these can
// change without touching the file format.
constexpr rec::TextTable<BindingState, 3> kStateDebugNames{{
    {BindingState::Pending, "Pending"},
    {BindingState::Active, "Active"},
    {BindingState::Revoking, "Revoking"},
}};
// Ties the table to the enum at build time: a new state needs a row above and, if it is declared
// last, its name in this check.
static_assert(rec::lists_every_enumerator(kStateDebugNames, BindingState::Revoking));
}  // namespace

std::string_view debug_name(BindingState s) { return rec::text_in(kStateDebugNames, s); }

// More forgiving than the roster reader, which rejects unknown texts: " Standalone " is trimmed
// and lowered to "standalone" and matches, while "desktop" matches nothing and falls to Web.
BindingKind parse_binding_kind(std::string_view text) {
    return rec::enum_from_text<BindingKind>(to_lower_ascii(trim(text))) == BindingKind::Standalone
               ? BindingKind::Standalone
               : BindingKind::Web;
}

// ---- record schemas ----------------------------------------------------------

const rec::Schema<DeziZidadoFeature>& DeziZidadoFeature::schema() {
    using S = DeziZidadoFeature;
    // A function-local static is built once, on the first call, and C++ makes that initialisation
    // thread-safe; callers can hold the returned reference for the life of the program.
    static const rec::Schema<S> s{
        "DeziZidadoFeature",
        {rec::field("station_id", &S::station_id), rec::field("camera_ids", &S::camera_ids)}};
    return s;
}

const rec::Schema<VisionFeature>& VisionFeature::schema() {
    using S = VisionFeature;
    static const rec::Schema<S> s{"VisionFeature", {rec::field("source_ids", &S::source_ids)}};
    return s;
}

const rec::Schema<DimensioningFeature>& DimensioningFeature::schema() {
    using S = DimensioningFeature;
    static const rec::Schema<S> s{"DimensioningFeature",
                                  {rec::field("station_id", &S::station_id)}};
    return s;
}

const rec::Schema<BindingFeatures>& BindingFeatures::schema() {
    using S = BindingFeatures;
    static const rec::Schema<S> s{
        "BindingFeatures",
        {rec::field("dezizidado", &S::dezizidado), rec::field("vision", &S::vision),
         rec::field("dimensioning", &S::dimensioning)}};
    return s;
}

const rec::Schema<BindingEntry>& BindingEntry::schema() {
    using S = BindingEntry;
    // The quoted names are the keys in the file, so a member can be renamed freely but a changed
    // string no longer finds the value in rosters already on disk. Making a `field` entry
    // `required` would likewise turn away older files that lack it.
    static const rec::Schema<S> s{
        "BindingEntry",
        {
            rec::required("local_key", &S::local_key),
            rec::field("hub_row_id", &S::hub_row_id),
            rec::required("origin", &S::origin),
            rec::field("brand", &S::brand),
            rec::required("org_id", &S::org_id),
            rec::field("org_name", &S::org_name),
            rec::field("local_token_hash", &S::local_token_hash),
            rec::field("device_token_hash", &S::device_token_hash),
            rec::field("api_base", &S::api_base),
            rec::required("kind", &S::kind),
            rec::required("bound_at", &S::bound_at),
            rec::field("last_seen_at", &S::last_seen_at),
            rec::required("state", &S::state),
            rec::field("pending_revoke_row_ids", &S::pending_revoke_row_ids),
            rec::field("cloud_missing_note", &S::cloud_missing_note),
            rec::field("warehouse_name", &S::warehouse_name),
            rec::field("display_name", &S::display_name),
            rec::field("features", &S::features),
        },
        /*positional=*/false};
    return s;
}

const rec::Schema<DeviceMapping>& DeviceMapping::schema() {
    using S = DeviceMapping;
    static const rec::Schema<S> s{"DeviceMapping",
                                  {rec::required("physical_key", &S::physical_key),
                                   rec::required("binding_key", &S::binding_key),
                                   rec::required("cloud_device_id", &S::cloud_device_id)},
                                  /*positional=*/false};
    return s;
}

const rec::Schema<LegacyAccessSlot>& LegacyAccessSlot::schema() {
    using S = LegacyAccessSlot;
    static const rec::Schema<S> s{
        "LegacyAccessSlot",
        {rec::required("token_hash", &S::token_hash),
         rec::field("claimed_origin", &S::claimed_origin), rec::field("brand", &S::brand)},
        /*positional=*/false};
    return s;
}

const rec::Schema<BindingsFile>& BindingsFile::schema() {
    using S = BindingsFile;
    static const rec::Schema<S> s{"BindingsFile",
                                  {
                                      rec::field("roster_epoch", &S::roster_epoch),
                                      rec::field("legacy_slot", &S::legacy_slot),
                                      rec::field("entries", &S::entries),
                                      rec::field("device_mappings", &S::device_mappings),
                                  },
                                  /*positional=*/false,
                                  // The file is TOML, whose integers are signed 64-bit.
                                  [](BindingsFile& f, const rec::Node& n) -> rec::MaybeError {
                                      if (f.roster_epoch > static_cast<std::uint64_t>(INT64_MAX)) {
                                          // Points the error at the epoch's own node when the key
                                          // is present, otherwise at the enclosing table.
                                          const rec::Node* e = n.find("roster_epoch");
                                          return rec::invalid_value(e ? *e : n, "u64");
                                      }
                                      return std::nullopt;
                                  }};
    return s;
}

Result<std::string> write_bindings_toml(const BindingsFile& file) {
    // Same bound as the schema's check on reading, so an epoch that could not be read back is not
    // written: 9223372036854775807 passes, one more fails.
    if (file.roster_epoch > static_cast<std::uint64_t>(INT64_MAX))
        return fail(fmt::format("out-of-range value for TOML integer: {}", file.roster_epoch));
    return rec::to_toml(file);
}

Result<BindingsFile> read_bindings_toml(std::string_view text) {
    return rec::from_toml<BindingsFile>(text);
}

// ---- entries -------------------------------------------------------------------

BindingEntry BindingEntry::new_pending(std::string origin, std::string brand, std::string org_id,
                                       std::string org_name, std::optional<std::string> hub_row_id,
                                       BindingKind kind, const Clock& clock) {
    BindingEntry e;
    // An empty id counts as no id, so an entry made here does not start with an empty key.
    if (hub_row_id && !hub_row_id->empty()) {
        // Copied before the optional is moved on the next line; the other order would read a
        // moved-from string.
        e.local_key = *hub_row_id;
        e.hub_row_id = std::move(hub_row_id);
    } else {
        // A stand-alone key for the time before the cloud row is known; `upsert` replaces it once
        // an entry with a row id arrives.
        e.local_key = "tmp_" + uuid_v4();
    }
    e.origin = std::move(origin);
    e.brand = std::move(brand);
    e.org_id = std::move(org_id);
    e.org_name = std::move(org_name);
    e.kind = kind;
    e.bound_at = clock.now();
    e.state = BindingState::Pending;
    return e;
}

bool local_token_matches(const BindingEntry& e, std::string_view salt, std::string_view token) {
    // A new pending entry has an empty hash until its caller fills it in, and must match no token,
    // so both empties are turned away before verification.
    if (e.local_token_hash.empty() || token.empty()) return false;
    return verify_token(salt, token, e.local_token_hash);
}

bool device_token_matches(const BindingEntry& e, std::string_view device_token) {
    if (!e.device_token_hash) return false;
    // Digests are compared as text, so the stored one must be spelled just as `sha256_hex` spells
    // it.
    return constant_time_equal(sha256_hex(device_token), *e.device_token_hash);
}

namespace {
// Either name finds the entry, whether the caller holds the local key or the hub row id.
bool matches_key(const BindingEntry& e, std::string_view key) {
    return e.local_key == key || (e.hub_row_id && *e.hub_row_id == key);
}

// Drops the fraction of a second and formats in UTC: 2 January 2030, 03:04:05.9 gives
// "20300102T030405Z". That is 16 characters, well within the buffer. `gmtime_r` fills the local
// `tm`, not a shared one as `gmtime` does.
std::string compact_utc(UtcTime t) {
    std::time_t secs =
        std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}
}  // namespace

// ---- store ---------------------------------------------------------------------

Result<BindingsStore> BindingsStore::open(const fs::path& dir) {
    fs::path path = dir / kFileName;
    auto text = read_file(path);
    if (!text) {
        // Only a file that is not there means "no roster yet"; anything else
        // (permissions, a folder in its place, I/O) must not pass for empty.
        if (text.error() == std::errc::no_such_file_or_directory)
            return BindingsStore(dir, BindingsFile{});
        return fail("读取名册失败: " + text.error().message());
    }
    auto parsed = read_bindings_toml(*text);
    if (!parsed) return fail("解析名册失败: " + parsed.error());
    return BindingsStore(dir, std::move(*parsed));
}

// Only sets the flag and keeps the clock; the disk is not touched until `commit`. If nothing is
// ever committed, the unreadable file stays in place and the next start tries it again.
BindingsStore BindingsStore::empty_after_failed_open(const fs::path& dir,
                                                     std::shared_ptr<Clock> clock) {
    BindingsStore s(dir, BindingsFile{});
    s.set_aside_unreadable_ = true;
    s.clock_ = std::move(clock);
    return s;
}

// The result looks like any other store, so the log line is the caller's only sign that the roster
// could not be loaded.
BindingsStore BindingsStore::open_or_recover(const fs::path& dir, std::shared_ptr<Clock> clock) {
    auto store = open(dir);
    if (store) return std::move(*store);
    spdlog::error("名册加载失败，以空名册启动（绑定功能不可用直至修复）: {}", store.error());
    return empty_after_failed_open(dir, std::move(clock));
}

Status BindingsStore::commit() {
    // Raised before serialising so that the file carries the new number. With 7 on disk, a commit
    // writes 8; if that write fails, memory stays at 8 and the next successful commit writes 9.
    if (file_.roster_epoch != UINT64_MAX) ++file_.roster_epoch;
    if (auto st = create_dirs(dir_); !st) return fail("创建名册目录失败: " + st.error());
    auto text = write_bindings_toml(file_);
    if (!text) return fail("序列化名册失败: " + text.error());
    fs::path target = path();
    // Must come before the write below, which would otherwise replace the very file that is to be
    // kept. It comes after serialising, so a roster that cannot be written leaves the old file
    // where it is.
    if (set_aside_unreadable_) {
        fs::path aside = target;
        // The plain dated name is tried first; if it is taken, "-1", "-2" and so on are added.
        // `symlink_status` does not follow links, so a dangling link also counts as taken.
        aside += ".bad-" + compact_utc(clock_ ? clock_->now() : system_clock()->now());
        // Never overwrite an earlier set-aside copy.
        for (int n = 1; n < 100 && fs::symlink_status(aside).type() != fs::file_type::not_found;
             ++n) {
            aside = target;
            aside += fmt::format(".bad-{}-{}",
                                 compact_utc(clock_ ? clock_->now() : system_clock()->now()), n);
        }
        // ENOENT is accepted: the old file has gone in the meantime and there is nothing left to
        // keep. Any other failure stops the commit before the file is overwritten.
        if (::rename(target.c_str(), aside.c_str()) != 0 && errno != ENOENT)
            return fail("移开无法读取的名册失败: " + errno_text(errno));
        // After ENOENT no copy exists, so the log names one only if it is there.
        if (fs::symlink_status(aside).type() != fs::file_type::not_found)
            spdlog::warn("无法读取的名册已移到 {}", aside.string());
        // Cleared only once the move is settled: a failed move is tried again by the next commit,
        // and a roster written later by this store is not itself moved aside.
        set_aside_unreadable_ = false;
    }
    // Through the fixed sibling "bindings.toml.new"; the failed step names the error.
    fs::path tmp = target;
    // Replaces ".toml" with ".toml.new"; the missing dot is supplied by `replace_extension`. As a
    // sibling, the file is in the same directory as its target, which the final rename relies on
    // to be atomic.
    tmp.replace_extension("toml.new");
    if (auto st = write_file_via(target, tmp, *text, 0600); !st) {
        if (st.error().step == WriteStep::Rename)
            return fail("名册原子替换失败: " + st.error().text);
        return fail("写入名册失败: " + st.error().text);
    }
    return {};
}

// Gives the first match in roster order, or null. Callers that edit through the pointer must
// commit themselves.
BindingEntry* BindingsStore::find_mut(std::string_view key) {
    for (auto& e : file_.entries)
        if (matches_key(e, key)) return &e;
    return nullptr;
}

const BindingEntry* BindingsStore::find_by_key(std::string_view key) const {
    for (const auto& e : file_.entries)
        if (matches_key(e, key)) return &e;
    return nullptr;
}

// Looks at row ids only, so a binding still known just by its "tmp_" key is not found here.
const BindingEntry* BindingsStore::find_by_row_id(std::string_view row_id) const {
    for (const auto& e : file_.entries)
        if (e.hub_row_id && *e.hub_row_id == row_id) return &e;
    return nullptr;
}

// One entry per pair of origin and organisation: a second registration of the same pair updates
// the first in its place instead of adding another.
Result<BindingEntry> BindingsStore::upsert(BindingEntry n) {
    auto it = std::find_if(file_.entries.begin(), file_.entries.end(), [&](const BindingEntry& e) {
        return e.origin == n.origin && e.org_id == n.org_id;
    });
    if (it == file_.entries.end()) {
        // The row id overrides whatever local key the caller set, so the two agree from the first
        // write.
        if (n.hub_row_id) n.local_key = *n.hub_row_id;
        file_.entries.push_back(n);
        if (auto st = commit(); !st) return fail(st.error());
        return n;
    }
    // The slot in the roster is left moved-from until the merged entry is assigned back, so no
    // early return may be put in between.
    BindingEntry old = std::move(*it);
    // The incoming entry is the base. What is not restored below, such as the token hashes,
    // `api_base` and `cloud_missing_note`, takes the incoming value even when that is empty.
    BindingEntry merged = std::move(n);
    // A repeated registration usually arrives as Pending. With the same row id, a binding already
    // Active stays so; with another row id, or none on either side, the incoming state stands.
    bool keep_active = old.state == BindingState::Active && old.hub_row_id && merged.hub_row_id &&
                       *old.hub_row_id == *merged.hub_row_id;
    merged.bound_at = old.bound_at;
    merged.local_key = std::move(old.local_key);
    if (!merged.features) merged.features = std::move(old.features);
    // An empty list here means "not given", so merging cannot clear the outstanding rows;
    // `set_pending_revoke_row_ids` and `pop_pending_revoke_row_id` can.
    if (merged.pending_revoke_row_ids.empty())
        merged.pending_revoke_row_ids = std::move(old.pending_revoke_row_ids);
    if (!merged.last_seen_at) merged.last_seen_at = old.last_seen_at;
    if (!merged.warehouse_name) merged.warehouse_name = std::move(old.warehouse_name);
    if (!merged.display_name) merged.display_name = std::move(old.display_name);
    if (keep_active) merged.state = BindingState::Active;
    // Overrides the old local key restored above. An entry that goes from "tmp_x" to row id "r1"
    // is from now on found only as "r1", so callers should take the key from the returned entry.
    if (merged.hub_row_id) merged.local_key = *merged.hub_row_id;
    *it = merged;
    if (auto st = commit(); !st) return fail(st.error());
    return merged;
}

// Does not check the transition, and commits even when the state is unchanged; false means that no
// binding has the key.
Result<bool> BindingsStore::set_state(std::string_view key, BindingState state) {
    BindingEntry* e = find_mut(key);
    if (!e) return false;
    e->state = state;
    if (auto st = commit(); !st) return fail(st.error());
    return true;
}

Result<bool> BindingsStore::remove(std::string_view key) {
    std::size_t before = file_.entries.size();
    std::erase_if(file_.entries, [&](const BindingEntry& e) { return matches_key(e, key); });
    std::erase_if(file_.device_mappings,
                  [&](const DeviceMapping& m) { return m.binding_key == key; });
    if (file_.entries.size() == before) return false;
    if (auto st = commit(); !st) return fail(st.error());
    return true;
}

Result<bool> BindingsStore::touch_last_seen(std::string_view key, UtcTime at) {
    auto matched = touch_last_seen({SeenStamp{std::string(key), at}});
    if (!matched) return fail(matched.error());
    return *matched > 0;
}

// Stamps are applied in list order without comparing times: if two name the same binding, the
// later in the list wins and both are counted.
Result<std::size_t> BindingsStore::touch_last_seen(const std::vector<SeenStamp>& stamps) {
    std::size_t matched = 0;
    for (const auto& stamp : stamps) {
        BindingEntry* e = find_mut(stamp.key);
        if (!e) continue;
        e->last_seen_at = stamp.at;
        ++matched;
    }
    // Without a match nothing changed, so neither the epoch nor the file is touched.
    if (matched == 0) return matched;
    if (auto st = commit(); !st) return fail(st.error());
    return matched;
}

// The first origin to claim the slot keeps it. The same origin may claim again and gets true;
// another gets false and changes nothing. The brand is filled in only while the slot has none.
Result<bool> BindingsStore::claim_legacy_slot(std::string_view origin,
                                              std::optional<std::string> brand) {
    if (!file_.legacy_slot) return false;
    LegacyAccessSlot& slot = *file_.legacy_slot;
    if (slot.claimed_origin && *slot.claimed_origin != origin) return false;
    slot.claimed_origin = std::string(origin);
    if (!slot.brand && brand) slot.brand = std::move(brand);
    if (auto st = commit(); !st) return fail(st.error());
    return true;
}

std::vector<const BindingEntry*> BindingsStore::entries_by_origin(std::string_view origin) const {
    std::vector<const BindingEntry*> out;
    for (const auto& e : file_.entries)
        if (e.origin == origin) out.push_back(&e);
    return out;
}

std::vector<std::string> BindingsStore::expired_pending_keys(UtcTime now,
                                                             std::chrono::nanoseconds ttl) const {
    std::vector<std::string> out;
    // In 128 bits: two valid times can lie further apart than 64-bit nanoseconds reach.
    const __int128 now_ns = now.time_since_epoch().count();
    for (const auto& e : file_.entries) {
        // Raw counts are compared, so `UtcTime` must tick in nanoseconds as `ttl` does. The limit
        // is inclusive: with a ttl of 10 minutes, an entry bound at 12:00 is listed at exactly
        // 12:10. A `bound_at` in the future gives a negative age and does not expire under a
        // positive ttl.
        __int128 elapsed = now_ns - static_cast<__int128>(e.bound_at.time_since_epoch().count());
        if (e.state == BindingState::Pending && elapsed >= ttl.count()) out.push_back(e.key());
    }
    return out;
}

// Touches only entries still marked "legacy", so a known brand is not overwritten, and all matches
// share one commit.
Result<bool> BindingsStore::backfill_legacy_brand(std::string_view origin, std::string_view brand) {
    bool changed = false;
    for (auto& e : file_.entries) {
        if (e.origin == origin && e.brand == "legacy") {
            e.brand = std::string(brand);
            changed = true;
        }
    }
    if (!changed) return false;
    if (auto st = commit(); !st) return fail(st.error());
    return true;
}

// False covers both an unknown key and names that are already current. Comparing first spares a
// file write and an epoch step when the same names are reported again.
Result<bool> BindingsStore::update_name_snapshots(std::string_view key,
                                                  std::optional<std::string> warehouse_name,
                                                  const DisplayNameUpdate& display_name) {
    BindingEntry* e = find_mut(key);
    if (!e) return false;
    bool changed = false;
    // No value means "leave as it is"; unlike the display name, the warehouse name cannot be
    // cleared here.
    if (warehouse_name && e->warehouse_name != warehouse_name) {
        e->warehouse_name = std::move(warehouse_name);
        changed = true;
    }
    switch (display_name.op) {
        case DisplayNameUpdate::Op::Leave: break;
        case DisplayNameUpdate::Op::Clear:
            if (e->display_name) {
                e->display_name.reset();
                changed = true;
            }
            break;
        case DisplayNameUpdate::Op::Set:
            if (e->display_name != display_name.text) {
                e->display_name = display_name.text;
                changed = true;
            }
            break;
    }
    if (!changed) return false;
    if (auto st = commit(); !st) return fail(st.error());
    return true;
}

// Passing no note clears the one that stands. While any entry has a note, `identity_conn_state`
// reports "error".
Result<bool> BindingsStore::set_cloud_missing_note(std::string_view key,
                                                   std::optional<std::string> note) {
    BindingEntry* e = find_mut(key);
    if (!e) return false;
    e->cloud_missing_note = std::move(note);
    if (auto st = commit(); !st) return fail(st.error());
    return true;
}

// With rows "a" and "b" waiting, popping "a" gives false and popping "b" gives true. A row id that
// is not in the list removes nothing, and the answer still tells whether the list is empty.
Result<std::optional<bool>> BindingsStore::pop_pending_revoke_row_id(std::string_view key,
                                                                     std::string_view row_id) {
    BindingEntry* e = find_mut(key);
    if (!e) return std::optional<bool>{};
    std::erase(e->pending_revoke_row_ids, row_id);
    bool empty = e->pending_revoke_row_ids.empty();
    if (auto st = commit(); !st) return fail(st.error());
    return std::optional<bool>{empty};
}

// Replaces the list rather than adding to it.
Result<bool> BindingsStore::set_pending_revoke_row_ids(std::string_view key,
                                                       std::vector<std::string> ids) {
    BindingEntry* e = find_mut(key);
    if (!e) return false;
    e->pending_revoke_row_ids = std::move(ids);
    if (auto st = commit(); !st) return fail(st.error());
    return true;
}

// The legacy flag counts only while the roster is empty: a lone Revoking entry gives false even
// with `legacy_paired` set. A Pending entry already counts as paired.
bool roster_paired(const std::vector<BindingEntry>& entries, bool legacy_paired) {
    if (entries.empty()) return legacy_paired;
    return std::any_of(entries.begin(), entries.end(),
                       [](const BindingEntry& e) { return e.state != BindingState::Revoking; });
}

std::string identity_conn_state(const std::vector<BindingEntry>& entries, bool legacy_paired) {
    // Needed because `all_of` is true for an empty list, which would otherwise report "revoking".
    if (!entries.empty()) {
        // The order of the tests sets the priority: one note outweighs any number of Active
        // entries, and "revoking" needs every entry to be so. One Active and one Revoking give
        // "connected".
        if (std::any_of(entries.begin(), entries.end(),
                        [](const auto& e) { return e.cloud_missing_note.has_value(); }))
            return "error";
        if (std::all_of(entries.begin(), entries.end(),
                        [](const auto& e) { return e.state == BindingState::Revoking; }))
            return "revoking";
        if (std::any_of(entries.begin(), entries.end(),
                        [](const auto& e) { return e.state == BindingState::Active; }))
            return "connected";
    }
    // Reached by an empty roster and by one with Pending entries but no Active one; both follow
    // the legacy flag.
    return legacy_paired ? "connected" : "unbound";
}

}  // namespace plenwarth
