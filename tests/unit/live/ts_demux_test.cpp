/*
 * Builds small transport streams from packet helpers, runs them through the demuxer and compares
 * the H.264 access units that come out. The tables must precede the video, since they tell the
 * demuxer which PID carries it, and a unit is closed by the next PES start or by the final flush.
 * Expected units are written in the normal form, with 4-byte start codes and no delimiters. The
 * later tests check the splitting and normalizing of NAL units directly, then the ring that
 * numbers finished units and discards the oldest by count and by bytes.
 */
#include "live/ts_demux.hpp"

#include <gtest/gtest.h>

#include "live/frame_ring.hpp"
#include "support/live/ts_packets.hpp"

namespace plenwarth::live {
namespace {

using test::Bytes;
using test::concat;
using test::pat;
using test::pes_start;
using test::pmt;
using test::ts_packet;

constexpr std::uint16_t kPmt = 0x1000;
constexpr std::uint16_t kVideo = 0x100;

// The low five bits of the byte after a start code give the NAL type: 0x67 is 7 (SPS), 0x65 is 5
// (IDR) and 0x41 is 1 (non-IDR slice). This one has a 4-byte code and the next two have 3-byte
// codes, so the comparisons also cover the widening to 4 bytes.
const Bytes kSps = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xC0, 0x1E};
const Bytes kIdr = {0x00, 0x00, 0x01, 0x65, 0x88, 0x84};
const Bytes kSlice = {0x00, 0x00, 0x01, 0x41, 0x9A, 0x02};

// Feeds the stream in pieces of the given size, the last one shorter if needed; 0 means one single
// push. The demuxer must carry partial packets over from push to push.
std::vector<AuBytes> demux(const Bytes& stream, std::size_t chunk = 0) {
    TsDemuxer d;
    std::vector<AuBytes> out;
    if (chunk == 0) chunk = stream.size();
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
        const auto n = std::min(chunk, stream.size() - i);
        d.push(std::span(stream).subspan(i, n), out);
    }
    // The last unit has no following PES start to close it, so without this call it would be
    // missing from the result.
    d.finish(out);
    return out;
}

