// Device row bodies, the views of the rows read, stale selection, the scale
// config and the fingerprints of the configured lists.
#include "ledger/device_rows.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace plenwarth::cloud {
namespace {

using nlohmann::json;

// A label printer with every text set except the model, which stays absent. The fixed fingerprints
// and the expected body are computed from these exact values, so changing one of them here breaks
// those tests.
PrinterEntry zebra() {
    PrinterEntry p;
    p.device_id = "p1";
    p.name = "Zebra";
    p.kind = "label";
    p.connection = "network";
    p.address = "127.0.0.1:9100";
    p.paper = PaperSize(4.0F, 6.0F);
    return p;
}

// A serial scale with all line settings filled in. It is the default scale, so a test can switch
// that flag off and see whether it counts.
ScaleEntry bench() {
    ScaleEntry s;
    s.device_id = "s1";
    s.name = "Bench";
    s.family = "cas";
    s.protocol = "cas";
    s.port = "/dev/ttyUSB0";
    s.baud = 9600;
    s.data_bits = 8;
    s.parity = "none";
    s.stop_bits = 1;
    s.is_default = true;
    return s;
}

// Pins the fingerprints to fixed numbers, so a change in the hash, the field order or the way a
// missing value is fed in shows up even where comparisons between two fingerprints would still
// hold. Both kinds of empty list give the same number, so a fingerprint alone does not tell
// printers from scales.
TEST(DeviceRowsTest, FingerprintVectors) {
    EXPECT_EQ(printers_fingerprint({}), 15130871412783076140ULL);
    EXPECT_EQ(scales_fingerprint({}), 15130871412783076140ULL);
    EXPECT_EQ(printers_fingerprint({zebra()}), 5114549566019239395ULL);
    auto model = zebra();
    model.model = "ZD421";
    model.paper.reset();
    EXPECT_EQ(printers_fingerprint({model}), 6064124191034334121ULL);
    EXPECT_EQ(scales_fingerprint({bench()}), 15026008532254076287ULL);
}

// A field should move the fingerprint exactly when it goes into the cloud row. That is why
// is_default counts for scales, whose config carries it, and not for printers, whose body does
// not.
TEST(DeviceRowsTest, FingerprintsCountOnlyTheFieldsTheRowsAreMadeOf) {
    auto a = zebra();
    auto b = zebra();
    b.device_id = "p0";
    b.name = "Office";
    const auto base = printers_fingerprint({a, b});
    // The list is sorted by device id before hashing, so p0 and p1 give the same number whichever
    // comes first.
    EXPECT_EQ(printers_fingerprint({b, a}), base) << "order of the configuration";

    struct PrinterCase {
        const char* change;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*edit)(PrinterEntry&);
        bool counts;
    };
    // The model row sets an empty text where there was none and must still count: an absent model
    // and an empty one are different values in the row body.
    const std::vector<PrinterCase> printer_cases{
        {"is_default", [](PrinterEntry& p) { p.is_default = !p.is_default; }, false},
        {"is_default_document", [](PrinterEntry& p) { p.is_default_document = true; }, false},
        {"paper source", [](PrinterEntry& p) { p.paper->source = "detected"; }, false},
        {"paper width", [](PrinterEntry& p) { p.paper->w_in = 4.25F; }, true},
        {"no paper", [](PrinterEntry& p) { p.paper.reset(); }, true},
        {"model", [](PrinterEntry& p) { p.model = ""; }, true},
        {"name", [](PrinterEntry& p) { p.name = "Zebra 2"; }, true},
        {"address", [](PrinterEntry& p) { p.address = "127.0.0.1:9101"; }, true},
        {"kind", [](PrinterEntry& p) { p.kind = "document"; }, true},
    };
    for (const auto& c : printer_cases) {
        // Each case edits a new copy, so changes do not add up from case to case.
        auto changed = a;
        c.edit(changed);
        EXPECT_EQ(printers_fingerprint({changed, b}) != base, c.counts) << c.change;
    }

