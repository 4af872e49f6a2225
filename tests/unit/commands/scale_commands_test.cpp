/*
 * Drives the scale commands against a configuration store, a scale engine and a fake HID bus, all
 * inside a sandboxed configuration folder. Register, default and remove calls change the store in
 * memory and also write the file, so the checks read the snapshot, the saved TOML or both. Weight
 * reads pass an entry to the engine through an executor, whose call count shows whether device
 * work was started. The last test walks the same path through the command table with JSON
 * arguments.
 */
#include "commands/scale_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "devices/scale_engine.hpp"
#include "support/core/sandbox.hpp"
#include "unit/devices/fake_hid.hpp"

namespace plenwarth::commands {
namespace {

using nlohmann::json;

// Runs blocking work on its own thread, as the runtime's blocking pool would;
// a throwing task is reported with its description.
class ThreadExecutor final : public CommandExecutor {
public:
    // Joins before returning, so the captured locals outlive the thread and `failed` can be read
    // without a lock. The catch has to sit inside the thread, because an exception that leaves a
    // thread function calls std::terminate.
    std::expected<void, std::string> run_blocking(std::function<void()> work) override {
        ++calls;
        std::optional<std::string> failed;
        std::thread t([&] {
            try {
                work();
            } catch (const std::exception& e) {
                failed = e.what();
            }
        });
        t.join();
        if (failed) return std::unexpected(*failed);
        return {};
    }
    int calls = 0;
};

class ThrowingExecutor final : public CommandExecutor {
public:
    // Drops the work unrun and fails at once, which reaches the branch where the task itself broke
    // rather than the read.
    std::expected<void, std::string> run_blocking(std::function<void()>) override {
        return std::unexpected("task panicked");
    }
};

ScaleEntry entry(std::string id, std::string name, std::string port,
                 std::string family = "serial") {
    ScaleEntry e;
    e.device_id = std::move(id);
    e.name = std::move(name);
    e.port = std::move(port);
    e.family = std::move(family);
    return e;
}

class ScaleCommandsTest : public test::SandboxTest {
protected:
    ScaleCommandsTest() {
        hid_->add_device({"/dev/hidraw-A", 0x1a2b, 0x3c4d, kScaleUsagePage, "A", "", ""});
        // 100 g, stable.
        hid_->set_idle_reports("/dev/hidraw-A", {{4, 2, 0, 100, 0}});
        engine_ = ScaleEngine::create({.hid = hid_});
    }
    // Parses the file afresh, so it shows what a save wrote and not what the store holds in
    // memory. A parse error fails the test but still yields an empty configuration for the checks
    // that follow.
    HubConfig saved() const {
        auto cfg = HubConfig::from_toml(test::read_all(config_path()));
        EXPECT_TRUE(cfg) << cfg.error();
        return cfg ? *cfg : HubConfig{};
    }

