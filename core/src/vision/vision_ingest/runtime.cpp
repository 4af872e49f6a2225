// The vision runtime: camera rows to ingest tasks, fingerprints, ring folder
// names, logins, clock readings and live requests.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/locked.hpp"
#include "base/path_text.hpp"
#include "base/siphash.hpp"
#include "base/stoppable_task.hpp"
#include "base/text.hpp"
#include "camera/video_source.hpp"
#include "config/config.hpp"
#include "config/pairing.hpp"
#include "config/paths.hpp"
#include "vision/vision_ingest.hpp"
#include "vision/vision_ingest/source_ingest.hpp"

namespace plenwarth {
namespace {

// The salt of the login's hash in a fingerprint (never leaves the process).
constexpr std::string_view kFingerprintSalt = "vision-fp-1";
static_assert(kFingerprintSalt.size() == 11);

// Absent and empty must hash differently: absent feeds a zero word, present feeds a 1 and then the
// text, even when that text is empty.
void optional_text(SipHash13& h, const std::optional<std::string>& v) {
    if (!v) {
        h.u64(0);
        return;
    }
    h.u8(1).text(*v);
}

}  // namespace

// ---- rows ------------------------------------------------------------------

VisionSourceSpec VisionCameraRow::to_spec(std::optional<RtspCredentials> credentials) const {
    VisionSourceSpec spec;
    spec.camera_id = id;
    spec.source_type = source_type;
    // A blank code means ONVIF; any other code is kept as written, blanks around it included.
    spec.adapter_code =
        trim(adapter_code).empty() ? std::string(kAdapterGenericOnvifRtsp) : adapter_code;
    // The spec has no absent state for this address, so a missing one and an empty one give the
    // same fingerprint.
    spec.source_ref = source_ref.value_or("");
    spec.nvr_host = nvr_host;
    spec.stream_sub = stream_sub;
    spec.stream_main = stream_main;
    spec.credentials = std::move(credentials);
    spec.channel_no = channel_no;
    return spec;
}

// Only the part between the scheme and the first slash is searched. For user:pw@host/a that is
// user:pw@host, which has a login; for host/a@b it is host, which has none. An address without a
// scheme is read from its start.
bool row_address_has_login(std::string_view address) {
    address = trim(address);
    std::size_t from = 0;
    if (auto sep = address.find("://"); sep != std::string_view::npos) from = sep + 3;
    const std::string_view rest = address.substr(from);
    const std::string_view authority = rest.substr(0, rest.find('/'));
    return authority.find('@') != std::string_view::npos;
}

std::optional<std::string> row_refusal_note(const VisionCameraRow& row) {
    for (const auto* field : {&row.source_ref, &row.stream_sub, &row.stream_main}) {
        if (*field && row_address_has_login(**field)) return std::string(kRowLoginRefusalNote);
    }
    return std::nullopt;
}

// ---- names and fingerprints -------------------------------------------------

std::string ring_dir_name(std::string_view camera_id) {
    // Letters, digits, '-' and '_' stay and the rest becomes underscores, so the result has no
    // separator or dot and names one folder directly below the ring root. For example "cam 1/é"
    // becomes "cam_1__". An empty id gives "unknown".
    std::string out;
    for (std::size_t i = 0; i < camera_id.size();) {
        const auto c = static_cast<unsigned char>(camera_id[i]);
        if (c < 0x80) {
            const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '-' || c == '_';
            out += keep ? static_cast<char>(c) : '_';
            ++i;
            continue;
        }
        // One character of several bytes: one underscore. A stray byte counts alone.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // Counts only the continuation bytes really present, so a character cut short does not
        // swallow the one after it.
        std::size_t n = 1;
        while (n < len && i + n < camera_id.size() &&
               (static_cast<unsigned char>(camera_id[i + n]) & 0xC0) == 0x80)
            ++n;
        out += '_';
        i += n;
    }
    return out.empty() ? "unknown" : out;
}

std::filesystem::path ring_dir_for(const std::filesystem::path& ring_root,
                                   std::string_view camera_id) {
    return ring_root / ring_dir_name(camera_id);
}

// Hashes what an ingest task was started with. set_rows compares the result with that of the
// running task and restarts on a difference, so a new spec or settings field that affects the task
// has to be fed in here too.
std::string spec_fingerprint(const VisionSourceSpec& spec, const IngestSettings& settings) {
    SipHash13 h;
    h.text(spec.camera_id).text(spec.source_type).text(spec.adapter_code);
    optional_text(h, spec.nvr_host);
    if (spec.channel_no) {
        h.u8(1).u32(static_cast<std::uint32_t>(*spec.channel_no));
    } else {
        h.u64(0);
    }
    h.text(spec.source_ref);
    optional_text(h, spec.stream_sub);
    optional_text(h, spec.stream_main);
    if (spec.credentials) {
        std::string token = spec.credentials->username;
        // The zero byte separates the two parts; without it "ab" with "c" and "a" with "bc" would
        // give the same token.
        token += '\0';
        token += spec.credentials->password;
        h.text(hash_token(kFingerprintSalt, token));
    } else {
        h.text("none");
    }
    // The settings are part of the hash because a task works on its own copy of them and sees new
    // values only by being restarted.
    h.u32(settings.segment_seconds).u64(static_cast<std::uint64_t>(settings.ring_seconds));
    h.bytes(settings.ring_root.native());
    return fmt::format("{:016x}", h.finish());
}

// ---- the runtime ---------------------------------------------------------------

struct VisionRuntime::Slot {
    // Taken when the task was started and not changed afterwards.
    std::string fingerprint;
    // Shared with the task, so either side can let go first: a task still ending can write its
    // status after the slot is gone.
    std::shared_ptr<Guarded<VisionSourceStatus>> status;
    StoppableTask task;
};

// The default adapter is built from clock_, not from the moved-out parameter, so clock_ must be
// declared before onvif_ in the class: members initialise in declaration order.
VisionRuntime::VisionRuntime(IngestSettings settings, bool enabled, bool dev_sources,
                             std::shared_ptr<Clock> clock, std::shared_ptr<OnvifAdapter> onvif,
                             IngestHooks hooks)
    : clock_(std::move(clock)),
      hooks_(std::move(hooks)),
      onvif_(onvif ? std::move(onvif) : std::make_shared<OnvifAdapter>(clock_)),
      enabled_(enabled),
      dev_sources_(dev_sources),
      settings_(std::move(settings)) {}

// Defined here because destroying the slots needs the complete Slot type, which only this source
// file has.
VisionRuntime::~VisionRuntime() = default;

// A runtime has to be owned by a shared_ptr, since set_rows calls shared_from_this for its tasks.
std::shared_ptr<VisionRuntime> VisionRuntime::create(IngestSettings settings, bool enabled,
                                                     bool dev_sources, std::shared_ptr<Clock> clock,
                                                     std::shared_ptr<OnvifAdapter> onvif,
                                                     IngestHooks hooks) {
    return std::shared_ptr<VisionRuntime>(new VisionRuntime(std::move(settings), enabled,
                                                            dev_sources, std::move(clock),
                                                            std::move(onvif), std::move(hooks)));
}

std::optional<std::filesystem::path> VisionRuntime::resolve_tool() const {
    return hooks_.resolve_tool ? hooks_.resolve_tool() : resolve_ffmpeg_program_verified();
}

// Reads the system clock and not clock_, because the times compared with it come from an outside
// process and the file system. The hook can replace it.
UtcTime VisionRuntime::tool_now() const {
    return hooks_.tool_now ? hooks_.tool_now() : system_clock()->now();
}

std::shared_ptr<VisionRuntime> VisionRuntime::from_hub_config(const HubConfig& config,
                                                              std::shared_ptr<Clock> clock) {
    const auto dir = config_dir();
    IngestSettings settings{dir / "vision-ring", config.vision.ring_seconds,
                            config.vision.segment_seconds};
    // The clock is copied here, as it is moved into create afterwards.
    auto onvif = OnvifAdapter::with_persistence(dir, clock);
    return create(std::move(settings), config.vision.enabled, config.vision.dev_sources_enabled,
                  std::move(clock), std::move(onvif));
}

std::string VisionRuntime::analysis_note() {
    return "分析输入由检测运行时消费（子码流抽帧检测，D107 检测批）";
}

IngestSettings VisionRuntime::settings() const {
    std::shared_lock lock(settings_mutex_);
    return settings_;
}

// The ONVIF code must yield the runtime's own adapter: its cache is the one that live resolution
// reads and fills and that the ingest task refreshes.
std::shared_ptr<const VisionAdapter> VisionRuntime::adapter_for(std::string_view code,
                                                                bool dev_sources) const {
    if (trim(code) == kAdapterGenericOnvifRtsp) return onvif_;
    return vision_adapter_by_code(code, dev_sources);
}

// Only stores the values. Running tasks keep their copies until the next set_rows sees other
// fingerprints, or stops them because ingest was disabled. The ring root stays as it was.
void VisionRuntime::configure(std::int64_t ring_seconds, std::uint32_t segment_seconds,
                              bool enabled, bool dev_sources) {
    enabled_.store(enabled);
    dev_sources_.store(dev_sources);
    std::unique_lock lock(settings_mutex_);
    settings_.ring_seconds = ring_seconds;
    settings_.segment_seconds = segment_seconds;
}

// Replaces the whole set, so a camera missing from the map loses its login. Live resolution uses
// the new logins at once, the ingest tasks after the next set_rows.
void VisionRuntime::set_secrets(std::map<std::string, RtspCredentials> secrets) {
    std::lock_guard lock(mutex_);
    secrets_.clear();
    for (auto& [id, creds] : secrets) secrets_.emplace(id, std::move(creds));
}

// report_clock holds this mutex shared while it calls, so this waits for calls under way and the
// old callback is not running once it returns. For the same reason a callback must not set a
// callback itself.
void VisionRuntime::set_clock_callback(ClockCallback callback) {
    std::unique_lock lock(callback_mutex_);
    callback_ = std::move(callback);
}

// Brings the tasks in line with the rows: work out what should run, stop what no longer fits,
// start what is missing. Repeating it with the same rows leaves running tasks alone but starts
// finished ones again, which is how a camera recovers after a final error.
void VisionRuntime::set_rows(std::vector<VisionCameraRow> rows) {
    // Both are read before mutex_ is taken, so the settings lock is never requested while mutex_
    // is held here.
    const bool enabled = is_enabled();
    const IngestSettings settings = this->settings();
    std::lock_guard lock(mutex_);
    rows_ = std::move(rows);

    struct Wanted {
        VisionSourceSpec spec;
        std::string fingerprint;
    };
    std::map<std::string, Wanted, std::less<>> wanted;
    if (enabled) {
        for (const auto& row : rows_) {
            // Leaving the row out of the wanted set is enough to stop a task it already has.
            if (row.status == "disabled" || row.refusal_note) continue;
            std::optional<RtspCredentials> creds;
            if (auto it = secrets_.find(row.id); it != secrets_.end()) creds = it->second;
            auto spec = row.to_spec(std::move(creds));
            auto fp = spec_fingerprint(spec, settings);
            // For rows with the same id the last one wins.
            wanted.insert_or_assign(row.id, Wanted{std::move(spec), std::move(fp)});
        }
    }

    // Not wanted, changed, or ended by itself: stop (the stop request kills
    // the task's tool at once) and let go.
    for (auto it = slots_.begin(); it != slots_.end();) {
        auto w = wanted.find(it->first);
        if (w == wanted.end() || w->second.fingerprint != it->second->fingerprint ||
            it->second->task.finished()) {
            it->second->task.request_stop();
            it = slots_.erase(it);
        } else {
            ++it;
        }
    }

    for (auto& [id, w] : wanted) {
        // What is left in the slots at this point is unchanged and was still running when checked.
        if (slots_.contains(id)) continue;
        VisionSourceStatus st;
        st.camera_id = id;
        st.adapter_code = w.spec.adapter_code;
        st.ring_dir = path_text(ring_dir_for(settings.ring_root, id));
        st.analysis_note = analysis_note();
        auto status = std::make_shared<Guarded<VisionSourceStatus>>(std::move(st));
        auto slot = std::make_unique<Slot>();
        slot->fingerprint = w.fingerprint;
        slot->status = status;
        // The task gets copies of spec and settings, so later changes cannot reach it halfway. The
        // self pointer keeps the runtime alive while the task holds it.
        slot->task = StoppableTask([spec = w.spec, settings, self = shared_from_this(),
                                    status](std::stop_token stop) mutable {
            run_source_ingest(std::move(spec), settings, self, status, stop);
        });
        slots_.emplace(id, std::move(slot));
    }
}

std::vector<VisionCameraRow> VisionRuntime::rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
}

