/*
 * Builds the sidecar's capture command line from the section, and keeps the folder of captured
 * clouds from growing without limit. capture_args picks the command by camera mode, then the real
 * or simulated source, and appends the geometry through add_floats and fmt_floats. The folder sits
 * beside the queue file, and prune_captures lists it completely before it deletes anything.
 */
#include "dimensioning/capture_files.hpp"

#include <algorithm>

#include "base/float_text.hpp"
#include "base/text.hpp"
#include "config/dimensioning_section.hpp"
#include "dimensioning/dim_queue.hpp"

namespace plenwarth::dimensioning {

namespace fs = std::filesystem;

namespace {

// Trimming serves the test only; callers pass the stored text on unchanged.
bool set_not_blank(const std::optional<std::string>& v) { return v && !trim(*v).empty(); }

// The flag and its joined values are two separate arguments, and an absent array adds neither.
template <std::size_t N>
void add_floats(std::vector<std::string>& args, const char* flag,
                const std::optional<std::array<double, N>>& values) {
    if (!values) return;
    args.emplace_back(flag);
    args.push_back(fmt_floats(*values));
}

}  // namespace

Result<std::vector<std::string>> capture_args(const DimensioningSection& section,
                                              const std::optional<SimulatedCapture>& simulate) {
    std::vector<std::string> args;
    if (section.camera_mode == "single") {
        args = {"capture", "--source"};
        // A simulated run leaves out the camera's serial but still gets the mount below, as a real
        // one does.
        if (simulate) {
            args.insert(args.end(), {"synthetic", "--scene", simulate->scene, "--seed",
                                     std::to_string(simulate->seed)});
        } else {
            args.emplace_back("orbbec");
            if (set_not_blank(section.capture_serial))
                args.insert(args.end(), {"--serial", *section.capture_serial});
        }
        add_floats(args, "--mount", section.capture_mount);
        return args;
    }
    if (section.camera_mode == "hiprec") {
        const auto& h = section.hiprec;
        args = {"capture-vendor", "--adapter"};
        if (simulate) {
            args.insert(args.end(), {"simulated", "--simulate-scene", simulate->scene, "--seed",
                                     std::to_string(simulate->seed)});
        } else {
            // The adapter is required and passed as it stands, whereas address and serial are left
            // out when blank.
            args.push_back(h.adapter);
            if (set_not_blank(h.address)) args.insert(args.end(), {"--address", *h.address});
            if (set_not_blank(h.serial)) args.insert(args.end(), {"--serial", *h.serial});
        }
        add_floats(args, "--rotation", h.rotation);
        add_floats(args, "--translation", h.translation);
        return args;
    }
    if (section.camera_mode == "dual_diag")
        return fail(
            "双机工位暂不支持真机一键采集：请用 dimensioning.measure_dual "
            "传入两路点云（双路真机同步采集待第二台摄像头到货另行排）");
    return fail("未知 camera_mode " + section.camera_mode + "：请检查 [dimensioning] 配置");
}

// {1.0, 0.25} becomes "1,0.25"; an empty span gives an empty text.
std::string fmt_floats(std::span<const double> values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        out += shortest_f64_fixed(values[i]);
    }
    return out;
}

fs::path captures_dir() { return sibling_path(queue_path(), "dimensioning-captures"); }

void prune_captures(const fs::path& dir, std::size_t keep, const std::optional<fs::path>& fresh) {
    struct Candidate {
        fs::path path;
        fs::file_time_type mtime;
    };
    std::vector<Candidate> candidates;
    bool fresh_listed = false;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    // Bounded by the folder's entries; an entry that cannot be read ends
    // nothing but itself.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        if (p.extension() != ".npy") continue;
        std::error_code tec;
        const auto mtime = fs::last_write_time(p, tec);
        if (tec) continue;
        // Compared by file name, because the listed path is built from `dir` and may be spelled
        // differently from the caller's. The fresh file never becomes a candidate, so an odd
        // modification time cannot get it deleted.
        if (fresh && p.filename() == fresh->filename()) {
            fresh_listed = true;
            continue;
        }
        candidates.push_back({p, mtime});
    }
    // The fresh file takes one of the places: `keep` 20 leaves room for 19 others. The test for 0
    // prevents the unsigned subtraction from wrapping to a huge number; the fresh file stays even
    // then.
    const std::size_t room = fresh_listed ? (keep > 0 ? keep - 1 : 0) : keep;
    if (candidates.size() <= room) return;
    // Oldest first, so the files to delete are at the front: 23 candidates with room for 19 lose
    // the first 4.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.mtime < b.mtime; });
    const std::size_t drop = candidates.size() - room;
    // The error code is passed to avoid an exception and is not read, so one failed deletion does
    // not stop the rest.
    for (std::size_t i = 0; i < drop; ++i) fs::remove(candidates[i].path, ec);
}

}  // namespace plenwarth::dimensioning
