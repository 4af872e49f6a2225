// Evidence pictures without a network: rasters made into JPEGs, the image
// set's kinds and Base64 form, the cloud's slots and the queue entry.
#include "dimensioning/evidence.hpp"

#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/jpeg.hpp"
#include "base/json_io.hpp"
#include "dimensioning/sidecar_records.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::dimensioning {
namespace {

using nlohmann::json;

// A raster with a red left half and a blue right half.
std::string halves(std::uint32_t w, std::uint32_t h) {
    // The zero fill makes each pixel black, so the loop has to set just one channel byte per
    // pixel. Widening w to size_t first keeps the product out of 32-bit arithmetic.
    std::string rgb(std::size_t{w} * h * 3, '\0');
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // Pixels lie row by row with three bytes each. For w = 64 the pixel (5, 20) starts at
            // byte (20 * 64 + 5) * 3 = 3855, and since 5 < 32 its channel 0 is set.
            auto* p = &rgb[(std::size_t{y} * w + x) * 3];
            p[x < w / 2 ? 0 : 2] = static_cast<char>(255);
        }
    return rgb;
}

// The stated size and the bytes are independent here, and nothing checks that they agree. The
// tests rely on that to build rasters whose byte count does not match.
SidecarEvidenceImage raster(std::uint64_t w, std::uint64_t h, const std::string& bytes) {
    return {w, h, base64_encode(bytes)};
}

// Whether the JPEG's frame header is baseline (SOF0), not progressive.
bool baseline(const std::string& jpeg) {
    // The scan starts after the two-byte start marker and stops one byte early, because each step
    // looks at i + 1. The casts matter: where char is signed, a raw 0xFF byte would compare as -1
    // and never match.
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i)
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF) {
            const auto m = static_cast<unsigned char>(jpeg[i + 1]);
            if (m == 0xC0) return true;
            if (m == 0xC2) return false;
        }
    // Running out of bytes without either frame marker counts as not baseline, so an empty or
    // cut-off string fails the check too.
    return false;
}

TEST(EvidenceRaster, EncodesTheColoursAsBaselineJpeg) {
    const auto jpeg = encode_raster_jpeg(raster(64, 48, halves(64, 48)));
    ASSERT_TRUE(jpeg);
    EXPECT_TRUE(baseline(*jpeg));
    // JPEG is lossy, so the decoded colours are compared with wide bounds (over 200, under 60) and
    // not with exactly 255 and 0.
    const auto pic = decode_jpeg_rgb(*jpeg);
    ASSERT_TRUE(pic) << pic.error();
    EXPECT_EQ(pic->width, 64u);
    EXPECT_EQ(pic->height, 48u);
    // The row stride 64 is the width of this picture, so the helper fits no other. The columns
    // probed, 5 and 58, lie far from the colour edge at x = 32, where compression may blend red
    // and blue.
    const auto px = [&](std::uint32_t x, std::uint32_t y, int c) {
        return static_cast<unsigned char>(pic->rgb[(std::size_t{y} * 64 + x) * 3 + c]);
    };
    EXPECT_GT(px(5, 20, 0), 200) << "red stays red (channels not swapped)";
    EXPECT_LT(px(5, 20, 2), 60);
    EXPECT_GT(px(58, 20, 2), 200);
    EXPECT_LT(px(58, 20, 0), 60);
}

