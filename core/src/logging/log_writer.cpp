// The rotating main-log writer and the retention sweep.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "base/atomic_file.hpp"
#include "base/errno_text.hpp"
#include "logging/logging.hpp"

namespace plenwarth {
namespace fs = std::filesystem;
using std::chrono::year_month_day;

struct RotState {
    std::mutex mutex;
    // Everything below is guarded by mutex.
    fs::path dir;
    std::uint64_t size = 0;  // bytes in the current file as far as this process knows
    std::uint64_t limit = 0;
    int fd = -1;         // current handle (append mode)
    year_month_day day;  // local date the current file's content belongs to
    std::shared_ptr<Clock> clock;
    std::int64_t today_secs = INT64_MIN;  // second for which `today` was computed
    year_month_day today;

    ~RotState() {
        if (fd >= 0) ::close(fd);
    }
};

namespace {

constexpr const char* kMainName = "hub.log";

int open_append(const fs::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

std::string dated_name(year_month_day d, unsigned seq) {
    char buf[64];
    int y = static_cast<int>(d.year());
    unsigned m = static_cast<unsigned>(d.month()), day = static_cast<unsigned>(d.day());
    if (seq <= 1)
        std::snprintf(buf, sizeof buf, "hub-%04d-%02u-%02u.log", y, m, day);
    else
        std::snprintf(buf, sizeof buf, "hub-%04d-%02u-%02u-%u.log", y, m, day, seq);
    return buf;
}

year_month_day today_locked(RotState& s) {
    auto now = s.clock->now();
    auto secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    if (secs != s.today_secs) {
        s.today_secs = secs;
        s.today = local_date(now);
    }
    return s.today;
}

// Moves hub.log to its dated name and opens a fresh one, then sweeps. POSIX
// lets an open file be renamed, so the current handle stays valid throughout.
// Every step is best effort: a failed move leaves hub.log in place, and the
// reopen then gives a new handle on it and a zero count, so the next attempt
// comes after another `limit` bytes (or the next day), not on every line.
// When the fresh file cannot be opened, lines keep going to the current
// handle (a file still in the folder, never one already unlinked) and `size`
// stays as it was so the next write tries again.
void rotate_locked(RotState& s, year_month_day today) {
    const fs::path main = s.dir / kMainName;
    for (unsigned seq = 1; seq < 100000; ++seq) {
        fs::path target = s.dir / dated_name(s.day, seq);
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) continue;
        // Only a free name is used; a name that cannot be checked leaves
        // hub.log where it is.
        if (errno == ENOENT) ::rename(main.c_str(), target.c_str());
        break;
    }
    s.day = today;
    int fresh = open_append(main);
    if (fresh < 0 && errno == ENOENT && create_dirs(s.dir, 0700)) fresh = open_append(main);
    if (fresh >= 0) {
        ::close(s.fd);
        s.fd = fresh;
        s.size = 0;
    }
    sweep_retention(s.dir, *s.clock);
}

}  // namespace

Result<RotatingMakeWriter> RotatingMakeWriter::new_with_limit(const fs::path& dir,
                                                              std::uint64_t limit,
                                                              std::shared_ptr<Clock> clock) {
    if (auto made = create_dirs(dir, 0700); !made) return fail(made.error());
    const fs::path main = dir / kMainName;
    int fd = open_append(main);
    if (fd < 0) return fail(errno_text(errno));
    auto state = std::make_shared<RotState>();
    state->dir = dir;
    state->limit = limit;
    state->fd = fd;
    state->clock = std::move(clock);
    struct stat st {};
    // The content's day is that of the file's last change; an empty file has
    // no content of an earlier day to move away.
    state->day = local_date(state->clock->now());
    if (::fstat(fd, &st) == 0) {
        state->size = static_cast<std::uint64_t>(st.st_size);
        if (st.st_size > 0)
            state->day =
                local_date(std::chrono::sys_seconds{std::chrono::seconds{st.st_mtim.tv_sec}});
    }
    return RotatingMakeWriter(std::move(state));
}

RotatingWriter RotatingMakeWriter::make_writer() const { return RotatingWriter(state_); }

Result<std::size_t> RotatingWriter::write(std::string_view bytes) {
    RotState& s = *state_;
    std::lock_guard lock(s.mutex);
    auto today = today_locked(s);
    if (today != s.day || (s.size != 0 && s.size + bytes.size() > s.limit)) rotate_locked(s, today);
    for (;;) {
        ssize_t n = ::write(s.fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        s.size += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
}

Status RotatingWriter::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = write(bytes);
        if (!n) return fail(n.error());
        if (*n == 0) return fail(errno_text(EIO));
        bytes.remove_prefix(*n);
    }
    return {};
}

std::optional<year_month_day> rotated_file_date(std::string_view name) {
    if (name.size() < 18 || !name.starts_with("hub-") || !name.ends_with(".log"))
        return std::nullopt;
    std::string_view d = name.substr(4, 10);
    auto digit = [&](std::size_t i) { return d[i] >= '0' && d[i] <= '9'; };
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (!digit(i)) return std::nullopt;
    if (d[4] != '-' || d[7] != '-') return std::nullopt;
    auto num = [&](std::size_t at, std::size_t len) {
        unsigned v = 0;
        for (std::size_t i = at; i < at + len; ++i) v = v * 10 + static_cast<unsigned>(d[i] - '0');
        return v;
    };
    year_month_day ymd{std::chrono::year{static_cast<int>(num(0, 4))},
                       std::chrono::month{num(5, 2)}, std::chrono::day{num(8, 2)}};
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

std::pair<int, std::uint64_t> rotated_file_rank(std::string_view name) {
    if (name.size() == 18) return {0, 0};  // "hub-YYYY-MM-DD.log"
    if (name.size() > 18) {
        std::string_view rest = name.substr(14);  // after "hub-" and the date
        if (rest.size() >= 6 && rest.front() == '-' && rest.ends_with(".log")) {
            std::string_view digits = rest.substr(1, rest.size() - 5);
            std::uint64_t v = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
            if (ec == std::errc() && p == digits.data() + digits.size()) return {1, v};
        }
    }
    return {2, 0};
}

std::vector<std::string> plan_retention(std::vector<RotatedFile> files, std::uint64_t active_size,
                                        year_month_day today, std::uint64_t total_limit) {
    const auto cutoff = std::chrono::sys_days{today} - std::chrono::days{kRetentionDays - 1};
    std::stable_sort(files.begin(), files.end(), [](const RotatedFile& a, const RotatedFile& b) {
        auto da = std::chrono::sys_days{a.date}, db = std::chrono::sys_days{b.date};
        if (da != db) return da < db;
        auto ra = rotated_file_rank(a.name), rb = rotated_file_rank(b.name);
        if (ra != rb) return ra < rb;
        return a.name < b.name;
    });
    auto sub = [](std::uint64_t total, std::uint64_t n) { return n > total ? 0 : total - n; };
    std::uint64_t total = active_size;
    for (const auto& f : files) total += f.size;

    std::vector<std::string> out;
    std::vector<bool> taken(files.size(), false);
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (std::chrono::sys_days{files[i].date} < cutoff) {
            out.push_back(files[i].name);
            taken[i] = true;
            total = sub(total, files[i].size);
        }
    }
    for (std::size_t i = 0; i < files.size() && total > total_limit; ++i) {
        if (taken[i]) continue;
        out.push_back(files[i].name);
        total = sub(total, files[i].size);
    }
    return out;
}

void sweep_retention(const fs::path& dir, const Clock& clock) {
    auto today = local_date(clock.now());
    std::vector<RotatedFile> rotated;
    std::uint64_t active = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        std::error_code size_ec;
        std::uint64_t size = it->file_size(size_ec);
        if (size_ec) size = 0;
        if (name == kMainName) {
            active = size;
        } else if (auto date = rotated_file_date(name)) {
            rotated.push_back({std::move(name), *date, size});
        }
    }
    for (const auto& name : plan_retention(std::move(rotated), active, today, kRetentionTotal)) {
        std::error_code rm_ec;
        fs::remove(dir / name, rm_ec);
    }
}

}  // namespace plenwarth
