/*
 * Reads a range of a file in chunks and hands its lines to a callback one at a time. A line that
 * lies inside one chunk is passed as a view into the read buffer, while one that crosses chunks is
 * first gathered in `pending`. Both are reused afterwards, so `fn` must copy any text it wants to
 * keep.
 */
#include "base/line_scan.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/errno_text.hpp"

namespace plenwarth {

namespace {
constexpr std::size_t kScanBuffer = 64 * 1024;
}  // namespace

Status scan_fd_lines(int fd, std::uint64_t from, std::uint64_t end,
                     const std::function<bool(const ScannedLine&)>& fn) {
    std::vector<char> buf(kScanBuffer);
    std::string pending;  // the start of a line that crosses a buffer's end
    std::uint64_t pending_at = from;
    std::uint64_t at = from;
    auto emit = [&](std::string_view text, std::uint64_t offset) {
        // Taken before the CR is dropped: "ab\r\n" gives the text "ab" but length 3, so offset +
        // length is where the LF stands.
        const std::uint64_t length = text.size();
        if (text.ends_with('\r')) text.remove_suffix(1);
        return fn(ScannedLine{text, offset, length});
    };
    while (at < end) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - at));
        const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        if (n == 0) break;
        std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        std::uint64_t chunk_at = at;
        at += static_cast<std::uint64_t>(n);
        for (;;) {
            const auto lf = chunk.find('\n');
            if (lf == std::string_view::npos) {
                // Only a line's first piece sets its offset; later chunks just add text.
                if (pending.empty()) pending_at = chunk_at;
                pending.append(chunk);
                break;
            }
            bool more = true;
            if (pending.empty()) {
                more = emit(chunk.substr(0, lf), chunk_at);
            } else {
                pending.append(chunk.substr(0, lf));
                more = emit(pending, pending_at);
                pending.clear();
            }
            if (!more) return {};
            chunk.remove_prefix(lf + 1);
            chunk_at += lf + 1;
        }
    }
    // Empty when the range ended on an LF, so no extra blank line is given.
    if (!pending.empty()) (void)emit(pending, pending_at);
    return {};
}

}  // namespace plenwarth
