// Label and document jobs, status and discovery through a real CUPS
// scheduler whose raw queues print to loopback printers.
#include <gtest/gtest.h>

#include "devices/discovery.hpp"
#include "devices/printer.hpp"
#include "devices/test_page.hpp"
#include "support/core/build_paths.hpp"
#include "support/core/sandbox.hpp"
#include "support/devices/cups_server.hpp"
#include "support/devices/fake_printer.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
using K = PrinterError::Kind;
using test::FakeRawPrinter;

// One scheduler and three loopback printers serve the whole suite. Their job lists grow from test
// to test, so a test that counts jobs takes the number before it prints and expects one more.
class CupsPrinting : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = test::CupsServer::start(why_not_).release();
        if (!server_) return;
        label_ = new FakeRawPrinter();
        office_ = new FakeRawPrinter();
        dash_ = new FakeRawPrinter();
        // The first element fixes the pair type; the braced ones after it convert to it.
        for (auto [queue, printer] :
             {std::pair{"zebra_label", label_}, {"Office", office_}, {"-dash", dash_}}) {
            auto added = server_->add_raw_queue(queue, printer->port());
            // server_ stays set here, which is how SetUp tells a queue that could not be added (a
            // failure) from a scheduler that did not start (a skip).
            if (!added) why_not_ = "lpadmin: " + added.error();
        }
    }
    static void TearDownTestSuite() {
        // The scheduler goes before the printers, as its queues point at their ports. When it
        // never started, all four pointers are null and delete does nothing.
        delete server_;
        delete label_;
        delete office_;
        delete dash_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_) GTEST_SKIP() << why_not_;
        if (!why_not_.empty()) FAIL() << why_not_;
        // CUPS clients pick their scheduler from this variable; without it they would talk to the
        // machine's own.
        env_.emplace("CUPS_SERVER", server_->socket_path());
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after SetUp has skipped, so the server may be null here.
        if (!server_) return;
        // Cancel comes before enable: a job held by a disabled queue would otherwise print as soon
        // as the queue is enabled and turn up in the next test's count. Enabling and accepting
        // then undo what a test did with disable or reject.
        server_->cancel_all();
        (void)server_->enable("zebra_label");
        (void)server_->tool({"cupsaccept", "zebra_label"});
    }

    // The queue's name serves as display name and address alike; only device_id carries the
    // "cups:" prefix.
    static PrinterTarget queue(std::string name, std::string kind = "label") {
        return {.device_id = "cups:" + name,
                .name = name,
                .connection = "cups",
                .address = name,
                .kind = std::move(kind)};
    }

    inline static test::CupsServer* server_ = nullptr;
    inline static std::string why_not_;
    inline static FakeRawPrinter* label_ = nullptr;
    inline static FakeRawPrinter* office_ = nullptr;
    inline static FakeRawPrinter* dash_ = nullptr;
    // Set only when there is a scheduler, and destroyed with the fixture object after each test,
    // later than TearDown, whose tools may still need it.
    std::optional<test::ScopedEnv> env_;
};

TEST_F(CupsPrinting, LabelReachesThePrinterExactlyOnceAndIsConfirmed) {
    const std::string label = "^XA^FO20,20^FDcups 标签^FS^XZ";
    const auto before = label_->jobs().size();
    auto r = print_zpl(queue("zebra_label"), label, 3, std::nullopt);
    ASSERT_TRUE(r) << r.error().debug();
    // The result's value is true when the job was accepted but not seen leaving the queue, and
    // false once it has left.
    EXPECT_FALSE(*r) << "the job left the queue within the window";
    ASSERT_TRUE(label_->wait_jobs(before + 1, 20s));
    auto jobs = label_->jobs();
    ASSERT_EQ(jobs.size(), before + 1) << "one spooler job carries all copies";
    // Copies are made by repeating the bytes inside the job, so three copies arrive as three
    // labels back to back.
    EXPECT_EQ(jobs.back(), label + label + label);
}

TEST_F(CupsPrinting, ALocalizedSpoolerStillConfirmsTheJob) {
    // CUPS translates "request id is" and its status words by itself.
    test::ScopedEnv lang("LANG", "zh_CN.UTF-8");
    // LC_ALL outranks LANG, so a caller that resets only LANG for its tools would still get
    // translated output.
    test::ScopedEnv lc("LC_ALL", "de_DE.UTF-8");
    const auto before = label_->jobs().size();
    auto r = print_zpl(queue("zebra_label"), "^XA^XZ", 1, std::nullopt);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_FALSE(*r);
    ASSERT_TRUE(label_->wait_jobs(before + 1, 20s));
    EXPECT_EQ(query_status(queue("zebra_label")), PrinterState::Ready);
    auto found = discover_cups();
    EXPECT_EQ(found.size(), 3u);
}

