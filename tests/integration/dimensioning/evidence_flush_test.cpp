// The flush pass's evidence part against a loopback stand-in for the picture
// storage and the cloud: a storage outage over a backlog writes nothing,
// tells one warning and holds about one entry in memory; when the storage is
// back the entries settle and the blank space goes; a pass killed at any
// moment loses no entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/fnv1a.hpp"
#include "config/config.hpp"
#include "dimensioning/dim_commands/flush.hpp"
#include "dimensioning/dim_queue.hpp"
#include "support/core/heap_in_use.hpp"
#include "support/core/kill_midway.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"
#include "support/core/tiny_http.hpp"

// Clang names AddressSanitizer through __has_feature only (heap_in_use.hpp
// looks for GCC's macro).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EVIDENCE_FLUSH_TEST_ASAN 1
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
#endif

namespace plenwarth::dim_commands {
namespace {

// The heap's live bytes (AddressSanitizer's quarantine not counted).
std::size_t live_heap() {
#ifdef EVIDENCE_FLUSH_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return test::heap_in_use();
#endif
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dimensioning::EvidenceQueueEntry;

// The storage and the cloud in one loopback server: PUTs answer 503 while
// the storage is down, records and confirmations are accepted. It keeps no
// request bodies; it notes the heap in use at each PUT.
class StandIn {
public:
    StandIn()
        : server_([this](const test::TinyRequest& r) {
              if (self_) self_->clear_requests();
              std::lock_guard lock(mutex_);
              if (r.method == "PUT") {
                  peak_heap_ = std::max(peak_heap_, live_heap());
                  ++puts_;
                  if (!up_) return test::tiny_reply(503, "");
                  ++stored_[r.target];
                  return test::tiny_reply(200, "");
              }
              const auto body = nlohmann::json::parse(r.body, nullptr, false);
              if (body.is_object() && body.value("evidence_confirm", false))
                  ++confirmed_[body.value("client_ref", "")];
              return test::tiny_reply(200, R"({"ok":true,"data":{}})");
          }) {
        self_ = &server_;
    }

    std::string base() const { return server_.base_url(); }
    void set_up(bool up) {
        std::lock_guard lock(mutex_);
        up_ = up;
    }
    int puts() const {
        std::lock_guard lock(mutex_);
        return puts_;
    }
    std::map<std::string, int> confirmed() const {
        std::lock_guard lock(mutex_);
        return confirmed_;
    }
    // The most heap in use seen at a PUT since the last call.
    std::size_t take_peak_heap() {
        std::lock_guard lock(mutex_);
        return std::exchange(peak_heap_, 0);
    }

private:
    mutable std::mutex mutex_;
    bool up_ = true;                        // guarded by mutex_
    int puts_ = 0;                          // guarded by mutex_
    std::size_t peak_heap_ = 0;             // guarded by mutex_
    std::map<std::string, int> stored_;     // guarded by mutex_
    std::map<std::string, int> confirmed_;  // guarded by mutex_
    test::TinyHttpServer* self_ = nullptr;
    test::TinyHttpServer server_;
};

struct FileSeen {
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileSeen&) const = default;
};

FileSeen seen(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    return {static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
            st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

class EvidenceFlush : public ::testing::Test {
protected:
    EvidenceFlush() {
        config_.dimensioning.api_base = cloud_.base();
        config_.dimensioning.device_token = "dim-token";
    }

    // An entry of one picture for the stand-in's storage.
    EvidenceQueueEntry entry(const std::string& ref, const std::string& b64) const {
        return {ref, "t", 0, {{"rgb", cloud_.base() + "/put/" + ref, "k", b64, false}}};
    }

    test::TempDir tmp_;
    fs::path ev_ = tmp_.path() / "dimensioning-evidence-queue.jsonl";
    StandIn cloud_;
    HubConfig config_;
};

TEST_F(EvidenceFlush, StorageOutageWritesNothingTellsOnceAndHoldsOneEntry) {
    // 24 entries of a 512 KB picture each (Base64): a 12 MB queue.
    std::string jpeg(384 * 1024, '\0');
    std::mt19937 random(20261228);
    for (auto& c : jpeg) c = static_cast<char>(random());
    const std::string b64 = base64_encode(jpeg);
    constexpr int kEntries = 24;
    for (int i = 0; i < kEntries; ++i)
        ASSERT_TRUE(dimensioning::evidence_queue_append(ev_, entry("e" + std::to_string(i), b64)));
    jpeg.clear();
    jpeg.shrink_to_fit();
    const FileSeen before = seen(ev_);
    const auto digest = fnv1a64(read_file(ev_).value_or(""));

    cloud_.set_up(false);
    test::LogCapture log;
    const std::size_t heap = live_heap();
    (void)cloud_.take_peak_heap();
    EXPECT_EQ(flush_evidence_queue(config_, ev_), (EvidenceFlushOutcome{0, 0, kEntries, 0}));
    EXPECT_EQ(cloud_.puts(), kEntries);
    const std::size_t peak = cloud_.take_peak_heap();
    EXPECT_LT(peak > heap ? peak - heap : 0, std::size_t{8} << 20)
        << "a few copies of one entry in memory, not the 12 MB file (heap grew by "
        << (peak > heap ? peak - heap : 0) / 1024 << " KiB)";
    EXPECT_GT(peak, 0u) << "the heap was seen";
    EXPECT_EQ(log.count("warning 证据补传失败（rgb，client_ref=e0，下轮再传）："
                        "证据图直传被拒（HTTP 503 Service Unavailable）"),
              1u);
    EXPECT_EQ(log.count("证据补传失败"), 1u) << "one warning for the outage, not one per picture";

    // The next pass of the same outage tells nothing; neither pass wrote.
    EXPECT_EQ(flush_evidence_queue(config_, ev_), (EvidenceFlushOutcome{0, 0, kEntries, 0}));
    EXPECT_EQ(log.count("证据补传失败"), 1u);
    EXPECT_EQ(seen(ev_), before) << "the queue file was not written";
    EXPECT_EQ(fnv1a64(read_file(ev_).value_or("")), digest);
    EXPECT_EQ(dimensioning::evidence_queue_count(ev_), std::size_t{kEntries});

    // The storage is back: every entry settles, the blank space goes, and
    // the end of the outage is told once.
    cloud_.set_up(true);
    EXPECT_EQ(flush_evidence_queue(config_, ev_), (EvidenceFlushOutcome{kEntries, 0, 0, 0}));
    EXPECT_EQ(cloud_.confirmed().size(), std::size_t{kEntries});
    EXPECT_EQ(fs::file_size(ev_), 0u) << "compacted once nothing readable was left";
    EXPECT_EQ(log.count("info 证据图直传已恢复（此前失败持续 "), 1u);
    EXPECT_FALSE(fs::exists(tmp_.path() / "dimensioning-evidence-queue.bad.jsonl"));
}

TEST_F(EvidenceFlush, KilledPassLosesNoEntry) {
    // A pass in a child process is killed at a random moment, several times
    // over one queue, while the storage accepts; then a pass runs to its
    // end. Every entry is confirmed; nothing is left queued; a kill may
    // leave at most the remains of the line in hand in the quarantine.
    const std::string b64 = base64_encode(std::string(30'000, 'j'));  // a kill may land mid-write
    std::set<std::string> all;
    for (int i = 0; i < 40; ++i) {
        auto e = entry("k" + std::to_string(i), b64);
        // Half hold a picture without an address too (kept, changed, by each pass).
        if (i % 2) e.items.push_back({"depth", "", "", b64, false});
        ASSERT_TRUE(dimensioning::evidence_queue_append(ev_, e));
        all.insert(e.client_ref);
    }
    std::mt19937 random(20261228);
    int kills = 0;
    for (int round = 0; round < 6; ++round) {
        const int puts = cloud_.puts();
        // Kill once the storage has had a few more pictures.
        const int more = std::uniform_int_distribution<int>(1, 5)(random);
        const int killed = test::kill_midway([&] { (void)flush_evidence_queue(config_, ev_); },
                                             [&] { return cloud_.puts() >= puts + more; }, random);
        ASSERT_GE(killed, 0);
        kills += killed;
    }
    EXPECT_GT(kills, 0) << "at least one pass was killed midway";
    const auto last = flush_evidence_queue(config_, ev_);
    EXPECT_EQ(last.remaining, 0u);
    EXPECT_EQ(dimensioning::evidence_queue_count(ev_), 0u);
    std::set<std::string> confirmed;
    for (const auto& [ref, n] : cloud_.confirmed()) confirmed.insert(ref);
    EXPECT_EQ(confirmed, all) << "no entry lost";
    const auto bad = read_file(tmp_.path() / "dimensioning-evidence-queue.bad.jsonl").value_or("");
    EXPECT_LE(static_cast<int>(std::count(bad.begin(), bad.end(), '\n')), kills);
}

}  // namespace
}  // namespace plenwarth::dim_commands