    struct ScaleCase {
        const char* change;
        void (*edit)(ScaleEntry&);
        bool counts;
    };
    const std::vector<ScaleCase> scale_cases{
        {"unit_hint", [](ScaleEntry& s) { s.unit_hint = "kg"; }, false},
        {"is_default", [](ScaleEntry& s) { s.is_default = false; }, true},
        {"baud", [](ScaleEntry& s) { s.baud = 19200; }, true},
        {"parity", [](ScaleEntry& s) { s.parity = "even"; }, true},
        {"stop_bits", [](ScaleEntry& s) { s.stop_bits = 2; }, true},
    };
    // The scale's base is a list of one, so each case must also hash a list of one.
    const auto scale_base = scales_fingerprint({bench()});
    for (const auto& c : scale_cases) {
        auto changed = bench();
        c.edit(changed);
        EXPECT_EQ(scales_fingerprint({changed}) != scale_base, c.counts) << c.change;
    }
    // Text boundaries are marked: moving a byte from one field to the next changes it.
    auto shifted = zebra();
    // Joined without a mark, "p1" and "Zebra" give "p1Zebra", and so do "p1Z" and "ebra"; the two
    // printers differ only in where the first field ends.
    shifted.device_id = "p1Z";
    shifted.name = "ebra";
    EXPECT_NE(printers_fingerprint({shifted}), printers_fingerprint({zebra()}));
    // Equal ids keep their configuration order (stable sort).
    auto twin = zebra();
    twin.name = "Twin";
    EXPECT_NE(printers_fingerprint({zebra(), twin}), printers_fingerprint({twin, zebra()}));
}

// Feeds one set of rows to three readers with different strictness. The printer index takes a row
// whose type is missing, empty or not text; the scale index wants exactly "scale"; the cleanup
// list keeps rows of any type as long as id and name are texts.
TEST(DeviceRowsTest, RowViews) {
    const json rows = json::array({
        {{"id", "r1"},
         {"name", "Zebra"},
         {"device_type", "printer"},
         {"warehouse_id", "wh-9"},
         {"config", {{"dpi", 203}}}},
        {{"id", "r2"}, {"name", "Old"}},                              // untyped: a printer
        {{"id", "r3"}, {"name", "Blank"}, {"device_type", ""}},       // empty type: a printer
        {{"id", "r4"}, {"name", "Odd"}, {"device_type", 7}},          // not text: a printer
        {{"id", "r5"}, {"name", "Bench"}, {"device_type", "scale"}},  // no config: {}
        {{"id", "r6"}, {"name", "Cam"}, {"device_type", "camera"}},
        {{"id", 8}, {"name", "NoId"}, {"device_type", "printer"}},
        {{"id", "r7"}, {"device_type", "printer"}},  // no name
        {{"id", "r8"}, {"name", "Zebra"}, {"device_type", "printer"}, {"warehouse_id", nullptr}},
        {{"id", "r9"}, {"name", "Bench"}, {"device_type", "Scale"}},  // not exactly "scale"
        "not an object",
    });
    const auto printers = printer_row_index(rows);
    // Four names remain: Zebra, Old, Blank and Odd. The two Zebra rows share one entry, and the
    // row with a numeric id, the one without a name and the bare string are left out.
    EXPECT_EQ(printers.size(), 4U);
    // The later row of a name wins; a warehouse that is not text is none.
    EXPECT_EQ(printers.at("Zebra"), (PrinterRow{"r8", std::nullopt, json::object()}));
    EXPECT_EQ(printers.at("Old").id, "r2");
    EXPECT_EQ(printers.at("Blank").id, "r3");
    EXPECT_EQ(printers.at("Odd").id, "r4");
    EXPECT_FALSE(printers.contains("Bench")) << "another type is no printer";
    const auto scales = scale_row_index(rows);
    EXPECT_EQ(scales.size(), 1U);
    EXPECT_EQ(scales.at("Bench"), (ScaleRow{"r5", json::object()}));
    const auto first_only = printer_row_index(json::array({rows[0]}));
    // Read alone, the first Zebra row shows its own warehouse and config. Above, r8 replaces it as
    // a whole, so nothing of r1 is merged into the later row.
    EXPECT_EQ(first_only.at("Zebra"), (PrinterRow{"r1", "wh-9", {{"dpi", 203}}}));
    // An object in place of the array gives an empty index and no exception.
    EXPECT_TRUE(printer_row_index(json::object({{"id", "x"}})).empty());

    const auto cleanup = cleanup_rows(rows);
    // Of the eleven entries three fall out: the numeric id, the missing name and the one that is
    // no object. Both Zebra rows stay, as this list does not merge by name.
    ASSERT_EQ(cleanup.size(), 8U);
    EXPECT_EQ(cleanup[1], (CleanupRow{"r2", "Old", ""}));
    EXPECT_EQ(cleanup[3], (CleanupRow{"r4", "Odd", ""}));

    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Selection for removal is stricter than the printer index. Old, Blank and Odd count as
    // printers there, but their type reads as empty here, so they are not selected even when no
    // printer is configured.
    EXPECT_EQ(stale_cloud_devices(cleanup, {"Zebra"}), Pairs{}) << "only exactly typed rows go";
    // With no names to keep, both rows called Zebra are selected, each under its own id.
    EXPECT_EQ(stale_cloud_devices(cleanup, {}), (Pairs{{"r1", "Zebra"}, {"r8", "Zebra"}}));
    EXPECT_EQ(stale_cloud_scales(cleanup, {}), (Pairs{{"r5", "Bench"}}));
    EXPECT_EQ(stale_cloud_scales(cleanup, {"Bench"}), Pairs{});
}

