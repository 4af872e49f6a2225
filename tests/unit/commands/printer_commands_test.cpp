#include "commands/printer_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/core/sandbox.hpp"

namespace plenwarth::commands {
namespace {

using nlohmann::json;

PrinterEntry printer(std::string id, std::string name, std::string kind = "label") {
    PrinterEntry p;
    p.device_id = std::move(id);
    p.name = std::move(name);
    p.connection = "usb";
    p.address = "x";
    p.kind = std::move(kind);
    return p;
}

class PrinterCommandsTest : public test::SandboxTest {
protected:
    void seed(std::vector<PrinterEntry> list) {
        store_->write([&](HubConfig& c) { c.printers = std::move(list); });
    }
    // The record as the file holds it now.
    HubConfig saved() const {
        auto cfg = HubConfig::from_toml(test::read_all(config_path()));
        EXPECT_TRUE(cfg) << cfg.error();
        return cfg ? *cfg : HubConfig{};
    }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& p : store_->snapshot().printers) out.push_back(p.device_id);
        return out;
    }
    // Makes every later save fail: a plain file stands where the folder goes.
    void break_saves() {
        std::filesystem::create_directories(config_dir().parent_path());
        test::write_all(config_dir(), "not a folder");
    }

    std::shared_ptr<LockedConfigStore> store_ = std::make_shared<LockedConfigStore>(HubConfig{});
};

TEST(DeviceId, SplitsByPrefix) {
    struct Case {
        const char* id;
        const char* connection;  // nullptr: refused
        const char* address;
    };
    const Case cases[] = {
        {"usb:", "usb", ""},
        {"usb:0a5f:0001", "usb", "0a5f:0001"},
        {"net:10.0.0.5:9100", "network", "10.0.0.5:9100"},
        {"net:nonsense", "network", "nonsense"},
        {"cups:Zebra_1", "cups", "Zebra_1"},
        {"spooler:Office", "spooler", "Office"},
        {"spooler:", nullptr, nullptr},  // a queue form without the queue's name
        {"cups:", nullptr, nullptr},
        {"cups", nullptr, nullptr},
        {"spooler", nullptr, nullptr},
        {"USB:1", nullptr, nullptr},
        {"lpr:x", nullptr, nullptr},
        {"us", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto got = split_device_id(c.id);
        if (c.connection == nullptr) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(),
                      "device_id 格式须为 usb:…、net:ip:port、cups:打印机名 或 spooler:打印机名");
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->connection, c.connection);
            EXPECT_EQ(got->address, c.address);
        }
    }
}

// The window's registration refuses what "device.register" refuses, before
// anything is stored.
TEST_F(PrinterCommandsTest, RegisterRefusesAQueueFormWithoutItsQueue) {
    for (const char* id : {"cups:", "spooler:"}) {
        auto r = register_printer(*store_, id, "Office", false, std::nullopt);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error(),
                  "device_id 格式须为 usb:…、net:ip:port、cups:打印机名 或 spooler:打印机名");
    }
    EXPECT_TRUE(ids().empty());
    EXPECT_FALSE(std::filesystem::exists(config_path()));
}

TEST_F(PrinterCommandsTest, RegisterPicksKindAndDefaultPaper) {
    struct Case {
        const char* id;
        const char* name;
        std::optional<std::string> kind;
        const char* want_kind;
        float w, h;
    };
    const Case cases[] = {
        {"usb:1", "Zebra ZD420", std::nullopt, "label", 4, 6},
        {"cups:office", "Office Laser", std::nullopt, "document", 8.5F, 11},
        {"net:1.2.3.4:9100", "Office Laser", "Document", "Document", 4, 6},
        {"spooler:x", "Zebra", "document", "document", 8.5F, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto r = register_printer(*store_, c.id, c.name, false, c.kind);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->is_null());
        auto cfg = saved();
        const auto* p = cfg.find_printer(c.id);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->kind, c.want_kind);
        ASSERT_TRUE(p->paper);
        EXPECT_EQ(p->paper->w_in, c.w);
        EXPECT_EQ(p->paper->h_in, c.h);
        EXPECT_EQ(p->paper->source, "manual");
        EXPECT_FALSE(p->model);
    }
}

TEST_F(PrinterCommandsTest, RegisterAgainKeepsPlacePaperAndDocumentDefault) {
    auto a = printer("usb:a", "A");
    a.model = "ZD420";
    a.paper = std::nullopt;
    a.is_default_document = true;
    seed({a, printer("usb:b", "B")});
    ASSERT_TRUE(register_printer(*store_, "usb:a", "A2", true, std::string("document")));
    auto cfg = saved();
    ASSERT_EQ(cfg.printers.size(), 2U);
    const auto& p = cfg.printers[0];
    EXPECT_EQ(p.device_id, "usb:a");
    EXPECT_EQ(p.name, "A2");
    EXPECT_EQ(p.kind, "document");
    EXPECT_FALSE(p.paper);
    EXPECT_FALSE(p.model);
    EXPECT_TRUE(p.is_default);
    EXPECT_TRUE(p.is_default_document);
}

