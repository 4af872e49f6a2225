/*
 * Runs the test-print command against a loopback raw printer and fake lp scripts, and checks the
 * label text, the error strings and the temp folder. The fixture owns the config store, the
 * service state and the temp root, and hands them to the command through deps_. A test first adds
 * a printer entry to the store, then calls test_print with its device id, and finally looks at
 * what the printer received or at the returned error. Document tests also watch temp_, which must
 * be empty again once the job is over.
 */
#include "commands/test_print.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/clock.hpp"
#include "support/core/fake_tool.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/sandbox.hpp"
#include "support/devices/fake_printer.hpp"
#include "support/devices/printer_entry.hpp"

namespace plenwarth::commands {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool empty_dir(const fs::path& d) { return fs::is_empty(d); }

class TestPrintTest : public test::SandboxTest {
protected:
    TestPrintTest() {
        // The folder has to exist before a test looks into it, since fs::is_empty throws on a
        // missing path.
        fs::create_directories(temp_);
        deps_.store = store_;
        // Reads service_ at call time, so a test can assign a new state between two calls without
        // rebuilding deps_.
        deps_.service = [this] { return service_; };
        deps_.clock = std::make_shared<ManualClock>();
        deps_.temp_root = temp_;
    }
    void add(PrinterEntry p) {
        store_->write([&](HubConfig& c) { c.printers.push_back(std::move(p)); });
    }

    fs::path temp_ = home() / "tmp";
    // Shared with deps_, so an entry added after construction is found by the next test_print.
    std::shared_ptr<LockedConfigStore> store_ = std::make_shared<LockedConfigStore>(HubConfig{});
    WsStatus service_ = WsStatus::Running;
    TestPrintDeps deps_;
    test::FakeRawPrinter raw_;
};

TEST(TestLabel, DropsCaretsAndCutsTheName) {
    EXPECT_EQ(
        test_label_zpl("Zebra^1~x", "network", "2026-01-02 03:04"),
        "^XA^CI28^FO40,40^A0N,48,48^FDTrevolan Hub Test^FS^FO40,110^A0N,32,32^FDZebra1~x^FS"
        "^FO40,160^A0N,28,28^FD2026-01-02 03:04^FS^FO40,210^A0N,28,28^FDConnection: network^FS^XZ");
    // The caret goes before the length is counted: 61 characters in, 40 letters out. Cutting first
    // would leave only 39.
    std::string long_name = "^" + std::string(60, 'a');
    auto zpl = test_label_zpl(long_name, "usb", "t");
    EXPECT_NE(zpl.find("^FD" + std::string(40, 'a') + "^FS"), std::string::npos);
    EXPECT_EQ(zpl.find(std::string(41, 'a')), std::string::npos);
}

TEST_F(TestPrintTest, ServiceStateDecidesFirst) {
    add(test::printer_entry("net:x", "Zebra", "network", raw_.address()));
    struct Case {
        WsStatus s;
        const char* error;  // nullptr: goes ahead
    };
    const Case cases[] = {
        {WsStatus::PortInUseOwn,
         "Plenwarth "
         "已经有一个正在运行了（可能是开机自动启动的）。请关掉这个窗口、用正在运行的那个；"
         "或者从托盘菜单退出它之后再试。"},
        {WsStatus::PortInUseOther, "WS_PORT_IN_USE_OTHER"},
        {WsStatus::Failed, "打印服务没有启动成功。请从托盘菜单退出 Plenwarth 后重新打开再试。"},
        {WsStatus::Starting, nullptr},
        {WsStatus::Running, nullptr},
    };
    // raw_ keeps its jobs over the whole loop, so the wait is for a running total and not for one
    // job per case.
    std::size_t sent = 0;
    for (const auto& c : cases) {
        service_ = c.s;
        auto r = test_print(deps_, "net:x");
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(r->is_null());
            ASSERT_TRUE(raw_.wait_jobs(++sent, 5s));
        }
    }
    auto jobs = raw_.jobs();
    // Only Starting and Running print. A refused state that still sent its label would raise this
    // count.
    ASSERT_EQ(jobs.size(), 2U);
    EXPECT_TRUE(jobs[0].starts_with("^XA^CI28")) << jobs[0];
    EXPECT_NE(jobs[0].find("Connection: network"), std::string::npos);