TEST(EvidenceRaster, UnusableRastersAreDropped) {
    // The capture must exist before the first encode call. It spans all the rows, which is why
    // each row looks at the last line or at the growth in lines.
    test::LogCapture log;
    struct Row {
        const char* what;
        SidecarEvidenceImage image;
        const char* warning;  // "" when silent
    };
    // 640 * 480 * 3 = 921600 bytes. Dropping the first byte leaves 921599, the two numbers named
    // in the first warning.
    const std::string full = halves(640, 480);
    // Size mismatches are expected to warn, while bad Base64 and an overflowing size are dropped
    // without a word. In the last row 2^40 * 2^40 wraps to 0 in 64 bits, so a plain product would
    // give a false expected size.
    const Row rows[] = {
        {"one byte short", raster(640, 480, full.substr(1)),
         "证据图形状不符（640x480 期望 921600 字节、实际 921599），丢弃该类"},
        {"width 0", raster(0, 480, full),
         "证据图形状不符（0x480 期望 0 字节、实际 921600），丢弃该类"},
        {"bad Base64", {640, 480, "not*base64"}, ""},
        {"size overflows", {1ull << 40, 1ull << 40, base64_encode("abc")}, ""},
    };
    for (const auto& r : rows) {
        const auto before = log.lines().size();
        EXPECT_FALSE(encode_raster_jpeg(r.image)) << r.what;
        const auto lines = log.lines();
        // A row with a warning needs it as the newest log line, level included. A silent row needs
        // the line count to stay as it was before the call.
        if (*r.warning)
            EXPECT_EQ(lines.back(), std::string("warning ") + r.warning) << r.what;
        else
            EXPECT_EQ(lines.size(), before) << r.what;
    }
    // White space around the Base64 is fine.
    auto padded = raster(4, 2, halves(4, 2));
    padded.rgb_b64 = "  " + padded.rgb_b64 + "\n";
    EXPECT_TRUE(encode_raster_jpeg(padded));

    // One bad raster drops its kind only.
    SidecarEvidence ev{raster(640, 480, full.substr(1)), raster(8, 8, halves(8, 8))};
    // The first member is the short rgb raster and the second a sound 8 x 8 depth raster, so depth
    // alone survives. A missing sidecar record gives an empty set and not an error.
    const auto set = EvidenceJpegs::from_sidecar(ev);
    EXPECT_EQ(set.kinds(), (std::vector<std::string>{"depth"}));
    EXPECT_EQ(EvidenceJpegs::from_sidecar(std::nullopt).kinds(), std::vector<std::string>{});
}

TEST(EvidenceSet, KindsSubsetAndBase64) {
    EvidenceJpegs set;
    // These are not real pictures: the set stores its bytes without decoding them here, so any
    // text will do. The bytes above 0x7F show that binary content survives the Base64 form.
    set.station = "\xFF\xD8station\xFF\xD9";
    EXPECT_EQ(set.kinds(), (std::vector<std::string>{"station"}));
    // Kinds that are absent still appear as null members, in the fixed order rgb, depth, station.
    EXPECT_EQ(rec::to_json(set.to_b64()).dump(),
              R"({"rgb":null,"depth":null,"station":")" + base64_encode(*set.station) + "\"}");

    set.rgb = "R";
    set.depth = "D";
    EXPECT_EQ(set.kinds(), (std::vector<std::string>{"rgb", "depth", "station"}));
    // The result follows the set's own order and not that of the request. "RGB" and "other" match
    // nothing, and depth is left out because it was not asked for.
    const auto sub = set.subset({"station", "RGB", "other", "rgb"});
    EXPECT_EQ(sub.kinds(), (std::vector<std::string>{"rgb", "station"}));
    EXPECT_EQ(EvidenceJpegs::from_b64(set.to_b64()), set);

    // Each member is decoded on its own: the bad depth text does not take the good rgb with it.
    EvidenceJpegsB64 b64{base64_encode("R") + "\n", "QQ=*", std::nullopt};
    const auto back = EvidenceJpegs::from_b64(b64);
    EXPECT_EQ(back.rgb, "R") << "a line break at the end decodes";
    EXPECT_FALSE(back.depth) << "a wrong character makes the kind absent";
}

