#pragma once
// The station's roster of bindings to cloud organisations, kept in
// `bindings.toml` in the data directory.
//
// `BindingsFile` is the file's record (read leniently, written in a fixed
// layout); `BindingsStore` owns the roster in memory and is the only writer of
// the file: every change raises `roster_epoch` and rewrites the whole file
// atomically (owner-only sibling, fsync, rename).
//
// Thread safety: the store takes no lock of its own. The process keeps one
// store behind a read-write lock; lookups take either side, every operation
// that may commit needs the exclusive side.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/record.hpp"
#include "base/result.hpp"

namespace plenwarth {

// Cloud-side confirmation state of a binding, stored as "pending", "active", "revoking".
enum class BindingState { Pending, Active, Revoking };
// Stored as "web" or "standalone".
enum class BindingKind { Web, Standalone };

// The roster reads only the exact stored texts: any other text fails with
// "unknown variant `X`, expected one of `a`, `b`" (two texts: "expected `a` or
// `b`"), and a value that is not a text with "invalid type: …, expected one of
// `a`, `b`".
template <>
struct rec::EnumTexts<BindingState> {
    static constexpr std::string_view name = "BindingState";
    static constexpr TextTable<BindingState, 3> values{{
        {BindingState::Pending, "pending"},
        {BindingState::Active, "active"},
        {BindingState::Revoking, "revoking"},
    }};
    static constexpr bool type_error_lists_texts = true;
};
static_assert(rec::enum_texts_complete(BindingState::Revoking));

template <>
struct rec::EnumTexts<BindingKind> {
    static constexpr std::string_view name = "BindingKind";
    static constexpr TextTable<BindingKind, 2> values{{
        {BindingKind::Web, "web"},
        {BindingKind::Standalone, "standalone"},
    }};
    static constexpr bool type_error_lists_texts = true;
};
static_assert(rec::enum_texts_complete(BindingKind::Standalone));

// The state's name in log lines: "Pending", "Active", "Revoking".
std::string_view debug_name(BindingState s);

// "standalone" (after trimming and ASCII lower-casing) gives Standalone; every
// other text, the empty one included, gives Web. Never fails.
BindingKind parse_binding_kind(std::string_view text);

struct DeziZidadoFeature {
    std::optional<std::string> station_id;
    std::vector<std::string> camera_ids;
    bool operator==(const DeziZidadoFeature&) const = default;
    static const rec::Schema<DeziZidadoFeature>& schema();
};

struct VisionFeature {
    std::vector<std::string> source_ids;
    bool operator==(const VisionFeature&) const = default;
    static const rec::Schema<VisionFeature>& schema();
};

struct DimensioningFeature {
    std::optional<std::string> station_id;
    bool operator==(const DimensioningFeature&) const = default;
    static const rec::Schema<DimensioningFeature>& schema();
};

struct BindingFeatures {
    std::optional<DeziZidadoFeature> dezizidado;
    std::optional<VisionFeature> vision;
    std::optional<DimensioningFeature> dimensioning;
    bool operator==(const BindingFeatures&) const = default;
    static const rec::Schema<BindingFeatures>& schema();
};

struct BindingEntry {
    std::string local_key;  // "tmp_<uuid>" until the cloud row is known, then the hub row id
    std::optional<std::string> hub_row_id;  // the station's row in the cloud for this binding
    std::string origin;                     // web origin the binding belongs to
    std::string brand;                      // brand id; "legacy" until known
    std::string org_id;
    std::string org_name;
    std::string local_token_hash;                  // salted hash of the page's token; empty: none
    std::optional<std::string> device_token_hash;  // unsalted SHA-256 hex of the cloud device token
    std::string api_base;                          // machine API base of this binding
    BindingKind kind = BindingKind::Web;
    UtcTime bound_at{};  // first recording; merges keep it
    std::optional<UtcTime> last_seen_at;
    BindingState state = BindingState::Pending;
    std::vector<std::string> pending_revoke_row_ids;  // rows awaiting a revoke acknowledgement
    std::optional<std::string>
        cloud_missing_note;  // stands while the row is missing from the cloud
    std::optional<std::string> warehouse_name;
    std::optional<std::string> display_name;
    std::optional<BindingFeatures> features;

