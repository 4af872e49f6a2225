#include "vision/detect/sink.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace plenwarth {

namespace fs = std::filesystem;

std::size_t prune_clips(const fs::path& dir, const std::optional<fs::path>& keep,
                        std::size_t max_files, std::uintmax_t max_bytes) {
    struct Clip {
        fs::file_time_type modified;
        std::string name;
        std::uintmax_t size = 0;
    };
    std::vector<Clip> clips;
    std::uintmax_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fe;
        if (!it->is_regular_file(fe) || fe) continue;
        Clip c{it->last_write_time(fe), it->path().filename().string(), it->file_size(fe)};
        if (fe) continue;
        total += c.size;
        clips.push_back(std::move(c));
    }
    std::ranges::sort(clips, [](const Clip& a, const Clip& b) {
        return a.modified != b.modified ? a.modified < b.modified : a.name < b.name;
    });
    std::size_t count = clips.size();
    std::size_t removed = 0;
    for (const auto& c : clips) {
        if (count <= max_files && total <= max_bytes) break;
        if (keep && keep->filename() == c.name) continue;
        std::error_code re;
        if (!fs::remove(dir / c.name, re) || re) continue;
        --count;
        total -= c.size;
        ++removed;
    }
    return removed;
}

}  // namespace plenwarth