Bytes au4(std::initializer_list<Bytes> nals) {
    Bytes out;
    for (const auto& n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// Three units behind the tables: SPS+IDR in two packets, then two slices.
Bytes three_units() {
    // Stream type 0x1B marks H.264 in the map. The IDR packet has its start flag false, so it
    // continues the unit begun by the SPS and does not open a new one.
    return concat({pat(kPmt), pmt(kPmt, {{0x1B, kVideo}}), pes_start(kVideo, kSps),
                   ts_packet(kVideo, false, kIdr), pes_start(kVideo, kSlice),
                   pes_start(kVideo, kSlice)});
}

TEST(TsDemux, CutsUnitsAtPesStartsAndSplitsDoNotMatter) {
    const auto whole = demux(three_units());
    const std::vector<AuBytes> want = {au4({{0x67, 0x42, 0xC0, 0x1E}, {0x65, 0x88, 0x84}}),
                                       au4({{0x41, 0x9A, 0x02}}), au4({{0x41, 0x9A, 0x02}})};
    EXPECT_EQ(whole, want);
    // The sizes lie around the 188-byte packet: 187 and 189 make the cut drift through the
    // packets, 188 matches them, and 1000 ends 60 bytes into a packet, as 5 * 188 = 940.
    for (std::size_t chunk : {1u, 7u, 187u, 188u, 189u, 1000u}) {
        EXPECT_EQ(demux(three_units(), chunk), want) << chunk;
    }
}

TEST(TsDemux, GarbageAndForeignPacketsAreSkipped) {
    struct Case {
        const char* why;
        Bytes stream;
        std::size_t units;
    };
    // In the row with video before the tables, the first slice is lost because its PID is still
    // unknown, and the packet after the tables has no start flag and so opens no unit. Only the
    // last slice counts. In the audio row the same slice bytes arrive on PID 0x101, which shows
    // that the choice follows the stream type in the map and not the content.
    const Case cases[] = {
        {"three garbage bytes before the first sync",
         concat({Bytes{0x01, 0x02, 0x03}, three_units()}), 3},
        {"no sync byte at all", Bytes(1000, 0x11), 0},
        {"video before the tables is dropped",
         concat({pes_start(kVideo, kSlice), pat(kPmt), pmt(kPmt, {{0x1B, kVideo}}),
                 ts_packet(kVideo, false, kSlice), pes_start(kVideo, kSlice)}),
         1},
        {"audio first, H.264 second",
         concat({pat(kPmt), pmt(kPmt, {{0x0F, 0x101}, {0x1B, kVideo}}), pes_start(kVideo, kSlice),
                 pes_start(0x101, kSlice)}),
         1},
        {"the PAT's network entry is passed over",
         concat({pat(kPmt, true), pmt(kPmt, {{0x1B, kVideo}}), pes_start(kVideo, kSlice)}), 1},
        {"a transport error packet is ignored",
         concat(
             {pat(kPmt), pmt(kPmt, {{0x1B, kVideo}}), ts_packet(kVideo, true, kSlice, -1, true)}),
         0},
        {"a map without H.264 leaves no video",
         concat({pat(kPmt), pmt(kPmt, {{0x0F, kVideo}}), pes_start(kVideo, kSlice)}), 0},
        {"a unit of delimiters only is dropped",
         concat({pat(kPmt), pmt(kPmt, {{0x1B, kVideo}}), pes_start(kVideo, {0, 0, 1, 0x09, 0xF0})}),
         0},
    };
    for (const auto& c : cases) EXPECT_EQ(demux(c.stream).size(), c.units) << c.why;
}

TEST(TsDemux, AdaptationFieldBoundsAndPesHeaderSkip) {
    const Bytes tables = concat({pat(kPmt), pmt(kPmt, {{0x1B, kVideo}})});
    // 182 leaves one payload byte, 183 skips the packet.
    Bytes start = {0, 0, 1, 0x41};
    // A packet has 188 bytes: 4 of header, 1 for the adaptation length and 182 of adaptation leave
    // one byte, here 0x77. With 183 nothing is left, so 0x66 must not appear in the unit.
    auto one_byte = ts_packet(kVideo, false, {0x77}, 182);
    auto none = ts_packet(kVideo, false, {0x66}, 183);
    auto units = demux(concat({tables, pes_start(kVideo, start), one_byte, none}));
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0], (Bytes{0, 0, 0, 1, 0x41, 0x77}));
    // A payload that is not a PES header is taken whole.
    units = demux(concat({tables, ts_packet(kVideo, true, {0, 0, 0, 1, 0x41, 0x55})}));
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0], (Bytes{0, 0, 0, 1, 0x41, 0x55}));
    // A PES header whose optional fields fill the payload gives nothing.
    units = demux(concat({tables, pes_start(kVideo, {}, 175)}));
    // The 184 payload bytes are used up by the 9 fixed bytes of the PES header and 175 bytes of
    // optional fields, so no unit data remains.
    EXPECT_TRUE(units.empty());
}

TEST(TsDemux, AnOversizedUnitIsDroppedUntilTheNextStart) {
    Bytes stream = concat({pat(kPmt), pmt(kPmt, {{0x1B, kVideo}}), pes_start(kVideo, kSlice)});
    const Bytes filler(184, 0x42);
    // The division rounds down, so one extra packet covers the remainder and the second takes the
    // unit past the limit. The filler holds no start code and no PES start, so it all belongs to
    // the unit that the slice opened, and that slice is lost with it.
    const std::size_t packets = kMaxAccessUnitBytes / 184 + 2;
    for (std::size_t i = 0; i < packets; ++i) {
        auto p = ts_packet(kVideo, false, filler);
        stream.insert(stream.end(), p.begin(), p.end());
    }
    const auto next = pes_start(kVideo, kIdr);
    stream.insert(stream.end(), next.begin(), next.end());
    const auto units = demux(stream, 65536);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0], au4({{0x65, 0x88, 0x84}}));
}

