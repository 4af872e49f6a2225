#include "packvideo/cloud/b3_download.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <stop_token>
#include <system_error>

#include "base/async_wait.hpp"
#include "base/atomic_file.hpp"
#include "base/fmt_format.hpp"
#include "base/log_field.hpp"
#include "base/panic.hpp"
#include "base/path_text.hpp"
#include "base/private_dir.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "camera/video_source.hpp"
#include "packvideo/cloud/b3_bundle.hpp"
#include "packvideo/cloud/b3_report.hpp"
#include "packvideo/cloud/b3_runtime.hpp"
#include "packvideo/cloud/b3_window.hpp"
#include "packvideo/dezizidado/cmdline.hpp"

namespace plenwarth {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Backstops of the tool's short runs.
constexpr std::chrono::seconds kProbeLimit{60};
constexpr std::chrono::seconds kFiltersLimit{10};
// Frames looked at in one go while waiting (the inbox holds at most 256).
constexpr int kFramesPerLook = 512;

asio::awaitable<void> report_via(cloud::MachineApi api, std::string id, std::string status,
                                 std::optional<std::string> error,
                                 std::optional<std::uint64_t> total,
                                 std::optional<std::uint64_t> transferred) {
    std::optional<std::string_view> error_view;
    if (error) error_view = *error;
    // The outcome is not looked at: a lost report changes nothing here.
    (void)co_await b3_post_status(api, id, status, error_view, total, transferred);
}

// The "failed" report of a session, then its slot released.
asio::awaitable<void> fail_session(const B3DownloadDeps& deps, std::string id, std::string text) {
    co_await deps.report(id, "failed", std::move(text), std::nullopt, std::nullopt);
    deps.handle->b3_unmark(id);
}

struct BundleState {
    std::optional<Result<fs::path>> result;
    std::optional<std::string> fault;  // the task ended abnormally
    Notify done;
};

// Requests the stop when the download ends, whichever way.
struct StopOnExit {
    std::stop_source source;
    ~StopOnExit() { source.request_stop(); }
};

}  // namespace

B3StatusReport b3_machine_status_report(cloud::MachineApi api) {
    return [api = std::move(api)](
               std::string id, std::string status, std::optional<std::string> error,
               std::optional<std::uint64_t> total, std::optional<std::uint64_t> transferred) {
        return report_via(api, std::move(id), std::move(status), std::move(error), total,
                          transferred);
    };
}

double probe_duration_secs(const fs::path& tool, const SegmentFile& segment,
                           const SegmentFile* next, std::uint32_t segment_seconds) {
    auto run =
        run_process({.argv = {path_text(tool), "-hide_banner", "-i", path_text(segment.path)},
                     .timeout = kProbeLimit});
    if (run) {
        if (auto d = parse_ffmpeg_duration(lossy_utf8(run->err)); d && *d > 0.05) return *d;
    }
    const UtcTime cap = segment.start + std::chrono::seconds{2 * std::int64_t{segment_seconds}};
    const UtcTime end = std::min(infer_end(segment, next, segment_seconds), cap);
    return b3_secs_between(segment.start, end);
}

bool ffmpeg_has_export_watermark_filters(const fs::path& tool) {
    auto run = run_process(
        {.argv = {path_text(tool), "-hide_banner", "-filters"}, .timeout = kFiltersLimit});
    if (!run) return false;
    const std::string listing = lossy_utf8(run->out);
    for (std::string_view f : {"drawtext", "overlay", "scale2ref", "format", "colorchannelmixer"})
        if (!ffmpeg_has_filter(listing, f)) return false;
    return true;
}

