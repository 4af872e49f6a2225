// Spooler answers a real CUPS cannot be made to give, from stand-in `lp` and
// `lpstat` programs placed first on PATH. Each records its arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "devices/printer.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth {
namespace {

using K = PrinterError::Kind;

class FakeSpoolerTools : public ::testing::Test {
protected:
    FakeSpoolerTools() : path_("PATH", dir_.path().string() + ":" + std::getenv("PATH")) {}

    // Installs a tool whose body runs under sh; $LOG is this test's folder.
    void tool(const std::string& name, const std::string& body) {
        const auto p = dir_.path() / name;
        test::write_all(p, "#!/bin/sh\nLOG='" + dir_.path().string() + "'\n" + body + "\n");
        ::chmod(p.c_str(), 0755);
    }
    std::string log(const std::string& name) const {
        std::error_code ec;
        if (!std::filesystem::exists(dir_.path() / name, ec)) return {};
        return test::read_all(dir_.path() / name);
    }
    static PrinterTarget queue(std::string name, std::string kind = "label") {
        return {.device_id = "cups:" + name,
                .name = "Q",
                .connection = "cups",
                .address = std::move(name),
                .kind = std::move(kind)};
    }
    // A clock the confirmation pauses move.
    PrinterIo manual_io() {
        return {.clock = clock_, .sleep = [this](std::chrono::milliseconds d) {
                    ++pauses_;
                    clock_->advance(d);
                }};
    }

    test::TempDir dir_;
    test::ScopedEnv path_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    int pauses_ = 0;
};

TEST_F(FakeSpoolerTools, TheJobFileIsPrivateAndGoneAfterLp) {
    tool("lp",
         "printf '%s\\n' \"$@\" > \"$LOG/lp.args\"\n"
         "for f; do :; done\n"
         "stat -c %a \"$f\" > \"$LOG/file.mode\"; stat -c %a \"$(dirname \"$f\")\" > "
         "\"$LOG/dir.mode\"\n"
         "cat \"$f\" > \"$LOG/file.data\"\n"
         "echo 'request id is Q-1 (1 file(s))'");
    tool("lpstat", "echo \"$@\" >> \"$LOG/lpstat.args\"");
    test::TempDir tmp;
    PrinterIo io = manual_io();
    io.temp_dir = tmp.path();
    auto r = print_zpl(queue("-evil"), "^XA^XZ", 2, std::nullopt, io);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_FALSE(*r);

    const std::string args = log("lp.args");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        args, m,
        std::regex(
            "-d-evil\n-o\nraw\n--\n(.*/trevolan-hub-[A-Za-z0-9]{6}/trevolan-hub-[0-9]+\\.zpl)\n")))
        << args;
    EXPECT_TRUE(m[1].str().starts_with(tmp.path().string()));
    EXPECT_EQ(log("file.mode"), "600\n");
    EXPECT_EQ(log("dir.mode"), "700\n");
    EXPECT_EQ(log("file.data"), "^XA^XZ^XA^XZ") << "one job carries every copy";
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()))
        << "file and folder are removed once lp has run";
    EXPECT_EQ(log("lpstat.args"), "-o-evil\n");
}

TEST_F(FakeSpoolerTools, NoRequestIdMeansSpooledWithoutWatchingTheQueue) {
    tool("lp", "echo 'job queued'");
    tool("lpstat", "echo called >> \"$LOG/lpstat.args\"");
    auto r = print_zpl(queue("Q"), "L", 1, std::nullopt, manual_io());
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(log("lpstat.args"), "");
}

TEST_F(FakeSpoolerTools, AJobListedOnceThenGoneIsConfirmedAfterOnePause) {
    tool("lp", "echo 'request id is Q-4 (1 file(s))'");
    // Lists the job on the first check only; Q-41 never counts as Q-4.
    tool("lpstat",
         "echo x >> \"$LOG/checks\"\n"
         "echo 'Q-41  root  10  Wed'\n"
         "[ $(wc -l < \"$LOG/checks\") -eq 1 ] && echo 'Q-4  root  10  Wed'\n"
         "exit 0");
    auto r = print_zpl(queue("Q"), "L", 1, std::nullopt, manual_io());
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(pauses_, 1);
}

