/*
 * Reads a JSON Lines history for a status summary, for newest-first pages, for filtered walks and
 * for the lookup of one row. Most paths go through scan_lines, which streams the file line by
 * line, and many use MemberPicker to build only the members a decision needs, parsing a line in
 * full once it is to be returned. Small files take a shorter way in history_status, through one
 * block read from the end. Filters are prepared once per scan and tested by row_matches. Blank
 * lines and lines that are not JSON are skipped rather than reported as errors.
 */
#include "dimensioning/dim_commands/history_query.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <limits>
#include <span>
#include <system_error>

#include "base/errno_text.hpp"
#include "base/json_access.hpp"
#include "base/line_scan.hpp"
#include "base/owned_fd.hpp"
#include "base/text.hpp"

namespace plenwarth::dim_commands {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kReadFailed = "读取记录文件失败: ";

// An absent, empty or whitespace-only field gives nothing, which the filter code treats as no
// criterion.
std::optional<std::string> filter_text(const std::optional<std::string>& field) {
    if (!field) return std::nullopt;
    const std::string_view t = trim(*field);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

bool is_blank(std::string_view line) { return trim(line).empty(); }

// Reads a line as parse_line does (the same lexer and grammar, so the same
// lines fail) but builds only the named members of a top-level object,
// skipping the rest without allocating it. A repeated name keeps its last
// value, as parse_line does.
class MemberPicker {
public:
    // Holds a view of the caller's names, so they must outlive the parse.
    explicit MemberPicker(std::span<const std::string_view> keys) : keys_(keys) {}

    json take() && { return std::move(result_); }

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
    // Asks wanted() first so that the text of a skipped member is never turned into a JSON value.
    // Returning true keeps the parser going whether or not the value was kept.
    bool string(std::string& v) {
        if (wanted()) put(json(std::move(v)));
        return true;
    }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Inside a kept container every name is kept; at the top level only the listed ones, and any
    // other name resets the slot to null so that its value is dropped. Deeper names of a skipped
    // container change nothing, so the slot stays null until the next top-level name.
    bool key(std::string& k) {
        if (!stack_.empty()) {
            element_ = &(*stack_.back())[k];
        } else if (depth_ == 1 && top_object_) {
            element_ = nullptr;
            for (const auto name : keys_)
                if (name == k) element_ = &result_[k];
        }
        return true;
    }
    // Returning false makes sax_parse report failure, which pick_members turns into a discarded
    // value.
    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

private:
    // Whether the value now read is kept.
    bool wanted() const {
        if (!stack_.empty()) return true;
        return depth_ == 1 && top_object_ && element_ != nullptr;
    }
    // An array on top of the stack takes the value as its next element; otherwise it goes to the
    // slot chosen by the last name. With the key "a" and the line {"a":[1,{"b":2}],"c":3}, 1 is
    // pushed into the array, 2 lands in the slot of "b", and 3 is dropped because "c" left no
    // slot.
    bool put(json v) {
        if (!wanted()) return true;
        if (!stack_.empty() && stack_.back()->is_array())
            stack_.back()->push_back(std::move(v));
        else
            *element_ = std::move(v);
        return true;
    }
    // The outermost container only decides whether the line is an object and is not put on the
    // stack. A kept nested one is stored empty, then filled through a pointer to its stored place.
    // That pointer stays valid because a parent array receives no further element until the child
    // is closed.
    bool open(json empty) {
        if (depth_ == 0) {
            top_object_ = empty.is_object();
            if (top_object_) result_ = json::object();
        } else if (wanted()) {
            json* slot = nullptr;
            if (!stack_.empty() && stack_.back()->is_array()) {
                stack_.back()->push_back(std::move(empty));
                slot = &stack_.back()->back();
            } else {
                *element_ = std::move(empty);
                slot = element_;
            }
            stack_.push_back(slot);
        }
        ++depth_;
        return true;
    }
    // Depth counts every container, the stack only kept ones. Everything opened inside a kept
    // container is kept too, so a non-empty stack always has the container now closing on top.
    bool close() {
        --depth_;
        if (!stack_.empty()) stack_.pop_back();
        return true;
    }

    std::span<const std::string_view> keys_;
    json result_;  // null unless the value is an object
    bool top_object_ = false;
    std::size_t depth_ = 0;
    std::vector<json*> stack_;  // the kept containers being filled
    json* element_ = nullptr;   // where the next value of the object goes
};

// The line as parse_line reads it, but holding only `keys` of an object:
// discarded when the line is not one JSON value, null when it is not an
// object.
json pick_members(std::string_view line, std::span<const std::string_view> keys) {
    MemberPicker picker(keys);
    if (!json::sax_parse(line, &picker)) return json(json::value_t::discarded);
    return std::move(picker).take();
}

constexpr std::string_view kDayKeys[] = {"local_date", "state"};
// Must cover each member row_matches reads: one left out here would look absent to the filter in
// scans that pick members.
constexpr std::string_view kFilterKeys[] = {"local_date", "state", "subject_code", "subject_ref",
                                            "client_ref"};
constexpr std::string_view kFindKeys[] = {"client_ref", "at"};

// Fills `status` from the parsed lines, oldest first.
void summarize_into(HistoryStatus& status, const std::vector<json>& newest_last,
                    std::size_t recent) {
    // With 5 rows and `recent` 2 this takes indexes 4 and 3, so the newest comes first.
    const std::size_t n = std::min(recent, newest_last.size());
    for (std::size_t i = 0; i < n; ++i)
        status.recent_history.push_back(newest_last[newest_last.size() - 1 - i]);
}

// Adds one line to the day's counts.
void count_day(json& today, const json& row, const std::string& date) {
    const std::string* d = json_access::text_ref(row, "local_date");
    const std::string* s = json_access::text_ref(row, "state");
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

// Three outcomes: false when the file cannot be opened, for whatever reason, with errno stored if
// asked for; an error when reading fails; true otherwise, also when `fn` ended the scan early by
// returning false. Callers that test only for an error therefore treat a missing file as an empty
// one.
Result<bool> scan_lines(const fs::path& path, const std::function<bool(std::string_view)>& fn,
                        int* open_error) {
    OwnedFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) {
        if (open_error != nullptr) *open_error = errno;
        return false;
    }
    auto read =
        scan_fd_lines(f.fd, 0, kToFileEnd, [&](const ScannedLine& line) { return fn(line.text); });
    if (!read) return fail(read.error());
    return true;
}

// Parses without exceptions: a malformed line gives a discarded value, which callers must test for
// before use.
json parse_line(std::string_view line) { return json::parse(line, nullptr, false); }

// Returns the parsed rows near the end of the file, oldest first. `truncated` tells the caller
// that older rows may be missing. A file that cannot be opened gives an empty block that is not
// marked truncated.
TailBlock read_jsonl_tail_block(const fs::path& path, std::size_t max_rows) {
    TailBlock out;
    OwnedFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return out;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return out;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const bool larger = size > kTailBlockBytes;
    const std::size_t want = larger ? kTailBlockBytes : static_cast<std::size_t>(size);
    std::string block(want, '\0');
    std::size_t got = 0;
    // pread may return fewer bytes than asked, so the offset moves with `got`. For a 100-byte file
    // and a 40-byte block the first read starts at 60; after 15 bytes the next starts at 75.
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
    // A block taken from a larger file may begin in the middle of a line, so its first piece is
    // dropped, even if it happens to be whole.
    std::size_t first = larger && !lines.empty() ? 1 : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (is_blank(line)) continue;
        json v = parse_line(line);
        if (!v.is_discarded()) out.values.push_back(std::move(v));
    }
    bool dropped = false;
    // Drops the oldest surplus: 5 values with a limit of 3 lose the first 2.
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

// The counts cover the whole file on both ways. The block is used only when it holds every row;
// too many bytes or more than kStatusTailRows rows lead to the streaming pass.
HistoryStatus history_status(const fs::path& path, const std::string& today, std::size_t recent) {
    HistoryStatus status;
    // A file larger than the block would come back truncated: stream it at once.
    std::error_code size_error;
    const auto size = fs::file_size(path, size_error);
    TailBlock block;
    if (size_error || size <= kTailBlockBytes) block = read_jsonl_tail_block(path, kStatusTailRows);
    // Forces the streaming pass below without having read a block. If the size could not be
    // obtained, the block read above decides instead.
    if (!size_error && size > kTailBlockBytes) block.truncated = true;
    if (!block.truncated) {
        status.today = summarize_history_for_date(block.values, today);
        summarize_into(status, block.values, recent);
        status.total_count = block.values.size();
        return status;
    }
    // Larger than the block: one streaming pass, the newest rows in a window.
    status.today = zero_day();
    std::deque<std::string> window;  // the lines, parsed whole at the end
    auto read = scan_lines(path, [&](std::string_view line) {
        if (is_blank(line)) return true;
        json v = pick_members(line, kDayKeys);
        if (v.is_discarded()) return true;
        // Counts lines that parse, blank ones excluded, which matches the size of the block's
        // values on the short way.
        ++status.total_count;
        count_day(status.today, v, today);
        if (recent > 0) {
            // Keeps the last `recent` lines as text and reuses the buffer of the one that leaves.
            // With `recent` 2 and lines A, B, C the window goes from A, B to B, C, and the loop at
            // the end returns C, then B.
            if (window.size() == recent) {
                std::string reuse = std::move(window.front());
                window.pop_front();
                reuse.assign(line);
                window.push_back(std::move(reuse));
            } else {
                window.emplace_back(line);
            }
        }
        return true;
    });
    // A failed pass must not leave partial counts behind: the caller gets zeros and no recent
    // rows, not an error.
    if (!read || !*read) {
        status.today = zero_day();
        status.total_count = 0;
        return status;
    }
    for (auto it = window.rbegin(); it != window.rend(); ++it)
        status.recent_history.push_back(parse_line(*it));
    return status;
}

namespace {

// A filter with its texts trimmed and its keyword lower-cased once, for a
// whole scan.
struct PreparedFilter {
    std::optional<std::string> from, to, state, needle;

    explicit PreparedFilter(const HistoryFilter& f)
        : from(filter_text(f.from_date)),
          to(filter_text(f.to_date)),
          state(filter_text(f.state)),
          needle(filter_text(f.keyword)) {
        if (needle) needle = to_lower_unicode(*needle);
    }
    bool empty() const { return !from && !to && !state && !needle; }
};

// Whether `needle` (lower case) is in `text` lower-cased as to_lower_unicode
// does; text in plain ASCII is folded in place of the full rules (the same
// result for it).
bool folded_contains(const std::string& text, const std::string& needle, std::string& scratch) {
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) return to_lower_unicode(text).find(needle) != std::string::npos;
    // The caller's buffer keeps its capacity from row to row, which spares an allocation for each
    // text compared.
    scratch.assign(text);
    for (char& c : scratch)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return scratch.find(needle) != std::string::npos;
}

// Criteria are combined with "and", while the keyword needs to be in only one of its three
// members. `scratch` is working space and carries nothing between calls.
bool row_matches(const json& row, const PreparedFilter& filter, std::string& scratch) {
    if (filter.from || filter.to) {
        const std::string* d = json_access::text_ref(row, "local_date");
        // Both bounds are inclusive, and comparing text works because "%Y-%m-%d" sorts like the
        // dates. A row without a date compares as empty text: it fails any `from` bound but passes
        // when only `to` is set.
        const std::string_view date = d != nullptr ? std::string_view(*d) : std::string_view();
        if (filter.from && date < *filter.from) return false;
        if (filter.to && date > *filter.to) return false;
    }
    if (filter.state) {
        const std::string* s = json_access::text_ref(row, "state");
        if (s == nullptr || *s != *filter.state) return false;
    }
    if (filter.needle) {
        for (const char* key : {"subject_code", "subject_ref", "client_ref"}) {
            const std::string* s = json_access::text_ref(row, key);
            if (s != nullptr && folded_contains(*s, *filter.needle, scratch)) return true;
        }
        return false;
    }
    return true;
}

}  // namespace

// Prepares the filter on every call; the scans here prepare it once and call row_matches directly.
bool history_row_matches(const json& row, const HistoryFilter& filter) {
    std::string scratch;
    return row_matches(row, PreparedFilter(filter), scratch);
}

// Works in two passes to avoid holding all matching rows: the first notes only the line numbers of
// matches, the second parses just the lines of the requested page. `matched` counts the hits over
// all pages, while `total_lines` counts non-blank lines, including those that do not parse.
Result<HistoryPage> history_page_stream(const fs::path& path, const HistoryFilter& filter,
                                        std::uint64_t page, std::uint64_t page_size) {
    // The lower limit of 1 also protects the division by `page_size` below.
    page_size = std::clamp<std::uint64_t>(page_size, 1, kMaxPageSize);
    if (page == 0) page = 1;
    HistoryPage out;
    const PreparedFilter prepared(filter);
    const bool unfiltered = prepared.empty();
    std::string scratch;
    std::vector<std::uint64_t> numbers;
    std::uint64_t number = 0;
    auto first = scan_lines(path, [&](std::string_view line) {
        // Counted before the blank check, since the second pass numbers blank lines too and both
        // must agree.
        const std::uint64_t n = number++;
        if (is_blank(line)) return true;
        ++out.total_lines;
        if (unfiltered) {
            // Without a filter it is enough to check the syntax, so no value is built.
            if (json::accept(line)) numbers.push_back(n);
            return true;
        }
        json v = pick_members(line, kFilterKeys);
        if (!v.is_discarded() && row_matches(v, prepared, scratch)) numbers.push_back(n);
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
        // With 10 matches and a page size of 4, page 2 has skip 4 and top 6 and takes indexes 5,
        // 4, 3, 2; page 3 has top 2 and takes 1 and 0. Page 4 skips 12 and stays empty, with the
        // counts still set.
        const std::uint64_t top = numbers.size() - skip;  // one past the newest taken
        const std::uint64_t take = std::min<std::uint64_t>(page_size, top);
        for (std::uint64_t i = 0; i < take; ++i) wanted.push_back(numbers[top - 1 - i]);
    }
    if (wanted.empty()) return out;

    // File order, so that one forward scan meets the wanted lines one after the other.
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
                // A null takes the place of a row that does not parse, so the other rows keep
                // their positions.
                kept[next] = v.is_discarded() ? json(nullptr) : std::move(v);
                ++next;
            }
            // Ends the scan as soon as the last wanted line is filled, which also keeps `next`
            // from indexing past the end of `ascending`.
            return next < ascending.size();
        },
        &open_error);
    if (!second) return fail(kReadFailed + second.error());
    // Here an open failure is an error, whereas the first pass answers it with an empty page.
    if (!*second) return fail(std::string("打开记录文件失败: ") + errno_text(open_error));
    for (std::size_t i = ascending.size(); i-- > 0;) out.rows.push_back(std::move(kept[i]));
    return out;
}

