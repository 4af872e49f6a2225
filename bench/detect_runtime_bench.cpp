// What the detection runtime costs beside bare decoding, and how it sheds
// load. Each phase lasts PLENWARTH_BENCH_DETECT_SECS (default 60).
//
// (a) Overhead: N = 1, 8, 32 "file_replay" cameras on one 720p25 MP4 (made
//     here), each worker with one scripted no-op detector at 8 fps (one
//     inactive observation per tick through the rules, the engine and the
//     sink). Beside it, in the same run, the same video tool argument vectors
//     with the output cut into images and decoded by cv::imdecode alone.
//     Printed: frames/s (distinct frames the workers observed; images the
//     baseline decoded), CPU seconds per frame of this process (the tools,
//     children, excluded) and the RSS growth per camera.
//     Aim: frames/s >= 0.95 x the baseline, CPU per frame <= 1.25 x, RSS
//     under 5 MB per camera.
// (b) Overload: N = 32 with the whole process and its tools pinned to one
//     core, each worker with a 5 fps detector that spends 20 ms of CPU on
//     each frame (reading its pixels, as a model would; 32 x 5 x 20 ms asks
//     for 3.2 cores) and a scripted "dock_door_open" detector (on two cores
//     with no-op detectors the tools keep up and no camera leaves level 0);
//     every 5 s the status_snapshot levels (count of cameras per level,
//     advisories), the frames each camera's detector saw per second, the
//     dock-door runs per second per camera at each level and the RSS. Then
//     the 4 cameras at the highest levels alone, unpinned, for the
//     step-down; last, the highest level reached and the levels at the end.
//
// (m) Mixed sizes: 8 cameras at 1920x1080, 8 at 640x360, then 4 + 4 of each
//     in one runtime (the cameras share the spare frames), each worker with
//     the no-op detector at 8 fps, each fleet in a process of its own (this
//     program again, PLENWARTH_BENCH_DETECT_FLEET=large, small or mixed), so
//     no fleet runs in memory a fleet before it freed. Printed: RSS growth
//     per camera of each fleet and the mixed fleet's excess over the mean of
//     the two alone. Aim: the mixed fleet's cameras hold no more than the two
//     kinds alone (excess near 0); a 640x360 camera under 5 MB. Then the
//     frame buffers alone: 4 + 4 FrameSlots of the two sizes, each stored
//     into 8 times a second by a pump thread while a worker thread holds
//     its newest frame for 60 ms of every 125, printing the mean and the
//     largest buffer (capacity) each kind's newest frame had. Aim: a
//     640x360 camera's frame holds about its 0.69 MB, never a 1080p buffer.
//
// PLENWARTH_BENCH_DETECT_PHASE=a, b or m runs one phase only.
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/jpeg.hpp"
#include "base/process.hpp"
#include "base/stoppable_task.hpp"
#include "detect/vision_detect.hpp"
#include "support/core/temp_dir.hpp"
#include "support/proc_rss.hpp"
#include "vision/detect/frame_pump.hpp"
#include "vision/detect/hosts.hpp"
#include "vision/detect/jpeg_cut.hpp"
#include "vision/vision_detect_runtime.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// CPU each overload worker spends on a new frame.
constexpr int kOverloadCostMs = 20;

int phase_secs() {
    if (const char* v = std::getenv("PLENWARTH_BENCH_DETECT_SECS")) {
        const int s = std::atoi(v);
        if (s > 0) return s;
    }
    return 60;
}

double self_cpu_secs() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double rss_mb() { return static_cast<double>(bench::vm_rss_kib(::getpid())) / 1024.0; }

// Sets the CPU mask of every thread of this process and of its children.
void pin_all(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/self/task", ec))
        ::sched_setaffinity(std::stoi(t.path().filename().string()), sizeof set, &set);
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid != ::getpid()) continue;
        for (const auto& t : fs::directory_iterator(e.path() / "task", ec))
            ::sched_setaffinity(std::stoi(t.path().filename().string()), sizeof set, &set);
    }
}

// Counts per camera: distinct frames seen and runs.
struct Counts {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> runs{0};
};

std::chrono::nanoseconds thread_cpu() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds{t.tv_sec} + std::chrono::nanoseconds{t.tv_nsec};
}

// Reads the frame's pixels over and over until `cost` of this thread's CPU
// time has gone by.
void spend_on(const vision::FrameImage& frame, std::chrono::nanoseconds cost) {
    static std::atomic<unsigned> sink{0};
    const auto until = thread_cpu() + cost;
    unsigned sum = 0;
    while (thread_cpu() < until)
        for (std::size_t i = 0; i < frame.rgb.size(); i += 4096) sum += std::uint8_t(frame.rgb[i]);
    sink += sum;
}