TEST_F(FakeSpoolerTools, AFailingQueueCheckEndsSpooledWhenTheWindowCloses) {
    tool("lp", "echo 'request id is Q-5 (1 file(s))'");
    tool("lpstat", "echo x >> \"$LOG/checks\"; echo 'lpstat: broken' >&2; exit 1");
    auto r = print_zpl(queue("Q"), "L", 1, std::nullopt, manual_io());
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(pauses_, 15);
    EXPECT_EQ(log("checks").size(), 16u * 2);
}

TEST_F(FakeSpoolerTools, LpFailureCarriesItsStandardError) {
    tool("lp", "echo 'lp: Error - 打印机不存在' >&2; exit 1");
    auto r = print_zpl(queue("Q"), "L", 1, std::nullopt, manual_io());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PrinterError(K::BadAddress, "lp 打印失败: lp: Error - 打印机不存在\n"));

    test::TempDir docs;
    test::write_all(docs.path() / "d.pdf", "%PDF-1.4\n");
    auto d = print_document(queue("Q", "document"), docs.path() / "d.pdf", {});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), PrinterError(K::DocFailed, "lp 打印失败: lp: Error - 打印机不存在\n"));
}

TEST_F(FakeSpoolerTools, DocumentOptionsBecomeLpArguments) {
    tool("lp", "printf '%s\\n' \"$@\" > \"$LOG/lp.args\"");
    test::TempDir docs;
    const auto pdf = docs.path() / "d.pdf";
    test::write_all(pdf, "%PDF-1.4\n");
    struct Row {
        DocumentPrintParams params;
        std::string args;
    };
    const Row rows[] = {
        {{"letter", "short", 2},
         "-dQ\n-n\n2\n-o\nmedia=Letter\n-o\nsides=two-sided-short-edge\n--\n"},
        {{"a4", "long", 0}, "-dQ\n-n\n1\n-o\nmedia=a4\n-o\nsides=two-sided-long-edge\n--\n"},
        {{"A4", "LONG", 250}, "-dQ\n-n\n99\n--\n"},
        {{"auto", "none", 1}, "-dQ\n-n\n1\n--\n"},
    };
    for (const auto& r : rows) {
        ASSERT_TRUE(print_document(queue("Q", "document"), pdf, r.params));
        EXPECT_EQ(log("lp.args"), r.args + pdf.string() + "\n") << r.params.paper;
    }
    EXPECT_TRUE(std::filesystem::exists(pdf));
}

TEST_F(FakeSpoolerTools, StatusOfAQueueFromLpstat) {
    struct Row {
        const char* name;
        std::string body;
        PrinterState want;
    };
    const Row rows[] = {
        {"idle",
         "echo 'printer Q is idle.  enabled since Wed'; echo 'Q accepting requests since Wed'",
         PrinterState::Ready},
        {"rejecting",
         "echo 'printer Q is idle.  enabled since Wed'; echo 'Q not accepting requests since Wed "
         "-'",
         PrinterState::Offline},
        {"exit status 1 whatever the words", "echo 'printer Q is idle.'; exit 1",
         PrinterState::Offline},
        {"words it cannot read", "echo 'imprimante Q inactive'", PrinterState::Unknown},
        {"hangs past the 3 s limit", "exec sleep 30", PrinterState::Unknown},
    };
    for (const auto& r : rows) {
        tool("lpstat", "printf '%s\\n' \"$@\" > \"$LOG/lpstat.args\"\n" + r.body);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(query_status(queue("Q")), r.want) << r.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6)) << r.name;
        EXPECT_EQ(log("lpstat.args"), "-pQ\n-aQ\n") << r.name;
    }
    // A system queue ("spooler") is a CUPS queue here and is asked the same way.
    tool("lpstat", "printf '%s\\n' \"$@\" > \"$LOG/lpstat.args\"\n" + rows[0].body);
    EXPECT_EQ(
        query_status({.device_id = "x", .name = "W", .connection = "spooler", .address = "Q"}),
        PrinterState::Ready);
    EXPECT_EQ(log("lpstat.args"), "-pQ\n-aQ\n");
}

}  // namespace
}  // namespace plenwarth
