/*
 * Streams recorded segment files to a remote viewer as one continuous byte range. A session
 * connects to the relay, waits for the viewer, picks the segments, sends the meta frame, then
 * alternates between sending a chunk and handling the frames that came in. One coroutine owns the
 * position and flags, so they need no lock; file work goes through run_blocking. Progress and the
 * outcome are reported to the cloud, and a refusal of a progress report ends the session.
 */
#include "packvideo/cloud/b3_stream.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/async_wait.hpp"
#include "base/log_field.hpp"
#include "packvideo/cloud/b3_report.hpp"
#include "packvideo/cloud/b3_runtime.hpp"
#include "packvideo/dezizidado/handle.hpp"

namespace plenwarth {
namespace asio = boost::asio;
using json = nlohmann::json;

namespace {
// Upper bound for the loops below; their ordinary exits are deadlines, frames and flags.
constexpr int kTurnsMax = 1'000'000'000;
}

// Each turn finds the segment holding `position` and reads from there. With sizes 100 and 50,
// position 90 and cap 30, it takes 10 bytes at offset 90 of the first file, then 20 from the start
// of the second, and returns 30.
std::size_t read_virtual(const std::vector<SegmentFile>& segments, std::uint64_t position,
                         char* buf, std::size_t cap) {
    std::size_t filled = 0;
    for (std::size_t pieces = 0; filled < cap && pieces <= segments.size() + 1; ++pieces) {
        std::uint64_t before = 0;
        const SegmentFile* seg = nullptr;
        std::uint64_t local = 0;
        for (const auto& s : segments) {
            // Strictly greater, so a position on a border belongs to the next segment and empty
            // segments are skipped.
            if (before + s.size > position) {
                seg = &s;
                local = position - before;
                break;
            }
            before += s.size;
        }
        if (!seg) break;  // at or past the end: nothing left
        const std::uint64_t left = seg->size - local;
        const int fd = ::open(seg->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 0;
        // Bounded by the recorded size, so bytes appended to the file since the scan are not sent
        // and later offsets stay right.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, cap - filled));
        const ssize_t n = ::pread(fd, buf + filled, want, static_cast<off_t>(local));
        ::close(fd);
        if (n < 0) return 0;
        // The file is shorter than recorded. Stopping here returns what was filled rather than
        // joining the next segment at a wrong offset.
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
        position += static_cast<std::uint64_t>(n);
    }
    return filled;
}

json stream_segment_entries(const std::vector<SegmentFile>& segments,
                            std::uint32_t segment_seconds) {
    json out = json::array();
    const auto cap = std::chrono::seconds{2ll * segment_seconds};
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& s = segments[i];
        const SegmentFile* next = i + 1 < segments.size() ? &segments[i + 1] : nullptr;
        // The cap keeps a recording gap from counting as playing time: with 60-second segments
        // starting at 10:00 and 10:05, the first entry lasts 120,000 ms, not 300,000.
        const UtcTime end = std::min(infer_end(s, next, segment_seconds), s.start + cap);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - s.start).count();
        out.push_back(relay_segment_entry(s.name, s.size, s.start, ms));
    }
    return out;
}

// Polls the local play session and releases the id once that play has come and gone. Until it has
// been seen, another id or none only means it has not started yet, so waiting goes on up to the
// limit.
asio::awaitable<void> b3_local_watch_task(std::shared_ptr<DeziZidadoHandle> handle,
                                          std::string session_id) {
    const auto& clock = *handle->clock();
    const MonoTime deadline = clock.mono() + kLocalWatchLimit;
    bool seen = false;
    for (int turns = 0; turns < kTurnsMax; ++turns) {
        const auto playing = handle->play_session();
        if (playing && *playing == session_id)
            seen = true;
        else if (seen)
            break;
        if (clock.mono() >= deadline) break;
        co_await async_sleep(clock, kLocalWatchPoll);
    }
    handle->b3_unmark(session_id);
}

