/*
 * Checks how cloud camera rows are tied to local devices and camera entries. A roster pass runs in
 * a fixed order: ensure_identity_entries gives devices without a stable id a key in the map,
 * resolve_discovered writes keys into the listing, plan_camera_bindings compares rows, entries and
 * devices, and apply_planned_bindings changes the section. Planning alone changes nothing, so most
 * tests feed one step with hand-made input, and one runs the whole chain three times to show that
 * it comes to rest. The last two tests cover the camera hint and the back-fill of a section that
 * has no camera id.
 */
#include "packvideo/dezizidado/binding_plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/text.hpp"

namespace plenwarth {

// GoogleTest finds this by argument-dependent lookup, so it stays outside the unnamed namespace.
// An absent optional prints as "-", and the device reference is quoted so that blanks in it, as in
// " x ", can be seen in a failure.
void PrintTo(const PlannedBinding& p, std::ostream* os) {
    *os << "{" << p.local_key << ", " << p.camera_id << ", " << p.source_type << ", \""
        << p.device_ref << "\", backfill " << p.backfill_stable_id.value_or("-") << ", replaces "
        << p.replaces_local_key.value_or("-") << "}";
}

namespace {

using Entries = std::vector<LocalCameraEntry>;
using Rows = std::vector<CloudCameraRow>;
using Devices = std::vector<DiscoveredDevice>;
using Plans = std::vector<PlannedBinding>;
using Map = std::vector<CameraIdentityEntry>;
using std::nullopt;

// Size, frame rate and the capture and live flags keep their defaults, which lets the apply tests
// tell an existing entry from one that took the section's settings.
LocalCameraEntry entry(std::string key, std::optional<std::string> camera_id,
                       std::string device_ref = "", std::string source_type = "uvc") {
    return LocalCameraEntry{.local_key = std::move(key),
                            .camera_id = std::move(camera_id),
                            .source_type = std::move(source_type),
                            .device_ref = std::move(device_ref)};
}

// The source ref comes before the stable id, so row("r1", nullopt, "usb:s") names a device by
// stable id only. The name stays empty because planning cases do not compare it.
CloudCameraRow row(std::string id, std::optional<std::string> source_ref = nullopt,
                   std::optional<std::string> stable_id = nullopt, std::string source_type = "uvc",
                   bool enabled = true) {
    return CloudCameraRow{.id = std::move(id),
                          .name = "",
                          .source_type = std::move(source_type),
                          .source_ref = std::move(source_ref),
                          .enabled = enabled,
                          .stable_id = std::move(stable_id)};
}

CloudCameraRow rtsp_row(std::string id, std::optional<std::string> source_ref) {
    return row(std::move(id), std::move(source_ref), nullopt, "rtsp");
}

// The local key comes before the stable id. A raw listing leaves the key empty, as before
// resolve_discovered; tests that skip that step pass the key themselves.
DiscoveredDevice device(std::string id, std::string label, std::string local_key = "",
                        std::optional<std::string> stable_id = nullopt,
                        std::optional<std::string> port_path = nullopt) {
    return DiscoveredDevice{.id = std::move(id),
                            .label = std::move(label),
                            .stable_id = std::move(stable_id),
                            .local_key = std::move(local_key),
                            .port_path = std::move(port_path),
                            .capability = "standard"};
}

// backfill comes before replaces, so a plan that only replaces an entry needs an explicit nullopt
// in between, as in plan("k2", "r1", "0", nullopt, "old").
PlannedBinding plan(std::string key, std::string camera_id, std::string device_ref,
                    std::optional<std::string> backfill = nullopt,
                    std::optional<std::string> replaces = nullopt,
                    std::string source_type = "uvc") {
    return PlannedBinding{.local_key = std::move(key),
                          .camera_id = std::move(camera_id),
                          .source_type = std::move(source_type),
                          .device_ref = std::move(device_ref),
                          .backfill_stable_id = std::move(backfill),
                          .replaces_local_key = std::move(replaces)};
}

DeziZidadoSection with_cameras(Entries cameras) {
    DeziZidadoSection s;
    s.cameras = std::move(cameras);
    return s;
}

TEST(EnsureIdentityEntries, AddsOneMapEntryPerUnknownDeviceWithoutStableId) {
    const CameraIdentityEntry known{
        .descriptor = "0", .port_path = "usb-1", .label = "Cam", .local_key = "map:known"};
    // Holds the fields of a new entry that can be foretold. The local key is generated, so its
    // form and uniqueness are checked apart from these.
    struct Added {
        std::string descriptor, port_path, label;
        bool operator==(const Added&) const = default;
    };
    struct Case {
        const char* why;
        Map map;
        Devices devices;
        // Expected in listing order, after the entries the map already had.
        std::vector<Added> added;
    };
    // The known entry is descriptor "0", port "usb-1", label "Cam". A device that agrees in all
    // three adds nothing. With port "usb-9", or with label "Cam 2", it counts as another device
    // and gets an entry of its own.
    const Case cases[] = {
        {"an unknown device gets an entry, port path empty when not listed",
         {},
         {device("0", "Cam")},
         {{"0", "", "Cam"}}},
        {"a device with a stable id needs none", {}, {device("0", "Cam", "", "usb:1")}, {}},
        {"an empty stable id counts as none", {}, {device("0", "Cam", "", "")}, {{"0", "", "Cam"}}},
        {"a device the map resolves adds nothing",
         {known},
         {device("0", "Cam", "", nullopt, "usb-1")},
         {}},
        {"the same device twice in one listing adds one entry",
         {},
         {device("0", "Cam", "", nullopt, "usb-2"), device("0", "Cam", "", nullopt, "usb-2")},
         {{"0", "usb-2", "Cam"}}},
        {"a different port path than the entry's own is another device",
         {known},
         {device("0", "Cam", "", nullopt, "usb-9")},
         {{"0", "usb-9", "Cam"}}},
        {"a different label is another device",
         {known},
         {device("0", "Cam 2")},
         {{"0", "", "Cam 2"}}},
        {"two devices in listing order",
         {},
         {device("1", "B"), device("0", "A")},
         {{"1", "", "B"}, {"0", "", "A"}}},
    };
    for (const auto& c : cases) {
        // A copy, because the call appends in place and c.map is still needed below to prove that
        // the old entries were left as they were.
        auto map = c.map;
        EXPECT_EQ(ensure_identity_entries(map, c.devices), c.added.size()) << c.why;
        // Must hold before the next lines: std::equal reads as many elements from map as c.map
        // has, and the loop indexes the added ones behind them. A failed ASSERT ends the whole
        // test, not just this case.
        ASSERT_EQ(map.size(), c.map.size() + c.added.size()) << c.why;
        EXPECT_TRUE(std::equal(c.map.begin(), c.map.end(), map.begin())) << c.why << ": kept";
        std::set<std::string> keys;
        for (std::size_t i = 0; i < c.added.size(); ++i) {
            const auto& got = map[c.map.size() + i];
            EXPECT_EQ((Added{got.descriptor, got.port_path, got.label}), c.added[i]) << c.why;
            ASSERT_TRUE(got.local_key.starts_with("map:")) << c.why;
            // Cuts off the four characters of "map:"; the assertion above guarantees that they are
            // there.
            const auto uuid = got.local_key.substr(4);
            // In the 8-4-4-4-12 text form, index 14 is the first digit of the third group, the
            // UUID version: 8 + 1 + 4 + 1 = 14. It is read only after the text has passed as a
            // UUID.
            EXPECT_TRUE(is_uuid_text(uuid) && uuid[14] == '4') << got.local_key;
            EXPECT_EQ(uuid, to_lower_ascii(uuid)) << "lower case";
            EXPECT_FALSE(got.capability_override) << c.why;
            // Together with the size check after the loop, this catches two new entries that share
            // a key.
            keys.insert(got.local_key);
        }
        EXPECT_EQ(keys.size(), c.added.size()) << c.why << ": every key is new";
        // Listing the same devices again adds nothing.
        EXPECT_EQ(ensure_identity_entries(map, c.devices), 0u) << c.why;
    }
}

TEST(ResolveDiscovered, ResolvedDevicesCarryTheirKeyAndTheFirstEntrysCapabilityOverride) {
    // "map:b" appears twice, first without and then with an override, to show that the search
    // stops at the first entry of a key. The "usb:s" entry has an override that a device with that
    // stable id must not pick up.
    const Map map = {
        {.descriptor = "0", .label = "Depth", .local_key = "map:a", .capability_override = "depth"},
        {.descriptor = "1", .label = "Plain", .local_key = "map:b"},
        {.descriptor = "9", .label = "Other", .local_key = "map:b", .capability_override = "depth"},
        {.descriptor = "2",
         .label = "Stable",
         .local_key = "usb:s",
         .capability_override = "depth"},
    };
    struct Case {
        const char* why;
        DiscoveredDevice in;
        std::string local_key;
        std::string capability;
    };
    const Case cases[] = {
        {"a mapped device takes its key and the entry's override", device("0", "Depth"), "map:a",
         "depth"},
        {"the first entry with the key decides, even without an override", device("1", "Plain"),
         "map:b", "standard"},
        {"a device with a stable id keeps it as key and its own capability",
         device("2", "Stable", "", "usb:s"), "usb:s", "standard"},
        {"an unknown device is left as listed", device("5", "New", "listed"), "listed", "standard"},
    };
    // All devices go through a single call, so the loop below can also show that the output keeps
    // the input order.
    Devices in;
    for (const auto& c : cases) in.push_back(c.in);
    const auto out = resolve_discovered(map, in);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].local_key, cases[i].local_key) << cases[i].why;
        EXPECT_EQ(out[i].capability, cases[i].capability) << cases[i].why;
        EXPECT_EQ(out[i].id, in[i].id) << "same order";
    }
}

