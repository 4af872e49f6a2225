/*
 * Holds the parts of the queue that do not depend on the record type: path locks, file reads and
 * writes, serialising and the cap count, which the Queue template combines. Nothing here takes a
 * file's lock itself, so the caller must hold it across its read, change and write.
 */
#include "base/jsonl_queue.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <map>
#include <memory>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace plenwarth::jsonl {
namespace fs = std::filesystem;

std::mutex& file_lock(const fs::path& path) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard guard(registry_mutex);
    // Normalising is purely textual: "q/./a" and "q/a" share a lock, but a symbolic link or a
    // relative spelling of the same file gets another. Entries are never removed, so the returned
    // reference stays valid.
    auto& slot = locks[path.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

Status write_whole_file(const fs::path& dir, std::string_view name, std::string_view text,
                        const WriteTexts& texts, FileSync sync) {
    if (auto made = create_dirs(dir, 0700); !made)
        return fail(fmt::format("{}: {}", texts.make_dir, made.error()));
    const fs::path target = dir / name;
    // The temporary name is fixed, so two unlocked writers of one file would collide on it.
    const fs::path tmp = dir / (std::string(name) + ".tmp");
    auto written = write_file_via(target, tmp, text, 0600, sync);
    if (!written) {
        const auto step = written.error().step == WriteStep::Write ? texts.write : texts.rename;
        return fail(fmt::format("{}: {}", step, written.error().text));
    }
    return {};
}

std::vector<std::string> read_lines(const fs::path& file, bool whole_file_utf8) {
    std::vector<std::string> lines;
    auto text = read_file(file);
    if (!text) return lines;
    if (whole_file_utf8 && !is_valid_utf8(*text)) return lines;
    for_each_line(*text, [&](std::string_view line) {
        if (!trim(line).empty()) lines.emplace_back(line);
    });
    return lines;
}

Result<std::vector<std::string>> read_trimmed_lines(const fs::path& file) {
    std::vector<std::string> lines;
    auto text = read_file(file);
    if (!text) {
        // Only a missing file counts as empty; on any other error a caller that rewrites the file
        // would lose its lines.
        if (text.error() == std::errc::no_such_file_or_directory) return lines;
        return fail(text.error().message());
    }
    for_each_line(*text, [&](std::string_view line) {
        const auto t = trim(line);
        if (!t.empty()) lines.emplace_back(t);
    });
    return lines;
}

Result<std::string> dump_json(const nlohmann::ordered_json& value, int indent,
                              bool replace_bad_utf8, std::string_view encode_text) {
    using handler = nlohmann::ordered_json::error_handler_t;
    try {
        // With strict, dump throws on invalid UTF-8, which the catch turns into an error result.
        return value.dump(indent, ' ', false,
                          replace_bad_utf8 ? handler::replace : handler::strict);
    } catch (const std::exception& e) {
        return fail(fmt::format("{}: {}", encode_text, e.what()));
    }
}

std::size_t over_cap(const QueueSpec& spec, std::size_t count) {
    if (count <= spec.cap) return 0;
    // With a cap of 100 and 103 records, 3 are dropped.
    const std::size_t dropped = count - spec.cap;
    spdlog::warn(fmt::runtime(spec.over_cap), spec.cap, dropped);
    return dropped;
}

}  // namespace plenwarth::jsonl
