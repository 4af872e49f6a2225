// Changing the local output settings through a patch, and the JSON form the
// settings view shows. A failed patch must leave nothing half applied.
#include "config/dim_dispatch_patch.hpp"

#include <gtest/gtest.h>

#include <set>

namespace plenwarth {
namespace {

using nlohmann::json;

// Builds a default section and passes it to change by reference, so a table row can state its
// expected value in one expression. The object is new on each call, so a row that should keep the
// starting folder and serial path assigns base first; without that they would be unset.
DimDispatchSection with(auto change) {
    DimDispatchSection s;
    change(s);
    return s;
}

TEST(DispatchPatch, AppliedFields) {
    // Both optional paths start out set, so that leaving a path alone and unsetting it give
    // different results.
    const DimDispatchSection base = with([](auto& s) {
        s.csv_dir = "/srv/csv";
        s.serial_path = "/dev/ttyUSB0";
    });
    struct Row {
        const char* name;
        json patch;
        DimDispatchSection want;
    };
    // A value of the wrong JSON kind is ignored, not refused, and a patch that is not an object
    // changes nothing. Null and blanks differ for csv_dir: null leaves /srv/csv in place, while
    // two spaces trim to nothing and reset it. Paths are stored trimmed, templates with their
    // blanks.
    const Row rows[] = {
        {"not an object: an array", json::array({1}), base},
        {"not an object: a text", "csv_enabled", base},
        {"not an object: null", nullptr, base},
        {"empty object", json::object(), base},
        {"booleans", json{{"csv_enabled", true}, {"wedge_enabled", true}, {"wedge_enter", false}},
         with([&](auto& s) {
             s = base;
             s.csv_enabled = s.wedge_enabled = true;
             s.wedge_enter = false;
         })},
        {"a boolean as text is skipped", json{{"serial_enabled", "true"}}, base},
        {"two spaces unset the folder", json{{"csv_dir", "  "}}, with([&](auto& s) {
             s = base;
             s.csv_dir.reset();
         })},
        {"null leaves the folder", json{{"csv_dir", nullptr}}, base},
        {"blanks around a folder go", json{{"csv_dir", "\u3000 /data/out \t"}}, with([&](auto& s) {
             s = base;
             s.csv_dir = "/data/out";
         })},
        {"serial path trimmed", json{{"serial_path", " /dev/ttyS1\n"}}, with([&](auto& s) {
             s = base;
             s.serial_path = "/dev/ttyS1";
         })},
        {"template kept with its blanks", json{{"serial_template", " {L} "}}, with([&](auto& s) {
             s = base;
             s.serial_template = " {L} ";
         })},
        {"template of another kind is skipped", json{{"wedge_template", 5}}, base},
        {"columns in the given order, repeats kept",
         json{{"csv_columns", {"weight_g", "flags", "weight_g"}}}, with([&](auto& s) {
             s = base;
             s.csv_columns = {"weight_g", "flags", "weight_g"};
         })},
        {"columns as text are skipped", json{{"csv_columns", "weight_g"}}, base},
        {"serial on with a path", json{{"serial_enabled", true}}, with([&](auto& s) {
             s = base;
             s.serial_enabled = true;
         })},
    };
    for (const auto& r : rows) {
        auto got = apply_dispatch_patch(base, r.patch);
        ASSERT_TRUE(got) << r.name << ": " << got.error();
        EXPECT_EQ(*got, r.want) << r.name;
    }
}

TEST(DispatchPatch, RefusedWithTheFirstFailingCheck) {
    const DimDispatchSection base;
    const DimDispatchSection serial_without_path = with([](auto& s) { s.serial_enabled = true; });
    struct Row {
        const char* name;
        // A reference, so r.current is the very object handed to apply_dispatch_patch. Comparing
        // it with the copy taken before the call can then reveal a change to the input.
        const DimDispatchSection& current;
        json patch;
        const char* code;
    };
    // Checks run in the order templates, columns, path, and the first failure gives the code: an
    // empty column list together with a blank wedge template reports dispatch_template_empty. The
    // path check looks at the merged settings, so even an empty patch fails when serial output is
    // already on without a path. A column that is not text has no name to report, so its code ends
    // at the colon.
    const Row rows[] = {
        {"blank serial template", base, json{{"serial_template", "   "}},
         "dispatch_template_empty"},
        {"empty wedge template", base, json{{"wedge_template", ""}}, "dispatch_template_empty"},
        {"empty column list", base, json{{"csv_columns", json::array()}},
         "dispatch_csv_columns_empty"},
        {"known name in other capitals", base, json{{"csv_columns", {"measured_at", "Weight_g"}}},
         "dispatch_csv_unknown_column:Weight_g"},
        {"a name with blanks is not trimmed", base, json{{"csv_columns", {" flags"}}},
         "dispatch_csv_unknown_column: flags"},
        {"a number among the columns", base, json{{"csv_columns", {"flags", 3}}},
         "dispatch_csv_unknown_column:"},
        {"serial on and a blank path", base, json{{"serial_enabled", true}, {"serial_path", " \t"}},
         "dispatch_serial_path_required"},
        {"empty patch over a file without path", serial_without_path, json::object(),
         "dispatch_serial_path_required"},
        {"templates are checked before columns", base,
         json{{"csv_columns", json::array()}, {"wedge_template", " "}}, "dispatch_template_empty"},
        {"columns are checked before the path", serial_without_path,
         json{{"csv_columns", {"nope"}}}, "dispatch_csv_unknown_column:nope"},
    };
    for (const auto& r : rows) {
        const DimDispatchSection before = r.current;
        auto got = apply_dispatch_patch(r.current, r.patch);
        ASSERT_FALSE(got) << r.name;
        EXPECT_EQ(got.error(), r.code) << r.name;
        EXPECT_EQ(r.current, before) << r.name;
    }
}

TEST(DispatchPatch, EveryKnownColumnIsAccepted) {
    json all = json::array();
    for (const auto& c : known_csv_columns()) all.push_back(c.name);
    auto got = apply_dispatch_patch(DimDispatchSection{}, json{{"csv_columns", all}});
    ASSERT_TRUE(got) << got.error();
    // The list size shows that no name was dropped, and the set size that the 14 names are
    // distinct; the list alone could not show that, since repeats are kept. A new known column
    // means changing both numbers.
    EXPECT_EQ(got->csv_columns.size(), 14u);
    EXPECT_EQ(std::set<std::string>(got->csv_columns.begin(), got->csv_columns.end()).size(), 14u);
    for (const auto& name : default_csv_columns())
        EXPECT_NE(find_known_column(name), nullptr) << name << " is a default but not known";
}

TEST(DispatchJson, NineKeysInOrderWithNullForUnset) {
    // The comparison is on text, so key order counts. csv_enabled before csv_dir is not
    // alphabetical, so the returned type has to keep insertion order, which plain nlohmann::json
    // does not. In the raw string, \t is a backslash and a letter, the JSON escape for the tab in
    // the template.
    EXPECT_EQ(dispatch_json(DimDispatchSection{}).dump(),
              R"({"csv_enabled":false,"csv_dir":null,"csv_columns":["measured_at","subject_ref",)"
              R"("subject_code","length_mm","width_mm","height_mm","dim_volume_cm3","weight_g",)"
              R"("station_code"],"serial_enabled":false,"serial_path":null,)"
              R"("serial_template":"{L}x{W}x{H}mm {WEIGHT_KG}kg","wedge_enabled":false,)"
              R"("wedge_template":"{L}\t{W}\t{H}\t{WEIGHT_KG}","wedge_enter":true})");
    const auto set = dispatch_json(with([](auto& s) {
        s.csv_dir = "/x";
        s.serial_path = "/dev/ttyS0";
    }));
    // set is const, and the const operator[] of nlohmann's JSON requires the key to exist. That
    // holds because both path keys are written even when unset, then as null.
    EXPECT_EQ(set["csv_dir"], "/x");
    EXPECT_EQ(set["serial_path"], "/dev/ttyS0");
}

}  // namespace
}  // namespace plenwarth
