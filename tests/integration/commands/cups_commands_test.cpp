// The test print and the paper-change spooler figure through a real CUPS
// scheduler whose raw queue prints to a loopback printer.
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "commands/paper_impact.hpp"
#include "commands/test_print.hpp"
#include "devices/printer.hpp"
#include "support/core/sandbox.hpp"
#include "support/devices/cups_server.hpp"
#include "support/devices/fake_printer.hpp"

namespace plenwarth::commands {
namespace {

using namespace std::chrono_literals;

// Sends test prints through a real CUPS scheduler to a loopback printer and checks the count of
// pending jobs that a paper change reports. Scheduler and printer are started once for the whole
// suite, while the configuration and the command's dependencies are new for each test. Because the
// queue is shared, TearDown has to empty it and enable it again.
class CupsCommands : public test::SandboxTest {
protected:
    // Leaves its outcome in two variables that SetUp reads: no server means the tests are skipped,
    // while a server with a reason in why_not_ means the queue could not be added and they fail.
    static void SetUpTestSuite() {
        server_ = test::CupsServer::start(why_not_).release();
        if (!server_) return;
        printer_ = new test::FakeRawPrinter();
        if (auto added = server_->add_raw_queue("desk_zebra", printer_->port()); !added)
            why_not_ = "lpadmin: " + added.error();
    }
    static void TearDownTestSuite() {
        // The scheduler goes before the printer, so it is gone when the port it prints to closes.
        delete server_;
        delete printer_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_) GTEST_SKIP() << why_not_;
        if (!why_not_.empty()) FAIL() << why_not_;
        // Set here and not in an initialiser, because the socket path is known only once the
        // server runs.
        env_.emplace("CUPS_SERVER", server_->socket_path());
        PrinterEntry p;
        p.device_id = "cups:desk_zebra";
        p.name = "Desk Zebra";
        p.connection = "cups";
        p.address = "desk_zebra";
        store_->write([&](HubConfig& c) { c.printers.push_back(p); });
        deps_.store = store_;
        deps_.service = [] { return WsStatus::Running; };
        // The spooler's confirmation window runs on a manual clock that each pause moves.
        auto clock = std::make_shared<ManualClock>();
        // A pause moves the manual clock by its own length, so the confirmation window passes
        // without real waiting.
        deps_.io = std::make_shared<PrinterIo>(PrinterIo{
            .clock = clock, .sleep = [clock](std::chrono::milliseconds d) { clock->advance(d); }});
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when there is no server to reset.
        if (!server_) return;
        // Cancelling comes before enabling; the other way round, a held job could print and upset
        // the next test's job count.
        server_->cancel_all();
        (void)server_->enable("desk_zebra");
    }

    inline static test::CupsServer* server_ = nullptr;
    inline static std::string why_not_;
    inline static test::FakeRawPrinter* printer_ = nullptr;
    std::optional<test::ScopedEnv> env_;
    std::shared_ptr<LockedConfigStore> store_ = std::make_shared<LockedConfigStore>(HubConfig{});
    TestPrintDeps deps_;
};

TEST_F(CupsCommands, LabelTestReachesThePrinterThroughTheQueue) {
    // The printer keeps the jobs of earlier tests, so the test waits for one more than were there
    // before.
    const auto before = printer_->jobs().size();
    auto r = test_print(deps_, "cups:desk_zebra");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    ASSERT_TRUE(printer_->wait_jobs(before + 1, 20s));
    auto job = printer_->jobs().back();
    EXPECT_TRUE(job.starts_with("^XA^CI28")) << job;
    EXPECT_NE(job.find("^FDDesk Zebra^FS"), std::string::npos);
    EXPECT_NE(job.find("Connection: cups"), std::string::npos);

    PaperImpactDeps impact{store_, {}};
    EXPECT_EQ(paper_change_impact(impact, "cups:desk_zebra", 4, 6).spool_pending, 0U);
}

TEST_F(CupsCommands, AJobStillQueuedCountsAsSentAndAsPending) {
    // A disabled queue still accepts jobs but holds them, which leaves the test print waiting in
    // the spooler.
    ASSERT_TRUE(server_->disable("desk_zebra"));
    auto r = test_print(deps_, "cups:desk_zebra");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());

    PaperImpactDeps impact{store_, {}};
    auto got = paper_change_impact(impact, "cups:desk_zebra", 4, 6);
    EXPECT_EQ(got.spool_pending, 1U);
    EXPECT_FALSE(got.cloud_unfit) << "no cloud set up";

    // The same queue registered as a system queue is the same CUPS queue.
    store_->write([](HubConfig& c) {
        // Address and name are kept, so both entries refer to desk_zebra and the one held job is
        // counted for either.
        PrinterEntry p = c.printers.at(0);
        p.device_id = "spooler:desk_zebra";
        p.connection = "spooler";
        c.printers.push_back(p);
    });
    EXPECT_EQ(paper_change_impact(impact, "spooler:desk_zebra", 4, 6).spool_pending, 1U);
}

}  // namespace
}  // namespace plenwarth::commands
