/*
 * Cuts a transport stream into fixed-size packets and rebuilds H.264 access units from one video
 * PID. push gathers bytes and passes whole packets to packet, which learns the PMT PID, then the
 * video PID, and only then collects payload through append. A unit leaves only when the next unit
 * start or finish calls flush, so output runs one unit behind the input. The free functions below
 * split those bytes at start codes, and normalize_au rewrites them into the form that flush hands
 * out.
 */
#include "live/ts_demux.hpp"

#include <algorithm>
#include <cstring>

namespace plenwarth::live {
namespace {

constexpr std::uint8_t kSync = 0x47;
constexpr std::uint8_t kStreamTypeH264 = 0x1B;
constexpr std::uint8_t kNalDelimiter = 9;
constexpr std::uint8_t kNalIdr = 5;
constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

std::uint16_t pid_of(std::uint8_t hi, std::uint8_t lo) {
    return static_cast<std::uint16_t>(((hi & 0x1F) << 8) | lo);
}

// The upper four bits of `hi` are not part of the length: 0xB0, 0x0D gives 13.
std::size_t len12(std::uint8_t hi, std::uint8_t lo) {
    return (static_cast<std::size_t>(hi & 0x0F) << 8) | lo;
}

// The end of a table section's entries (CRC excluded), or none when the
// section does not start with `table_id` or is too short to hold a header.
// `p` is the payload; the pointer field is its first byte.
struct Section {
    std::size_t p;    // the pointer field's value
    std::size_t end;  // E: entries end at or before it
};
std::optional<Section> section_of(std::span<const std::uint8_t> payload, std::uint8_t table_id) {
    if (payload.empty()) return std::nullopt;
    const std::size_t p = payload[0];
    // The 13 bytes after offset p cover the whole fixed part that packet reads without further
    // checks, up to payload[p + 12] in the program map.
    if (payload.size() < p + 13 || payload[p + 1] != table_id) return std::nullopt;
    const std::size_t section_length = len12(payload[p + 2], payload[p + 3]);
    // The length counts from the byte after the length field, at p + 4. With p = 0 and length 13,
    // stop is 17 and end is 13, which leaves one association entry at 9 to 12.
    const std::size_t stop = std::min(p + 4 + section_length, payload.size());
    // A section shorter than its CRC leaves no entries at all.
    return Section{p, stop >= 4 ? stop - 4 : 0};
}

}  // namespace

void TsDemuxer::push(std::span<const std::uint8_t> bytes, std::vector<AuBytes>& out) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    while (buf_.size() - buf_pos_ >= kTsPacketSize) {
        if (buf_[buf_pos_] != kSync) {
            const auto from = buf_.begin() + static_cast<std::ptrdiff_t>(buf_pos_) + 1;
            const auto next = std::find(from, buf_.end(), kSync);
            if (next == buf_.end()) {
                buf_.clear();
                buf_pos_ = 0;
                return;
            }
            // The loop condition runs again after the jump, because fewer than 188 bytes may
            // remain from the new position.
            buf_pos_ = static_cast<std::size_t>(next - buf_.begin());
            continue;
        }
        packet(std::span(buf_).subspan(buf_pos_, kTsPacketSize), out);
        buf_pos_ += kTsPacketSize;
    }
    // Keep the unread tail at the front so the buffer never outgrows one read.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(buf_pos_));
    buf_pos_ = 0;
}