TEST_F(PrinterCommandsTest, NewDefaultLosesToAnEarlierDefault) {
    auto a = printer("usb:a", "A");
    a.is_default = true;
    seed({a});
    ASSERT_TRUE(register_printer(*store_, "usb:b", "B", true, std::nullopt));
    auto cfg = store_->snapshot();
    EXPECT_TRUE(cfg.printers[0].is_default);
    EXPECT_FALSE(cfg.printers[1].is_default);
}

TEST_F(PrinterCommandsTest, RegisterRefusesABadIdWithoutTouchingAnything) {
    auto r = register_printer(*store_, "lpr:x", "X", false, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(ids().empty());
    EXPECT_FALSE(std::filesystem::exists(config_path()));
}

TEST_F(PrinterCommandsTest, SetPaper) {
    struct Case {
        std::optional<float> w, h;
        const char* error;  // nullptr: accepted
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {48, 48, nullptr},
        {2.25F, 1.25F, nullptr},
        {std::nullopt, std::nullopt, nullptr},
        {std::nullopt, 6, "宽和高要一起填，或一起清空。"},
        {4, std::nullopt, "宽和高要一起填，或一起清空。"},
        {0, 6, "纸张尺寸不对：宽和高都要在 0 到 48 英寸之间。"},
        {-1, 6, "纸张尺寸不对：宽和高都要在 0 到 48 英寸之间。"},
        {4, 48.5F, "纸张尺寸不对：宽和高都要在 0 到 48 英寸之间。"},
        {nan, 6, "纸张尺寸不对：宽和高都要在 0 到 48 英寸之间。"},
    };
    auto a = printer("usb:a", "A");
    a.paper = PaperSize(4, 6);
    seed({a});
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.w ? *c.w : -99) << "x" << (c.h ? *c.h : -99));
        auto before = store_->snapshot();
        auto r = set_printer_paper(*store_, "usb:a", c.w, c.h);
        if (c.error != nullptr) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(store_->snapshot(), before);
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(r->is_array());
        auto cfg = saved();
        const auto& p = cfg.printers.at(0);
        if (c.w) {
            ASSERT_TRUE(p.paper);
            EXPECT_EQ(p.paper->w_in, *c.w);
            EXPECT_EQ(p.paper->h_in, *c.h);
            EXPECT_EQ((*r)[0]["paper"]["source"], "manual");
        } else {
            EXPECT_FALSE(p.paper);
            EXPECT_FALSE((*r)[0].contains("paper"));
        }
    }
    auto r = set_printer_paper(*store_, "usb:A", 4, 6);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "找不到该打印机的本地配置");
}

TEST_F(PrinterCommandsTest, AnsweredListKeepsTheRecordKeyOrder) {
    seed({printer("usb:a", "A")});
    auto r = set_printer_paper(*store_, "usb:a", 4, 6);
    ASSERT_TRUE(r);
    EXPECT_EQ(
        r->dump(),
        R"([{"device_id":"usb:a","name":"A","model":null,"connection":"usb","address":"x","is_default":false,)"
        R"("paper":{"w_in":4.0,"h_in":6.0,"source":"manual"},"is_default_document":false,"kind":"label"}])");
}

TEST_F(PrinterCommandsTest, SetKind) {
    auto a = printer("usb:a", "A");
    a.is_default = true;
    a.is_default_document = true;  // as an old file may hold it
    seed({a});

    auto bad = set_printer_kind(*store_, "usb:a", "Label");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "打印机类型只许是 label 或 document，收到：Label");

    auto missing = set_printer_kind(*store_, "usb:z", "label");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "找不到该打印机的本地配置");

    ASSERT_TRUE(set_printer_kind(*store_, "usb:a", "label"));  // same kind: saves, keeps flags
    EXPECT_TRUE(saved().printers[0].is_default);
    EXPECT_TRUE(saved().printers[0].is_default_document);

    auto r = set_printer_kind(*store_, "usb:a", "document");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0]["kind"], "document");
    EXPECT_FALSE(saved().printers[0].is_default);
    EXPECT_FALSE(saved().printers[0].is_default_document);
}