// A detector that finds nothing: one inactive observation per tick, after
// spending `cost` on a new frame.
class NoopDetector final : public vision::Detector {
public:
    NoopDetector(const vision::DetectorRegistration& reg, std::shared_ptr<Counts> counts,
                 std::chrono::nanoseconds cost = {})
        : reg_(reg), counts_(std::move(counts)), cost_(cost) {}
    const vision::DetectorRegistration& registration() const override { return reg_; }
    void configure(const nlohmann::json&) override {}
    std::vector<vision::Observation> observe(const vision::FrameImage* frame,
                                             vision::UtcTime) override {
        ++counts_->runs;
        if (frame && frame->captured_at != last_) {
            last_ = frame->captured_at;
            ++counts_->frames;
            if (cost_.count() > 0) spend_on(*frame, cost_);
        }
        return {{reg_.code, "", std::nullopt, nullptr, false}};
    }

private:
    const vision::DetectorRegistration& reg_;
    std::shared_ptr<Counts> counts_;
    std::chrono::nanoseconds cost_;
    vision::UtcTime last_{};
};

vision::DetectorRegistration registration(std::string code, float fps) {
    vision::DetectorRegistration r;
    r.code = std::move(code);
    r.display_name = r.code;
    r.group = "ops";
    r.event_types = {r.code};
    r.version = "bench";
    r.target_fps = fps;
    return r;
}

struct Fleet {
    test::TempDir dir;
    std::shared_ptr<VisionRuntime> vision;
    std::shared_ptr<DetectRuntime> rt;
    std::vector<DetectCameraInput> inputs;
    std::map<std::string, std::shared_ptr<Counts>> noop, door;
};

std::string cam_id(int i) { return "cam" + std::to_string(i); }

// N file_replay cameras on `video` (the odd ones on `odd_video` when given)
// with the hosts `with_door` asks for. The first detector spends `cost` of
// CPU on each new frame.
std::unique_ptr<Fleet> fleet(const fs::path& video, int n, float noop_fps, bool with_door,
                             std::chrono::nanoseconds cost = {},
                             const fs::path* odd_video = nullptr) {
    static const auto noop8 = registration("bench_noop", 8.0f);
    static const auto noop5 = registration("bench_noop", 5.0f);
    static const auto door = registration("dock_door_open", 1.0f);
    auto f = std::make_unique<Fleet>();
    f->vision = VisionRuntime::create({f->dir.path() / "ring", 600, 2}, false, true, system_clock(),
                                      nullptr, {});
    std::vector<VisionCameraRow> rows;
    for (int i = 0; i < n; ++i) {
        VisionCameraRow row;
        row.id = cam_id(i);
        row.adapter_code = "file_replay";
        row.source_ref = (odd_video && i % 2 ? *odd_video : video).string();
        rows.push_back(row);
        DetectCameraInput in;
        in.camera_id = row.id;
        in.organization_id = "org";
        in.fingerprint = "f";
        f->inputs.push_back(in);
        f->noop[row.id] = std::make_shared<Counts>();
        f->door[row.id] = std::make_shared<Counts>();
    }
    f->vision->set_rows(rows);
    f->rt = DetectRuntime::create(f->dir.path() / "vision-detect", f->vision);
    const auto* reg = noop_fps >= 8.0f ? &noop8 : &noop5;
    f->rt->set_host_factory([reg, with_door, cost, noop = f->noop,
                             doors = f->door](const DetectCameraInput& in) {
        std::vector<DetectorHost> hosts;
        hosts.emplace_back(*reg, std::make_unique<NoopDetector>(*reg, noop.at(in.camera_id), cost),
                           nlohmann::json::object(), false);
        if (with_door)
            hosts.emplace_back(door, std::make_unique<NoopDetector>(door, doors.at(in.camera_id)),
                               nlohmann::json::object(), false);
        return hosts;
    });
    return f;
}

std::uint64_t total(const std::map<std::string, std::shared_ptr<Counts>>& m,
                    std::atomic<std::uint64_t> Counts::*field) {
    std::uint64_t t = 0;
    for (const auto& [id, c] : m) t += (*c.*field).load();
    return t;
}

struct Figures {
    double fps = 0, cpu_per_frame = 0, rss_per_camera = 0;
};