    bool operator==(const BindingEntry&) const = default;
    static const rec::Schema<BindingEntry>& schema();

    // The key handed out for this binding: the hub row id when present, else the local key.
    const std::string& key() const { return hub_row_id ? *hub_row_id : local_key; }

    // A pending binding recorded now: a non-empty `hub_row_id` becomes both the
    // row id and the local key; otherwise the key is "tmp_" + a new UUID v4.
    // Tokens, api_base and names are left empty for the caller to fill in.
    static BindingEntry new_pending(std::string origin, std::string brand, std::string org_id,
                                    std::string org_name, std::optional<std::string> hub_row_id,
                                    BindingKind kind, const Clock& clock = *system_clock());
};

// Whether `token` is the page token whose salted hash this binding holds
// (constant time; a binding without a local token never matches).
bool local_token_matches(const BindingEntry& e, std::string_view salt, std::string_view token);
// Whether `device_token` hashes to this binding's device token digest (constant time).
bool device_token_matches(const BindingEntry& e, std::string_view device_token);

struct DeviceMapping {
    std::string physical_key;
    std::string binding_key;
    std::string cloud_device_id;
    bool operator==(const DeviceMapping&) const = default;
    static const rec::Schema<DeviceMapping>& schema();
};

// Access slot of the older single-pairing scheme.
struct LegacyAccessSlot {
    std::string token_hash;  // salted hash of the legacy local token
    std::optional<std::string> claimed_origin;
    std::optional<std::string> brand;
    bool operator==(const LegacyAccessSlot&) const = default;
    static const rec::Schema<LegacyAccessSlot>& schema();
};

struct BindingsFile {
    std::uint64_t roster_epoch = 0;  // commits so far; the file holds at most INT64_MAX
    std::optional<LegacyAccessSlot> legacy_slot;
    std::vector<BindingEntry> entries;
    std::vector<DeviceMapping> device_mappings;
    bool operator==(const BindingsFile&) const = default;
    static const rec::Schema<BindingsFile>& schema();
};

// The TOML text of the roster. Fails only when the epoch is above INT64_MAX.
Result<std::string> write_bindings_toml(const BindingsFile& file);
// Reads a roster; the error is the TOML reader's message (with position).
Result<BindingsFile> read_bindings_toml(std::string_view text);

// What to do with a binding's display-name snapshot.
struct DisplayNameUpdate {
    enum class Op { Leave, Clear, Set };
    Op op = Op::Leave;
    std::string text;  // for Set
    static DisplayNameUpdate leave() { return {}; }
    static DisplayNameUpdate clear() { return {Op::Clear, {}}; }
    static DisplayNameUpdate set(std::string t) { return {Op::Set, std::move(t)}; }
    bool operator==(const DisplayNameUpdate&) const = default;
};

// A binding's last-seen stamp: the binding `key` (as find_by_key takes it)
// was seen at `at`.
struct SeenStamp {
    std::string key;
    UtcTime at;
};

class BindingsStore {
public:
    static constexpr std::string_view kFileName = "bindings.toml";

    // Reads `dir`/bindings.toml. A missing file gives an empty store (nothing is
    // created). Errors: "读取名册失败: {}" (the file exists but cannot be read,
    // or its presence cannot be checked), "解析名册失败: {}".
    static Result<BindingsStore> open(const std::filesystem::path& dir);

    // An empty store on `dir` for a process that could not open the roster.
    // Its first commit moves the unreadable file aside to a dated
    // "bindings.toml.bad-YYYYMMDDTHHMMSSZ" sibling before writing, so the
    // bindings it held stay on disk for repair.
    static BindingsStore empty_after_failed_open(const std::filesystem::path& dir,
                                                 std::shared_ptr<Clock> clock = system_clock());

