#pragma once
// The MPEG transport stream of a camera's local tap turned into H.264 access
// units, and the ring of the latest ones that every viewer of the camera reads.
//
// Access unit: H.264 Annex B bytes in which every NAL unit follows the 4-byte
// start code 00 00 00 01, no access-unit delimiter (type 9) remains and
// nothing precedes the first start code; never empty.
//
// The demuxer is deliberately small: it learns the program map PID from the
// first program of the association table, the video PID from the first
// H.264 stream (type 0x1B) of that map, and cuts an access unit at every
// video PES start. Continuity counters, timing, scrambling and section CRCs
// are not looked at; garbage between packets is skipped by looking for the
// next sync byte 0x47; a table section must fit in the packet that starts it.
//
// Pure; one demuxer per tap connection, used by one task at a time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace plenwarth::live {

// One access unit's bytes.
using AuBytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kTsPacketSize = 188;
// An access unit that grows past this is dropped, and the rest of its
// payloads with it, until the next unit start.
inline constexpr std::size_t kMaxAccessUnitBytes = 4u << 20;

class TsDemuxer {
public:
    // Appends `bytes` and adds every access unit they complete to `out`, in
    // stream order. Never fails.
    void push(std::span<const std::uint8_t> bytes, std::vector<AuBytes>& out);
    // Adds the access unit being assembled, if any, to `out` and resets the
    // assembly (the learnt PIDs stay). Called when the connection ends.
    void finish(std::vector<AuBytes>& out);

    std::optional<std::uint16_t> pmt_pid() const { return pmt_pid_; }
    std::optional<std::uint16_t> video_pid() const { return video_pid_; }

private:
    void packet(std::span<const std::uint8_t> pkt, std::vector<AuBytes>& out);
    void flush(std::vector<AuBytes>& out);
    void append(std::span<const std::uint8_t> payload);

    std::vector<std::uint8_t> buf_;  // bytes not yet taken as packets
    std::size_t buf_pos_ = 0;        // start of the unread bytes in buf_
    std::vector<std::uint8_t> au_;   // payload of the unit being assembled
    std::optional<std::uint16_t> pmt_pid_;
    std::optional<std::uint16_t> video_pid_;
    bool in_au_ = false;
    bool oversized_ = false;  // the unit being assembled passed the cap
};

// The NAL unit payloads of Annex B bytes (start codes excluded, empty units
// left out). Zero bytes before a 3-byte start code that do not belong to it
// stay at the end of the previous unit; bytes before the first code are
// ignored.
std::vector<std::span<const std::uint8_t>> nal_payloads(std::span<const std::uint8_t> bytes);

// The bytes in access-unit form (4-byte start codes, delimiters removed), or
// none when no NAL unit survives.
std::optional<AuBytes> normalize_au(std::span<const std::uint8_t> bytes);

// Whether the access unit holds an IDR slice (NAL type 5).
bool h264_au_is_keyframe(std::span<const std::uint8_t> au);

}  // namespace plenwarth::live