// Calls `fn` with each full matching row, oldest first, while the file is still open. The row
// lives only for the duration of the call. A file that cannot be opened gives success without a
// call.
Status for_each_history_match(const fs::path& path, const HistoryFilter& filter,
                              const std::function<void(const json&)>& fn) {
    const PreparedFilter prepared(filter);
    std::string scratch;
    auto read = scan_lines(path, [&](std::string_view line) {
        if (is_blank(line)) return true;
        json v = parse_line(line);
        if (!v.is_discarded() && row_matches(v, prepared, scratch)) fn(v);
        return true;
    });
    if (!read) return fail(kReadFailed + read.error());
    return {};
}

Status for_each_history_match_members(const fs::path& path, const HistoryFilter& filter,
                                      std::span<const std::string_view> members,
                                      const std::function<void(const json&)>& fn) {
    const PreparedFilter prepared(filter);
    std::string scratch;
    // The filter needs its own members even if the caller did not ask for them, so both sets are
    // picked and the extra ones removed after the match. Asking for "at" with a state filter picks
    // "state" too, but `fn` sees only "at".
    std::vector<std::string_view> keys(members.begin(), members.end());
    for (const auto k : kFilterKeys)
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    auto read = scan_lines(path, [&](std::string_view line) {
        if (is_blank(line)) return true;
        json v = pick_members(line, keys);
        if (v.is_discarded() || !row_matches(v, prepared, scratch)) return true;
        // A line holding something other than an object was picked as null and has no members to
        // remove.
        if (v.is_object())
            for (auto it = v.begin(); it != v.end();) {
                if (std::find(members.begin(), members.end(), it.key()) == members.end())
                    it = v.erase(it);
                else
                    ++it;
            }
        fn(v);
        return true;
    });
    if (!read) return fail(kReadFailed + read.error());
    return {};
}

