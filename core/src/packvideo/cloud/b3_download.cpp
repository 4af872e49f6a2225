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

asio::awaitable<void> b3_download_one(B3DownloadDeps deps, ClaimedSession s) {
    using namespace asio::experimental::awaitable_operators;
    const auto& handle = deps.handle;
    const std::shared_ptr<Clock> clock = handle->clock();
    const std::string id = s.session_id;
    const std::string kind = s.download_kind.value_or("window");
    const std::uint32_t secs = deps.segment_seconds;

    // ---- checking ----------------------------------------------------------------
    if (!is_single_path_component(id)) {
        co_await fail_session(deps, id, std::string(kB3BadSessionId));
        co_return;
    }
    const auto window_opened = parse_claim_ts(s.window_opened_at);
    const auto window_closed = parse_claim_ts(s.window_closed_at);
    const auto range =
        b3_resolve_range(kind, parse_claim_ts(s.range_start_at), parse_claim_ts(s.range_end_at),
                         window_opened, window_closed);
    if (!range) {
        co_await fail_session(deps, id, range.error());
        co_return;
    }
    if (!s.relay) {
        co_await fail_session(deps, id, std::string(kB3NoRelay));
        co_return;
    }
    std::vector<SegmentFile> selected = co_await run_blocking([&] {
        const auto live = live_segments(scan_segments(deps.segments_dir), clock->now(), secs);
        std::vector<SegmentFile> out;
        for (const SegmentFile* p : overlapping_segments(live, range->start, range->end, secs))
            out.push_back(*p);
        return out;
    });
    if (selected.empty()) {
        co_await fail_session(deps, id, std::string(kB3RecordingGone));
        co_return;
    }
    const std::optional<fs::path> tool =
        co_await run_blocking([] { return resolve_ffmpeg_program_verified(); });
    if (!tool) {
        co_await fail_session(deps, id, std::string(kB3NoTool));
        co_return;
    }
    const bool filters_ok =
        co_await run_blocking([&] { return ffmpeg_has_export_watermark_filters(*tool); });
    if (!filters_ok) {
        co_await fail_session(deps, id, std::string(kB3NoWatermarkFilters));
        co_return;
    }
    const std::vector<B3AxisEntry> axis = co_await run_blocking([&] {
        std::vector<B3AxisEntry> out;
        for (std::size_t i = 0; i < selected.size(); ++i) {
            const SegmentFile* next = i + 1 < selected.size() ? &selected[i + 1] : nullptr;
            out.push_back({selected[i].start, probe_duration_secs(*tool, selected[i], next, secs)});
        }
        return out;
    });
    const auto cut = b3_clip_axis(axis, range->start, range->end);
    if (!cut) {
        co_await fail_session(deps, id, cut.error());
        co_return;
    }

    // ---- connecting ----------------------------------------------------------------
    auto connected =
        co_await RelayConn::connect(s.relay->url, s.relay->hub_token, clock, deps.relay_limits);
    if (!connected) {
        spdlog::warn("dezizidado: 批三 download {} 连中继失败：{}", log_field(id),
                     connected.error());
        co_await fail_session(deps, id, std::string(kB3RelayUnreachable));
        co_return;
    }
    std::unique_ptr<RelayConn> conn = std::move(*connected);

    // ---- waiting: the bundle and the viewer ------------------------------------------
    const std::string prefix = b3_name_prefix(s.shipment_no);
    const B3DownloadNames names = b3_download_names(
        kind, prefix, s.event_type, parse_claim_ts(s.event_at), window_opened, range->start);
    auto made =
        co_await run_blocking([&] { return PrivateDir::create(kB3TempPrefix, deps.temp_base); });
    if (!made) {
        conn->drop();
        co_await fail_session(deps, id, "组包准备失败：" + made.error());
        co_return;
    }
    auto work = std::make_shared<PrivateDir>(std::move(*made));
    B3BundleInput input;
    input.tool_program = *tool;
    input.segments = selected;
    input.watermark_text = s.watermark.text;
    input.session_id = id;
    input.download_kind = kind;
    input.api = deps.api;
    input.window_id = s.window_id;
    input.shipment_no = s.shipment_no.value_or(std::string(kB3DefaultNamePrefix));
    input.hub_id = deps.api ? deps.api->hub_id() : std::string();
    input.video_entry_name = names.video_entry;
    input.event_id = s.event_id;
    input.event_type = s.event_type;
    input.event_at = s.event_at;
    input.axis_start = cut->offset;
    input.axis_dur = cut->duration;
    input.range_start_at = range->start;
    input.range_end_at = range->end;
    input.window_opened_at = window_opened;
    input.window_closed_at = window_closed;
    input.work_dir = work;

    // g++ 12 may destroy a temporary of a full-expression holding a co_await
    // twice: such expressions here hold no temporary with a destructor that
    // matters (blocking jobs capture by reference, handlers are named).
    auto state = std::make_shared<BundleState>();
    StopOnExit stop;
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
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, b3_build_bundle(std::move(input), clock, stop.source.get_token()),
                   std::move(on_bundle_end));
    const MonoTime deadline = clock->mono() + kB3BundleDeadline;
    bool joined = false;
    std::optional<fs::path> bundle;
    std::optional<std::string> failure;
    for (;;) {
        if (!bundle && state->result) {
            if (*state->result)
                bundle = **state->result;
            else
                failure = state->result->error();
        } else if (!bundle && state->fault) {
            failure = "组包任务异常：" + *state->fault;
        }
        for (int i = 0; i < kFramesPerLook && !joined && !failure; ++i) {
            auto f = conn->try_next();
            if (!f) break;
            if (f->kind == RelayFrame::Kind::Text) {
                const RelayCtl ctl = parse_relay_ctl(f->text);
                if (ctl.kind == RelayCtl::Kind::PeerJoined) joined = true;
                if (ctl.kind == RelayCtl::Kind::PeerTimeout)
                    failure = std::string(kB3ViewerNeverCame);
            } else if (f->kind == RelayFrame::Kind::Close || f->kind == RelayFrame::Kind::End) {
                failure = std::string(kB3ViewerGone);
            }
        }
        if (failure || (joined && bundle)) break;
        const MonoTime now = clock->mono();
        if (now >= deadline) {
            failure = std::string(kB3WaitTimedOut);
            break;
        }
        const auto left = deadline - now;
        if (!joined && !bundle) {
            co_await (async_wait(state->done, *clock, left) || conn->wait_frame(left));
        } else if (!joined) {
            co_await conn->wait_frame(left);
        } else {
            co_await async_wait(state->done, *clock, left);
        }
    }
    if (failure) {
        stop.source.request_stop();
        if (bundle) remove_quietly(*bundle);
        work.reset();  // the folder goes once the bundle task lets go too
        conn->drop();
        co_await fail_session(deps, id, std::move(*failure));
        co_return;
    }

    // ---- sending ----------------------------------------------------------------------
    const fs::path file = *bundle;
    auto transfer_failed = [&]() -> asio::awaitable<void> {
        remove_quietly(file);
        work.reset();
        conn->drop();
        co_await fail_session(deps, id, std::string(kB3ViewerGone));
    };
    const std::uint64_t size = co_await run_blocking([&] {
        std::error_code ec;
        const auto n = fs::file_size(file, ec);
        return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(n);
    });
    std::string meta = relay_frame_text(relay_download_meta(names.delivered, size));
    const Status meta_sent = co_await conn->send_text(std::move(meta));
    if (!meta_sent) {
        co_await transfer_failed();
        co_return;
    }
    co_await deps.report(id, "active", std::nullopt, size, std::uint64_t{0});
    handle->b3_download_stamp();

    const int fd =
        co_await run_blocking([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        co_await transfer_failed();
        co_return;
    }
    std::string buf(kRelayChunkBytes, '\0');
    std::uint64_t sent = 0;
    std::uint64_t at_report = 0;
    MonoTime last_report = clock->mono();
    bool broken = false;
    // Bounded by the file: every turn sends at least one byte or ends.
    for (;;) {
        const ssize_t n = co_await run_blocking([&] {
            ssize_t r;
            do {
                r = ::read(fd, buf.data(), buf.size());
            } while (r < 0 && errno == EINTR);
            return r;
        });
        if (n < 0) {
            broken = true;
            break;
        }
        if (n == 0) break;
        const Status chunk_sent =
            co_await conn->send_binary(buf.data(), static_cast<std::size_t>(n));
        if (!chunk_sent) {
            broken = true;
            break;
        }
        sent += static_cast<std::uint64_t>(n);
        // The relay's frames during the transfer mean nothing to a download;
        // taking them keeps the reader (and its ping answers) going.
        for (int i = 0; i < kFramesPerLook; ++i) {
            auto f = conn->try_next();
            if (!f || f->kind == RelayFrame::Kind::Close || f->kind == RelayFrame::Kind::End) break;
        }
        const MonoTime now = clock->mono();
        if (sent - at_report >= kB3ProgressBytes || now - last_report >= kB3ProgressSpan) {
            co_await deps.report(id, "active", std::nullopt, std::nullopt, sent);
            handle->b3_download_stamp();
            last_report = now;
            at_report = sent;
        }
    }
    ::close(fd);
    if (broken) {
        co_await transfer_failed();
        co_return;
    }

    // ---- finishing -------------------------------------------------------------------
    std::string end_frame = relay_frame_text(relay_end_frame("eof"));
    (void)co_await conn->send_text(std::move(end_frame));
    const MonoTime ack_deadline = clock->mono() + kB3AckWait;
    bool acked = false;
    // Bounded by the deadline; each turn takes one frame.
    while (!acked) {
        auto f = co_await conn->next_until(ack_deadline);
        if (!f) break;
        if (f->kind == RelayFrame::Kind::Text) {
            acked = parse_relay_ctl(f->text).kind == RelayCtl::Kind::EndAck;
            continue;
        }
        if (f->kind == RelayFrame::Kind::Binary) continue;
        break;
    }
    remove_quietly(file);
    work.reset();
    if (acked)
        co_await deps.report(id, "ended", std::nullopt, std::nullopt, sent);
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
