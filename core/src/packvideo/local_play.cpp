/*
 * Checks a viewer's request to play a recorded segment and streams the file to the page in chunks.
 * play_start reads the session row, then its packing window, then the segments on disk, and claims
 * the station's one play slot only when all of them agree. It hands everything to play_stream_task
 * on another thread, which owns the slot from then on and gives it back at the end. The two sides
 * share the stop flag and the handle, while the cloud row records progress and can also end the
 * play when its status changes.
 */
#include "packvideo/local_play.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/crypto.hpp"
#include "base/errno_text.hpp"
#include "base/log_field.hpp"
#include "base/owned_fd.hpp"
#include "base/path_text.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "cloud/sb_client.hpp"
#include "config/config.hpp"
#include "packvideo/desk.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/fetch_table.hpp"
#include "packvideo/windows_table.hpp"

namespace plenwarth {

using nlohmann::json;

std::optional<std::string> session_verdict(std::string_view status, bool served_here,
                                           UtcTime created_at, UtcTime now) {
    // Comes first because the row of a running play also says "connecting" or "active"; without
    // this test such a play would be closed while it is being served.
    if (served_here) return std::nullopt;
    if (status == "active") return std::string(kPlayInterruptedText);
    if (status == "connecting" && now - created_at > kConnectTimeout)
        return std::string(kConnectTimedOutText);
    return std::nullopt;
}

namespace {

constexpr std::string_view kRejectNotBound = "这台电脑还没有完成云端绑定，暂时不能播放录像";
constexpr std::string_view kRejectSessionRead = "读取播放会话失败，请稍后重试";
constexpr std::string_view kRejectNoSession = "这个播放会话不存在或不属于这台电脑";
constexpr std::string_view kRejectSessionOver = "这个播放会话已经结束";
constexpr std::string_view kRejectNotStream = "这一版先支持在线播放，下载功能随后开放";
constexpr std::string_view kRejectNoWindowId = "这个播放会话缺少录像窗口";
constexpr std::string_view kRejectWindowRead = "读取录像窗口失败，请稍后重试";
constexpr std::string_view kRejectNoWindow = "找不到这个打包窗口";
constexpr std::string_view kRejectNoOpening = "这个打包窗口缺少开始时间，无法播放";
constexpr std::string_view kRejectOutside = "只能播放这个订单录像窗口内的片段";
constexpr std::string_view kRejectMissing = "这个片段已经不在这台电脑上了（可能已被清理）";
constexpr std::string_view kRejectOffset = "起播位置超出了这个片段的大小";
constexpr std::string_view kRejectBusy = "这台电脑正在给另一个窗口播放录像，请先关掉那边的播放再试";

// Takes the raw JSON value, since the column may be null or missing, which counts as not open. The
// three statuses must match those in play_patch_query, or a play could start whose row no patch
// reaches.
bool is_open_status(const json& status) {
    if (!status.is_string()) return false;
    const auto& s = status.get_ref<const std::string&>();
    return s == "awaiting_hub" || s == "connecting" || s == "active";
}

// The name of a listed segment: a file name, alone or under one folder.
bool reads_as_segment_name(std::string_view name) {
    // Splitting at the last slash leaves an earlier one in the folder part: "a/b/x" gives the
    // folder "a/b", which is not a single component and is refused.
    const auto slash = name.rfind('/');
    if (slash != std::string_view::npos) {
        const std::string_view folder = name.substr(0, slash);
        if (!is_single_path_component(folder)) return false;
    }
    const std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
    return parse_segment_start(file).has_value();
}

// How a chunk's send ended.
enum class SendEnd { Sent, Closed, Stopped, NoRoom };

// Queues `bytes` as one binary message, waiting while the queue is full. The
// wait looks at the stop flag every kPlaySendYield and ends after
// kPlayRoomTimeout of the clock without room.
SendEnd send_chunk(OutboundSender& out, std::string bytes, const std::atomic<bool>& stop,
                   const Clock& clock) {
    // Built once outside the loop, so each retry offers the same frame; this relies on a refused
    // try_send leaving it intact.
    OutboundFrame frame{true, std::move(bytes)};
    // Shared with the timer's callback, which holds its own reference and so does not depend on
    // this stack frame.
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<ClockWait> limit;
    for (;;) {
        // Read before the attempt. A message taken between a refused try_send and the wait then
        // shows as a changed count; read afterwards, that change would go unnoticed until the wait
        // ran out.
        const auto seen = out.taken();
        if (out.try_send(frame)) return SendEnd::Sent;
        if (out.closed()) return SendEnd::Closed;
        if (stop.load()) return SendEnd::Stopped;
        // The limit is set only after a first refusal, so a send that finds room starts no timer.
        // It belongs to this one chunk, and the next chunk begins with a full allowance.
        if (!limit)
            limit =
                clock.at(clock.mono() + kPlayRoomTimeout, [timed_out] { timed_out->store(true); });
        else if (timed_out->load())
            return SendEnd::NoRoom;
        out.wait_taken(seen, kPlaySendYield);
    }
}

// The status filter means a patch matches nothing once the row has ended, so a late write can
// neither reopen it nor replace its end reason.
std::string play_patch_query(std::string_view session_id, std::string_view hub_id) {
    return cloud::RestQuery()
        .eq("id", session_id)
        .eq("hub_id", hub_id)
        .in("status", {"awaiting_hub", "connecting", "active"})
        .str();
}

}  // namespace

PlayReject play_reject(std::string_view code, std::string_view message) {
    return PlayReject{std::string(code), std::string(message)};
}

PlayTarget classify_play_target(const std::vector<SegmentFile>& live,
                                const std::vector<const SegmentFile*>& window,
                                std::string_view name) {
    if (!reads_as_segment_name(name)) return {PlayTarget::Kind::OutsideWindow, std::nullopt};
    // The window is searched before the live list, because a window's segment is normally live as
    // well and would otherwise be refused. The live list only separates a segment that exists but
    // is not allowed from one that is gone.
    for (const SegmentFile* s : window)
        if (s->name == name) return {PlayTarget::Kind::Found, *s};
    for (const SegmentFile& s : live)
        if (s.name == name) return {PlayTarget::Kind::OutsideWindow, std::nullopt};
    return {PlayTarget::Kind::Missing, std::nullopt};
}

std::expected<std::optional<json>, std::string> fetch_play_session_row(
    const cloud::PvClient& client, std::string_view session_id, std::string_view hub_id) {
    auto got = client.get(kFetchRequestsTable, cloud::RestQuery()
                                                   .eq("id", session_id)
                                                   .eq("hub_id", hub_id)
                                                   .select("id,window_id,mode,status,created_at")
                                                   .str());
    // The error is not inspected, so every failure leads to the second request, and its error is
    // the one reported.
    if (!got) {
        // An older table has no "mode" column.
        got = client.get(kFetchRequestsTable, cloud::RestQuery()
                                                  .eq("id", session_id)
                                                  .eq("hub_id", hub_id)
                                                  .select("id,window_id,status,created_at")
                                                  .str());
        if (!got) return std::unexpected(std::move(got.error()));
    }
    // An answer that is not an array counts as no row, not as a failure. The row itself may still
    // be something other than an object, which callers have to check.
    if (!got->is_array() || got->empty()) return std::optional<json>();
    return std::optional<json>((*got)[0]);
}

void patch_play_session(const cloud::PvClient& client, std::string_view session_id,
                        std::string_view hub_id, const json& body) {
    auto r = client.patch(kFetchRequestsTable, play_patch_query(session_id, hub_id), body);
    if (!r)
        spdlog::warn("dezizidado: 播放会话 {} 状态回写失败：{}", log_field(session_id), r.error());
}

std::expected<PlayStarted, PlayReject> play_start(
    const std::shared_ptr<DeziZidadoHandle>& handle, const HubConfig& config,
    std::string_view session_id, std::string_view file_name, std::uint64_t start_byte,
    std::shared_ptr<OutboundSender> out, TaskGroup& tasks) {
    const CloudSection& c = config.cloud;
    // The id is trimmed only for this test; the requests below use it as stored.
    if (!c.hub_row_id || trim(*c.hub_row_id).empty() || c.supabase_url.empty() ||
        c.supabase_anon_key.empty() || c.organization_id.empty())
        return std::unexpected(play_reject("unsupported", kRejectNotBound));
    const std::string hub_id = *c.hub_row_id;
    auto client = cloud::PvClient::create(c.supabase_url, c.supabase_anon_key, c.organization_id);

    auto row = fetch_play_session_row(client, session_id, hub_id);
    if (!row) {
        spdlog::warn("dezizidado: 读取播放会话 {} 失败：{}", log_field(session_id), row.error());
        return std::unexpected(play_reject("INTERNAL", kRejectSessionRead));
    }
    if (!*row || !(*row)->is_object())
        return std::unexpected(play_reject("unauthorized", kRejectNoSession));
    // Refers into `row`, which therefore has to stay unchanged while the session is read.
    const json& session = **row;
    if (!is_open_status(session.value("status", json())))
        return std::unexpected(play_reject("unauthorized", kRejectSessionOver));
    // A missing or null mode passes as a stream. That is what lets a row from the select without
    // "mode" be played.
    if (const json mode = session.value("mode", json()); mode.is_string() && mode != "stream")
        return std::unexpected(play_reject("unsupported", kRejectNotStream));
    const json window_id = session.value("window_id", json());
    if (!window_id.is_string())
        return std::unexpected(play_reject("unauthorized", kRejectNoWindowId));
    const auto& wid = window_id.get_ref<const std::string&>();

    auto windows = client.get(kPackWindowsTable,
                              cloud::RestQuery().eq("id", wid).select("opened_at,closed_at").str());
    if (!windows) {
        spdlog::warn("dezizidado: 读取录像窗口 {} 失败：{}", log_field(wid), windows.error());
        return std::unexpected(play_reject("INTERNAL", kRejectWindowRead));
    }
    if (!windows->is_array() || windows->empty() || !(*windows)[0].is_object())
        return std::unexpected(play_reject("unauthorized", kRejectNoWindow));
    const json& window = (*windows)[0];
    const auto opened = parse_cloud_ts(window.value("opened_at", json()));
    if (!opened) return std::unexpected(play_reject("unauthorized", kRejectNoOpening));
    const UtcTime now = handle->clock()->now();
    // A window without a readable closing time is treated as still open and reaches up to now.
    const UtcTime closed = parse_cloud_ts(window.value("closed_at", json())).value_or(now);

    const auto& section = config.dezizidado;
    const auto live =
        live_segments(scan_segments(section.resolved_segments_dir()), now, section.segment_seconds);
    // Holds pointers to segments, so `live` must outlive it; classify_play_target copies the
    // chosen one out.
    const auto in_window = overlapping_segments(live, *opened, closed, section.segment_seconds);
    PlayTarget target = classify_play_target(live, in_window, file_name);
    if (target.kind == PlayTarget::Kind::Missing)
        return std::unexpected(play_reject("file_missing", kRejectMissing));
    if (target.kind == PlayTarget::Kind::OutsideWindow)
        return std::unexpected(play_reject("unauthorized", kRejectOutside));
    SegmentFile segment = std::move(*target.segment);
    // An offset equal to the size is accepted: for 1,000 bytes, 1,000 starts a play that ends at
    // once with no data, and 1,001 is refused.
    if (start_byte > segment.size)
        return std::unexpected(play_reject("BAD_REQUEST", kRejectOffset));

    ActivePlay play{uuid_v4(), std::string(session_id)};
    // Both the flag and the stream id are copied out here because `play` is moved into the handle
    // below. The handle and the task then share one flag.
    auto stop = play.stop;
    const std::string stream_id = play.stream_id;
    // The claim is the last check, so no earlier refusal has a slot to give back. From here on the
    // slot is held until play_stream_task calls end_play.
    if (!handle->try_begin_play(std::move(play)))
        return std::unexpected(play_reject("hub_busy", kRejectBusy));

    // Written only after the claim, so a request refused as busy leaves its row as it was.
    patch_play_session(client, session_id, hub_id, json{{"status", "connecting"}});

    // Filled before the spawn, which moves `segment` into the task.
    PlayStarted started{stream_id, segment.name, segment.size, start_byte};
    tasks.spawn([task = PlayTask{std::move(client), hub_id, std::string(session_id), stream_id,
                                 std::move(segment), start_byte, std::move(stop), handle,
                                 std::move(out)}]() mutable { play_stream_task(std::move(task)); });
    return started;
}

void play_stream_task(PlayTask task) {
    std::string_view reason = kPlayEndedText;
    // Set when the row check finds that the session is already over or gone; the final patch is
    // then skipped.
    bool silent = false;
    const Clock& clock = *task.handle->clock();
    {
        // The inner scope closes the file before the row is patched and the slot is released.
        OwnedFd file(::open(task.segment.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0) {
            spdlog::warn("dezizidado: 读片打开片段 {} 失败：{}", log_field(task.segment.name),
                         errno_text(errno));
            reason = kPlayOpenFailedText;
        } else if (task.start_byte != 0 &&
                   ::lseek(file.get(), static_cast<off_t>(task.start_byte), SEEK_SET) < 0) {
            reason = kPlaySeekFailedText;
        } else {
            // Reached only after the open and the seek have succeeded; a failure there takes the
            // row from "connecting" straight to "ended".
            patch_play_session(task.client, task.session_id, task.hub_id,
                               json{{"status", "active"}});
            std::string buffer(kPlayChunkBytes, '\0');
            MonoTime last_check = clock.mono();
            for (;;) {
                const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
                // A signal that interrupts the read is no error; the same position is read again.
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    spdlog::warn("dezizidado: 读片读取片段失败：{}", errno_text(errno));
                    reason = kPlayReadFailedText;
                    break;
                }
                // End of file leaves `reason` at its initial value, the normal ending.
                if (n == 0) break;
                // Copies just the bytes read, since the buffer is reused and the last chunk is
                // usually short: 600,000 bytes go out as 262,144, 262,144 and 75,712.
                const SendEnd sent = send_chunk(
                    *task.out, buffer.substr(0, static_cast<std::size_t>(n)), *task.stop, clock);
                if (sent == SendEnd::Closed || sent == SendEnd::NoRoom) {
                    reason = kPlayViewerGoneText;
                    break;
                }
                if (sent == SendEnd::Stopped) {
                    reason = kPlayStoppedText;
                    break;
                }
                // Looked at only between chunks, so a send waiting for room delays the check and
                // the real interval can be longer.
                if (clock.mono() - last_check >= kPlayRowCheck) {
                    last_check = clock.mono();
                    auto row = fetch_play_session_row(task.client, task.session_id, task.hub_id);
                    // A failed request does not end the play; only an answer can. The next attempt
                    // comes after another full interval.
                    if (row) {
                        const json status =
                            *row && (*row)->is_object() ? (*row)->value("status", json()) : json();
                        // "connecting" is accepted too, because the patch to "active" may have
                        // failed, which is merely logged. A missing row gives null, which differs
                        // from both and ends the play.
                        if (status != "active" && status != "connecting") {
                            silent = true;
                            break;
                        }
                    }
                }
                // send_chunk returns Sent without looking at the flag when there is room, so a
                // fast page would never notice a stop without this test.
                if (task.stop->load()) {
                    reason = kPlayStoppedText;
                    break;
                }
            }
        }
    }
    if (!silent)
        patch_play_session(task.client, task.session_id, task.hub_id,
                           json{{"completed_at", format_rfc3339_offset(clock.now())},
                                {"error", std::string(reason)},
                                {"status", "ended"}});
    // Called on every path, after the row has been closed, so the next play cannot start before
    // this one's end has been written or its failure logged. The stream id keeps it from emptying
    // a different play.
    task.handle->end_play(task.stream_id);
    task.out.reset();
}

}  // namespace plenwarth