void VisionRuntime::report_clock(ClockReport report) {
    {
        std::lock_guard lock(mutex_);
        // Copied into the map first, because the callback below receives the original by move.
        clocks_.insert_or_assign(report.camera_id, report);
    }
    // mutex_ is released by now, so the callback may ask the runtime for rows, status or clock
    // readings without a deadlock.
    std::shared_lock lock(callback_mutex_);
    if (callback_) callback_(std::move(report));
}

std::optional<ClockReport> VisionRuntime::clock_report(std::string_view camera_id) const {
    std::lock_guard lock(mutex_);
    auto it = clocks_.find(camera_id);
    if (it == clocks_.end()) return std::nullopt;
    return it->second;
}

// Takes the shared status under mutex_ and reads it after release, so a wait for the status guard
// does not hold up the whole runtime.
std::optional<VisionSourceStatus> VisionRuntime::status(std::string_view camera_id) const {
    std::shared_ptr<Guarded<VisionSourceStatus>> status;
    {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(camera_id);
        if (it == slots_.end()) return std::nullopt;
        status = it->second->status;
    }
    return status->get();
}

std::vector<std::string> VisionRuntime::slot_ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& [id, slot] : slots_) ids.push_back(id);
    return ids;
}

// Nullopt means there is no slot. True means the task has ended but its slot is still there, which
// lasts until the next set_rows or shutdown.
std::optional<bool> VisionRuntime::task_finished(std::string_view camera_id) const {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(camera_id);
    if (it == slots_.end()) return std::nullopt;
    return it->second->task.finished();
}