namespace {

// What the checks of a claim found: its kind, its window and range, the
// segments it covers, the tool and the clip of their time axis.
struct CheckedDownload {
    std::string kind;
    std::optional<UtcTime> window_opened;
    std::optional<UtcTime> window_closed;
    B3Range range;
    std::vector<SegmentFile> selected;
    fs::path tool;
    B3Cut cut;
};

// Checks the claim against what the station holds: the session id, the
// range, the relay, the recording, the tool and its filters, the clip. The
// failure text of the first check that fails.
asio::awaitable<Result<CheckedDownload>> check_download(const B3DownloadDeps& deps,
                                                        const ClaimedSession& s, Clock& clock) {
    const std::uint32_t secs = deps.segment_seconds;
    CheckedDownload c;
    c.kind = s.download_kind.value_or("window");
    if (!is_single_path_component(s.session_id))
        co_return std::unexpected(std::string(kB3BadSessionId));
    c.window_opened = parse_claim_ts(s.window_opened_at);
    c.window_closed = parse_claim_ts(s.window_closed_at);
    auto range = b3_resolve_range(c.kind, parse_claim_ts(s.range_start_at),
                                  parse_claim_ts(s.range_end_at), c.window_opened, c.window_closed);
    if (!range) co_return std::unexpected(range.error());
    c.range = *range;
    if (!s.relay) co_return std::unexpected(std::string(kB3NoRelay));
    c.selected = co_await run_blocking([&] {
        const auto live = live_segments(scan_segments(deps.segments_dir), clock.now(), secs);
        std::vector<SegmentFile> out;
        for (const SegmentFile* p : overlapping_segments(live, c.range.start, c.range.end, secs))
            out.push_back(*p);
        return out;
    });
    if (c.selected.empty()) co_return std::unexpected(std::string(kB3RecordingGone));
    const std::optional<fs::path> tool =
        co_await run_blocking([] { return resolve_ffmpeg_program_verified(); });
    if (!tool) co_return std::unexpected(std::string(kB3NoTool));
    c.tool = *tool;
    const bool filters_ok =
        co_await run_blocking([&] { return ffmpeg_has_export_watermark_filters(c.tool); });
    if (!filters_ok) co_return std::unexpected(std::string(kB3NoWatermarkFilters));
    const std::vector<B3AxisEntry> axis = co_await run_blocking([&] {
        std::vector<B3AxisEntry> out;
        for (std::size_t i = 0; i < c.selected.size(); ++i) {
            const SegmentFile* next = i + 1 < c.selected.size() ? &c.selected[i + 1] : nullptr;
            out.push_back(
                {c.selected[i].start, probe_duration_secs(c.tool, c.selected[i], next, secs)});
        }
        return out;
    });
    auto cut = b3_clip_axis(axis, c.range.start, c.range.end);
    if (!cut) co_return std::unexpected(cut.error());
    c.cut = *cut;
    co_return c;
}

// What the bundle task is given: the checked claim, its names and its
// private work folder.
B3BundleInput bundle_input(const B3DownloadDeps& deps, const ClaimedSession& s,
                           const CheckedDownload& c, const B3DownloadNames& names,
                           std::shared_ptr<PrivateDir> work) {
    B3BundleInput input;
    input.tool_program = c.tool;
    input.segments = c.selected;
    input.watermark_text = s.watermark.text;
    input.session_id = s.session_id;
    input.download_kind = c.kind;
    input.api = deps.api;
    input.window_id = s.window_id;
    input.shipment_no = s.shipment_no.value_or(std::string(kB3DefaultNamePrefix));
    input.hub_id = deps.api ? deps.api->hub_id() : std::string();
    input.video_entry_name = names.video_entry;
    input.event_id = s.event_id;
    input.event_type = s.event_type;
    input.event_at = s.event_at;
    input.axis_start = c.cut.offset;
    input.axis_dur = c.cut.duration;
    input.range_start_at = c.range.start;
    input.range_end_at = c.range.end;
    input.window_opened_at = c.window_opened;
    input.window_closed_at = c.window_closed;
    input.work_dir = std::move(work);
    return input;
}

// Starts the bundle task; `state` learns how it ended.
void start_bundle(const asio::any_io_executor& executor, B3BundleInput input,
                  std::shared_ptr<Clock> clock, std::stop_token stop,
                  std::shared_ptr<BundleState> state) {
    auto on_bundle_end = [state](std::exception_ptr e, Result<fs::path> r) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (...) {
                state->fault = current_panic_message();
            }
        } else {
            state->result = std::move(r);
        }
        state->done.notify();
    };
    asio::co_spawn(executor, b3_build_bundle(std::move(input), std::move(clock), std::move(stop)),
                   std::move(on_bundle_end));
}

// How the wait for the bundle and the viewer ended: the bundle, when it was
// made, and the failure text, when the wait failed.
struct BundleWait {
    std::optional<fs::path> bundle;
    std::optional<std::string> failure;
};

// Waits, up to kB3BundleDeadline, until the bundle is made and the viewer
// has joined; fails when either fails first.
asio::awaitable<BundleWait> wait_bundle_and_viewer(RelayConn& conn, BundleState& state,
                                                   Clock& clock) {
    using namespace asio::experimental::awaitable_operators;
    const MonoTime deadline = clock.mono() + kB3BundleDeadline;
    bool joined = false;
    BundleWait w;
    for (;;) {
        if (!w.bundle && state.result) {
            if (*state.result)
                w.bundle = **state.result;
            else
                w.failure = state.result->error();
        } else if (!w.bundle && state.fault) {
            w.failure = "组包任务异常：" + *state.fault;
        }
        for (int i = 0; i < kFramesPerLook && !joined && !w.failure; ++i) {
            auto f = conn.try_next();
            if (!f) break;
            if (f->kind == RelayFrame::Kind::Text) {
                const RelayCtl ctl = parse_relay_ctl(f->text);
                if (ctl.kind == RelayCtl::Kind::PeerJoined) joined = true;
                if (ctl.kind == RelayCtl::Kind::PeerTimeout)
                    w.failure = std::string(kB3ViewerNeverCame);
            } else if (f->kind == RelayFrame::Kind::Close || f->kind == RelayFrame::Kind::End) {
                w.failure = std::string(kB3ViewerGone);
            }
        }
        if (w.failure || (joined && w.bundle)) co_return w;
        const MonoTime now = clock.mono();
        if (now >= deadline) {
            w.failure = std::string(kB3WaitTimedOut);
            co_return w;
        }
        const auto left = deadline - now;
        if (!joined && !w.bundle) {
            co_await (async_wait(state.done, clock, left) || conn.wait_frame(left));
        } else if (!joined) {
            co_await conn.wait_frame(left);
        } else {
            co_await async_wait(state.done, clock, left);
        }
    }
}

