/*
 * Checks how printer records become JSON text and how a printer's name decides whether it counts
 * as a label or a document printer. The two record types differ on purpose: a discovered printer
 * keeps its fields in listed order, while a printer's full information has its keys sorted.
 */
#include "devices/device_records.hpp"

#include <gtest/gtest.h>

namespace plenwarth {
namespace {

TEST(DiscoveredPrinterJson, KeyOrderAndAbsentModel) {
    DiscoveredPrinter p{"cups:Office", "Office", std::nullopt, "cups",
                        "Office",      "idle",   "document"};
    EXPECT_EQ(
        to_json(p).dump(),
        R"({"device_id":"cups:Office","name":"Office","connection":"cups","address":"Office","state":"idle","kind":"document"})");
    // An absent model is left out instead of written as null. Once set, it appears between name
    // and connection.
    p.model = "M";
    EXPECT_EQ(
        to_json(p).dump(),
        R"({"device_id":"cups:Office","name":"Office","model":"M","connection":"cups","address":"Office","state":"idle","kind":"document"})");
}

TEST(PrinterInfoJson, SortedKeysPaperOnlyWhenPresent) {
    PrinterInfo i{.device_id = "net:1",
                  .name = "标签",
                  .connection = "network",
                  .address = "1:9100",
                  .state = "ready",
                  .is_default = true,
                  .kind = "label"};
    EXPECT_EQ(
        to_json(i).dump(),
        R"({"address":"1:9100","connection":"network","device_id":"net:1","is_default":true,"is_default_document":false,"kind":"label","name":"标签","state":"ready"})");
    // The paper object is built in another order, w_in first, to show that sorting reaches nested
    // objects too.
    i.paper = nlohmann::ordered_json{{"w_in", 4.0}, {"h_in", 6.0}, {"source", "manual"}};
    i.model = "ZD421";
    EXPECT_EQ(to_json(i)["paper"].dump(), R"({"h_in":6.0,"source":"manual","w_in":4.0})");
    EXPECT_EQ(to_json(i)["model"], "ZD421");
}

TEST(GuessPrinterKind, KeywordsInAnyCase) {
    const std::pair<const char*, const char*> rows[] = {
        {"ZEBRA GK420d", "label"},
        {"my Thermal box", "label"},
        {"Label_1", "label"},
        {"ZPL raw", "label"},
        {"Barcode 2", "label"},
        {"", "document"},
        {"HP LaserJet Pro M404", "document"},
        {"TSC TE200", "document"},
        {"Office", "document"},
    };
    // A keyword anywhere in the name is enough. "TSC TE200" contains none, so it falls to the
    // default, document, as does an empty name.
    for (auto [name, kind] : rows) EXPECT_EQ(guess_printer_kind(name), kind) << name;
}

}  // namespace
}  // namespace plenwarth