namespace {

// The stream session's state and steps.
class StreamSession {
public:
    explicit StreamSession(B3StreamJob job)
        : job_(std::move(job)), id_(job_.session.session_id), clock_(job_.handle->clock()) {}

    // Releases the id on both ways out. The rethrow passes the failure on to whoever runs the
    // task, here the runtime's panic logging.
    asio::awaitable<void> run() {
        try {
            co_await serve();
        } catch (...) {
            job_.handle->b3_unmark(id_);
            throw;
        }
        job_.handle->b3_unmark(id_);
    }

private:
    asio::awaitable<bool> report(std::string_view status, std::optional<std::string_view> error,
                                 std::optional<std::uint64_t> total,
                                 std::optional<std::uint64_t> transferred) {
        co_return co_await b3_post_status(job_.api, id_, status, error, total, transferred);
    }

    bool local_play_is_this() const {
        const auto playing = job_.handle->play_session();
        return playing && *playing == id_;
    }

    asio::awaitable<void> serve() {
        const auto& s = job_.session;
        const auto start = parse_claim_ts(s.window_opened_at);
        // A window without a readable closing time is taken to end now; a missing opening time
        // fails the session below.
        const UtcTime end = parse_claim_ts(s.window_closed_at).value_or(clock_->now());
        if (!start) {
            co_await report(kB3Failed, kStreamNoWindowText, {}, {});
            co_return;
        }
        // The relay is known to be present: b3_stream_task sends claims without one to the local
        // watch.
        auto opened =
            co_await RelayConn::connect(s.relay->url, s.relay->hub_token, clock_, job_.limits);
        if (!opened) {
            spdlog::warn("dezizidado: 批三 stream {} 连中继失败：{}", log_field(id_),
                         opened.error());
            co_await report(kB3Failed, kStreamRelayFailedText, {}, {});
            co_return;
        }
        conn_ = std::move(*opened);
        if (!co_await wait_viewer()) co_return;

        const UtcTime now = clock_->now();
        segments_ = co_await run_blocking([&] {
            const auto live =
                live_segments(scan_segments(job_.segments_root), now, job_.segment_seconds);
            std::vector<SegmentFile> picked;
            for (const auto* p : overlapping_segments(live, *start, end, job_.segment_seconds))
                picked.push_back(*p);
            // Returned by value: `live` ends with this lambda, so pointers to its elements would
            // dangle.
            return picked;
        });
        if (segments_.empty()) {
            const auto text = relay_frame_text(relay_error_frame());
            co_await conn_->send_text(text);
            co_await report(kB3Failed, kStreamNoSegmentText, {}, {});
            co_return;
        }
        // The total is fixed here from the recorded sizes. The meta frame, seek clamping and end
        // detection all use this same figure.
        for (const auto& seg : segments_) total_ += seg.size;
        const auto meta = relay_frame_text(
            relay_stream_meta(segments_.front().name, total_,
                              stream_segment_entries(segments_, job_.segment_seconds)));
        if (!co_await conn_->send_text(meta)) {
            co_await report(kB3Ended, kStreamUserClosed, {}, {});
            co_return;
        }
        // The first active report carries the total; later ones give only the transferred figure.
        // Sending starts only if the cloud still wants the session.
        if (!co_await report(kB3Active, {}, total_, 0)) co_return;
        co_await stream_loop();
        co_await conn_->close();
    }