    // What the station does at start-up: `open`, or, when that fails, log
    // "名册加载失败，以空名册启动（绑定功能不可用直至修复）: {}" and carry on with
    // `empty_after_failed_open`.
    static BindingsStore open_or_recover(const std::filesystem::path& dir,
                                         std::shared_ptr<Clock> clock = system_clock());

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path path() const { return dir_ / kFileName; }
    const BindingsFile& file() const { return file_; }
    std::uint64_t roster_epoch() const { return file_.roster_epoch; }
    const std::vector<BindingEntry>& entries() const { return file_.entries; }
    const std::optional<LegacyAccessSlot>& legacy_slot() const { return file_.legacy_slot; }
    const std::vector<DeviceMapping>& device_mappings() const { return file_.device_mappings; }

    // Raises the epoch (saturating; it stays raised on failure) and rewrites the file.
    // Errors: "创建名册目录失败: {}", "序列化名册失败: {}", "写入名册失败: {}",
    // "移开无法读取的名册失败: {}". A failed commit keeps the change in memory.
    Status commit();

    // Merges by (origin, org_id) or appends; commits; returns the stored copy.
    Result<BindingEntry> upsert(BindingEntry entry);
    Result<bool> set_state(std::string_view key, BindingState state);
    // Removes every binding matching `key` and the mappings whose binding_key is `key`.
    Result<bool> remove(std::string_view key);
    const BindingEntry* find_by_key(std::string_view key) const;
    const BindingEntry* find_by_row_id(std::string_view row_id) const;
    Result<bool> touch_last_seen(std::string_view key, UtcTime at);
    // Sets the stamp of every binding that `stamps` names (a key that matches
    // none is skipped) and, when any matched, commits once for all of them;
    // returns how many matched. A round that sees several bindings writes the
    // roster once.
    Result<std::size_t> touch_last_seen(const std::vector<SeenStamp>& stamps);
    Result<bool> claim_legacy_slot(std::string_view origin, std::optional<std::string> brand);
    std::vector<const BindingEntry*> entries_by_origin(std::string_view origin) const;
    // Keys of pending bindings with now - bound_at >= ttl, in roster order.
    std::vector<std::string> expired_pending_keys(UtcTime now, std::chrono::nanoseconds ttl) const;
    Result<bool> backfill_legacy_brand(std::string_view origin, std::string_view brand);
    Result<bool> update_name_snapshots(std::string_view key,
                                       std::optional<std::string> warehouse_name,
                                       const DisplayNameUpdate& display_name);
    Result<bool> set_cloud_missing_note(std::string_view key, std::optional<std::string> note);
    // None when no binding matches; otherwise whether its list is now empty (always commits).
    Result<std::optional<bool>> pop_pending_revoke_row_id(std::string_view key,
                                                          std::string_view row_id);
    Result<bool> set_pending_revoke_row_ids(std::string_view key, std::vector<std::string> ids);

private:
    BindingsStore(std::filesystem::path dir, BindingsFile file)
        : dir_(std::move(dir)), file_(std::move(file)) {}
    BindingEntry* find_mut(std::string_view key);

    std::filesystem::path dir_;
    BindingsFile file_;
    bool set_aside_unreadable_ = false;  // move the old file aside before the next commit
    std::shared_ptr<Clock> clock_;       // dates the set-aside name
};

// Whether the station counts as paired: with no bindings, `legacy_paired`;
// otherwise whether any binding is not Revoking.
bool roster_paired(const std::vector<BindingEntry>& entries, bool legacy_paired);
// "error", "revoking", "connected" or "unbound" for the identity view.
std::string identity_conn_state(const std::vector<BindingEntry>& entries, bool legacy_paired);

}  // namespace plenwarth
