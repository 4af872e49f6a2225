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
// (b) Overload: N = 32 with the whole process and its tools pinned to two
//     cores, each worker with a no-op detector at 5 fps and a scripted
//     "dock_door_open" detector; every 5 s the status_snapshot levels (count
//     of cameras per level, advisories), the dock-door runs per second per
//     camera at each level and the RSS. Then the first 4 cameras alone,
//     unpinned, for the step-down.
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/stoppable_task.hpp"
#include "detect/vision_detect.hpp"
#include "support/core/temp_dir.hpp"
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

double rss_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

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

// A detector that looks at nothing: one inactive observation per tick.
class NoopDetector final : public vision::Detector {
public:
    NoopDetector(const vision::DetectorRegistration& reg, std::shared_ptr<Counts> counts)
        : reg_(reg), counts_(std::move(counts)) {}
    const vision::DetectorRegistration& registration() const override { return reg_; }
    void configure(const nlohmann::json&) override {}
    std::vector<vision::Observation> observe(const vision::FrameImage* frame,
                                             vision::UtcTime) override {
        ++counts_->runs;
        if (frame && frame->captured_at != last_) {
            last_ = frame->captured_at;
            ++counts_->frames;
        }
        return {{reg_.code, "", std::nullopt, nullptr, false}};
    }

private:
    const vision::DetectorRegistration& reg_;
    std::shared_ptr<Counts> counts_;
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

// N file_replay cameras on `video` with the hosts `with_door` asks for.
std::unique_ptr<Fleet> fleet(const fs::path& video, int n, float noop_fps, bool with_door) {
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
        row.source_ref = video.string();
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
    f->rt->set_host_factory([reg, with_door, noop = f->noop,
                             doors = f->door](const DetectCameraInput& in) {
        std::vector<DetectorHost> hosts;
        hosts.emplace_back(*reg, std::make_unique<NoopDetector>(*reg, noop.at(in.camera_id)),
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

Figures run_runtime(const fs::path& video, int n, int secs) {
    const double rss0 = rss_mb();
    auto f = fleet(video, n, 8.0f, false);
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

// Prints the levels every 5 s for `secs`.
void watch(Fleet& f, int secs, const char* phase) {
    std::map<std::string, std::uint64_t> last_door;
    for (const auto& [id, c] : f.door) last_door[id] = c->runs.load();
    const auto t0 = Steady::now();
    for (int t = 5; t <= secs; t += 5) {
        std::this_thread::sleep_until(t0 + std::chrono::seconds{t});
        const auto snap = f.rt->status_snapshot();
        int per_level[4] = {0, 0, 0, 0};
        int advised = 0;
        std::map<int, std::pair<double, int>> door_by_level;  // level -> (runs/s sum, cameras)
        for (const auto& in : f.inputs) {
            int level = 0;
            if (snap["saturation"].contains(in.camera_id)) {
                const auto& v = snap["saturation"][in.camera_id];
                level = v["level"].get<int>();
                advised += v["pack_check_degrade_advised"].get<bool>() ? 1 : 0;
            }
            ++per_level[std::clamp(level, 0, 3)];
            const auto runs = f.door[in.camera_id]->runs.load();
            auto& [sum, cams] = door_by_level[level];
            sum += double(runs - last_door[in.camera_id]) / 5.0;
            ++cams;
            last_door[in.camera_id] = runs;
        }
        std::string doors;
        for (const auto& [level, v] : door_by_level)
            doors += fmt::format(" L{}:{:.1f}/s", level, v.first / v.second);
        std::printf("  %s t=%3ds levels[0..3]=%d/%d/%d/%d advised=%d dock-door%s rss=%.0fMB\n",
                    phase, t, per_level[0], per_level[1], per_level[2], per_level[3], advised,
                    doors.c_str(), rss_mb());
        std::fflush(stdout);
    }
}

}  // namespace
}  // namespace plenwarth

int main() {
    using namespace plenwarth;
    const int secs = phase_secs();
    test::TempDir media;
    const auto video = media.path() / "720p25.mp4";
    auto made = run_process(
        {.argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f",
                  "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=20", "-c:v", "libx264",
                  "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-y", video.string()},
         .timeout = std::chrono::seconds{120}});
    if (!made || !made->success()) {
        std::fprintf(stderr, "could not make the test video\n");
        return 1;
    }
    spdlog::set_level(spdlog::level::err);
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

    std::printf("(b) overload: N=32 pinned to cores 6-7, no-op host at 5 fps + dock-door host\n");
    spdlog::set_level(spdlog::level::info);
    pin_all({6, 7});
    auto f = fleet(video, 32, 5.0f, true);
    f->rt->set_context(f->inputs);
    watch(*f, secs, "N=32");
    std::printf("    then N=4, unpinned (cores 1-7)\n");
    auto four = std::vector<DetectCameraInput>(f->inputs.begin(), f->inputs.begin() + 4);
    f->rt->set_context(four);
    pin_all({1, 2, 3, 4, 5, 6, 7});
    f->inputs = four;
    watch(*f, secs, "N=4 ");
    f->rt->set_context({});
    f->vision->shutdown_for_tests();
    join_released_tasks(10s);
    return 0;
}