    // True once the viewer has joined; otherwise the session has been
    // reported as the case asks and ends.
    asio::awaitable<bool> wait_viewer() {
        // One deadline for the whole wait, so other text frames do not extend it.
        const MonoTime deadline = clock_->mono() + kStreamViewerWait;
        for (int turns = 0; turns < kTurnsMax; ++turns) {
            auto f = co_await conn_->next_until(deadline);
            if (!f) break;
            if (f->kind == RelayFrame::Kind::Text) {
                const auto ctl = parse_relay_ctl(f->text);
                if (ctl.kind == RelayCtl::Kind::PeerJoined) co_return true;
                if (ctl.kind == RelayCtl::Kind::PeerTimeout || ctl.kind == RelayCtl::Kind::Error)
                    break;
                continue;
            }
            if (f->kind == RelayFrame::Kind::Close) {
                // When this id is being played locally, no failure is reported, as that would mark
                // a running play as failed.
                if (local_play_is_this()) co_return false;
                const bool expired = f->close_code == kRelayTokenExpiredCode;
                co_await report(kB3Failed, expired ? kStreamTokenExpiredText : kStreamNoViewerText,
                                {}, {});
                co_return false;
            }
            break;  // binary, ping or pong, the end of the stream, a receive error
        }
        if (!local_play_is_this()) co_await report(kB3Failed, kStreamNoViewerText, {}, {});
        co_return false;
    }

    asio::awaitable<void> send_end(std::string_view reason) {
        const auto text = relay_frame_text(relay_end_frame(reason));
        co_await conn_->send_text(text);
    }

    // Tells the viewer first, then the cloud. Reached from the loop's own time check and from a
    // send that ran into the deadline.
    asio::awaitable<void> time_limit() {
        co_await send_end(kStreamSessionTimeout);
        co_await report(kB3Ended, kStreamSessionTimeout, {}, high_);
        stop_ = true;
    }

    // Sends "eof" once per pass, when all bytes are out or a seek landed at the end. A seek clears
    // end_sent_, so the next pass gets its own.
    asio::awaitable<void> end_check() {
        if ((sending_ || end_pending_) && position_ >= total_ && !end_sent_) {
            co_await send_end("eof");
            end_sent_ = true;
            sending_ = false;
            end_pending_ = false;
        }
    }

    // Advances the position after a completed send and reports progress once the high mark has
    // grown by 1,048,576 bytes, or has grown at all and 2 seconds have passed. Replayed ranges
    // cause no report: with the mark at 5,000,000, sending from 1,000,000 leaves it unchanged
    // until playback passes it.
    asio::awaitable<void> sent(std::size_t n) {
        position_ += n;
        // The furthest position reached, not a count of bytes sent: after a seek to 800, sending
        // 100 bytes makes it 900.
        high_ = std::max(high_, position_);
        const MonoTime now = clock_->mono();
        if (high_ > reported_bytes_ && (high_ - reported_bytes_ >= kStreamReportBytes ||
                                        now - reported_at_ >= kStreamReportEvery)) {
            if (!co_await report(kB3Active, {}, {}, high_)) stop_ = true;
            // Read again because the report itself may have taken time; the next interval starts
            // after it.
            reported_at_ = clock_->mono();
            reported_bytes_ = high_;
        }
    }

    asio::awaitable<void> handle(const RelayFrame& f) {
        switch (f.kind) {
            case RelayFrame::Kind::Binary:
            case RelayFrame::Kind::Control: co_return;
            case RelayFrame::Kind::Close:
            case RelayFrame::Kind::End:
                co_await report(kB3Ended, kStreamUserClosed, {}, high_);
                stop_ = true;
                co_return;
            case RelayFrame::Kind::Text: break;
        }
        const auto ctl = parse_relay_ctl(f.text);
        switch (ctl.kind) {
            case RelayCtl::Kind::PeerGone:
                co_await report(kB3Ended, kStreamUserClosed, {}, high_);
                stop_ = true;
                break;
            case RelayCtl::Kind::Seek:
                // With a total of 1,000, a seek to 400 resumes sending there; a seek to 5,000 is
                // clamped to 1,000 and leaves only an "eof" to send.
                position_ = std::min(ctl.offset, total_);
                end_sent_ = false;
                sending_ = ctl.offset < total_;
                end_pending_ = total_ > 0 && ctl.offset >= total_;
                break;
            case RelayCtl::Kind::EndAck:
                // An acknowledgement counts only while an "eof" stands. One that arrives after a
                // seek belongs to the earlier pass and must not end the session.
                if (end_sent_) {
                    co_await report(kB3Ended, {}, {}, high_);
                    stop_ = true;
                }
                break;
            default: break;
        }
    }