TEST(DeviceRowsTest, ScaleConfig) {
    auto s = bench();
    const json serial = {{"family", "cas"},    {"protocol", "cas"}, {"port", "/dev/ttyUSB0"},
                         {"is_default", true}, {"baud", 9600},      {"data_bits", 8},
                         {"parity", "none"},   {"stop_bits", 1}};
    EXPECT_EQ(scale_cloud_config(json::object(), s), serial);
    // An existing config that is not an object is treated as an empty one.
    EXPECT_EQ(scale_cloud_config(json::array({1}), s), serial);
    auto kept = serial;
    kept["tare"] = 0.5;
    // The configured settings win over the stored ones, so baud goes from 1200 back to 9600, while
    // tare, a key the entry does not know, survives.
    EXPECT_EQ(scale_cloud_config({{"tare", 0.5}, {"baud", 1200}}, s), kept);

    s.family = "hid";
    // For a hid scale the four serial settings are present as null, not left out. The result is
    // const, and operator[] on a const json cannot add a missing key, so the loop below relies on
    // them being there.
    const auto hid = scale_cloud_config(json::object(), s);
    for (const char* k : {"baud", "data_bits", "parity", "stop_bits"})
        EXPECT_TRUE(hid[k].is_null()) << k;
    RowOwner owner{"org-1", "row-1", std::nullopt};
    EXPECT_EQ(scale_row_body(owner, s, json::object())["connection"], "usb");
    s.family = "HID";  // only the exact family is USB
    EXPECT_EQ(scale_cloud_config(json::object(), s)["baud"], 9600);
    EXPECT_EQ(scale_row_body(owner, s, json::object())["connection"], "serial");
}

TEST(DeviceRowsTest, PrinterAndScaleBodies) {
    // The clock stands still at 1714979289 seconds, which is 2024-05-06T07:08:09Z, so last_seen_at
    // can be compared as fixed text.
    ManualClock clock(UtcTime{std::chrono::seconds{1714979289}});
    auto p = zebra();
    // 2.3 has no exact float form and shows as 2.299999952316284 once widened to double, whereas
    // 1.25 is exact. The expected text below therefore depends on the float being widened without
    // rounding.
    p.paper = PaperSize(2.3F, 1.25F);
    RowOwner owner{"org-1", "row-1", "wh-1"};
    // The stored dpi must be kept, while the stored paper text gives way to the object built from
    // the entry.
    auto body = printer_row_body(owner, p, {{"dpi", 203}, {"paper", "old"}}, clock);
    EXPECT_EQ(
        body.dump(),
        R"({"address":"127.0.0.1:9100","config":{"dpi":203,"paper":{"h_in":1.25,)"
        R"("source":"manual","w_in":2.299999952316284}},"connection":"network",)"
        R"("device_type":"printer","hub_id":"row-1","last_seen_at":"2024-05-06T07:08:09.000Z",)"
        R"("model":null,"name":"Zebra","organization_id":"org-1","printer_kind":"label",)"
        R"("status":"unknown","warehouse_id":"wh-1"})");
    // JSON has no infinity. The check looks at the value in memory, so the null must already stand
    // in the body and not appear first when it is dumped.
    p.paper->w_in = std::numeric_limits<float>::infinity();
    EXPECT_TRUE(
        printer_row_body(owner, p, json::object(), clock)["config"]["paper"]["w_in"].is_null());
    // With no paper configured, the stored paper key is removed as well, which leaves an empty
    // config instead of an outdated size.
    p.paper.reset();
    p.model = "ZD421";
    owner.warehouse_id.reset();
    body = printer_row_body(owner, p, {{"paper", "old"}}, clock);
    EXPECT_EQ(body["config"], json::object());
    EXPECT_EQ(body["model"], "ZD421");
    // A missing warehouse leaves its key out, unlike a missing model, which is written as null in
    // the body above.
    EXPECT_FALSE(body.contains("warehouse_id"));

    // A scale's port takes the place of the address. Its body has no model or printer_kind key at
    // all, not even as null.
    auto scale = scale_row_body(owner, bench(), json::object(), clock);
    EXPECT_EQ(scale["device_type"], "scale");
    EXPECT_EQ(scale["address"], "/dev/ttyUSB0");
    EXPECT_EQ(scale["connection"], "serial");
    EXPECT_FALSE(scale.contains("model"));
    EXPECT_FALSE(scale.contains("printer_kind"));
}

}  // namespace
}  // namespace plenwarth::cloud