Figures run_runtime(const fs::path& video, int n, int secs, const fs::path* odd_video = nullptr) {
    const double rss0 = rss_mb();
    auto f = fleet(video, n, 8.0f, false, {}, odd_video);
    const double cpu0 = self_cpu_secs();
    f->rt->set_context(f->inputs);
    std::this_thread::sleep_for(std::chrono::seconds{secs});
    const double cpu = self_cpu_secs() - cpu0;
    const double rss = rss_mb() - rss0;
    const auto frames = total(f->noop, &Counts::frames);
    f->rt->set_context({});
    f->vision->shutdown_for_tests();
    return {double(frames) / secs, frames ? cpu / double(frames) : 0, rss / n};
}

Figures run_baseline(const fs::path& video, int n, int secs) {
    const double rss0 = rss_mb();
    auto f = fleet(video, n, 8.0f, false);  // for the argument vectors only
    std::atomic<std::uint64_t> frames{0};
    std::vector<StoppableTask> readers;
    const double cpu0 = self_cpu_secs();
    for (const auto& in : f->inputs) {
        auto found = f->vision->row_with_login(in.camera_id);
        auto args = f->vision->analysis_args_for(found->row.to_spec(std::move(found->credentials)));
        SpawnOptions opts;
        opts.argv = {"/usr/bin/ffmpeg"};
        opts.argv.insert(opts.argv.end(), args->begin(), args->end());
        for (auto& a : pump_output_args()) opts.argv.push_back(std::move(a));
        opts.out = Stdio::Pipe;
        readers.emplace_back([opts, &frames](std::stop_token stop) {
            auto child = Child::spawn(opts);
            if (!child) return;
            JpegCutter cutter;
            std::string chunk(kPumpReadChunk, '\0');
            while (!stop.stop_requested()) {
                pollfd p{.fd = child->stdout_fd(), .events = POLLIN, .revents = 0};
                if (::poll(&p, 1, 250) <= 0) continue;
                const ssize_t got = ::read(child->stdout_fd(), chunk.data(), chunk.size());
                if (got <= 0) break;
                for (auto& image : cutter.push(std::string_view(chunk.data(), std::size_t(got)))) {
                    const cv::Mat raw(1, int(image.size()), CV_8U, image.data());
                    if (!cv::imdecode(raw, cv::IMREAD_COLOR).empty()) ++frames;
                }
            }
            child->kill_and_wait();
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds{secs});
    const double cpu = self_cpu_secs() - cpu0;
    const double rss = rss_mb() - rss0;
    const auto n_frames = frames.load();
    for (auto& r : readers) r.request_stop();
    for (auto& r : readers) r.wait_finished(*system_clock(), 10s);
    return {double(n_frames) / secs, n_frames ? cpu / double(n_frames) : 0, rss / n};
}

// Prints the levels every 5 s for `secs`; returns the highest level seen and
// the count of cameras per level at the end.
struct Levels {
    int highest = 0;
    std::array<int, 4> last{};
};
Levels watch(Fleet& f, int secs, const char* phase) {
    Levels seen;
    std::map<std::string, std::uint64_t> last_door, last_frames;
    for (const auto& [id, c] : f.door) last_door[id] = c->runs.load();
    for (const auto& [id, c] : f.noop) last_frames[id] = c->frames.load();
    const auto t0 = Steady::now();
    for (int t = 5; t <= secs; t += 5) {
        std::this_thread::sleep_until(t0 + std::chrono::seconds{t});
        const auto snap = f.rt->status_snapshot();
        std::array<int, 4> per_level{};
        int advised = 0;
        double frames = 0;
        std::map<int, std::pair<double, int>> door_by_level;  // level -> (runs/s sum, cameras)
        for (const auto& in : f.inputs) {
            int level = 0;
            if (snap["saturation"].contains(in.camera_id)) {
                const auto& v = snap["saturation"][in.camera_id];
                level = v["level"].get<int>();
                advised += v["pack_check_degrade_advised"].get<bool>() ? 1 : 0;
            }
            ++per_level[std::clamp(level, 0, 3)];
            seen.highest = std::max(seen.highest, level);
            const auto seen_frames = f.noop[in.camera_id]->frames.load();
            frames += double(seen_frames - last_frames[in.camera_id]) / 5.0;
            last_frames[in.camera_id] = seen_frames;
            const auto runs = f.door[in.camera_id]->runs.load();
            auto& [sum, cams] = door_by_level[level];
            sum += double(runs - last_door[in.camera_id]) / 5.0;
            ++cams;
            last_door[in.camera_id] = runs;
        }
        std::string doors;
        for (const auto& [level, v] : door_by_level)
            doors += fmt::format(" L{}:{:.1f}/s", level, v.first / v.second);
        std::printf(
            "  %s t=%3ds levels[0..3]=%d/%d/%d/%d advised=%d frames seen %.1f/s a camera "
            "dock-door%s rss=%.0fMB\n",
            phase, t, per_level[0], per_level[1], per_level[2], per_level[3], advised,
            frames / double(f.inputs.size()), doors.c_str(), rss_mb());
        std::fflush(stdout);
        seen.last = per_level;
    }
    return seen;
}

// "a", "b" or "m" when PLENWARTH_BENCH_DETECT_PHASE asks for one phase only.
bool runs_phase(char phase) {
    const char* v = std::getenv("PLENWARTH_BENCH_DETECT_PHASE");
    return !v || !*v || v[0] == phase;
}

struct Held {
    double mean_mb = 0, max_mb = 0;
};

// Phase (m)'s frame buffers: `per_kind` slots of each of 1920x1080 and
// 640x360 for `secs`; what the newest frame's buffer held, per kind.
std::pair<Held, Held> slot_buffers(int per_kind, int secs) {
    auto picture = [](std::uint32_t w, std::uint32_t h) {
        return *encode_jpeg_rgb(std::string(std::size_t{w} * h * 3, '\x50'), w, h);
    };
    const std::string large = picture(1920, 1080), small = picture(640, 360);
    struct Cam {
        FrameSlot slot;
        const std::string* jpeg = nullptr;
        double sum_mb = 0, max_mb = 0;
        int samples = 0;
    };
    std::vector<std::unique_ptr<Cam>> cams;
    for (int i = 0; i < 2 * per_kind; ++i) {
        cams.push_back(std::make_unique<Cam>());
        cams.back()->jpeg = i % 2 ? &small : &large;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{secs};
    std::vector<std::thread> threads;
    for (auto& c : cams) {
        Cam* cam = c.get();
        threads.emplace_back([cam, until] {
            while (std::chrono::steady_clock::now() < until) {
                cam->slot.store(*cam->jpeg, {}, *system_clock());
                std::this_thread::sleep_for(125ms);
            }
        });
        threads.emplace_back([cam, until] {
            std::this_thread::sleep_for(40ms);
            while (std::chrono::steady_clock::now() < until) {
                if (auto latest = cam->slot.copy()) {
                    const double mb = double(latest->frame->rgb.capacity()) / 1e6;
                    cam->sum_mb += mb;
                    cam->max_mb = std::max(cam->max_mb, mb);
                    ++cam->samples;
                    std::this_thread::sleep_for(60ms);
                }
                std::this_thread::sleep_for(65ms);
            }
        });
    }
    for (auto& t : threads) t.join();
    Held big, little;
    for (std::size_t i = 0; i < cams.size(); ++i) {
        Held& h = i % 2 ? little : big;
        const Cam& c = *cams[i];
        h.mean_mb += c.samples ? c.sum_mb / c.samples / per_kind : 0;
        h.max_mb = std::max(h.max_mb, c.max_mb);
    }
    return {big, little};
}

// A 20 s 25 fps test video of `size` ("1280x720") in `dir`.
std::optional<fs::path> make_video(const fs::path& dir, const std::string& size) {
    const auto video = dir / (size + "p25.mp4");
    auto made = run_process(
        {.argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f",
                  "lavfi", "-i", "testsrc2=size=" + size + ":rate=25:duration=20", "-c:v",
                  "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-y", video.string()},
         .timeout = std::chrono::seconds{120}});
    if (!made || !made->success()) return std::nullopt;
    return video;
}

}  // namespace
}  // namespace plenwarth

