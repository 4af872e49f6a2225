#include "dimensioning/dim_commands/history_query.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <limits>
#include <system_error>

#include "base/text.hpp"

namespace plenwarth::dim_commands {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr const char* kReadFailed = "读取记录文件失败: ";

std::string errno_text(int err) { return std::generic_category().message(err); }

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::optional<std::string> filter_text(const std::optional<std::string>& field) {
    if (!field) return std::nullopt;
    const std::string_view t = trim(*field);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::string text_member(const json& row, const char* key) {
    if (!row.is_object()) return {};
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const std::string* string_member(const json& row, const char* key) {
    if (!row.is_object()) return nullptr;
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool is_blank(std::string_view line) { return trim(line).empty(); }

// Fills `status` from the parsed lines, oldest first.
void summarize_into(HistoryStatus& status, const std::vector<json>& newest_last,
                    std::size_t recent) {
    const std::size_t n = std::min(recent, newest_last.size());
    for (std::size_t i = 0; i < n; ++i)
        status.recent_history.push_back(newest_last[newest_last.size() - 1 - i]);
}

// Adds one line to the day's counts.
void count_day(json& today, const json& row, const std::string& date) {
    const std::string* d = string_member(row, "local_date");
    const std::string* s = string_member(row, "state");
    if (d == nullptr || s == nullptr || *d != date) return;
    if (*s == "queued") {
        today["measured"] = today["measured"].get<std::uint64_t>() + 1;
        today["queued"] = today["queued"].get<std::uint64_t>() + 1;
    } else if (*s == "measured") {
        today["measured"] = today["measured"].get<std::uint64_t>() + 1;
    } else if (*s == "rejected") {
        today["rejected"] = today["rejected"].get<std::uint64_t>() + 1;
    }
}

json zero_day() {
    return json{{"measured", std::uint64_t{0}},
                {"queued", std::uint64_t{0}},
                {"rejected", std::uint64_t{0}}};
}

}  // namespace

Result<bool> scan_lines(const fs::path& path, const std::function<bool(std::string_view)>& fn,
                        int* open_error) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) {
        if (open_error != nullptr) *open_error = errno;
        return false;
    }
    std::string pending;
    char buf[kReadBuffer];
    for (;;) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        if (n == 0) break;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        for (;;) {
            const auto lf = chunk.find('\n');
            if (lf == std::string_view::npos) {
                pending.append(chunk);
                break;
            }
            std::string_view line = chunk.substr(0, lf);
            if (!pending.empty()) {
                pending.append(line);
                line = pending;
            }
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (!fn(line)) return true;
            pending.clear();
            chunk.remove_prefix(lf + 1);
        }
    }
    if (!pending.empty()) {
        std::string_view line = pending;
        if (line.ends_with('\r')) line.remove_suffix(1);
        fn(line);
    }
    return true;
}

json parse_line(std::string_view line) { return json::parse(line, nullptr, false); }

TailBlock read_jsonl_tail_block(const fs::path& path, std::size_t max_rows) {
    TailBlock out;
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return out;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return out;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const bool larger = size > kTailBlockBytes;
    const std::size_t want = larger ? kTailBlockBytes : static_cast<std::size_t>(size);
    std::string block(want, '\0');
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n =
            ::pread(f.fd, block.data() + got, want - got, static_cast<off_t>(size - want + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            out.truncated = larger;
            return out;
        }
        got += static_cast<std::size_t>(n);
    }
    auto lines = split_lines(block);
    std::size_t first = larger && !lines.empty() ? 1 : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (is_blank(line)) continue;
        json v = parse_line(line);
        if (!v.is_discarded()) out.values.push_back(std::move(v));
    }
    bool dropped = false;
    if (out.values.size() > max_rows) {
        out.values.erase(
            out.values.begin(),
            out.values.begin() + static_cast<std::ptrdiff_t>(out.values.size() - max_rows));
        dropped = true;
    }
    out.truncated = larger || dropped;
    return out;
}

json summarize_history_for_date(const std::vector<json>& lines, const std::string& date) {
    json today = zero_day();
    for (const auto& row : lines) count_day(today, row, date);
    return today;
}

HistoryStatus history_status(const fs::path& path, const std::string& today, std::size_t recent) {
    HistoryStatus status;
    // A file larger than the block would come back truncated: stream it at once.
    std::error_code size_error;
    const auto size = fs::file_size(path, size_error);
    TailBlock block;
    if (size_error || size <= kTailBlockBytes) block = read_jsonl_tail_block(path, kStatusTailRows);
    if (!size_error && size > kTailBlockBytes) block.truncated = true;
    if (!block.truncated) {
        status.today = summarize_history_for_date(block.values, today);
        summarize_into(status, block.values, recent);
        status.total_count = block.values.size();
        return status;
    }
    // Larger than the block: one streaming pass, the newest rows in a window.
    status.today = zero_day();
    std::deque<json> window;
    auto read = scan_lines(path, [&](std::string_view line) {
        if (is_blank(line)) return true;
        json v = parse_line(line);
        if (v.is_discarded()) return true;
        ++status.total_count;
        count_day(status.today, v, today);
        if (recent > 0) {
            if (window.size() == recent) window.pop_front();
            window.push_back(std::move(v));
        }
        return true;
    });
    if (!read || !*read) {
        status.today = zero_day();
        status.total_count = 0;
        return status;
    }
    for (auto it = window.rbegin(); it != window.rend(); ++it)
        status.recent_history.push_back(std::move(*it));
    return status;
}