void TsDemuxer::packet(std::span<const std::uint8_t> pkt, std::vector<AuBytes>& out) {
    if (pkt[1] & 0x80) return;  // transport error
    const bool unit_start = (pkt[1] & 0x40) != 0;
    const std::uint16_t pid = pid_of(pkt[1], pkt[2]);
    std::size_t start = 0;
    switch ((pkt[3] >> 4) & 0x3) {
        case 1: start = 4; break;
        case 3:
            // 182 is the longest adaptation field that leaves payload: 5 + 182 = 187, the packet's
            // last byte. So `payload` is never empty below.
            if (pkt[4] > 182) return;
            start = 5 + pkt[4];
            break;
        default: return;  // no payload
    }
    const auto payload = pkt.subspan(start);

    if (pid == 0) {
        auto s = section_of(payload, 0x00);
        if (!s) return;
        // Entries start after the pointer field and an 8-byte header, and take four bytes each:
        // program number, then PID.
        for (std::size_t i = s->p + 9; i + 4 <= s->end; i += 4) {
            if (payload[i] == 0 && payload[i + 1] == 0) continue;  // network PID entry
            pmt_pid_ = pid_of(payload[i + 2], payload[i + 3]);
            return;
        }
        return;
    }
    if (pmt_pid_ && pid == *pmt_pid_) {
        auto s = section_of(payload, 0x02);
        if (!s) return;
        // Skips the pointer field, the 12-byte header and the program descriptors. The loop's
        // check against s->end also stops a descriptor length that points past the section.
        std::size_t i = s->p + 13 + len12(payload[s->p + 11], payload[s->p + 12]);
        while (i + 5 <= s->end) {
            if (payload[i] == kStreamTypeH264) {
                video_pid_ = pid_of(payload[i + 1], payload[i + 2]);
                return;
            }
            i += 5 + len12(payload[i + 3], payload[i + 4]);
        }
        return;
    }
    if (video_pid_ && pid == *video_pid_) {
        if (unit_start) {
            // Must come before in_au_ is set: at the first unit start nothing has been collected,
            // and flush then emits nothing.
            flush(out);
            in_au_ = true;
            if (payload.size() > 8 && payload[0] == 0 && payload[1] == 0 && payload[2] == 1 &&
                (payload[3] & 0xF0) == 0xE0) {
                // Byte 8 of the PES header gives the length of its optional part: 5 means the
                // video data starts at 14.
                const std::size_t skip = 9 + static_cast<std::size_t>(payload[8]);
                if (skip < payload.size()) append(payload.subspan(skip));
            } else {
                append(payload);
            }
        } else if (in_au_) {
            // Payload before the first unit start is skipped, since its beginning was never seen.
            append(payload);
        }
    }
}

void TsDemuxer::append(std::span<const std::uint8_t> payload) {
    if (oversized_ || payload.empty()) return;
    if (au_.size() + payload.size() > kMaxAccessUnitBytes) {
        oversized_ = true;
        au_.clear();
        au_.shrink_to_fit();
        return;
    }
    au_.insert(au_.end(), payload.begin(), payload.end());
}

void TsDemuxer::flush(std::vector<AuBytes>& out) {
    if (in_au_ && !au_.empty() && !oversized_) {
        if (auto unit = normalize_au(au_)) out.push_back(std::move(*unit));
    }
    au_.clear();
    oversized_ = false;
}

void TsDemuxer::finish(std::vector<AuBytes>& out) {
    flush(out);
    in_au_ = false;
}

std::vector<std::span<const std::uint8_t>> nal_payloads(std::span<const std::uint8_t> bytes) {
    // (start of a code, end of a code) in scan order.
    std::vector<std::pair<std::size_t, std::size_t>> codes;
    const std::uint8_t* data = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    // n >= 3 is tested first because n - 3 would wrap around for shorter input. memchr stops at n
    // - 3, so data[i + 2] is always in range.
    while (n >= 3 && i <= n - 3) {
        // Jump to the next zero byte: a start code begins with one.
        const void* z = std::memchr(data + i, 0, n - 2 - i);
        if (z == nullptr) break;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - data);
        if (data[i + 1] == 0 && data[i + 2] == 1) {
            codes.emplace_back(i, i + 3);
            i += 3;
        } else if (i + 4 <= n && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
            codes.emplace_back(i, i + 4);
            i += 4;
        } else {
            ++i;
        }
    }
    std::vector<std::span<const std::uint8_t>> units;
    for (std::size_t k = 0; k < codes.size(); ++k) {
        const std::size_t from = codes[k].second;
        const std::size_t to = k + 1 < codes.size() ? codes[k + 1].first : n;
        // Two codes in a row give an empty unit, which is left out; callers rely on this when they
        // read nal[0].
        if (to > from) units.push_back(bytes.subspan(from, to - from));
    }
    return units;
}

std::optional<AuBytes> normalize_au(std::span<const std::uint8_t> bytes) {
    AuBytes au;
    au.reserve(bytes.size());
    for (auto nal : nal_payloads(bytes)) {
        if ((nal[0] & 0x1F) == kNalDelimiter) continue;
        au.insert(au.end(), std::begin(kStartCode), std::end(kStartCode));
        au.insert(au.end(), nal.begin(), nal.end());
    }
    if (au.empty()) return std::nullopt;
    return au;
}

bool h264_au_is_keyframe(std::span<const std::uint8_t> au) {
    for (auto nal : nal_payloads(au)) {
        if ((nal[0] & 0x1F) == kNalIdr) return true;
    }
    return false;
}

}  // namespace plenwarth::live