// Sends the open file `fd` in chunks, reporting progress every
// kB3ProgressBytes or kB3ProgressSpan. The bytes sent, or nothing when a
// read or a send failed.
asio::awaitable<std::optional<std::uint64_t>> send_chunks(const B3DownloadDeps& deps,
                                                          const std::string& id, RelayConn& conn,
                                                          int fd, Clock& clock) {
    std::string buf(kRelayChunkBytes, '\0');
    std::uint64_t sent = 0;
    std::uint64_t at_report = 0;
    MonoTime last_report = clock.mono();
    // Bounded by the file: every turn sends at least one byte or ends.
    for (;;) {
        const ssize_t n = co_await run_blocking([&] {
            ssize_t r;
            do {
                r = ::read(fd, buf.data(), buf.size());
            } while (r < 0 && errno == EINTR);
            return r;
        });
        if (n < 0) co_return std::nullopt;
        if (n == 0) co_return sent;
        const Status chunk_sent =
            co_await conn.send_binary(buf.data(), static_cast<std::size_t>(n));
        if (!chunk_sent) co_return std::nullopt;
        sent += static_cast<std::uint64_t>(n);
        // The relay's frames during the transfer mean nothing to a download;
        // taking them keeps the reader (and its ping answers) going.
        for (int i = 0; i < kFramesPerLook; ++i) {
            auto f = conn.try_next();
            if (!f || f->kind == RelayFrame::Kind::Close || f->kind == RelayFrame::Kind::End) break;
        }
        const MonoTime now = clock.mono();
        if (sent - at_report >= kB3ProgressBytes || now - last_report >= kB3ProgressSpan) {
            co_await deps.report(id, "active", std::nullopt, std::nullopt, sent);
            deps.handle->b3_download_stamp();
            last_report = now;
            at_report = sent;
        }
    }
}

// Sends the bundle: its name and size first (the session turns "active"),
// then its bytes. The bytes sent, or nothing when the transfer broke.
asio::awaitable<std::optional<std::uint64_t>> send_bundle(const B3DownloadDeps& deps,
                                                          const std::string& id, RelayConn& conn,
                                                          const fs::path& file,
                                                          const std::string& delivered,
                                                          Clock& clock) {
    const std::uint64_t size = co_await run_blocking([&] {
        std::error_code ec;
        const auto n = fs::file_size(file, ec);
        return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(n);
    });
    std::string meta = relay_frame_text(relay_download_meta(delivered, size));
    const Status meta_sent = co_await conn.send_text(std::move(meta));
    if (!meta_sent) co_return std::nullopt;
    co_await deps.report(id, "active", std::nullopt, size, std::uint64_t{0});
    deps.handle->b3_download_stamp();

    const int fd =
        co_await run_blocking([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) co_return std::nullopt;
    const std::optional<std::uint64_t> sent = co_await send_chunks(deps, id, conn, fd, clock);
    ::close(fd);
    co_return sent;
}

// Sends the end frame and waits, up to kB3AckWait, for the viewer's
// acknowledgement; true when it came.
asio::awaitable<bool> end_and_wait_ack(RelayConn& conn, Clock& clock) {
    std::string end_frame = relay_frame_text(relay_end_frame("eof"));
    (void)co_await conn.send_text(std::move(end_frame));
    const MonoTime ack_deadline = clock.mono() + kB3AckWait;
    // Bounded by the deadline; each turn takes one frame.
    for (;;) {
        auto f = co_await conn.next_until(ack_deadline);
        if (!f) co_return false;
        if (f->kind == RelayFrame::Kind::Text) {
            if (parse_relay_ctl(f->text).kind == RelayCtl::Kind::EndAck) co_return true;
            continue;
        }
        if (f->kind == RelayFrame::Kind::Binary) continue;
        co_return false;
    }
}

}  // namespace