TEST_F(CupsPrinting, AQueueNameThatLooksLikeAnOptionStaysAName) {
    const auto before = dash_->jobs().size();
    // Spooler tools take an argument with a leading dash for an option, so this name must be
    // passed in a form that cannot be read as one.
    auto r = print_zpl(queue("-dash"), "^XA^FDdash^XZ", 1, std::nullopt);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_FALSE(*r);
    ASSERT_TRUE(dash_->wait_jobs(before + 1, 20s));
    EXPECT_EQ(dash_->jobs().back(), "^XA^FDdash^XZ");
    EXPECT_EQ(query_status(queue("-dash")), PrinterState::Ready);
}

TEST_F(CupsPrinting, ADisabledQueueKeepsTheJobSpooled) {
    ASSERT_TRUE(server_->disable("zebra_label"));
    // A disabled queue still accepts jobs but does not print them, and that counts as offline.
    EXPECT_EQ(query_status(queue("zebra_label")), PrinterState::Offline);
    // The confirmation window runs on a manual clock that each pause moves.
    auto clock = std::make_shared<ManualClock>();
    int pauses = 0;
    // Each pause moves the clock by the time asked for, so the window runs out without real
    // waiting.
    PrinterIo io{.clock = clock, .sleep = [&](std::chrono::milliseconds d) {
                     ++pauses;
                     clock->advance(d);
                 }};
    const auto before = label_->jobs().size();
    auto r = print_zpl(queue("zebra_label"), "^XA^FDheld^XZ", 1, std::nullopt, io);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_TRUE(*r) << "accepted but not seen leaving the queue";
    // Pins how often the queue is looked at again before the job is reported as still spooled.
    EXPECT_EQ(pauses, 15);
    // lpstat -o lists the waiting jobs of a queue, with ids made of the queue's name, a dash and a
    // number.
    auto listed = server_->tool({"lpstat", "-ozebra_label"});
    ASSERT_TRUE(listed);
    EXPECT_NE(listed->out.find("zebra_label-"), std::string::npos) << "the job stays queued";
    EXPECT_EQ(label_->jobs().size(), before);
}

TEST_F(CupsPrinting, AMissingQueueFailsWithTheSpoolersWords) {
    auto r = print_zpl(queue("nope"), "^XA^XZ", 1, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::BadAddress);
    EXPECT_EQ(r.error().code(), "PRINT_FAILED");
    EXPECT_TRUE(r.error().message().starts_with("lp 打印失败: lp: ")) << r.error().message();
    EXPECT_NE(r.error().message().find("does not exist"), std::string::npos) << r.error().message();

    // The file is checked before lp is asked, so the error is about the PDF and not about the
    // missing queue.
    auto d = print_document(queue("nope", "document"), test::binary_dir() / "x.pdf", {});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), K::DocInvalidPdf);
}

TEST_F(CupsPrinting, StatusFromTheSpoolersWords) {
    EXPECT_EQ(query_status(queue("zebra_label")), PrinterState::Ready);
    // Rejecting leaves the queue enabled, so its printer line alone would not show the trouble;
    // whether it accepts jobs has to be looked at too.
    ASSERT_TRUE(server_->reject("zebra_label"));
    EXPECT_EQ(query_status(queue("zebra_label")), PrinterState::Offline) << "not accepting";
    EXPECT_EQ(query_status(queue("nope")), PrinterState::Offline)
        << "lpstat fails for a missing queue";
}

TEST_F(CupsPrinting, DocumentGoesThroughLp) {
    test::TempDir dir;
    const std::string pdf = sample_document_pdf("Office", "CUPS test");
    test::write_all(dir.path() / "doc.pdf", pdf);
    const auto before = office_->jobs().size();
    auto r = print_document(queue("Office", "document"), dir.path() / "doc.pdf", {});
    ASSERT_TRUE(r) << r.error().debug();
    ASSERT_TRUE(office_->wait_jobs(before + 1, 20s));
    // The queue is raw, so the PDF can be compared byte for byte.
    EXPECT_EQ(office_->jobs().back(), pdf);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "doc.pdf")) << "the caller's file stays";

    // The file is valid this time, so the failure comes from lp itself. It is DocFailed here,
    // while a label job to the same missing queue gives BadAddress.
    auto missing = print_document(queue("nope", "document"), dir.path() / "doc.pdf", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), K::DocFailed);
    EXPECT_EQ(missing.error().code(), "DOC_PRINT_FAILED");
    EXPECT_TRUE(missing.error().message().starts_with("lp 打印失败: lp: "))
        << missing.error().message();
}