TEST_F(PrinterCommandsTest, RemoveAndPrune) {
    seed({printer("usb:a", "A"), printer("usb:b", "B"), printer("usb:c", "C")});
    auto missing = remove_printer(*store_, "usb:z");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "找不到该打印机的本地配置");
    EXPECT_FALSE(std::filesystem::exists(config_path()));

    auto r = remove_printer(*store_, "usb:b");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 2U);
    EXPECT_EQ(saved().printers.size(), 2U);

    std::filesystem::remove(config_path());
    auto none = prune_unselected_printers(*store_, {"usb:a", "usb:c", "usb:zz"});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->dump(), "[]");
    EXPECT_FALSE(std::filesystem::exists(config_path())) << "nothing removed, nothing saved";

    seed({printer("usb:a", "A"), printer("usb:b", "B"), printer("usb:c", "C")});
    auto pruned = prune_unselected_printers(*store_, {"usb:b"});
    ASSERT_TRUE(pruned);
    EXPECT_EQ(pruned->dump(), R"(["A","C"])");
    EXPECT_EQ(saved().printers.size(), 1U);

    auto all = prune_unselected_printers(*store_, {});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->dump(), R"(["B"])");
    EXPECT_TRUE(saved().printers.empty());
}

TEST_F(PrinterCommandsTest, FailedSaveAnswersItsTextAndKeepsTheChangeInMemory) {
    seed({printer("usb:a", "A"), printer("usb:b", "B")});
    break_saves();
    const std::function<CommandResult()> calls[] = {
        [&] { return register_printer(*store_, "usb:n", "N", false, std::nullopt); },
        [&] { return set_printer_paper(*store_, "usb:a", 2, 3); },
        [&] { return set_printer_kind(*store_, "usb:a", "document"); },
        [&] { return remove_printer(*store_, "usb:b"); },
        [&] { return prune_unselected_printers(*store_, {"usb:a"}); },
    };
    for (const auto& call : calls) {
        auto r = call();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("创建配置目录失败")) << r.error();
    }
    auto cfg = store_->snapshot();
    ASSERT_EQ(cfg.printers.size(), 1U);
    EXPECT_EQ(cfg.printers[0].kind, "document");
    EXPECT_EQ(cfg.printers[0].paper, PaperSize(2, 3));
}

TEST_F(PrinterCommandsTest, TableRowsReadTheirArguments) {
    auto rows = printer_commands(store_);
    std::map<std::string, CommandSpec> by_name;
    for (auto& r : rows) {
        EXPECT_EQ(r.kind, CommandKind::Sync);
        ASSERT_TRUE(r.sync);
        by_name[r.name] = r;
    }
    ASSERT_EQ(by_name.size(), 5U);
    auto run = [&](const char* name, json args) { return by_name.at(name).sync(args); };
    ASSERT_TRUE(run("cmd_register_printer",
                    {{"deviceId", "usb:a"}, {"name", "Zebra"}, {"isDefault", true}}));
    ASSERT_TRUE(
        run("cmd_register_printer",
            {{"deviceId", "cups:o"}, {"name", "O"}, {"isDefault", false}, {"kind", nullptr}}));
    auto paper = run("cmd_set_printer_paper", {{"deviceId", "usb:a"}, {"wIn", 4}, {"hIn", 3.5}});
    ASSERT_TRUE(paper);
    EXPECT_EQ((*paper)[0]["paper"]["h_in"], 3.5);
    ASSERT_TRUE(run("cmd_set_printer_paper", {{"deviceId", "usb:a"}, {"wIn", nullptr}}));
    ASSERT_TRUE(run("cmd_set_printer_kind", {{"deviceId", "usb:a"}, {"kind", "document"}}));
    ASSERT_TRUE(run("cmd_remove_printer", {{"deviceId", "cups:o"}}));
    auto pr = run("cmd_prune_unselected_printers", {{"keepIds", json::array()}});
    ASSERT_TRUE(pr);
    EXPECT_EQ(pr->dump(), R"(["Zebra"])");

    // The argument shapes the dispatcher checks.
    const auto& reg = by_name.at("cmd_register_printer").args;
    ASSERT_EQ(reg.size(), 4U);
    EXPECT_EQ(reg[0].name, "deviceId");
    EXPECT_EQ(reg[2].name, "isDefault");
    EXPECT_TRUE(reg[3].optional);
    json args = {{"deviceId", 5}, {"isDefault", "yes"}, {"kind", nullptr}};
    EXPECT_FALSE(arg_fits(reg[0], &args["deviceId"]));
    EXPECT_FALSE(arg_fits(reg[1], nullptr));
    EXPECT_FALSE(arg_fits(reg[2], &args["isDefault"]));
    EXPECT_TRUE(arg_fits(reg[3], &args["kind"]));
    json keep = {"a", 1};
    EXPECT_FALSE(arg_fits(by_name.at("cmd_prune_unselected_printers").args[0], &keep));
}

}  // namespace
}  // namespace plenwarth::commands