// Holds all matches in memory at once, oldest first; an error discards the rows gathered so far.
Result<std::vector<json>> history_collect_filtered(const fs::path& path,
                                                   const HistoryFilter& filter) {
    std::vector<json> rows;
    auto done = for_each_history_match(path, filter, [&](const json& v) { rows.push_back(v); });
    if (!done) return std::unexpected(done.error());
    return rows;
}

// Returns the first row in file order whose two texts both match exactly. An empty optional means
// no such row or a file that cannot be opened; only a failed read is an error.
Result<std::optional<json>> find_history_row(const fs::path& path, const std::string& client_ref,
                                             const std::string& at) {
    std::optional<json> found;
    auto read = scan_lines(path, [&](std::string_view line) {
        if (is_blank(line)) return true;
        json v = pick_members(line, kFindKeys);
        if (v.is_discarded()) return true;
        const std::string* r = json_access::text_ref(v, "client_ref");
        const std::string* a = json_access::text_ref(v, "at");
        if (r != nullptr && a != nullptr && *r == client_ref && *a == at) {
            // The picked value holds just the two compared members, so the line is parsed again in
            // full before the scan stops.
            found = parse_line(line);
            return false;
        }
        return true;
    });
    if (!read) return fail(kReadFailed + read.error());
    return found;
}

}  // namespace plenwarth::dim_commands
