/*
 * Checks the printer list of HubConfig: reading entries from TOML, writing them back, turning them
 * into JSON and editing them in memory. The reading tests run tables of cases through
 * HubConfig::from_toml and compare either the entry or part of the error text. The editor tests
 * build a list with upsert_printer, or assign cfg.printers directly to get duplicate ids, and then
 * inspect order and flags through small helpers. The label default and the document default are
 * treated as two separate states.
 */
#include "config/printers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "support/core/section_text.hpp"

namespace plenwarth {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Model, paper and kind keep the struct's own defaults. A plain printer("A") carries no flags, so
// upserting it over a flagged A clears that default.
PrinterEntry printer(std::string id, bool label_default = false, bool doc_default = false) {
    PrinterEntry p;
    p.device_id = id;
    p.name = "P " + id;
    p.connection = "usb";
    p.address = id;
    p.is_default = label_default;
    p.is_default_document = doc_default;
    return p;
}

std::vector<std::string> ids(const HubConfig& cfg) {
    std::vector<std::string> out;
    for (const auto& p : cfg.printers) out.push_back(p.device_id);
    return out;
}

// The pointer to member lets one loop serve both default flags. Ids come out in list order, and an
// id shared by two flagged entries appears twice.
std::vector<std::string> flagged(const HubConfig& cfg, bool PrinterEntry::*flag) {
    std::vector<std::string> out;
    for (const auto& p : cfg.printers)
        if (p.*flag) out.push_back(p.device_id);
    return out;
}

// label() rounds to two decimals and then drops trailing zeros: 99.999 becomes 100.00 and then
// 100, and 0.0004 ends as 0. Since 4.125 is exact in binary it is a true tie, and it goes to the
// even digit, 4.12 and not 4.13.
TEST(PaperSize, Label) {
    struct Case {
        float w, h;
        const char* label;
    } cases[] = {
        {4, 6, "4x6"},
        {8.5f, 11, "8.5x11"},
        {2.25f, 1.25f, "2.25x1.25"},
        {4.1f, 6, "4.1x6"},
        {4.0005f, 6, "4x6"},
        {3.999f, 6, "4x6"},
        {99.999f, 1, "100x1"},
        {0.0004f, 2.5f, "0x2.5"},
        {4.125f, 6, "4.12x6"},
        {12.3456f, 1, "12.35x1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PaperSize(c.w, c.h).label(), c.label) << c.w << "x" << c.h;
    EXPECT_EQ(PaperSize(4, 6).source, "manual");
    EXPECT_EQ(default_printer_kind(), "label");
    EXPECT_EQ(default_paper_source(), "manual");
}

// An entry may be a table or an array in member order: device_id, name, model, connection,
// address, is_default, paper, is_default_document, kind. Elements after address may be left out,
// and paper may itself be an array without its source.
TEST(PrinterEntry, ReadsTablesAndPositionalForms) {
    PrinterEntry minimal{"usb:1", "Label",      std::nullopt, "usb",  "1",
                         false,   std::nullopt, false,        "label"};
    struct Case {
        const char* name;
        const char* toml;
        PrinterEntry expected;
    } cases[] = {
        {"required keys only",
         "[[printers]]\ndevice_id = \"usb:1\"\nname = \"Label\"\nconnection = \"usb\"\naddress = "
         "\"1\"\n",
         minimal},
        {"integer paper sizes",
         "[[printers]]\ndevice_id = \"usb:1\"\nname = \"Label\"\nconnection = \"usb\"\naddress = "
         "\"1\"\n"
         "paper = { w_in = 4, h_in = 6 }\n",
         PrinterEntry{"usb:1", "Label", std::nullopt, "usb", "1", false, PaperSize(4, 6), false,
                      "label"}},
        {"any kind text and unknown keys",
         "printers = [{ device_id = \"usb:1\", name = \"Label\", connection = \"usb\", "
         "address = \"1\", kind = \"Fax\", colour = true }]\n",
         PrinterEntry{"usb:1", "Label", std::nullopt, "usb", "1", false, std::nullopt, false,
                      "Fax"}},
        {"positional entry and paper",
         "printers = [[\"net:1.2.3.4:9100\", \"N\", \"ZD\", \"network\", \"1.2.3.4:9100\", true, "
         "[4.5, 6], true, \"document\"]]\n",
         PrinterEntry{"net:1.2.3.4:9100", "N", "ZD", "network", "1.2.3.4:9100", true,
                      PaperSize{4.5f, 6}, true, "document"}},
        {"positional entry, trailing defaults",
         "printers = [[\"usb:1\", \"Label\", \"M\", \"usb\", \"1\"]]\n",
         PrinterEntry{"usb:1", "Label", "M", "usb", "1", false, std::nullopt, false, "label"}},
    };
    // ASSERT leaves the whole test at the first bad case, so printers[0] is not read from an empty
    // list. The streamed error() is evaluated only on failure.
    for (const auto& c : cases) {
        auto cfg = HubConfig::from_toml(c.toml);
        ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error();
        ASSERT_EQ(cfg->printers.size(), 1u) << c.name;
        EXPECT_EQ(cfg->printers[0], c.expected) << c.name;
        auto again = HubConfig::from_toml(cfg->to_toml());
        ASSERT_TRUE(again.has_value()) << c.name << ": " << again.error();
        EXPECT_EQ(again->printers, cfg->printers) << c.name << " (after writing)";
    }
}

// With several keys missing, the first in member order is named, here name before connection.
// Arrays give a length error instead: four elements stop short of address, the fifth, and [4]
// stops short of h_in.
TEST(PrinterEntry, RefusesBadEntries) {
    const std::string head = "[[printers]]\n";
    struct Case {
        const char* name;
        std::string toml;
        const char* error;
    } cases[] = {
        {"no device_id", head + "name = \"a\"\nconnection = \"usb\"\naddress = \"1\"\n",
         "missing field `device_id`"},
        {"name and connection missing: name first", head + "device_id = \"a\"\naddress = \"1\"\n",
         "missing field `name`"},
        {"no address", head + "device_id = \"a\"\nname = \"a\"\nconnection = \"usb\"\n",
         "missing field `address`"},
        {"flag as text",
         head + "device_id = \"a\"\nname = \"a\"\nconnection = \"usb\"\naddress = "
                "\"1\"\nis_default = \"yes\"\n",
         "invalid type: string \"yes\", expected a boolean"},
        {"paper without h_in",
         head + "device_id = \"a\"\nname = \"a\"\nconnection = \"usb\"\naddress = \"1\"\n"
                "paper = { w_in = 4 }\n",
         "missing field `h_in`"},
        {"width as text",
         head + "device_id = \"a\"\nname = \"a\"\nconnection = \"usb\"\naddress = \"1\"\n"
                "paper = { w_in = \"4\", h_in = 6 }\n",
         "invalid type: string \"4\", expected f32"},
        {"paper as text",
         head + "device_id = \"a\"\nname = \"a\"\nconnection = \"usb\"\naddress = \"1\"\npaper = "
                "\"4x6\"\n",
         "expected struct PaperSize"},
        {"list as text", "printers = \"usb:1\"\n",
         "invalid type: string \"usb:1\", expected a sequence"},
        {"list as one table", "[printers]\ndevice_id = \"a\"\n",
         "invalid type: map, expected a sequence"},
        {"entry as text", "printers = [\"usb:1\"]\n", "expected struct PrinterEntry"},
        {"positional entry too short", "printers = [[\"usb:1\", \"L\", \"M\", \"usb\"]]\n",
         "invalid length 4, expected struct PrinterEntry with 9 elements"},
        {"positional paper too short",
         "printers = [[\"usb:1\", \"L\", \"M\", \"usb\", \"1\", false, [4]]]\n",
         "invalid length 1, expected struct PaperSize with 3 elements"},
    };
    for (const auto& c : cases) {
        auto cfg = HubConfig::from_toml(c.toml);
        ASSERT_FALSE(cfg.has_value()) << c.name;
        EXPECT_THAT(cfg.error(), HasSubstr(c.error)) << c.name;
    }
}

// Sizes are floats written as doubles, so 4.1f appears as 4.099999904632568. Reading narrows that
// to the same float, which is why the entry compares equal and the label is 4.1x6 again.
TEST(PrinterEntry, FileFormKeepsKeyOrderAndWidensSizes) {
    HubConfig cfg;
    cfg.printers.push_back(
        {"usb:1", "Label", std::nullopt, "usb", "1", false, PaperSize(4.1f, 6), false, "label"});
    std::string text = cfg.to_toml();
    // The paper table has to come after is_default_document and kind, although the member order
    // puts it earlier: in TOML, keys below the [printers.paper] header would belong to paper. The
    // absent model gets no key.
    EXPECT_EQ(test::table_text(text, "[[printers]]"),
              "[[printers]]\ndevice_id = \"usb:1\"\nname = \"Label\"\nconnection = "
              "\"usb\"\naddress = \"1\"\n"
              "is_default = false\nis_default_document = false\nkind = \"label\"\n");
    EXPECT_EQ(test::table_text(text, "[printers.paper]"),
              "[printers.paper]\nw_in = 4.099999904632568\nh_in = 6.0\nsource = \"manual\"\n");
    auto back = HubConfig::from_toml(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->printers, cfg.printers);
    EXPECT_EQ(back->printers[0].paper->label(), "4.1x6");
}

// The two optional members are written differently: an absent model becomes null, while an absent
// paper leaves out its key, as the second entry shows. The other keys follow the member order.
TEST(PrinterEntry, DesktopJsonForm) {
    std::vector<PrinterEntry> list = {
        {"usb:1", "Label", std::nullopt, "usb", "1", true, PaperSize(4, 8.5f), false, "label"},
        {"cups:q", "Doc", "LaserJet", "cups", "q", false, std::nullopt, true, "document"},
    };
    EXPECT_EQ(
        printers_to_json(list),
        R"([{"device_id":"usb:1","name":"Label","model":null,"connection":"usb","address":"1",)"
        R"("is_default":true,"paper":{"w_in":4.0,"h_in":8.5,"source":"manual"},"is_default_document":false,)"
        R"("kind":"label"},{"device_id":"cups:q","name":"Doc","model":"LaserJet","connection":"cups",)"
        R"("address":"q","is_default":false,"is_default_document":true,"kind":"document"}])");
    EXPECT_EQ(printers_to_json({}), "[]");

    // This form writes 4.1f as 4.1, not widened as in the file. JSON has no infinity, so that side
    // becomes null.
    PrinterEntry odd = list[0];
    odd.paper = PaperSize(4.1f, std::numeric_limits<float>::infinity());
    EXPECT_EQ(printer_to_json(odd)["paper"].dump(),
              R"({"w_in":4.1,"h_in":null,"source":"manual"})");

    auto back = printer_from_json(nlohmann::json::parse(printers_to_json(list))[1]);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, list[1]);
    auto camel = printer_from_json(nlohmann::json{{"deviceId", "usb:1"}, {"name", "x"}});
    ASSERT_FALSE(camel.has_value());
    EXPECT_EQ(camel.error(), "missing field `device_id`");
}

// Unlike the desktop form, this one has its keys in alphabetical order and widens 4.1f to
// 4.099999904632568. An absent size is null as a whole, a NaN side only in its own place.
TEST(PrinterEntry, GenericJsonPaper) {
    EXPECT_EQ(paper_to_generic_json(std::nullopt).dump(), "null");
    EXPECT_EQ(paper_to_generic_json(PaperSize(4.1f, 6)).dump(),
              R"({"h_in":6.0,"source":"manual","w_in":4.099999904632568})");
    EXPECT_EQ(paper_to_generic_json(PaperSize(std::nanf(""), 6)).dump(),
              R"({"h_in":6.0,"source":"manual","w_in":null})");
}

// A known id is overwritten in place, so A stays ahead of B after the rename. Position matters
// because the earliest flagged entry wins a default.
TEST(PrinterEditors, UpsertKeepsPositionAndAppendsNewIds) {
    HubConfig cfg;
    cfg.upsert_printer(printer("A"));
    cfg.upsert_printer(printer("B"));
    PrinterEntry a2 = printer("A");
    a2.name = "renamed";
    cfg.upsert_printer(a2);
    EXPECT_THAT(ids(cfg), ElementsAre("A", "B"));
    EXPECT_EQ(cfg.printers[0].name, "renamed");
    // Ids differing by case or blanks are different printers.
    cfg.upsert_printer(printer("a"));
    cfg.upsert_printer(printer(" A"));
    EXPECT_THAT(ids(cfg), ElementsAre("A", "B", "a", " A"));
    ASSERT_NE(cfg.find_printer("a"), nullptr);
    EXPECT_EQ(cfg.find_printer("a")->device_id, "a");
    EXPECT_EQ(cfg.find_printer("A "), nullptr);
}

// List order decides who keeps a default, not the order of calls: flagging B while A is flagged
// has no effect. To move the label default to a later printer, the earlier one must be unflagged
// first, as the second step does.
TEST(PrinterEditors, EarliestFlaggedEntryKeepsEachDefault) {
    HubConfig cfg;
    cfg.upsert_printer(printer("A", true));
    cfg.upsert_printer(printer("B"));
    cfg.upsert_printer(printer("B", true));
    EXPECT_THAT(flagged(cfg, &PrinterEntry::is_default), ElementsAre("A"));

    cfg.upsert_printer(printer("A", false));
    cfg.upsert_printer(printer("B", true));
    EXPECT_THAT(flagged(cfg, &PrinterEntry::is_default), ElementsAre("B"));

    // The document default moves independently of the label default and of kind.
    cfg.upsert_printer(printer("C", false, true));
    // A stands before C in the list, so it takes the document default although C was flagged
    // first.
    cfg.upsert_printer(printer("A", false, true));
    EXPECT_THAT(flagged(cfg, &PrinterEntry::is_default_document), ElementsAre("A"));
    EXPECT_THAT(flagged(cfg, &PrinterEntry::is_default), ElementsAre("B"));
}

// The list is assigned directly because upsert_printer would replace the first A instead of adding
// a second. The defaults are settled by id, not by position, so a duplicate of the winner keeps
// its flag.
TEST(PrinterEditors, UpsertDoesNotRepairHandEditedDuplicates) {
    HubConfig cfg;
    cfg.printers = {printer("A", true), printer("A", true), printer("B", true)};
    cfg.upsert_printer(printer("C"));
    // Both entries with the first flagged id keep the flag; B loses it.
    EXPECT_THAT(flagged(cfg, &PrinterEntry::is_default), ElementsAre("A", "A"));
}

// Setting the kind a printer already has still returns true but keeps both flags; a real change
// drops both. An unknown id returns false and leaves the config as it was.
TEST(PrinterEditors, SetKindClearsFlagsOnlyOnChange) {
    HubConfig cfg;
    cfg.upsert_printer(printer("A", true, true));
    EXPECT_TRUE(cfg.set_printer_kind("A", "label"));
    EXPECT_TRUE(cfg.printers[0].is_default);
    EXPECT_TRUE(cfg.printers[0].is_default_document);
    EXPECT_TRUE(cfg.set_printer_kind("A", "Label"));  // another kind, stored verbatim
    EXPECT_EQ(cfg.printers[0].kind, "Label");
    EXPECT_FALSE(cfg.printers[0].is_default);
    EXPECT_FALSE(cfg.printers[0].is_default_document);
    HubConfig before = cfg;
    EXPECT_FALSE(cfg.set_printer_kind("missing", "document"));
    EXPECT_EQ(cfg, before);
}

// Removal takes out duplicates too: A, B, A, C becomes B, C. find_printer stops at the first match
// and returns a pointer into cfg.printers, which a later change to the vector can invalidate.
TEST(PrinterEditors, RemoveAndPrune) {
    HubConfig cfg;
    cfg.printers = {printer("A"), printer("B"), printer("A"), printer("C")};
    cfg.printers[2].name = "second A";
    EXPECT_EQ(cfg.find_printer("A"), &cfg.printers[0]);  // the first of duplicates
    EXPECT_TRUE(cfg.remove_printer("A"));
    EXPECT_THAT(ids(cfg), ElementsAre("B", "C"));
    EXPECT_FALSE(cfg.remove_printer("A"));

    cfg.printers = {printer("A"), printer("B"), printer("A"), printer("C")};
    HubConfig before = cfg;
    EXPECT_TRUE(cfg.remove_printers_not_in({"A", "B", "C", "Z"}).empty());
    EXPECT_EQ(cfg, before);

    // The argument lists the ids to keep. Three entries leave the list, both A's and C, but the
    // result has two, in list order.
    auto removed = cfg.remove_printers_not_in({"B"});
    ASSERT_EQ(removed.size(), 2u);  // one per distinct id
    EXPECT_EQ(removed[0].device_id, "A");
    EXPECT_EQ(removed[1].device_id, "C");
    EXPECT_THAT(ids(cfg), ElementsAre("B"));

    // An empty keep list removes every printer; it does not mean "no change".
    removed = cfg.remove_printers_not_in({});
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_TRUE(cfg.printers.empty());
}

}  // namespace
}  // namespace plenwarth