// Nothing is restarted here. The monitor loop of a USB camera compares the stored request with the
// one its tool was started with and restarts the tool on a difference.
void VisionRuntime::set_live_request(std::string_view camera_id, LiveRequest request) {
    std::lock_guard lock(mutex_);
    live_requests_.insert_or_assign(std::string(camera_id), std::move(request));
}

std::optional<LiveRequest> VisionRuntime::live_request(std::string_view camera_id) const {
    std::lock_guard lock(mutex_);
    auto it = live_requests_.find(camera_id);
    if (it == live_requests_.end()) return std::nullopt;
    return it->second;
}

void VisionRuntime::clear_live_request_by_session(std::string_view session_id) {
    std::lock_guard lock(mutex_);
    // Goes by session and not by camera, so a session with requests on two cameras loses both; an
    // unknown session changes nothing.
    std::erase_if(live_requests_,
                  [&](const auto& entry) { return entry.second.session_id == session_id; });
}

void VisionRuntime::clear_all_live_requests() {
    std::lock_guard lock(mutex_);
    live_requests_.clear();
}

// Disabled and refused rows are returned as well, unlike in resolve_live_stream, so a caller that
// cares has to look at the row. A missing login leaves credentials empty.
std::optional<VisionRuntime::RowWithLogin> VisionRuntime::row_with_login(
    std::string_view camera_id) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : rows_) {
        if (r.id != camera_id) continue;
        RowWithLogin out{r, std::nullopt};
        if (auto it = secrets_.find(camera_id); it != secrets_.end()) out.credentials = it->second;
        return out;
    }
    return std::nullopt;
}