TEST(EvidenceSlots, FromTheReply) {
    struct Row {
        const char* what;
        const char* data;
        std::vector<EvidenceSlot> want;
    };
    // Malformed replies give an empty list and never an exception. In the last row six of nine
    // entries fall away: wrong letter case, unknown kind, kind not a string, empty address, no
    // address, not an object. A key that is missing or not a string becomes "", and two slots of
    // the same kind both stay, in reply order.
    const Row rows[] = {
        {"no member", R"({"id":"x"})", {}},
        {"not an array", R"({"evidence_uploads":{"kind":"rgb"}})", {}},
        {"not an object", "[1]", {}},
        {"null data", "null", {}},
        {"skips and defaults",
         R"({"evidence_uploads":[{"kind":"RGB","upload_url":"u0"},{"kind":"x","upload_url":"u"},)"
         R"({"kind":7,"upload_url":"u"},{"kind":"rgb","upload_url":""},{"kind":"rgb"},3,)"
         R"({"kind":"depth","upload_url":"u1","key":5},)"
         R"({"kind":"rgb","upload_url":"u2","key":"k2"},{"kind":"rgb","upload_url":"u3"}]})",
         {{"depth", "", "u1"}, {"rgb", "k2", "u2"}, {"rgb", "", "u3"}}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(parse_evidence_slots(json::parse(r.data)), r.want) << r.what;
}

TEST(EvidenceQueueEntry, FromSetAndSlots) {
    EvidenceJpegs set;
    set.rgb = "R";
    set.station = "S";
    // With no pictures there is nothing to queue, so no entry is made.
    EXPECT_FALSE(make_evidence_queue_entry("ref", EvidenceJpegs{}, {}, "t", 100));

    const auto no_slots = make_evidence_queue_entry("ref", set, {}, "t", 100);
    ASSERT_TRUE(no_slots);
    EXPECT_EQ(no_slots->expires_at_unix, 0) << "no upload address: no expiry";
    // Items are made for the kinds present even when no slot exists; their address and key are
    // then empty. Depth is not in the set and gets no item.
    EXPECT_EQ(no_slots->items,
              (std::vector<EvidenceQueueItem>{{"rgb", "", "", base64_encode("R"), false},
                                              {"station", "", "", base64_encode("S"), false}}));

    // A slot lists kind, key, address, while a queue item lists kind, address, key. Mixing up the
    // two orders would still compile, since all are strings.
    const std::vector<EvidenceSlot> slots{{"rgb", "k1", "u1"}, {"rgb", "k2", "u2"}};
    const auto entry =
        make_evidence_queue_entry("ref", set, slots, "2025-03-01T08:00:00+00:00", 100);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->client_ref, "ref");
    EXPECT_EQ(entry->queued_at, "2025-03-01T08:00:00+00:00");
    // The entry expires 600 seconds after the time passed in: 100 + 600 = 700.
    EXPECT_EQ(entry->expires_at_unix, 700);
    EXPECT_EQ(entry->items[0], (EvidenceQueueItem{"rgb", "u1", "k1", base64_encode("R"), false}))
        << "the first slot of a kind";
    EXPECT_EQ(entry->items[1].upload_url, "");

    // What has no slot goes to the dead letters at once; the rest is queued.
    const test::TempDir tmp;
    const auto ev = tmp.path() / "dimensioning-evidence-queue.jsonl";
    const auto dead = tmp.path() / "dimensioning-evidence-deadletter.jsonl";
    // The call is given the queue's path alone, yet the dead letters are looked for under a second
    // name in the same directory. Rgb has a slot and is queued, station has none.
    ASSERT_TRUE(queue_undelivered_evidence(ev, "ref", set, slots, "t", 100));
    const auto queued = evidence_queue_load_raw(ev).entries;
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].items, (std::vector<EvidenceQueueItem>{entry->items[0]}));
    EXPECT_EQ(queued[0].expires_at_unix, 700);
    // Without any slot both kinds become dead letters, and the call still reports success. The
    // queue keeps the single entry of the first call.
    ASSERT_TRUE(queue_undelivered_evidence(ev, "ref2", set, {}, "t", 100));
    EXPECT_EQ(evidence_queue_load_raw(ev).entries.size(), 1u) << "nothing queued without a slot";
    // The second call appends its line and leaves the first in place. Each line names kinds but
    // carries no picture data. An unreadable file turns into "" and fails the comparison.
    EXPECT_EQ(read_file(dead).value_or(""),
              "{\"client_ref\":\"ref\",\"kinds\":[\"station\"],\"queued_at\":\"t\","
              "\"reason\":\"evidence_no_upload_slot\"}\n"
              "{\"client_ref\":\"ref2\",\"kinds\":[\"rgb\",\"station\"],\"queued_at\":\"t\","
              "\"reason\":\"evidence_no_upload_slot\"}\n");
}

}  // namespace
}  // namespace plenwarth::dimensioning