    asio::awaitable<void> stream_loop() {
        started_ = clock_->mono();
        reported_at_ = started_;
        // A send still running when the limit passes ends there too.
        conn_->set_send_deadline(started_ + kStreamTimeLimit + std::chrono::nanoseconds{1});
        sending_ = total_ > 0;
        // An empty stream has nothing to send but still owes the viewer an "eof", which the first
        // end_check sends.
        end_pending_ = total_ == 0;
        std::vector<char> chunk(kRelayChunkBytes);
        for (int turns = 0; turns < kTurnsMax && !stop_; ++turns) {
            // Strictly greater, which matches the send deadline set one nanosecond past the limit.
            if (clock_->mono() - started_ > kStreamTimeLimit) {
                co_await time_limit();
                break;
            }
            co_await end_check();
            if (sending_) {
                const std::uint64_t at = position_;
                const std::size_t n = co_await run_blocking(
                    [&] { return read_virtual(segments_, at, chunk.data(), chunk.size()); });
                // No data before the total was reached. Sending stops with an "eof", yet the
                // session stays open, so a seek can start it again.
                if (n == 0) {
                    if (!end_sent_) {
                        co_await send_end("eof");
                        end_sent_ = true;
                    }
                    sending_ = false;
                } else if (auto ok = co_await conn_->send_binary(chunk.data(), n); !ok) {
                    // A failed send has two meanings: the session limit cut it off, or the viewer
                    // is gone. They are reported with different texts.
                    if (conn_->send_deadline_hit()) {
                        co_await time_limit();
                        break;
                    }
                    co_await report(kB3Ended, kStreamUserClosed, {}, high_);
                    stop_ = true;
                    break;
                } else {
                    // Must come before the frames are handled: if a seek to 500 were applied
                    // first, adding a 64-byte chunk would move the position to 564.
                    co_await sent(n);
                }
            } else {
                // Wakes at least every second without a frame, so the time limit is still checked
                // while idle.
                co_await conn_->wait_frame(kStreamIdleTick);
            }
            for (int frames = 0; frames < kTurnsMax && !stop_; ++frames) {
                auto f = conn_->try_next();
                if (!f) break;
                co_await handle(*f);
            }
            // Runs after the frames, so a seek that came in with the last chunk takes effect
            // instead of an "eof".
            if (!stop_) co_await end_check();
        }
    }

    B3StreamJob job_;
    const std::string id_;
    const std::shared_ptr<Clock> clock_;
    std::unique_ptr<RelayConn> conn_;
    std::vector<SegmentFile> segments_;
    std::uint64_t total_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t high_ = 0;
    bool sending_ = false;
    bool end_pending_ = false;
    bool end_sent_ = false;
    bool stop_ = false;
    MonoTime started_{};
    MonoTime reported_at_{};
    std::uint64_t reported_bytes_ = 0;
};

}  // namespace

// Chooses between streaming and local watching. The job moves into the session object, which lives
// in this coroutine's frame until run() ends.
asio::awaitable<void> b3_stream_task(B3StreamJob job) {
    if (!job.session.relay) {
        co_await b3_local_watch_task(job.handle, job.session.session_id);
        co_return;
    }
    StreamSession session(std::move(job));
    co_await session.run();
}

void spawn_b3_stream(const cloud::MachineApi& api, std::shared_ptr<DeziZidadoHandle> handle,
                     const std::filesystem::path& segments_root, std::uint32_t segment_seconds,
                     ClaimedSession session) {
    b3_spawn(b3_stream_task(B3StreamJob{
        api, std::move(handle), segments_root, segment_seconds, std::move(session), {}}));
}

}  // namespace plenwarth