TEST(NalUnits, StartCodesAndNormalForm) {
    // Delimiter removed, the 3-byte code widened to 4 bytes.
    const Bytes in = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x67, 0x42, 0xC0};
    EXPECT_EQ(normalize_au(in), (Bytes{0, 0, 0, 1, 0x67, 0x42, 0xC0}));
    // Bytes before the first code are ignored; extra zeros stay with the
    // unit before; empty units disappear.
    const Bytes loose = {0xAA, 0, 0, 1, 0x41, 0x01, 0, 0, 0, 0, 1, 0, 0, 1, 0x65};
    // Of the four zeros after 0x41 0x01, the last three form a 4-byte start code with the 1, and
    // the first stays in the unit. The code that follows at once encloses nothing, so that empty
    // unit is left out and two remain.
    const auto units = nal_payloads(loose);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), (Bytes{0x41, 0x01, 0}));
    EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), (Bytes{0x65}));
    EXPECT_FALSE(normalize_au(Bytes{0x41, 0x42}));
    EXPECT_FALSE(normalize_au(Bytes{}));

    EXPECT_TRUE(h264_au_is_keyframe(au4({{0x67, 1}, {0x68, 2}, {0x65, 3}})));
    EXPECT_FALSE(h264_au_is_keyframe(au4({{0x41, 1}, {0x41, 2}})));
}

TEST(FrameRing, KeepsTheLatestUnitsWithRunningNumbers) {
    FrameRing ring;
    EXPECT_EQ(ring.first_seq(), 0u);
    EXPECT_FALSE(ring.next_after(0));
    // Numbers start at 0, so 121 pushes give 0 to 120. The ring holds 120 units, so number 0 is
    // discarded; the last byte of each unit equals its number, which ties content to number below.
    for (int i = 0; i < 121; ++i) ring.push(au4({{0x41, static_cast<std::uint8_t>(i)}}));
    EXPECT_EQ(ring.first_seq(), 1u);
    EXPECT_EQ(ring.size(), 120u);
    auto f = ring.next_after(0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->seq, 1u);
    EXPECT_EQ(f->au.back(), 1);
    EXPECT_EQ(ring.next_after(57)->seq, 58u);
    EXPECT_FALSE(ring.next_after(120));
    EXPECT_FALSE(ring.next_after(500));
    // Adding 1 to the largest number would give 0 and make an old unit look like the next one.
    EXPECT_FALSE(ring.next_after(UINT64_MAX)) << "no wrap-around to the oldest";
}

TEST(FrameRing, NewestKeyFrameAndByteCap) {
    FrameRing ring;
    EXPECT_FALSE(ring.newest_key_seq());
    ring.push(au4({{0x65, 1}}));
    ring.push(au4({{0x41, 2}}));
    ring.push(au4({{0x67, 0}, {0x65, 3}}));
    ring.push(au4({{0x41, 4}}));
    // The units are numbered 0 to 3 and key frames are 0 and 2; the slice pushed last does not
    // hide the newer of them.
    EXPECT_EQ(ring.newest_key_seq(), 2u);

    // Units of 3 MiB: the byte cap holds fewer than 120 of them, and a single
    // unit above the cap is still kept (the newest always stays).
    FrameRing big;
    AuBytes unit(3u << 20, 0x41);
    for (int i = 0; i < 30; ++i) big.push(unit);
    EXPECT_LE(big.bytes(), kFrameRingMaxBytes);
    EXPECT_EQ(big.size(), kFrameRingMaxBytes / unit.size());
    // Thirty pushes use the numbers 0 to 29, so the oldest one still held is 30 minus the number
    // held.
    EXPECT_EQ(big.first_seq(), 30 - big.size());
    big.push(AuBytes(kFrameRingMaxBytes + 1, 0x41));
    EXPECT_EQ(big.size(), 1u);
    EXPECT_EQ(big.first_seq(), 30u);
}

}  // namespace
}  // namespace plenwarth::live