asio::awaitable<void> b3_download_one(B3DownloadDeps deps, ClaimedSession s) {
    const auto& handle = deps.handle;
    const std::shared_ptr<Clock> clock = handle->clock();
    const std::string id = s.session_id;

    // g++ 12 may destroy a temporary of a full-expression holding a co_await
    // twice: such expressions here hold no temporary with a destructor that
    // matters (blocking jobs capture by reference, handlers are named).
    Result<CheckedDownload> checked = co_await check_download(deps, s, *clock);
    if (!checked) {
        co_await fail_session(deps, id, std::move(checked.error()));
        co_return;
    }

    auto connected =
        co_await RelayConn::connect(s.relay->url, s.relay->hub_token, clock, deps.relay_limits);
    if (!connected) {
        spdlog::warn("dezizidado: 批三 download {} 连中继失败：{}", log_field(id),
                     connected.error());
        co_await fail_session(deps, id, std::string(kB3RelayUnreachable));
        co_return;
    }
    std::unique_ptr<RelayConn> conn = std::move(*connected);

    // The bundle is made while the viewer comes.
    const std::string prefix = b3_name_prefix(s.shipment_no);
    const B3DownloadNames names =
        b3_download_names(checked->kind, prefix, s.event_type, parse_claim_ts(s.event_at),
                          checked->window_opened, checked->range.start);
    auto made =
        co_await run_blocking([&] { return PrivateDir::create(kB3TempPrefix, deps.temp_base); });
    if (!made) {
        conn->drop();
        co_await fail_session(deps, id, "组包准备失败：" + made.error());
        co_return;
    }
    auto work = std::make_shared<PrivateDir>(std::move(*made));
    auto state = std::make_shared<BundleState>();
    StopOnExit stop;
    const auto executor = co_await asio::this_coro::executor;
    B3BundleInput input = bundle_input(deps, s, *checked, names, work);
    start_bundle(executor, std::move(input), clock, stop.source.get_token(), state);
    BundleWait waited = co_await wait_bundle_and_viewer(*conn, *state, *clock);
    if (waited.failure) {
        stop.source.request_stop();
        if (waited.bundle) remove_quietly(*waited.bundle);
        work.reset();  // the folder goes once the bundle task lets go too
        conn->drop();
        co_await fail_session(deps, id, std::move(*waited.failure));
        co_return;
    }

    const fs::path file = *waited.bundle;
    const std::optional<std::uint64_t> sent =
        co_await send_bundle(deps, id, *conn, file, names.delivered, *clock);
    if (!sent) {
        remove_quietly(file);
        work.reset();
        conn->drop();
        co_await fail_session(deps, id, std::string(kB3ViewerGone));
        co_return;
    }

    const bool acked = co_await end_and_wait_ack(*conn, *clock);
    remove_quietly(file);
    work.reset();
    if (acked)
        co_await deps.report(id, "ended", std::nullopt, std::nullopt, *sent);
    else
        co_await deps.report(id, "failed", std::string(kB3NoAck), std::nullopt, std::nullopt);
    co_await conn->close();
    handle->b3_unmark(id);
}

B3LaneWork b3_download_lane_work(B3DownloadDeps deps) {
    B3LaneWork work;
    work.spawn = [](asio::awaitable<void> task) { b3_spawn(std::move(task)); };
    work.report_failed = [report = deps.report](std::string id, std::string error) {
        return report(std::move(id), "failed", std::move(error), std::nullopt, std::nullopt);
    };
    work.download_one = [deps = std::move(deps)](ClaimedSession session) {
        return b3_download_one(deps, std::move(session));
    };
    return work;
}

B3DownloadLane b3_download_lane(const cloud::MachineApi& api,
                                std::shared_ptr<DeziZidadoHandle> handle,
                                const std::filesystem::path& segments_root,
                                std::uint32_t segment_seconds) {
    B3DownloadDeps deps;
    deps.api = api;
    deps.handle = handle;
    deps.segments_dir = segments_root;
    deps.segment_seconds = segment_seconds;
    deps.report = b3_machine_status_report(api);
    const B3LaneWork work = b3_download_lane_work(std::move(deps));
    B3DownloadLane lane;
    lane.watchdog = [handle, work](std::stop_token stop) {
        // Runs where the lane's workers run; the round waits for it (one
        // status report at most, none once the round is stopped).
        auto done = asio::co_spawn(b3_executor(), b3_download_watchdog(handle, work, stop),
                                   asio::use_future);
        (void)done.get();
    };
    lane.busy = [handle] { return b3_download_lane_busy(*handle); };
    lane.hand_over = [handle, work](ClaimedSession session) {
        b3_hand_over_download(handle, std::move(session), work);
    };
    return lane;
}

}  // namespace plenwarth