    // Device ids are matched with case, so "NET:x" does not find "net:x".
    auto missing = test_print(deps_, "NET:x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "找不到该打印机的本地配置");
}

TEST_F(TestPrintTest, DocumentOverTheNetworkSendsThePdfAndRemovesIt) {
    add(test::printer_entry("net:d", "Office", "network", raw_.address(), "document"));
    auto r = test_print(deps_, "net:d");
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(raw_.wait_jobs(1, 5s));
    EXPECT_TRUE(raw_.jobs()[0].starts_with("%PDF-"));
    // Polled, because the test does not require the file to be gone at the moment test_print
    // returns.
    EXPECT_TRUE(test::eventually([&] { return empty_dir(temp_); }, 5s, 20ms));
}

TEST_F(TestPrintTest, PrinterLayerFailuresCarryTheirCode) {
    // A system queue goes to the spooler (CUPS here), whose refusal is carried.
    auto bin = home() / "bin";
    fs::create_directories(bin);
    test::make_fake_tool(bin, "lp",
                         "echo 'lp: The printer or class does not exist.' >&2\n"
                         "exit 1\n");
    // The fake folder comes first, so its lp is found before an installed one.
    test::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
    add(test::printer_entry("spooler:w", "Win", "spooler", "w", "document"));
    add(test::printer_entry("usb:u", "Laser", "usb", "1", "document"));
    auto w = test_print(deps_, "spooler:w");
    ASSERT_FALSE(w);
    // The text is lp's own stderr behind the code and a prefix, down to its trailing newline.
    EXPECT_EQ(w.error(),
              "[DOC_PRINT_FAILED] lp 打印失败: lp: The printer or class does not exist.\n");
    auto u = test_print(deps_, "usb:u");
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().starts_with("[DOC_PRINT_FAILED] 文档打印暂不支持 USB")) << u.error();
    EXPECT_TRUE(empty_dir(temp_));
}

TEST_F(TestPrintTest, SpoolerSeesAPrivateFileThatGoesWhenTheJobEnds) {
    auto bin = home() / "bin";
    fs::create_directories(bin);
    // The script's loop leaves its last argument, the document's path, in f and writes both modes
    // here.
    auto seen = home() / "seen";
    // Records the file's and its folder's modes, then takes its time.
    test::make_fake_tool(
        bin, "lp",
        "for a; do f=\"$a\"; done\n"
        "printf '%s %s\\n' \"$(stat -c %a \"$f\")\" \"$(stat -c %a \"$(dirname \"$f\")\")\" > " +
            seen.string() +
            "\n"
            "sleep 1\n"
            "echo 'request id is Office-1 (1 file(s))'\n");
    test::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
    add(test::printer_entry("cups:Office", "Office", "cups", "Office", "document"));

    // Far shorter than the script's one-second sleep, so the call gives up while lp is still
    // running.
    deps_.document_limit = 200ms;
    auto r = test_print(deps_, "cups:Office");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "打印机半天没反应，已停止等待。请检查打印机电源和连接；还不行就完全退出 Plenwarth "
              "再重新打开。");
    EXPECT_FALSE(empty_dir(temp_)) << "the spooler still reads the file";
    EXPECT_TRUE(test::eventually([&] { return empty_dir(temp_); }, 10s, 20ms))
        << "removed once the job ended";
    EXPECT_EQ(test::read_all(seen), "600 700\n");

    // Now longer than the script runs, so the call sees the job end and the folder is already
    // empty on return.
    deps_.document_limit = 10s;
    ASSERT_TRUE(test_print(deps_, "cups:Office"));
    EXPECT_TRUE(empty_dir(temp_));
}

TEST_F(TestPrintTest, CommandRow) {
    add(test::printer_entry("net:x", "Zebra", "network", raw_.address()));
    auto row = test_print_command(deps_);
    EXPECT_EQ(row.name, "cmd_test_print");
    EXPECT_EQ(row.kind, CommandKind::Async);
    ASSERT_EQ(row.args.size(), 1U);
    EXPECT_EQ(row.args[0].name, "deviceId");
    // Runs the work inline on the calling thread, so the print is done before row.async returns.
    struct NoPool final : CommandExecutor {
        std::expected<void, std::string> run_blocking(std::function<void()> w) override {
            w();
            return {};
        }
    } exec;
    ASSERT_TRUE(row.async(exec, {{"deviceId", "net:x"}}));
    EXPECT_TRUE(raw_.wait_jobs(1, 5s));
}

}  // namespace
}  // namespace plenwarth::commands