    // These initialisers run before the constructor body, so hid_ already exists when the body
    // adds the device and builds the engine on it.
    std::shared_ptr<LockedConfigStore> store_ = std::make_shared<LockedConfigStore>(HubConfig{});
    std::shared_ptr<test::FakeHid> hid_ = std::make_shared<test::FakeHid>();
    std::shared_ptr<ScaleEngine> engine_;
    ThreadExecutor exec_;
};

TEST_F(ScaleCommandsTest, RegisterChecksNamesAndPort) {
    struct Case {
        ScaleEntry e;
        const char* error;  // nullptr: stored
    };
    const Case cases[] = {
        {entry("scale:A", "   ", "", "hid"), "秤的标识和名称不能为空"},
        {entry("\u3000", "Desk", "/dev/ttyS0"), "秤的标识和名称不能为空"},
        {entry("scale:A", "Desk", "", "HID"), "串口秤必须选一个串口"},
        {entry("scale-ser:x", "Desk", "  "), "串口秤必须选一个串口"},
        {entry("scale:A", "Desk", "", "hid"), nullptr},
        {entry(" scale-ser:t ", "Desk 2", "/dev/ttyS0"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.e.device_id + "/" + c.e.name);
        auto r = register_scale(*store_, c.e);
        if (c.error != nullptr) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            EXPECT_FALSE(std::filesystem::exists(config_path()));
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(r->is_null());
        }
    }
    auto cfg = saved();
    ASSERT_EQ(cfg.scales.size(), 2U);
    EXPECT_EQ(cfg.scales[1].device_id, " scale-ser:t ");  // stored untrimmed
    // The id is compared with its stored spaces, so the trimmed form finds nothing.
    EXPECT_FALSE(lookup_scale_entry(*store_, "scale-ser:t"));
}

TEST_F(ScaleCommandsTest, RegisterReplacesInPlaceAndKeepsOneDefault) {
    auto a = entry("scale:A", "A", "", "hid");
    a.is_default = true;
    ASSERT_TRUE(register_scale(*store_, a));
    ASSERT_TRUE(register_scale(*store_, entry("scale-ser:b", "B", "/dev/ttyS1")));
    // Same id as the second entry, so that row is replaced where it stands; its default flag must
    // also clear the one on scale:A.
    auto b = entry("scale-ser:b", "B2", "/dev/ttyS2");
    b.is_default = true;
    ASSERT_TRUE(register_scale(*store_, b));
    auto cfg = saved();
    ASSERT_EQ(cfg.scales.size(), 2U);
    EXPECT_EQ(cfg.scales[1].name, "B2");
    EXPECT_FALSE(cfg.scales[0].is_default);
    EXPECT_TRUE(cfg.scales[1].is_default);

    ASSERT_TRUE(set_default_scale(*store_, "scale:A"));
    EXPECT_TRUE(saved().scales[0].is_default);
    EXPECT_FALSE(saved().scales[1].is_default);

    // Unknown ids change nothing but still save.
    std::filesystem::remove(config_path());
    // With the file deleted, saved() can match the store's two scales only if this call wrote it
    // again.
    ASSERT_TRUE(set_default_scale(*store_, "scale:zz"));
    EXPECT_EQ(saved().scales, store_->snapshot().scales);
    std::filesystem::remove(config_path());
    ASSERT_TRUE(remove_scale(*store_, "scale:zz"));
    EXPECT_EQ(saved().scales.size(), 2U);

    ASSERT_TRUE(remove_scale(*store_, "scale:A"));
    EXPECT_EQ(saved().scales.size(), 1U);
}

TEST_F(ScaleCommandsTest, FailedSaveAnswersItsText) {
    std::filesystem::create_directories(config_dir().parent_path());
    // A plain file where the configuration folder belongs stops the folder from being created,
    // which fails each save in this test.
    test::write_all(config_dir(), "not a folder");
    auto r = register_scale(*store_, entry("scale:A", "A", "", "hid"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("创建配置目录失败")) << r.error();
    EXPECT_EQ(store_->snapshot().scales.size(), 1U);  // kept in memory
    // Both ids are known in memory, so these errors come from the save and not from the lookup.
    EXPECT_FALSE(set_default_scale(*store_, "scale:A"));
    EXPECT_FALSE(remove_scale(*store_, "scale:A"));
}

TEST_F(ScaleCommandsTest, TestReadGoesThroughTheEngine) {
    ASSERT_TRUE(register_scale(*store_, entry("scale:A", "A", "", "hid")));
    auto r = scale_test_read(*store_, *engine_, exec_, "scale:A");
    ASSERT_TRUE(r) << r.error();
    // The keys are not in alphabetical order, so this also fixes the order in which the answer is
    // built.
    EXPECT_EQ(r->dump(), R"({"weight_g":100.0,"unit":"g","stable":true})");
    EXPECT_EQ(exec_.calls, 1);
    EXPECT_TRUE(hid_->wait_closed("/dev/hidraw-A", std::chrono::seconds(5)))
        << "the read leaves no reader behind";

    // Ids are case-sensitive. The lookup fails before the executor is used, so the count stays at
    // 1.
    auto missing = scale_test_read(*store_, *engine_, exec_, "scale:a");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "找不到这台电子秤，请先添加这台秤");
    EXPECT_EQ(exec_.calls, 1) << "no device work for an unknown id";

    ThrowingExecutor broken;
    // The executor's own text follows a fixed prefix, which tells a broken task apart from an
    // engine error.
    auto failed = scale_test_read(*store_, *engine_, broken, "scale:A");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "读取电子秤的任务异常结束：task panicked");
}

TEST_F(ScaleCommandsTest, ProbeReadNeedsNoConfigurationAndPassesEngineErrors) {
    // No store is passed: the entry itself says which device to read, and nothing is saved.
    auto r = scale_probe_read(*engine_, exec_, entry("scale:A", "A", "", "hid"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["weight_g"], 100.0);
    EXPECT_FALSE(std::filesystem::exists(config_path()));

    auto bad = entry("scale-ser:x", "X", "/dev/null");
    bad.protocol = "no_such_protocol";
    // The engine's text arrives whole, without the prefix used for a broken task.
    auto refused = scale_probe_read(*engine_, exec_, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "这台秤的协议设置无法识别（no_such_protocol），请在 Hub 里重新选择协议");
}

TEST_F(ScaleCommandsTest, TableRows) {
    auto rows = scale_commands({store_, engine_, hid_});
    // A repeated name would overwrite an earlier row and make the map smaller than the row list.
    std::map<std::string, CommandSpec> by_name;
    for (auto& r : rows) by_name[r.name] = r;
    ASSERT_EQ(by_name.size(), 7U);
    for (const char* name :
         {"cmd_scale_test_read", "cmd_scale_probe_read", "cmd_discover_printers"}) {
        EXPECT_EQ(by_name.at(name).kind, CommandKind::Async) << name;
        EXPECT_TRUE(by_name.at(name).async) << name;
    }
    json e = {{"device_id", "scale:A"}, {"name", "A"}, {"port", ""}, {"family", "hid"}};
    EXPECT_TRUE(arg_fits(by_name.at("cmd_register_scale").args[0], &e));
    // Name, port and family are absent, and at least one of them is required.
    json bad = {{"device_id", "scale:A"}};
    EXPECT_FALSE(arg_fits(by_name.at("cmd_register_scale").args[0], &bad));

    // From here the calls build on each other through the shared store: register, make default,
    // read twice, then remove.
    ASSERT_TRUE(by_name.at("cmd_register_scale").sync({{"entry", e}}));
    ASSERT_TRUE(by_name.at("cmd_set_default_scale").sync({{"deviceId", "scale:A"}}));
    EXPECT_TRUE(saved().scales.at(0).is_default);
    auto read = by_name.at("cmd_scale_test_read").async(exec_, {{"deviceId", "scale:A"}});
    ASSERT_TRUE(read) << read.error();
    auto direct = by_name.at("cmd_read_scale_weight").sync({{"deviceId", "scale:A"}});
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ((*direct)["stable"], true);
    // This row words an unknown id differently from the test read: it asks the user to replug and
    // search again, not to add the scale.
    auto gone = by_name.at("cmd_read_scale_weight").sync({{"deviceId", "scale-ser:x"}});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "找不到该电子秤（可能已被拔出），请重新插拔后点重新搜索");
    ASSERT_TRUE(by_name.at("cmd_remove_scale").sync({{"deviceId", "scale:A"}}));
    EXPECT_TRUE(saved().scales.empty());
}

}  // namespace
}  // namespace plenwarth::commands