TEST_F(CupsPrinting, ASystemQueuePrintsThroughCupsAsACupsQueueDoes) {
    // Here the system's print spooler is CUPS: a "spooler" printer is a CUPS
    // queue under another name, for labels, documents and its state.
    test::TempDir dir;
    const std::string pdf = sample_document_pdf("Office", "system queue");
    test::write_all(dir.path() / "doc.pdf", pdf);
    for (const std::string connection : {"cups", "spooler"}) {
        SCOPED_TRACE(connection);
        // Changes only the connection and the id's prefix, so "cups:Office" becomes
        // "spooler:Office" with the same address.
        auto as = [&](PrinterTarget t) {
            t.device_id = connection + ":" + t.address;
            t.connection = connection;
            return t;
        };
        // Carries the connection's name, so the last job cannot be mistaken for one of the
        // previous round.
        const std::string zpl = "^XA^FD" + connection + "^XZ";
        const auto labels = label_->jobs().size();
        auto r = print_zpl(as(queue("zebra_label")), zpl, 2, std::nullopt);
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_FALSE(*r) << "the job left the queue within the window";
        ASSERT_TRUE(label_->wait_jobs(labels + 1, 20s));
        EXPECT_EQ(label_->jobs().back(), zpl + zpl) << "raw, untouched";

        const auto docs = office_->jobs().size();
        auto d = print_document(as(queue("Office", "document")), dir.path() / "doc.pdf", {});
        ASSERT_TRUE(d) << d.error().debug();
        ASSERT_TRUE(office_->wait_jobs(docs + 1, 20s));
        EXPECT_EQ(office_->jobs().back(), pdf);

        EXPECT_EQ(query_status(as(queue("Office", "document"))), PrinterState::Ready);
        ASSERT_TRUE(server_->disable("zebra_label"));
        EXPECT_EQ(query_status(as(queue("zebra_label"))), PrinterState::Offline);
        // Enabled here and not left to TearDown, because the next round prints to this queue
        // again.
        ASSERT_TRUE(server_->enable("zebra_label"));

        auto missing = print_zpl(as(queue("nope")), "^XA^XZ", 1, std::nullopt);
        ASSERT_FALSE(missing);
        EXPECT_TRUE(missing.error().message().starts_with("lp 打印失败: lp: "))
            << missing.error().message();
    }
}

TEST_F(CupsPrinting, DiscoveryListsTheQueues) {
    auto found = discover_cups();
    std::map<std::string, DiscoveredPrinter> by_id;
    for (auto& p : found) by_id[p.device_id] = p;
    // Checked before the lookups below, as operator[] would add an empty entry for an id that is
    // missing.
    ASSERT_EQ(by_id.size(), 3u);
    EXPECT_EQ(by_id["cups:zebra_label"],
              (DiscoveredPrinter{"cups:zebra_label", "zebra_label", std::nullopt, "cups",
                                 "zebra_label", "idle", "label"}));
    // Office and zebra_label are added by the same call and differ only in name and port, yet one
    // is listed for documents and the other for labels.
    EXPECT_EQ(by_id["cups:Office"].kind, "document");
    EXPECT_EQ(by_id["cups:-dash"].address, "-dash");

    // A disabled queue's line reads "printer X disabled since …", without
    // " is ", so the queue is not proposed.
    ASSERT_TRUE(server_->disable("zebra_label"));
    found = discover_cups();
    // The two other queues must stay listed; one disabled queue does not spoil the whole result.
    EXPECT_EQ(found.size(), 2u);
    for (auto& p : found) EXPECT_NE(p.device_id, "cups:zebra_label");
}

TEST(CupsAbsent, NoSchedulerMeansNoQueuesAndUnknownState) {
    test::TempDir dir;
    // A path inside a fresh folder, so no scheduler can be listening there. The test stands
    // outside the fixture and needs no CUPS server.
    test::ScopedEnv env("CUPS_SERVER", (dir.path() / "no.sock").string());
    EXPECT_TRUE(discover_cups().empty());
    PrinterTarget q{.device_id = "cups:Q", .name = "Q", .connection = "cups", .address = "Q"};
    // lpstat fails to reach the scheduler and exits non-zero.
    EXPECT_EQ(query_status(q), PrinterState::Offline);
}

}  // namespace
}  // namespace plenwarth
