/*
 * Starts real child processes for the capture tests and inspects what they leave in a folder.
 * spawn_lavfi_capture runs ffmpeg on a generated picture with the station's own argument builder;
 * the folder helpers wait for segment bytes, find the latest segment and check that ffprobe reads
 * a length from it. spawn_sigint_deaf supplies a process that ignores SIGINT, and returns once
 * /proc shows that or its wait runs out.
 */
#include "support/video/capture_children.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "packvideo/dezizidado/cmdline.hpp"
#include "packvideo/dezizidado_settings.hpp"
#include "support/core/proc_list.hpp"

namespace plenwarth::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

DeziZidadoSection lavfi_section(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    DeziZidadoSection section;
    section.source_type = "lavfi";
    section.width = width;
    section.height = height;
    section.fps = fps;
    section.segment_seconds = 2;
    return section;
}

Child spawn_lavfi_capture(const fs::path& folder) {
    DeziZidadoSection section = lavfi_section(160, 90, 10);
    section.live_enabled = false;  // the recording output alone
    auto args = build_ffmpeg_args_with_ctx(section, folder, source_ctx(section, {}, {}));
    if (!args) throw std::runtime_error("no capture command line: " + args.error());
    args->insert(args->begin(), "ffmpeg");
    auto child = Child::spawn({.argv = std::move(*args)});
    if (!child) throw std::runtime_error("ffmpeg did not start: " + child.error());
    return std::move(*child);
}

bool wait_for_segment_bytes(const fs::path& folder, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const auto name = it->path().filename().string();
            // file_size returns the largest value on error, which would pass the comparison; the
            // check of ec after it rules that out.
            if (name.starts_with("seg-") && it->file_size(ec) > 4095 && !ec) return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

bool ignores_sigint(pid_t pid) {
    std::istringstream status(read_proc_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        // SigIgn is a hexadecimal mask with signal n at bit n-1. SIGINT is signal 2, so its mask
        // value is 2: a mask ending in 6 (SIGINT and SIGQUIT) gives true.
        if (line.starts_with("SigIgn:"))
            return (std::stoull(line.substr(7), nullptr, 16) & 2u) != 0;
    }
    return false;
}

Child spawn_sigint_deaf(const std::string& seg_path) {
    // The argument after the -c script becomes its $0: the script does not use it, but it stands
    // in the command line sh was started with.
    auto child = Child::spawn({.argv = {"sh", "-c", "trap '' INT; sleep 60", seg_path}});
    if (!child) throw std::runtime_error("sh did not start: " + child.error());
    // The trap takes effect a moment after the start, so this polls for about 5 s at most.
    for (int i = 0; i < 500 && !ignores_sigint(child->pid()); ++i)
        std::this_thread::sleep_for(10ms);
    return std::move(*child);
}

fs::path newest_segment(const fs::path& folder) {
    fs::path newest;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        // Stamps of equal width sort as text in time order: T101532 comes after T101530.
        if (name.starts_with("seg-") && name.ends_with(".mp4") &&
            (newest.empty() || name > newest.filename().string()))
            newest = it->path();
    }
    return newest;
}

bool segment_plays(const fs::path& file) {
    auto r = run_process({.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                   "-of", "default=noprint_wrappers=1:nokey=1", file.string()},
                          .timeout = 20s,
                          .merge_stderr = true});
    if (!r || !r->success()) return false;
    // stod throws when the output does not begin with a number, such as N/A or an error message.
    try {
        return std::stod(r->out) > 0;
    } catch (...) {
        return false;
    }
}

}  // namespace plenwarth::test
