#pragma once
// HubConfig: the station's one configuration record, kept in config.toml.
//
// Loaded once at start-up with load_or_init() and held in the shared station
// state behind a read-write lock; every change is saved at once with save(),
// which writes the whole record. Readers take a deep copy with clone().
// Neither load_or_init() nor save() takes a lock; both block on file I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/record.hpp"
#include "base/result.hpp"
#include "config/camera_secrets.hpp"
#include "config/cloud_section.hpp"
#include "config/dezizidado_section.hpp"
#include "config/dimensioning_section.hpp"
#include "config/edge_console_section.hpp"
#include "config/framepipe_section.hpp"
#include "config/hub_section.hpp"
#include "config/live_debug_section.hpp"
#include "config/paths.hpp"
#include "config/printers.hpp"
#include "config/pv_standalone_section.hpp"
#include "config/scales.hpp"
#include "config/vision_section.hpp"

namespace plenwarth {

// Fields are in file order. The list editors below are plain methods: they
// neither lock nor save and never fail. The caller holds the configuration's
// write lock, calls one editor, saves with save() and releases the lock.
// Device ids and camera ids are compared byte for byte (case-sensitive, untrimmed).
struct HubConfig {
    std::uint32_t format_version = 0;  // stored and written back unchanged
    HubSection hub;
    std::vector<PrinterEntry> printers;   // written also when empty
    std::vector<ScaleEntry> scales;       // written also when empty
    CloudSection cloud;                   // the legacy cloud slot
    DeziZidadoSection dezizidado;         // packing video
    FramePipelineSection frame_pipeline;  // still frames to the cloud
    std::vector<RtspSecretEntry>
        dezizidado_rtsp_secrets;  // packing cameras' logins; written when not empty
    VisionSection vision;
    std::vector<RtspSecretEntry>
        vision_rtsp_secrets;  // vision cameras' logins; written when not empty
    EdgeConsoleSection edge_console;
    std::vector<RtspSecretEntry>
        vision_nvr_rtsp_secrets;  // recorders' logins; written when not empty
    StandaloneSection standalone;
    std::vector<CameraIdentityEntry> camera_identity_map;  // written when not empty
    DimensioningSection dimensioning;
    std::optional<LiveDebugParams> live_debug_last_effective;  // written when present

    // Defined in config.cpp: the record's copy, move, comparison and
    // destruction reach every section, and compiled inline they cost each
    // source that copies a configuration seconds of its compile.
    HubConfig();
    HubConfig(const HubConfig&);
    HubConfig(HubConfig&&) noexcept;
    HubConfig& operator=(const HubConfig&);
    HubConfig& operator=(HubConfig&&) noexcept;
    ~HubConfig();
    bool operator==(const HubConfig&) const;
    static const rec::Schema<HubConfig>& schema();

    // Loads config.toml, creating it with defaults and new identity values when
    // it does not exist, and saving when identity values had to be filled in.
    // Errors: "读取配置失败: …" (unreadable file), "解析配置失败: …" (bad TOML or
    // bad values; the file is left untouched), or the save's error.
    static Result<HubConfig> load_or_init(const Clock& clock = *system_clock());
    // config.toml as it is on disk now, nothing filled in and nothing saved
    // (errors as load_or_init's). Both narrow the file's mode to its owner's
    // bits: it holds secrets, some of them placed there by hand.
    static Result<HubConfig> read_stored();

    // Writes the whole record to config.toml (owner-only, never partial).
    // Errors: "创建配置目录失败: …", "序列化配置失败: …", "写入配置失败: …".
    Status save() const;

    // Independent deep copy.
    HubConfig clone() const { return *this; }

    // The record as config.toml text, and back (errors are the reader's text).
    std::string to_toml() const;
    static Result<HubConfig> from_toml(std::string_view text);

    // ---- printers ----
    // The first entry with this id, or nullptr; valid until the list changes.
    const PrinterEntry* find_printer(std::string_view device_id) const;
    // Replaces the first entry with the entry's id in place, or appends it.
    // Then the first entry (in list order) flagged is_default keeps that flag
    // and every entry with another id loses it; likewise is_default_document.
    void upsert_printer(PrinterEntry entry);
    // Removes every entry with this id; true when the list became shorter.
    bool remove_printer(std::string_view device_id);
    // False when no entry has the id. An unchanged kind keeps the entry's
    // default flags; a new kind (stored verbatim) clears both of them.
    bool set_printer_kind(std::string_view device_id, std::string_view kind);
    // Removes the entries whose id is not in `keep` (an empty `keep` removes
    // all) and returns one copy per distinct removed id, in list order.
    std::vector<PrinterEntry> remove_printers_not_in(const std::vector<std::string>& keep);

    // ---- scales ----
    // A flagged entry first clears every flag; then it replaces the first
    // entry with its id in place, or is appended.
    void upsert_scale(ScaleEntry entry);
    // Removes every entry with this id; true when the list became shorter.
    bool remove_scale(std::string_view device_id);
    // False (nothing changed) when no entry has the id; else flags exactly the
    // entries with this id.
    bool set_default_scale(std::string_view device_id);

    // ---- camera and recorder logins ----
    // Lookups return the first matching entry (nullptr when none), valid until
    // the list changes. Storing replaces the first match's user name and
    // password in place or appends; clearing removes every match.
    const RtspSecretEntry* rtsp_secret(std::string_view camera_id) const;
    bool has_rtsp_secret(std::string_view camera_id) const;
    void set_rtsp_secret(std::string_view camera_id, std::string_view username,
                         std::string_view password);
    bool clear_rtsp_secret(std::string_view camera_id);
    void set_vision_rtsp_secret(std::string_view camera_id, std::string_view username,
                                std::string_view password);
    bool clear_vision_rtsp_secret(std::string_view camera_id);
    // Recorder logins: `host` is normalised with normalize_nvr_host() first;
    // a blank host stores under the empty key.
    const RtspSecretEntry* vision_nvr_rtsp_secret(std::string_view host) const;
    void set_vision_nvr_rtsp_secret(std::string_view host, std::string_view username,
                                    std::string_view password);
    bool clear_vision_nvr_rtsp_secret(std::string_view host);
    // A vision camera's login: its own entry when there is one (even with
    // empty texts), else its recorder's when a non-blank host is given; copies.
    std::optional<RtspCredentials> resolve_vision_credentials(
        std::string_view camera_id, std::optional<std::string_view> host) const;
    // Whether resolve_vision_credentials() would find a login.
    bool vision_credential_set_local(std::string_view camera_id,
                                     std::optional<std::string_view> host) const;

    // Removes the selected packing camera (dezizidado.camera_id, else
    // dezizidado.device, both trimmed) from dezizidado.cameras together with
    // its packing-camera login, then clears the selection. True when a camera
    // was selected or an entry was removed.
    bool remove_pack_camera();
};

}  // namespace plenwarth