bool history_row_matches(const json& row, const HistoryFilter& filter) {
    if (auto from = filter_text(filter.from_date)) {
        if (text_member(row, "local_date") < *from) return false;
    }
    if (auto to = filter_text(filter.to_date)) {
        if (text_member(row, "local_date") > *to) return false;
    }
    if (auto state = filter_text(filter.state)) {
        const std::string* s = string_member(row, "state");
        if (s == nullptr || *s != *state) return false;
    }
    if (auto keyword = filter_text(filter.keyword)) {
        const std::string needle = to_lower_unicode(*keyword);
        for (const char* key : {"subject_code", "subject_ref", "client_ref"}) {
            const std::string* s = string_member(row, key);
            if (s != nullptr && to_lower_unicode(*s).find(needle) != std::string::npos) return true;
        }
        return false;
    }
    return true;
}

Result<HistoryPage> history_page_stream(const fs::path& path, const HistoryFilter& filter,
                                        std::uint64_t page, std::uint64_t page_size) {
    page_size = std::clamp<std::uint64_t>(page_size, 1, kMaxPageSize);
    if (page == 0) page = 1;
    HistoryPage out;
    const bool unfiltered = !filter_text(filter.from_date) && !filter_text(filter.to_date) &&
                            !filter_text(filter.state) && !filter_text(filter.keyword);
    std::vector<std::uint64_t> numbers;
    std::uint64_t number = 0;
    auto first = scan_lines(path, [&](std::string_view line) {
        const std::uint64_t n = number++;
        if (is_blank(line)) return true;
        ++out.total_lines;
        if (unfiltered) {
            if (json::accept(line)) numbers.push_back(n);
            return true;
        }
        json v = parse_line(line);
        if (!v.is_discarded() && history_row_matches(v, filter)) numbers.push_back(n);
        return true;
    });
    if (!first) return fail(kReadFailed + first.error());
    if (!*first) return out;
    out.matched = numbers.size();

    // Newest first: skip (page - 1) * size from the top, saturating.
    const std::uint64_t skip = (page - 1) > std::numeric_limits<std::uint64_t>::max() / page_size
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : (page - 1) * page_size;
    std::vector<std::uint64_t> wanted;
    if (skip < numbers.size()) {
        const std::uint64_t top = numbers.size() - skip;  // one past the newest taken
        const std::uint64_t take = std::min<std::uint64_t>(page_size, top);
        for (std::uint64_t i = 0; i < take; ++i) wanted.push_back(numbers[top - 1 - i]);
    }
    if (wanted.empty()) return out;

    std::vector<std::uint64_t> ascending(wanted.rbegin(), wanted.rend());
    std::vector<json> kept(ascending.size());
    std::size_t next = 0;
    number = 0;
    int open_error = 0;
    auto second = scan_lines(
        path,
        [&](std::string_view line) {
            const std::uint64_t n = number++;
            if (n == ascending[next]) {
                json v = parse_line(line);
                kept[next] = v.is_discarded() ? json(nullptr) : std::move(v);
                ++next;
            }
            return next < ascending.size();
        },
        &open_error);
    if (!second) return fail(kReadFailed + second.error());
    if (!*second) return fail(std::string("打开记录文件失败: ") + errno_text(open_error));
    for (std::size_t i = ascending.size(); i-- > 0;) out.rows.push_back(std::move(kept[i]));
    return out;
}

Status for_each_history_match(const fs::path& path, const HistoryFilter& filter,
                              const std::function<void(const json&)>& fn) {
    auto read = scan_lines(path, [&](std::string_view line) {
        if (is_blank(line)) return true;
        json v = parse_line(line);
        if (!v.is_discarded() && history_row_matches(v, filter)) fn(v);
        return true;
    });
    if (!read) return fail(kReadFailed + read.error());
    return {};
}

Result<std::vector<json>> history_collect_filtered(const fs::path& path,
                                                   const HistoryFilter& filter) {
    std::vector<json> rows;
    auto done = for_each_history_match(path, filter, [&](const json& v) { rows.push_back(v); });
    if (!done) return std::unexpected(done.error());
    return rows;
}

Result<std::optional<json>> find_history_row(const fs::path& path, const std::string& client_ref,
                                             const std::string& at) {
    std::optional<json> found;
    auto read = scan_lines(path, [&](std::string_view line) {
        if (is_blank(line)) return true;
        json v = parse_line(line);
        if (v.is_discarded()) return true;
        const std::string* r = string_member(v, "client_ref");
        const std::string* a = string_member(v, "at");
        if (r != nullptr && a != nullptr && *r == client_ref && *a == at) {
            found = std::move(v);
            return false;
        }
        return true;
    });
    if (!read) return fail(kReadFailed + read.error());
    return found;
}

}  // namespace plenwarth::dim_commands
