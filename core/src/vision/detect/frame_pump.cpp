#include "vision/detect/frame_pump.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/jpeg.hpp"
#include "base/log_field.hpp"
#include "base/process.hpp"
#include "base/stop_wait.hpp"
#include "vision/vision_ingest.hpp"
#include "vision/vision_ingest/source_ingest.hpp"

namespace plenwarth {

namespace {

using namespace std::chrono_literals;

// A flag a clock callback raises at a deadline: the pump's waits on the
// tool's output are real-time polls, and the alarm carries the clock's
// deadline into them (a manual clock counts it among its pending waits).
class ClockAlarm {
public:
    ClockAlarm(const Clock& clock, MonoTime deadline)
        : hit_(std::make_shared<std::atomic<bool>>(false)),
          wait_(clock.at(deadline, [hit = hit_] { hit->store(true); })) {}
    bool hit() const { return hit_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> hit_;
    std::unique_ptr<ClockWait> wait_;
};

enum class ReadEnd { Bytes, Closed, Exited, Silent, Stopped };

class Pump {
public:
    Pump(std::shared_ptr<FrameSlot> slot, std::shared_ptr<VisionRuntime> vision,
         std::string camera_id, std::stop_token stop)
        : slot_(std::move(slot)),
          vision_(std::move(vision)),
          id_(std::move(camera_id)),
          stop_(std::move(stop)),
          clock_(vision_->clock()) {}

    void run() {
        while (!stop_.stop_requested()) attempt();
    }

private:
    // Waits d(failures), then counts one more failure.
    void back_off() {
        sleep_for(clock_, std::chrono::seconds{backoff_secs(failures_)}, stop_);
        ++failures_;
    }

    Result<std::vector<std::string>> input_args() const {
        auto found = vision_->row_with_login(id_);
        if (!found) return fail(fmt::format("没有找到这台摄像头（{}），请先登记", id_));
        if (found->row.refusal_note) return fail(*found->row.refusal_note);
        return vision_->analysis_args_for(found->row.to_spec(std::move(found->credentials)));
    }

    void attempt() {
        // An exiting station starts no tool; the pump waits on its ladder
        // instead of ending, so a restart whose exec failed finds it again.
        if (station_exiting()) {
            back_off();
            return;
        }
        auto args = input_args();
        if (!args) {
            spdlog::debug("vision detect pump: 相机 {} 分析入参不可用：{}", log_field(id_),
                          log_field(args.error()));
            back_off();
            return;
        }
        const auto program = vision_->resolve_tool();
        if (!program) {
            sleep_for(clock_, kPumpNoToolWait, stop_);
            return;
        }
        SpawnOptions opts;
        opts.argv.push_back(program->string());
        opts.argv.insert(opts.argv.end(), args->begin(), args->end());
        for (auto& a : pump_output_args()) opts.argv.push_back(std::move(a));
        opts.out = Stdio::Pipe;
        auto child = Child::spawn(opts);
        if (!child) {
            spdlog::warn("vision detect pump: 相机 {} ffmpeg 启动失败：{}", log_field(id_),
                         log_field(child.error()));
            back_off();
            return;
        }
        const MonoTime started = clock_.mono();
        const ReadEnd end = run_tool(*child);
        child->kill_and_wait();
        if (stop_.stop_requested() || end == ReadEnd::Stopped) return;
        if (end != ReadEnd::Silent && clock_.mono() - started >= kPumpHealthyRun) {
            failures_ = 1;
            sleep_for(clock_, 1s, stop_);
            return;
        }
        ++failures_;
        sleep_for(clock_, std::chrono::seconds{backoff_secs(failures_)}, stop_);
    }

    ReadEnd run_tool(Child& child) {
        JpegCutter cutter;
        std::string chunk(kPumpReadChunk, '\0');
        MonoTime last_bytes = clock_.mono();
        for (;;) {
            if (stop_.stop_requested()) return ReadEnd::Stopped;
            std::size_t got = 0;
            const ReadEnd end = read_chunk(child, chunk, got, last_bytes);
            if (end != ReadEnd::Bytes) return end;
            last_bytes = clock_.mono();
            // Only the newest image that decodes is kept, so the images of one
            // read are decoded newest first and the older ones only when it fails.
            auto images = cutter.push(std::string_view(chunk.data(), got));
            const auto at = std::chrono::time_point_cast<vision::UtcTime::duration>(clock_.now());
            for (auto it = images.rbegin(); it != images.rend(); ++it)
                if (slot_->store(std::move(*it), at, clock_)) break;
        }
    }