int main() {
    using namespace plenwarth;
    const int secs = phase_secs();
    test::TempDir media;
    const auto made = make_video(media.path(), "1280x720");
    if (!made) {
        std::fprintf(stderr, "could not make the test video\n");
        return 1;
    }
    const fs::path video = *made;
    spdlog::set_level(spdlog::level::err);
    if (const char* which = std::getenv("PLENWARTH_BENCH_DETECT_FLEET")) {
        // One fleet of phase (m), in this process: "<RSS per camera> <frames/s>".
        const std::string_view kind = which;
        const auto large = make_video(media.path(), "1920x1080");
        const auto small = make_video(media.path(), "640x360");
        if (!large || !small) return 1;
        const auto f = kind == "large"   ? run_runtime(*large, 8, secs)
                       : kind == "small" ? run_runtime(*small, 8, secs)
                                         : run_runtime(*large, 8, secs, &*small);
        std::printf("%.3f %.2f\n", f.rss_per_camera, f.fps);
        return 0;
    }
    if (runs_phase('m')) {
        std::printf("(m) mixed sizes, %d s per run, no-op host at 8 fps, a process per fleet\n",
                    secs);
        std::map<std::string, Figures> got;
        for (const char* kind : {"large", "small", "mixed"}) {
            auto run = run_process({.argv = {"/proc/self/exe"},
                                    .env_set = {{"PLENWARTH_BENCH_DETECT_FLEET", kind}},
                                    .timeout = std::chrono::seconds{secs + 180}});
            Figures f;
            if (!run || !run->success() ||
                std::sscanf(run->out.c_str(), "%lf %lf", &f.rss_per_camera, &f.fps) != 2) {
                std::fprintf(stderr, "the %s fleet did not run\n", kind);
                return 1;
            }
            got[kind] = f;
        }
        const auto &big = got["large"], &little = got["small"], &mixed = got["mixed"];
        const double alone = (big.rss_per_camera + little.rss_per_camera) / 2;
        std::printf(
            "  1920x1080 alone %.2f MB RSS/camera (%.1f frames/s) | 640x360 alone %.2f MB "
            "RSS/camera (%.1f frames/s) | 4 + 4 mixed %.2f MB RSS/camera (%.1f frames/s), %+.2f MB "
            "per camera over the two alone\n",
            big.rss_per_camera, big.fps, little.rss_per_camera, little.fps, mixed.rss_per_camera,
            mixed.fps, mixed.rss_per_camera - alone);
        const auto [big_held, small_held] = slot_buffers(4, secs);
        std::printf(
            "  frame buffers, 4 + 4 slots: 1920x1080 newest frame %.2f MB (largest %.2f) | "
            "640x360 newest frame %.2f MB (largest %.2f)\n",
            big_held.mean_mb, big_held.max_mb, small_held.mean_mb, small_held.max_mb);
        std::fflush(stdout);
    }
    if (runs_phase('a')) {
        std::printf("(a) overhead, %d s per run, no-op host at 8 fps\n", secs);
        for (int n : {1, 8, 32}) {
            const auto rt = run_runtime(video, n, secs);
            const auto base = run_baseline(video, n, secs);
            std::printf(
                "  N=%2d runtime %.1f frames/s, %.2f ms CPU/frame, %.2f MB RSS/camera | baseline "
                "%.1f frames/s, %.2f ms CPU/frame, %.2f MB RSS/camera | fps x%.2f, CPU x%.2f\n",
                n, rt.fps, rt.cpu_per_frame * 1e3, rt.rss_per_camera, base.fps,
                base.cpu_per_frame * 1e3, base.rss_per_camera, base.fps > 0 ? rt.fps / base.fps : 0,
                base.cpu_per_frame > 0 ? rt.cpu_per_frame / base.cpu_per_frame : 0);
            std::fflush(stdout);
        }
    }
    if (!runs_phase('b')) return 0;

    const auto cost = std::chrono::milliseconds{kOverloadCostMs};
    std::printf(
        "(b) overload: N=32 pinned to core 7, a 5 fps host spending %d ms CPU a frame + "
        "dock-door host\n",
        kOverloadCostMs);
    spdlog::set_level(spdlog::level::info);
    pin_all({7});
    auto f = fleet(video, 32, 5.0f, true, cost);
    f->rt->set_context(f->inputs);
    const auto loaded = watch(*f, secs, "N=32");
    // The four cameras that shed most stay, for the step-down.
    std::printf("    then the 4 cameras at the highest levels, unpinned (cores 1-7)\n");
    const auto snap = f->rt->status_snapshot();
    auto level_of = [&](const DetectCameraInput& in) {
        const auto& sat = snap["saturation"];
        return sat.contains(in.camera_id) ? sat[in.camera_id]["level"].get<int>() : 0;
    };
    auto four = f->inputs;
    std::stable_sort(four.begin(), four.end(),
                     [&](const auto& x, const auto& y) { return level_of(x) > level_of(y); });
    four.resize(4);
    f->rt->set_context(four);
    pin_all({1, 2, 3, 4, 5, 6, 7});
    f->inputs = four;
    const auto eased = watch(*f, secs, "N=4 ");
    std::printf(
        "  levels: highest %d at N=32 (end %d/%d/%d/%d), highest %d at N=4 (end %d/%d/%d/%d)\n",
        loaded.highest, loaded.last[0], loaded.last[1], loaded.last[2], loaded.last[3],
        eased.highest, eased.last[0], eased.last[1], eased.last[2], eased.last[3]);
    f->rt->set_context({});
    f->vision->shutdown_for_tests();
    join_released_tasks(10s);
    return 0;
}