Result<std::vector<std::string>> VisionRuntime::analysis_args_for(
    const VisionSourceSpec& spec) const {
    // Read once, so validation and adapter choice agree even if configure runs in between.
    const bool dev = dev_sources();
    if (auto ok = spec.validate(dev); !ok) return fail(ok.error());
    auto adapter = adapter_for(spec.adapter_code, dev);
    if (!adapter) return fail(fmt::format("不认识的接入方式「{}」", spec.adapter_code));
    const auto caps = adapter->capabilities();
    if (!caps.sub_stream && !caps.main_stream)
        return fail("这台摄像头没有可用的码流，分析输入不可用");
    return adapter->input_args(spec, false);
}

void VisionRuntime::shutdown_for_tests(std::chrono::milliseconds limit) {
    // The slots are moved out so that the waits run without mutex_; a task on its way out may
    // still need it, for instance to report a clock reading.
    std::map<std::string, std::unique_ptr<Slot>, std::less<>> slots;
    {
        std::lock_guard lock(mutex_);
        slots.swap(slots_);
    }
    // All tasks are asked to stop before the first wait, so they end side by side. The limit
    // applies to each wait: four stuck tasks with 2 s each can take 8 s.
    for (auto& [id, slot] : slots) slot->task.request_stop();
    for (auto& [id, slot] : slots) slot->task.wait_finished(*system_clock(), limit);
}

}  // namespace plenwarth