    // One read of at most kPumpReadChunk bytes into `buf`.
    ReadEnd read_chunk(Child& child, std::string& buf, std::size_t& got, MonoTime last_bytes) {
        const int fd = child.stdout_fd();
        std::optional<ClockAlarm> check;
        std::optional<ClockAlarm> silence;
        for (;;) {
            if (stop_.stop_requested()) return ReadEnd::Stopped;
            // The first look does not wait: a busy stream arms no alarms.
            const bool armed = check.has_value();
            pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
            const int rc = ::poll(&p, 1, armed ? static_cast<int>(kPumpSlice.count()) : 0);
            if (rc < 0 && errno != EINTR) return ReadEnd::Closed;
            if (rc > 0) {
                const ssize_t n = ::read(fd, buf.data(), buf.size());
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n <= 0) return ReadEnd::Closed;
                got = static_cast<std::size_t>(n);
                return ReadEnd::Bytes;
            }
            if (!armed) {
                check.emplace(clock_, clock_.mono() + kPumpExitCheck);
                silence.emplace(clock_, last_bytes + kPumpSilenceKill);
                continue;
            }
            if (silence->hit()) return ReadEnd::Silent;
            if (check->hit()) {
                if (!child.running() || child.try_wait()) return ReadEnd::Exited;
                check.emplace(clock_, clock_.mono() + kPumpExitCheck);
            }
        }
    }

    std::shared_ptr<FrameSlot> slot_;
    std::shared_ptr<VisionRuntime> vision_;
    std::string id_;
    std::stop_token stop_;
    const Clock& clock_;
    std::uint32_t failures_ = 0;
};

}  // namespace

std::vector<std::string> pump_output_args() {
    return {"-an", "-vf", "fps=8", "-f", "image2pipe", "-vcodec", "mjpeg", "-q:v", "4", "pipe:1"};
}

namespace {

// The frames of every slot come from here, and go back here when their
// last holder lets go. At most one per hardware thread waits for a new
// owner (as many as can be decoding at once); beyond that a frame is freed.
class FramePool {
public:
    static FramePool& instance() {
        // Never destroyed: a frame may be let go while the process exits.
        static auto* pool = new FramePool(std::max(1u, std::thread::hardware_concurrency()));
        return *pool;
    }

    std::shared_ptr<vision::FrameImage> take() {
        std::unique_ptr<vision::FrameImage> f;
        {
            std::lock_guard lock(mutex_);
            if (!spare_.empty()) {
                f = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        if (!f) f = std::make_unique<vision::FrameImage>();
        return {f.release(), [this](vision::FrameImage* back) { give_back(back); }};
    }

private:
    explicit FramePool(std::size_t keep) : keep_(keep) {}

    void give_back(vision::FrameImage* back) {
        std::unique_ptr<vision::FrameImage> f(back);
        std::lock_guard lock(mutex_);
        if (spare_.size() < keep_) spare_.push_back(std::move(f));
    }

    const std::size_t keep_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<vision::FrameImage>> spare_;  // guarded by mutex_
};

bool decode_into(vision::FrameImage& frame, std::string_view jpeg, vision::UtcTime at) {
    auto size = decode_jpeg_rgb_into(jpeg, frame.rgb);
    if (!size) return false;
    frame.width = size->width;
    frame.height = size->height;
    frame.captured_at = at;
    return true;
}

}  // namespace

bool FrameSlot::store(std::string jpeg, vision::UtcTime captured_at, const Clock& clock) {
    auto source = std::make_shared<const std::string>(std::move(jpeg));
    std::shared_ptr<vision::FrameImage> old;  // let go after the lock
    std::unique_lock lock(mutex_);
    // Nobody else holds the slot's frame, and nobody can take it while the
    // lock is held: it is decoded over in place. The fence orders this
    // thread's writes after the reads of the holder that let it go last.
    if (frame_ && frame_.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        if (!decode_into(*frame_, *source, captured_at)) {
            // A failed scan leaves the buffer partly written: the image it
            // held decodes again to the same pixels.
            if (!jpeg_ || !decode_into(*frame_, *jpeg_, frame_->captured_at)) {
                old = std::move(frame_);
                jpeg_.reset();
            }
            return false;
        }
        frames_.fetch_add(1);
        jpeg_ = std::move(source);
        stored_at_ = clock.mono();
        return true;
    }
    // The frame is held (or there is none yet): decode beside it.
    lock.unlock();
    auto fresh = FramePool::instance().take();
    if (!decode_into(*fresh, *source, captured_at)) return false;
    frames_.fetch_add(1);
    lock.lock();
    old = std::exchange(frame_, std::move(fresh));
    jpeg_ = std::move(source);
    stored_at_ = clock.mono();
    return true;
}

std::optional<FrameSlot::Latest> FrameSlot::copy() const {
    std::lock_guard lock(mutex_);
    if (!frame_) return std::nullopt;
    return Latest{frame_, jpeg_, stored_at_};
}

void run_frame_pump(std::shared_ptr<FrameSlot> slot, std::shared_ptr<VisionRuntime> vision,
                    std::string camera_id, std::stop_token stop) {
    Pump(std::move(slot), std::move(vision), std::move(camera_id), std::move(stop)).run();
}

}  // namespace plenwarth
