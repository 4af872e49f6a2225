#include "packvideo/dezizidado/recorder_stop.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <limits>
#include <string>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "config/dezizidado_section.hpp"
#include "logging/logging.hpp"
#include "packvideo/dezizidado/capture_records.hpp"
#include "packvideo/dezizidado_section.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;

// The stored id's process, when it still runs and writes this folder's
// segments. The command line is read between two probes through the same
// descriptor, so what it shows is that process's.
std::optional<ProcessRef> owned_capture(std::uint32_t pid, const fs::path& folder) {
    auto proc = ProcessRef::open(pid);
    if (!proc || proc->probe() == ProcessRef::State::Gone) return std::nullopt;
    if (!cmdline_owns_capture(process_cmdline(pid), folder)) return std::nullopt;
    if (proc->probe() == ProcessRef::State::Gone) return std::nullopt;
    return proc;
}

class SystemCaptureControl final : public CaptureControl {
public:
    bool running(std::uint32_t pid, const fs::path& folder) override {
        return owned_capture(pid, folder).has_value();
    }
    std::optional<CaptureEnd> end(std::uint32_t pid, const fs::path& folder,
                                  const Clock& clock) override {
        auto proc = owned_capture(pid, folder);
        if (!proc) return std::nullopt;
        return end_capture(*proc, clock);
    }
    bool kill(std::uint32_t pid, const fs::path& folder) override {
        auto proc = owned_capture(pid, folder);
        return proc && proc->signal_group(SIGKILL);
    }
};

// Deletes the stubs straight in `folder`; returns how many went.
unsigned sweep_folder(const fs::path& folder) {
    unsigned deleted = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = lossy_utf8(it->path().filename().native());
        if (!name.starts_with("seg-") || !name.ends_with(".mp4")) continue;
        // The entry itself: a symbolic link is not a segment, whatever it names.
        std::error_code meta;
        const auto status = it->symlink_status(meta);
        if (meta || !fs::is_regular_file(status)) continue;
        const auto size = it->file_size(meta);
        if (meta || size > kSmallSegmentMaxBytes) continue;
        std::error_code gone;
        if (fs::remove(it->path(), gone) && !gone) ++deleted;
    }
    return deleted;
}

}  // namespace

CaptureControl& system_capture_control() {
    static SystemCaptureControl control;
    return control;
}

void sweep_stop_stub_segments(const DeziZidadoSection& section) {
    const fs::path root = section.resolved_segments_dir();
    unsigned deleted = sweep_folder(root);
    if (!section.cameras.empty()) {
        for (const auto& entry : effective_cameras(section))
            deleted += sweep_folder(root / segment_subdir(entry));
    }
    spdlog::info("dezizidado: 停机收尾删除 {} 个在写残段", deleted);
}

std::uint64_t disk_cap_bytes(std::uint64_t disk_cap_gb) {
    if (disk_cap_gb >= (std::uint64_t{1} << 34)) return std::numeric_limits<std::uint64_t>::max();
    return disk_cap_gb << 30;
}

}  // namespace plenwarth
