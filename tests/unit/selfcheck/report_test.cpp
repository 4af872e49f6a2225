/*
 * Pins how a list of items becomes one verdict and how a report goes to disk and back.
 * build_report supplies the verdict and the stamps; the file tests start from a fixed two-item
 * report instead, so the expected text depends on neither the clock nor the build. A save goes to
 * selfcheck-state.json by way of a ".new" sibling in the same directory, and a load gives back a
 * complete report or nothing.
 */
#include "selfcheck/report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/build_info.hpp"
#include "base/time.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;

SelfCheckItem item(std::string_view result, bool applicable = true) {
    return SelfCheckItem::make("k", result, applicable, "global");
}

TEST(SelfCheckReport, VerdictRanksTheApplicableItems) {
    struct Case {
        std::vector<SelfCheckItem> items;
        std::string want;
    };
    // Items that are not applicable drop out before ranking, so an inapplicable "fail" and "warn"
    // together give "pass". Among the rest "fail" beats "warn" wherever it stands in the list, and
    // "skipped_timeout" counts as "warn". "na", an unknown result word and an empty list leave the
    // verdict at "pass".
    const std::vector<Case> cases = {
        {{}, "pass"},
        {{item("fail", false), item("warn", false)}, "pass"},
        {{item("pass"), item("na"), item("na")}, "pass"},
        {{item("pass"), item("skipped_timeout"), item("pass")}, "warn"},
        {{item("warn"), item("pass"), item("fail")}, "fail"},
        {{item("fail"), item("warn")}, "fail"},
        {{item("pass"), item("fail", false)}, "pass"},
        {{item("pass"), item("fail").with_detail("check_error")}, "fail"},
        {{item("something else")}, "pass"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(build_report(cases[i].items).overall, cases[i].want) << "case " << i;
}

TEST(SelfCheckReport, IsStampedWithTheTimeAndTheBuildVersion) {
    const auto r = build_report({});
    EXPECT_EQ(r.hub_version, build_version());
    EXPECT_TRUE(r.ran_at.ends_with("+00:00")) << r.ran_at;
    EXPECT_TRUE(parse_rfc3339(r.ran_at).has_value()) << r.ran_at;
}

// One item has a detail and applies, the other has none and does not, so both forms of these
// fields pass through the file. Two calls compare equal, which lets a test check a load against a
// fresh copy.
SelfCheckReport sample() {
    SelfCheckReport r;
    r.ran_at = "2026-03-01T08:15:30.120+00:00";
    r.hub_version = "0.2.32";
    r.overall = "warn";
    r.items = {SelfCheckItem::make("clock", "warn", true, "global").with_detail("-150s"),
               SelfCheckItem::make("pdfium", "na", false, "printing")};
    return r;
}

TEST(SelfCheckReport, FileIsPrettyJsonWithoutAbsentDetailOrTrailingNewline) {
    test::TempDir dir;
    ASSERT_TRUE(save_state(dir.path(), sample()));
    const std::string text = test::read_all(dir.path() / "selfcheck-state.json");
    // Compared byte for byte: two-space indent, members in this order, no newline at the end. The
    // second item has no detail, so that member is left out rather than written as null.
    EXPECT_EQ(text, R"({
  "ran_at": "2026-03-01T08:15:30.120+00:00",
  "hub_version": "0.2.32",
  "overall": "warn",
  "items": [
    {
      "key": "clock",
      "result": "warn",
      "applicable": true,
      "capability": "global",
      "detail": "-150s"
    },
    {
      "key": "pdfium",
      "result": "na",
      "applicable": false,
      "capability": "printing"
    }
  ]
})");
    EXPECT_EQ(load_state(dir.path()), sample());
    EXPECT_FALSE(fs::exists(dir.path() / "selfcheck-state.json.new"));
}

TEST(SelfCheckReport, LoadReadsDamageAsNone) {
    // The closing brace is left off so that a case can append members before it. head likewise
    // leaves the array and the outer object open, hence endings such as "}]}".
    const std::string good_item =
        R"({"key":"clock","result":"pass","applicable":true,"capability":"global")";
    const std::string head = R"({"ran_at":"t","hub_version":"v","overall":"pass","items":[)";
    struct Case {
        std::string text;
        bool loads;
    };
    // Unknown members are ignored, and a null detail reads like an absent one. A missing required
    // member, a wrong type such as "yes" for applicable or 5 for detail, text after the closing
    // brace, an empty file, an array as root or a byte that is not valid UTF-8 discards the whole
    // report.
    const std::vector<Case> cases = {
        {head + good_item + R"(,"detail":null}]})", true},
        {head + good_item + "}]}", true},
        {R"({"ran_at":"t","hub_version":"v","overall":"pass","items":[],"extra":{"a":1}})", true},
        {head + good_item + R"(,"extra":1}]})", true},
        {R"({"ran_at":"t","overall":"pass","items":[]})", false},  // no hub_version
        {R"({"ran_at":"t","hub_version":"v","overall":"pass"})", false},
        {head + R"({"key":"clock","result":"pass","capability":"global"}]})", false},
        {head + R"({"key":"clock","result":"pass","applicable":"yes","capability":"g"}]})", false},
        {head + good_item + R"(,"detail":5}]})", false},
        {R"({"ran_at":"t","hub_version":"v","overall":"pass","items":[]} x)", false},
        {"", false},
        {"[]", false},
        {"{\"ran_at\":\"\xff\",\"hub_version\":\"v\",\"overall\":\"pass\",\"items\":[]}", false},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        test::write_all(dir.path() / "selfcheck-state.json", c.text);
        const auto got = load_state(dir.path());
        EXPECT_EQ(got.has_value(), c.loads) << c.text;
        if (got && !got->items.empty()) {
            EXPECT_EQ(got->items[0].detail, std::nullopt);
        }
    }
    test::TempDir empty;
    EXPECT_EQ(load_state(empty.path()), std::nullopt);
}

TEST(SelfCheckReport, SecondSaveReplacesTheFirst) {
    test::TempDir dir;
    auto first = sample();
    auto second = sample();
    second.overall = "pass";
    // One item fewer makes the second text shorter, so bytes left over from the first would make
    // the load fail.
    second.items.pop_back();
    ASSERT_TRUE(save_state(dir.path() / "a" / "b", first));  // parents are created
    ASSERT_TRUE(save_state(dir.path() / "a" / "b", second));
    EXPECT_EQ(load_state(dir.path() / "a" / "b"), second);
}

TEST(SelfCheckReport, FailedSaveKeepsTheOldFile) {
    {
        // The temporary sibling cannot be written: a folder holds its name.
        test::TempDir dir;
        ASSERT_TRUE(save_state(dir.path(), sample()));
        fs::create_directory(dir.path() / "selfcheck-state.json.new");
        auto other = sample();
        other.overall = "fail";
        auto saved = save_state(dir.path(), other);
        ASSERT_FALSE(saved);
        EXPECT_TRUE(saved.error().starts_with("写入自检结果失败: ")) << saved.error();
        EXPECT_EQ(load_state(dir.path()), sample());
    }
    {
        // The data directory is a file.
        test::TempDir dir;
        test::write_all(dir.path() / "data", "x");
        auto saved = save_state(dir.path() / "data", sample());
        ASSERT_FALSE(saved);
        EXPECT_TRUE(saved.error().starts_with("创建自检状态目录失败: ")) << saved.error();
        EXPECT_EQ(test::read_all(dir.path() / "data"), "x");
    }
}

TEST(SelfCheckReport, SavesOfTheProcessDoNotInterleave) {
    // Two runs that finish together write the same ".new" sibling; each save
    // must land whole, and the file must be one of the two reports.
    test::TempDir dir;
    auto a = sample();
    auto b = sample();
    // 200 items against two make the texts very different in length, so a mixture would show up as
    // a failed load or as a report equal to neither.
    b.items.assign(200, SelfCheckItem::make("printer:x", "fail", true, "printing"));
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            // t + i alternates the reports within a thread and offsets neighbouring threads: at i
            // = 0 threads 0 and 2 save b while 1 and 3 save a.
            for (int i = 0; i < 25; ++i)
                if (!save_state(dir.path(), (t + i) % 2 ? a : b)) ++failures;
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    const auto got = load_state(dir.path());
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == a || *got == b);
}

}  // namespace
}  // namespace plenwarth
