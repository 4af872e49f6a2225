// A picture storage out of reach, against the delivery after a record upload
// and the flush of the evidence queue: its outage is told once whatever the
// pictures' addresses and the time each try took, and a storage that holds
// every PUT costs a pass one time-out, not one per picture.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "config/config.hpp"
#include "dimensioning/dim_commands/flush.hpp"
#include "dimensioning/dim_queue.hpp"
#include "dimensioning/evidence.hpp"
#include "support/core/hung_listener.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loopback_port.hpp"
#include "support/core/temp_dir.hpp"
#include "support/core/tiny_http.hpp"

namespace plenwarth::dim_commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace dimensioning;

class StorageOutage : public ::testing::Test {
protected:
    StorageOutage() {
        config_.dimensioning.api_base = test::closed_loopback_url();  // no confirmation is reached
        config_.dimensioning.device_token = "dim-token";
        options_.upload.timeout = 300ms;
    }

    // The three pictures of `ref`, each at its own address of `storage`.
    static EvidenceQueueEntry entry(const std::string& storage, const std::string& ref) {
        EvidenceQueueEntry e{ref, "t", 0, {}};
        for (const auto kind : kEvidenceKinds)
            e.items.push_back({std::string(kind), storage + "/up/" + ref + "/" + std::string(kind),
                               "k", base64_encode("jpeg of " + ref), false});
        return e;
    }
    static std::vector<EvidenceSlot> slots(const EvidenceQueueEntry& e) {
        std::vector<EvidenceSlot> out;
        for (const auto& item : e.items) out.push_back({item.kind, item.key, item.upload_url});
        return out;
    }

    test::TempDir tmp_;
    fs::path ev_ = tmp_.path() / "dimensioning-evidence-queue.jsonl";
    HubConfig config_;
    FlushOptions options_;
};

// 60 pictures to a port where nothing listens: the deliveries of 20
// measurements (each a pass of its own) and then a flush of the queue they
// left tell the outage once, though each picture has its own address.
TEST_F(StorageOutage, AnUnreachableStorageIsToldOnceForAllItsPictures) {
    const std::string storage = test::closed_loopback_url();
    test::LogCapture log;
    for (int i = 0; i < 20; ++i) {
        const auto e = entry(storage, "d" + std::to_string(i));
        const EvidenceJpegs jpegs{"rgb of " + e.client_ref, "depth of " + e.client_ref,
                                  "station of " + e.client_ref};
        const auto delivery =
            deliver_evidence(config_, e.client_ref, jpegs, slots(e), options_.upload);
        EXPECT_EQ(delivery.failed, (std::vector<std::string>{"rgb", "depth", "station"}));
        ASSERT_TRUE(evidence_queue_append(ev_, e));
    }
    EXPECT_EQ(flush_evidence_queue(config_, ev_, options_), (EvidenceFlushOutcome{0, 0, 20, 0}));
    EXPECT_EQ(flush_evidence_queue(config_, ev_, options_), (EvidenceFlushOutcome{0, 0, 20, 0}));
    const auto told =
        log.matching("证据图 rgb 直传失败，入队后补（client_ref=d0）：证据图直传失败（网络）：");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(log.count("直传失败，入队后补"), 1u) << "one warning for the outage";
    EXPECT_EQ(log.count("证据补传失败"), 0u) << "the flush meets the outage already told";
}

// A storage that holds every PUT: a pass tries it once, meets the time-out
// and leaves its other pictures for the next pass, which does the same and
// tells nothing new. Another storage in the same pass is still tried.
TEST_F(StorageOutage, AStorageThatHoldsPutsCostsAPassOneTimeOut) {
    test::HungListener holding;
    ASSERT_NE(holding.port(), 0);
    const std::string storage = holding.base_url();
    test::TinyHttpServer answering([](const test::TinyRequest& r) {
        if (r.method == "PUT") return test::tiny_reply(200, "");
        return test::tiny_reply(200, R"({"ok":true,"data":{}})");
    });
    config_.dimensioning.api_base = answering.base_url();
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(evidence_queue_append(ev_, entry(storage, "h" + std::to_string(i))));
    ASSERT_TRUE(evidence_queue_append(ev_, entry(answering.base_url(), "fine")));
    test::LogCapture log;
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(flush_evidence_queue(config_, ev_, options_),
                  (EvidenceFlushOutcome{pass == 0 ? 1u : 0u, 0, 4, 0}));
        EXPECT_EQ(holding.take_connections(), 1u) << "one PUT of the twelve pictures";
    }
    std::size_t puts = 0;
    for (const auto& r : answering.requests()) puts += r.method == "PUT";
    EXPECT_EQ(puts, 3u) << "the other storage's pictures went up in the first pass";
    ASSERT_EQ(log.count("证据补传失败"), 1u);
    EXPECT_EQ(
        log.count("warning 证据补传失败（rgb，client_ref=h0，下轮再传）：证据图直传失败（网络）："
                  "Timeout was reached"),
        1u);
}

}  // namespace
}  // namespace plenwarth::dim_commands
