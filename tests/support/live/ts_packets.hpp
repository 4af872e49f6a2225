#pragma once
// Hand-made MPEG-TS packets for the live demuxer's tests: a program
// association table, a program map table and video PES packets, 188 bytes
// each, with the fields the tests vary given as arguments.
#include <cstdint>
#include <utility>
#include <vector>

namespace plenwarth::test {

using Bytes = std::vector<std::uint8_t>;

// One packet: header (sync, flags, PID, counter 0) and `payload` (at most
// 184 bytes). A shorter payload is fitted by an adaptation field of 0xFF
// stuffing, as a muxer does; `adaptation` forces the field's length instead
// (the packet then holds what fits of the payload after it).
inline Bytes ts_packet(std::uint16_t pid, bool unit_start, const Bytes& payload,
                       int adaptation = -1, bool error = false) {
    Bytes p(188, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<std::uint8_t>((error ? 0x80 : 0) | (unit_start ? 0x40 : 0) |
                                     ((pid >> 8) & 0x1F));
    p[2] = static_cast<std::uint8_t>(pid & 0xFF);
    if (adaptation < 0 && payload.size() < 184) adaptation = static_cast<int>(183 - payload.size());
    std::size_t at = 4;
    if (adaptation >= 0) {
        p[3] = 0x30;
        p[4] = static_cast<std::uint8_t>(adaptation);
        at = 5 + static_cast<std::size_t>(adaptation);
    } else {
        p[3] = 0x10;
    }
    for (std::size_t i = 0; i < payload.size() && at + i < 188; ++i) p[at + i] = payload[i];
    return p;
}

// A PAT naming `pmt_pid` for program 1 (after a network entry when asked).
inline Bytes pat(std::uint16_t pmt_pid, bool network_entry_first = false) {
    Bytes entries;
    if (network_entry_first) entries = {0x00, 0x00, 0xE0, 0x10};
    entries.insert(entries.end(), {0x00, 0x01, static_cast<std::uint8_t>(0xE0 | (pmt_pid >> 8)),
                                   static_cast<std::uint8_t>(pmt_pid & 0xFF)});
    const std::size_t section_length = 5 + entries.size() + 4;
    Bytes s = {0x00,  // pointer field
               0x00,  // table id
               static_cast<std::uint8_t>(0xB0 | (section_length >> 8)),
               static_cast<std::uint8_t>(section_length & 0xFF),
               0x00,
               0x01,
               0xC1,
               0x00,
               0x00};
    s.insert(s.end(), entries.begin(), entries.end());
    s.insert(s.end(), {0xDE, 0xAD, 0xBE, 0xEF});  // CRC, never checked
    return ts_packet(0, true, s);
}

// A PMT with the streams (type, PID) in order, each without descriptors.
inline Bytes pmt(std::uint16_t pmt_pid,
                 const std::vector<std::pair<std::uint8_t, std::uint16_t>>& streams) {
    Bytes es;
    for (auto [type, pid] : streams) {
        es.insert(es.end(), {type, static_cast<std::uint8_t>(0xE0 | (pid >> 8)),
                             static_cast<std::uint8_t>(pid & 0xFF), 0xF0, 0x00});
    }
    const std::size_t section_length = 9 + es.size() + 4;
    Bytes s = {0x00,
               0x02,
               static_cast<std::uint8_t>(0xB0 | (section_length >> 8)),
               static_cast<std::uint8_t>(section_length & 0xFF),
               0x00,
               0x01,
               0xC1,
               0x00,
               0x00,
               0xE1,
               0x00,  // PCR PID
               0xF0,
               0x00};  // program info length 0
    s.insert(s.end(), es.begin(), es.end());
    s.insert(s.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    return ts_packet(pmt_pid, true, s);
}

// A video PES start: the 9-byte header (stream id 0xE0, `header_data`
// bytes of optional fields) followed by `es`.
inline Bytes pes_start(std::uint16_t pid, const Bytes& es, std::uint8_t header_data = 5) {
    Bytes payload = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, header_data};
    payload.insert(payload.end(), header_data, 0x21);
    payload.insert(payload.end(), es.begin(), es.end());
    return ts_packet(pid, true, payload);
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace plenwarth::test