TEST(MatchRowToDevice, StableIdFirstThenTheOneDeviceNamedBySourceRef) {
    // Devices 0 and 1 share a label on purpose, and the last one has the same text as id and
    // label. The expected values below are positions in this list, not device ids.
    const Devices devices = {
        device("0", "USB Cam", "usb:a", "usb:a"),
        device("1", "USB Cam", "usb:b", "usb:b"),
        device("2", "Desk", "map:c"),
        device("X", "X", "map:d"),
    };
    struct Case {
        const char* why;
        CloudCameraRow row;
        std::optional<std::size_t> expected;
    };
    // The row with " 2 " and "usb:zz" first looks for the stable id, which no device has, then
    // trims the ref to "2" and finds the id of the third device, index 2. "USB Cam" alone fits
    // indexes 0 and 1 and so gives nothing, but with "usb:a" the stable id settles it at 0.
    const Case cases[] = {
        {"the stable id wins over a source ref naming another device", row("r", "2", "usb:b"), 1},
        {"an unknown stable id falls back to the trimmed source ref", row("r", " 2 ", "usb:zz"), 2},
        {"source ref by label", row("r", "Desk"), 2},
        {"a label two devices share names neither", row("r", "USB Cam"), nullopt},
        {"a shared label with a stable id still binds", row("r", "USB Cam", "usb:a"), 0},
        {"a device whose id and label both match counts once", row("r", "X"), 3},
        {"a blank source ref names nothing", row("r", "  "), nullopt},
        {"no stable id and no source ref", row("r"), nullopt},
        {"comparison is exact", row("r", "desk"), nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(match_row_to_device(c.row, devices), c.expected) << c.why;
    EXPECT_EQ(match_row_to_device(row("r", "0", "usb:a"), {}), nullopt) << "empty listing";
}

TEST(PlanCameraBindings, DecidesEachRowOnceAndSettlesAfterApplying) {
    struct Case {
        const char* why;
        // Order matters here. In the stale cases the first entry holds "gone", an id that no row
        // has. It can be reused as long as no listed device has its key: "old" is taken over,
        // while "usb:s" is left alone because a device with that key is listed.
        Entries cameras;
        Rows rows;
        // An empty listing does not stop planning: network addresses, stable ids and stale entries
        // can still lead to a plan.
        Devices devices;
        // Compared as an ordered list, so plans have to follow the rows. Where r1 and r2 both get
        // a new device, only r1's plan replaces "old"; a stale entry can be used up just once.
        Plans expected;
    };
    // One trace: "map:a" holds r1 on device 0, but r1 now names "New", which is device 3 with key
    // "usb:n". No entry holds that key, so r1 moves there with ref "3", and "usb:n" is back-filled
    // because the row has no stable id. In the case where r2, itself a listed row, holds "map:b",
    // r1 may not take that key and stays on "map:a".
    const Case cases[] = {
        {"no cloud rows, no plans", {entry("k", "r1", "0")}, {}, {device("0", "Cam", "k")}, {}},
        {"a bound camera whose device is listed under its key, same id: nothing",
         {entry("k", "r1", "0")},
         {row("r1", "Cam")},
         {device("0", "Cam", "k")},
         {}},
        {"a bound camera whose device now has another id follows it",
         {entry("usb:s", "r1", "0")},
         {row("r1", nullopt, "usb:s")},
         {device("3", "Cam", "usb:s", "usb:s")},
         {plan("usb:s", "r1", "3")}},
        {"a bound network camera follows the trimmed address",
         {entry("k", "r1", "rtsp://a/1", "rtsp")},
         {rtsp_row("r1", " rtsp://a/2 ")},
         {},
         {plan("k", "r1", "rtsp://a/2", nullopt, nullopt, "rtsp")}},
        {"a bound network camera with a blank or unchanged address: nothing",
         {entry("k", "r1", "rtsp://a/1", "rtsp"), entry("j", "r2", "rtsp://b", "rtsp")},
         {rtsp_row("r1", "  "), rtsp_row("r2", "rtsp://b")},
         {},
         {}},
        {"a bound row that names a device of another free key moves to it, with the stable id",
         {entry("map:a", "r1", "0")},
         {row("r1", "New")},
         {device("0", "Old", "map:a"), device("3", "New", "usb:n", "usb:n")},
         {plan("usb:n", "r1", "3", "usb:n")}},
        {"no back-fill when the row has its stable id",
         {entry("map:a", "r1", "0")},
         {row("r1", "New", "usb:n")},
         {device("3", "New", "usb:n", "usb:n")},
         {plan("usb:n", "r1", "3")}},
        {"a device whose key another row's camera holds is not taken",
         {entry("map:a", "r1", "0"), entry("map:b", "r2", "1")},
         {row("r1", "1"), row("r2", "1")},
         {device("1", "Cam", "map:b")},
         {}},
        {"a bound row whose stable id no device carries binds the entry of that id, ref as sent",
         {entry("map:a", "r1", "0")},
         {row("r1", " x ", "usb:s")},
         {},
         {plan("usb:s", "r1", " x ")}},
        {"two unbound rows naming the same device: only the first gets it",
         {},
         {row("r1", "Cam"), row("r2", "Cam")},
         {device("0", "Cam", "map:a")},
         {plan("map:a", "r1", "0")}},
        {"two unbound rows naming two devices of one key: only the first gets the key",
         {},
         {row("r1", "A"), row("r2", "B")},
         {device("0", "A", "map:x"), device("1", "B", "map:x")},
         {plan("map:x", "r1", "0")}},
        {"a device without a key is not bound", {}, {row("r1", "Cam")}, {device("0", "Cam")}, {}},
        {"an unbound network row matched to a device records its address as sent",
         {},
         {CloudCameraRow{
             .id = "r1", .source_type = "rtsp", .source_ref = " Cam ", .enabled = true}},
         {device("0", "Cam", "map:a")},
         {plan("map:a", "r1", " Cam ", nullopt, nullopt, "rtsp")}},
        {"a disabled row is planned like an enabled one",
         {},
         {row("r1", "Cam", nullopt, "uvc", false)},
         {device("0", "Cam", "usb:a", "usb:a")},
         {plan("usb:a", "r1", "0", "usb:a")}},
        {"an unbound row naming an entry's address binds that entry",
         {entry("k", nullopt, "rtsp://a", "rtsp")},
         {rtsp_row("r1", " rtsp://a ")},
         {},
         {plan("k", "r1", "rtsp://a", nullopt, nullopt, "rtsp")}},
        {"an entry bound to another row of the roster keeps it, whatever address it shares",
         {entry("k", "r2", "rtsp://a", "rtsp")},
         {rtsp_row("r2", "rtsp://a"), rtsp_row("r1", "rtsp://a")},
         {},
         {}},
        {"an unbound row without device or entry binds the entry of its stable id, ref trimmed",
         {entry("usb:s", nullopt, "9")},
         {row("r1", " y ", "usb:s")},
         {},
         {plan("usb:s", "r1", "y")}},
        {"... but not when that entry carries another camera",
         {entry("usb:s", "r9", "9")},
         {row("r9"), row("r1", nullopt, "usb:s")},
         {},
         {}},
        {"the stale first entry takes over the entry of its own device",
         {entry("old", "gone", "0"), entry("k2", "r1", "0")},
         {row("r1", "0")},
         {},
         {plan("k2", "r1", "0", nullopt, "old")}},
        {"the stale first entry takes over where the row names its device",
         {entry("old", "gone", "rtsp://a"), entry("k2", "r1", "rtsp://b")},
         {row("r1", " rtsp://a ")},
         {},
         {plan("k2", "r1", "rtsp://b", nullopt, "old")}},
        {"the stale first entry carries a newly matched device, once",
         {entry("old", "gone", "5")},
         {row("r1", nullopt, "usb:s"), row("r2", "Cam B")},
         {device("1", "Cam A", "usb:s", "usb:s"), device("2", "Cam B", "map:b")},
         {plan("usb:s", "r1", "1", nullopt, "old"), plan("map:b", "r2", "2")}},
        {"a first entry whose key a listed device has is not stale",
         {entry("usb:s", "gone", "5")},
         {row("r1", "Cam B")},
         {device("1", "Cam A", "usb:s", "usb:s"), device("2", "Cam B", "map:b")},
         {plan("map:b", "r1", "2")}},
    };
    for (const auto& c : cases) {
        auto section = with_cameras(c.cameras);
        // The section is only read here; the copy made above changes when the plans are applied.
        const auto plans = plan_camera_bindings(section, c.rows, c.devices);
        EXPECT_EQ(plans, c.expected) << c.why;
        // Applied pass after pass, the bindings settle: nothing moves back
        // and forth between two rows or two entries.
        apply_planned_bindings(section, plans);
        // The second plan is not compared, so one follow-up correction is allowed; the third must
        // be empty. The rows stay as they were, without any back-filled stable id, so coming to
        // rest cannot depend on the cloud having stored it.
        apply_planned_bindings(section, plan_camera_bindings(section, c.rows, c.devices));
        EXPECT_EQ(plan_camera_bindings(section, c.rows, c.devices), Plans{})
            << c.why << ": after applying";
    }
}

// With an empty camera list, the planner has to derive the one camera from the section's own
// camera_id and device.
TEST(PlanCameraBindings, WorksOnTheLegacyCameraWhenNoCamerasAreListed) {
    DeziZidadoSection s;
    s.camera_id = "r1";
    s.device = "0";
    // The legacy camera is "cloud:r1" on device "0"; the row now names another device.
    const Rows rows = {row("r1", "New")};
    const Devices devices = {device("1", "New", "usb:n", "usb:n")};
    const auto plans = plan_camera_bindings(s, rows, devices);
    // The row has no stable id, so the plan carries "usb:n" twice: as the key to bind and as the
    // value to back-fill.
    EXPECT_EQ(plans, (Plans{plan("usb:n", "r1", "1", "usb:n")}));
    apply_planned_bindings(s, plans);
    // Applying first turns the legacy camera into a real entry, "cloud:r1" on device "0". The plan
    // then adds "usb:n" for r1, and since an id may sit in one entry only, the first loses it but
    // keeps its device.
    EXPECT_EQ(s.cameras, (Entries{entry("cloud:r1", nullopt, "0"), entry("usb:n", "r1", "1")}));
    EXPECT_EQ(s.camera_id, "r1") << "the legacy fields stay";
}

TEST(PlanCameraBindings, TheRosterPassOrderBindsANewDeviceOnceAndThenRests) {
    // Section and map live across the passes, as the results of one pass are the input of the
    // next. The rows and the raw listing stay the same, so later passes have nothing new to act
    // on.
    DeziZidadoSection section;
    Map map;
    const Rows rows = {row("r1", "Desk Cam"), row("r2", nullopt, "usb:s")};
    const Devices listing = {device("0", "Desk Cam"), device("1", "Stable Cam", "", "usb:s")};
    for (int pass = 0; pass < 3; ++pass) {
        // This has to run before resolving. "Desk Cam" has neither key nor stable id, and a device
        // without a key is not bound, so without the map entry r1 would get no plan.
        const auto added = ensure_identity_entries(map, listing);
        const auto resolved = resolve_discovered(map, listing);
        const auto plans = plan_camera_bindings(section, rows, resolved);
        apply_planned_bindings(section, plans);
        if (pass == 0) {
            EXPECT_EQ(added, 1u) << "only the device without a stable id needs an entry";
            ASSERT_EQ(map.size(), 1u);
            // The key of the first device is generated, so it is read back from the map. r2
            // already has its stable id, hence no back-fill in its plan.
            EXPECT_EQ(plans, (Plans{plan(map[0].local_key, "r1", "0"), plan("usb:s", "r2", "1")}));
        } else {
            EXPECT_EQ(added, 0u) << "pass " << pass;
            EXPECT_EQ(plans, Plans{}) << "pass " << pass;
        }
    }
    ASSERT_EQ(section.cameras.size(), 2u);
    EXPECT_EQ(section.cameras[0].camera_id, "r1");
    EXPECT_EQ(section.cameras[0].device_ref, "0");
    EXPECT_EQ(section.cameras[1].local_key, "usb:s");
    EXPECT_EQ(section.cameras[1].camera_id, "r2");
}

TEST(ApplyPlannedBindings, WritesEachPlanIntoTheCameraList) {
    DeziZidadoSection base;
    base.width = 640;
    base.height = 480;
    base.fps = 10;
    base.capture_auto = true;
    // Differs from the live flag expected in new entries, so a plain copy of the section's setting
    // would be noticed.
    base.live_enabled = false;
    // What an appended entry should look like: size, frame rate and capture_auto come from the
    // section, but live is on whatever the section says. Entries that already exist are expected
    // with entry()'s defaults, which shows that applying leaves their settings alone.
    const auto fresh = [&](std::string key, std::string id, std::string ref,
                           std::string type = "uvc") {
        auto e = entry(std::move(key), std::move(id), std::move(ref), std::move(type));
        e.width = 640;
        e.height = 480;
        e.fps = 10;
        e.capture_auto = true;
        e.live_enabled = true;
        return e;
    };
    struct Case {
        const char* why;
        Entries cameras;
        Plans plans;
        Entries expected;
    };
    // In the last case the first plan gives "a" camera r1 and device "1". The second adds "b" for
    // r1, so "a" loses the id but keeps "1". In the replacing case, "old" at position 0 becomes
    // "k2" and the former "k2" entry goes, leaving two entries out of three.
    const Case cases[] = {
        {"an empty device reference keeps the entry's own",
         {entry("k", nullopt, "0")},
         {plan("k", "r1", "", nullopt, nullopt, "rtsp")},
         {entry("k", "r1", "0", "rtsp")}},
        {"a new entry takes the section's capture settings, live on, even an empty device",
         {entry("k", "r0", "0")},
         {plan("n", "r1", "")},
         {entry("k", "r0", "0"), fresh("n", "r1", "")}},
        {"the camera id leaves every other entry",
         {entry("a", "r1", "0"), entry("b", "r2", "1")},
         {plan("b", "r1", "1")},
         {entry("a", nullopt, "0"), entry("b", "r1", "1")}},
        {"a stale entry takes the plan's key; the entry it replaces goes",
         {entry("old", "gone", "0"), entry("k2", "r1", "0"), entry("k3", "r3", "2")},
         {plan("k2", "r1", "0", nullopt, "old")},
         {entry("k2", "r1", "0"), entry("k3", "r3", "2")}},
        {"an entry of the plan's key bound to another camera stays beside the reused one",
         {entry("old", "gone", "0"), entry("k2", "r7", "1")},
         {plan("k2", "r1", "5", nullopt, "old")},
         {entry("k2", "r1", "5"), entry("k2", "r7", "1")}},
        {"a stale key no longer listed: the plan updates or appends as usual",
         {entry("a", "r0", "0")},
         {plan("n", "r1", "3", nullopt, "old")},
         {entry("a", "r0", "0"), fresh("n", "r1", "3")}},
        {"the back-fill stable id is not written here",
         {},
         {plan("usb:s", "r1", "1", "usb:s")},
         {fresh("usb:s", "r1", "1")}},
        {"plans apply in order",
         {entry("a", nullopt, "0")},
         {plan("a", "r1", "1"), plan("b", "r1", "2")},
         {entry("a", nullopt, "1"), fresh("b", "r1", "2")}},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, because applying changes the section in place.
        auto s = base;
        s.cameras = c.cameras;
        apply_planned_bindings(s, c.plans);
        EXPECT_EQ(s.cameras, c.expected) << c.why;
    }
}

TEST(ApplyPlannedBindings, ALegacyOnlySectionGetsItsListFirstAndKeepsItsLegacyFields) {
    DeziZidadoSection s;
    s.device = "0";
    s.source_type = "uvc";
    // A legacy section without a camera id yields an entry with the key "legacy-unbound". The plan
    // uses the same key, so it updates that entry instead of adding one, and its empty device
    // reference leaves "0" in place.
    apply_planned_bindings(s, {plan("legacy-unbound", "r1", "")});
    ASSERT_EQ(s.cameras.size(), 1u);
    EXPECT_EQ(s.cameras[0].local_key, "legacy-unbound");
    EXPECT_EQ(s.cameras[0].camera_id, "r1");
    EXPECT_EQ(s.cameras[0].device_ref, "0");
    EXPECT_EQ(s.camera_id, nullopt) << "legacy fields stay";
    EXPECT_EQ(s.device, "0");

    DeziZidadoSection none;
    apply_planned_bindings(none, {});
    // Guards against an empty plan list creating a camera entry in a section that describes no
    // camera.
    EXPECT_EQ(none, DeziZidadoSection{}) << "no plans, no legacy camera: nothing changes";
}

TEST(BuildCloudCameraHint, FirstEnabledRowElseFirstRowWithTheRowCount) {
    // row() sets neither name nor station, which the hint copies, so they are filled in here. The
    // station is copied, not moved, because the next line still needs it.
    auto named = [](std::string id, std::string name, bool enabled, std::string station) {
        auto r = row(std::move(id), nullopt, nullopt, "uvc", enabled);
        r.name = std::move(name);
        r.station_id = station;
        r.station_name = "Station " + station;
        return r;
    };
    auto rtsp = named("c", "Gate", true, "s3");
    rtsp.source_type = "rtsp";
    struct Case {
        const char* why;
        Rows rows;
        std::optional<std::string> name;  // nothing: no hint
        // Counts all rows, disabled ones too: the case that picks "B" still expects 3.
        std::size_t row_count;
    };
    const Case cases[] = {
        {"no rows, no hint", {}, nullopt, 0},
        {"the first enabled row",
         {named("a", "A", false, "s1"), named("b", "B", true, "s2"), named("c", "C", true, "s3")},
         "B",
         3},
        {"all disabled: the first row",
         {named("a", "A", false, "s1"), named("b", "B", false, "s2")},
         "A",
         2},
    };
    for (const auto& c : cases) {
        const auto hint = build_cloud_camera_hint(c.rows);
        // Once both sides agree, a missing hint ends the case below, so *c.name is read only when
        // a name is expected.
        ASSERT_EQ(hint.has_value(), c.name.has_value()) << c.why;
        if (!hint) continue;
        EXPECT_EQ(hint->name, *c.name) << c.why;
        EXPECT_EQ(hint->row_count, c.row_count) << c.why;
    }
    // The disabled row comes first, so this also shows that type and station are taken from the
    // chosen row and not from the first.
    const auto hint = build_cloud_camera_hint({named("a", "A", false, "s1"), rtsp});
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->name, "Gate");
    EXPECT_EQ(hint->source_type, "rtsp");
    EXPECT_EQ(hint->station_id, "s3");
    EXPECT_EQ(hint->station_name, "Station s3");
}

TEST(DecideCloudCameraBackfill, TheOneEnabledRowForASectionWithoutCameraId) {
    // Has no source ref, which the expected back-fill turns into an empty string instead of
    // leaving it unset.
    auto enabled = row("r1", nullopt, nullopt, "rtsp", true);
    auto with_ref = row("r2", "rtsp://cam", nullopt, "rtsp", true);
    auto disabled = row("r3", "0", nullopt, "uvc", false);
    struct Case {
        const char* why;
        // Blank text counts as no id: "  " still gets an answer, while "r9" prevents one even
        // though exactly one row is enabled.
        std::optional<std::string> camera_id;
        Rows rows;
        std::optional<CloudCameraBackfill> expected;
    };
    // Disabled rows are skipped before counting, so one enabled row next to a disabled one is a
    // clear choice in either order. With two enabled rows the function gives no answer instead of
    // taking the first, unlike the hint above.
    const Case cases[] = {
        {"no rows", nullopt, {}, nullopt},
        {"one enabled row among disabled ones, no source ref: empty text",
         nullopt,
         {disabled, enabled},
         CloudCameraBackfill{"r1", "rtsp", ""}},
        {"its source ref is copied",
         "  ",
         {with_ref, disabled},
         CloudCameraBackfill{"r2", "rtsp", "rtsp://cam"}},
        {"two enabled rows: no answer", nullopt, {enabled, with_ref}, nullopt},
        {"no enabled row: no answer", nullopt, {disabled}, nullopt},
        {"a section that has a camera id: no answer", "r9", {enabled}, nullopt},
    };
    for (const auto& c : cases) {
        DeziZidadoSection s;
        s.camera_id = c.camera_id;
        EXPECT_EQ(decide_cloud_camera_backfill(s, c.rows), c.expected) << c.why;
    }
}

}  // namespace
}  // namespace plenwarth
