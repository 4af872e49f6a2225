// The measurement queue's lock at a real-sized backlog (a few hundred MB of
// records with pictures): the whole-file work of a flush pass in an outage
// and of the first count after a start runs beside the measurements queued
// and the status calls made meanwhile, which never wait for it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/json_io.hpp"
#include "config/config.hpp"
#include "dimensioning/dim_commands/flush.hpp"
#include "dimensioning/dim_queue.hpp"
#include "dimensioning/status_snapshot.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::dimensioning {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using test::FakeCloud;

QueueEntry entry(const std::string& ref, const std::string& picture) {
    QueueEntry e{ref, ojson{{"client_ref", ref}, {"length_mm", 400}}, "2025-03-01T08:00:00+00:00",
                 1, std::nullopt};
    if (!picture.empty()) e.evidence = EvidenceJpegsB64{picture, picture, picture};
    return e;
}

// A queue of `blank` blank lines (what a pass leaves before it compacts)
// then `readable` records "b-1000", "b-1001", … with three 60 KB pictures
// each (~180 KB a line), written in one go.
void write_backlog(const fs::path& queue, int blank, int readable) {
    const std::string line = rec::to_json(entry("b-1000", std::string(60'000, 'Q'))).dump();
    const std::size_t at = line.find("b-1000");                  // the entry's
    const std::size_t in_payload = line.find("b-1000", at + 6);  // the record's
    std::ofstream out(queue, std::ios::binary);
    const std::string spaces(line.size(), ' ');
    for (int i = 0; i < blank; ++i) out << spaces << '\n';
    std::string next = line;
    for (int i = 0; i < readable; ++i) {
        const std::string ref = "b-" + std::to_string(1000 + i);
        next.replace(at, 6, ref);
        next.replace(in_payload, 6, ref);
        out << next << '\n';
    }
}

// The client_ref of each line of the file as the station writes it, and
// the attempts of the one named `ref`.
std::vector<std::string> line_refs(const fs::path& queue, const std::string& ref,
                                   std::string& attempts) {
    std::ifstream in(queue, std::ios::binary);
    std::vector<std::string> out;
    const std::string head = R"({"client_ref":")";
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(head)) {
            out.emplace_back("<" + line.substr(0, 40) + ">");
            continue;
        }
        out.push_back(line.substr(head.size(), line.find('"', head.size()) - head.size()));
        if (out.back() == ref) {
            const auto a = line.find("\"attempts\":");
            attempts = line.substr(a + 11, line.find(',', a) - a - 11);
        }
    }
    return out;
}

class QueueLock : public ::testing::Test {
protected:
    QueueLock() {
        fs::create_directories(dir_);
        config_.dimensioning.api_base = cloud_.base_url();
        config_.dimensioning.device_token = "dim-token";
        // The outage: every record is answered 503.
        cloud_.route("POST", "/api/dim/measurements",
                     [](const test::FakeRequest&, const test::RouteParams&) {
                         return test::FakeResponse::json(503, {{"ok", false}, {"error", "down"}});
                     });
    }

    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    test::TempDir tmp_;
    fs::path dir_ = tmp_.path() / "data";
    fs::path queue_ = dir_ / "dimensioning-queue.jsonl";
    fs::path tmp_file_ = dir_ / "dimensioning-queue.jsonl.tmp";
    FakeCloud cloud_;
    HubConfig config_;
};

TEST_F(QueueLock, OutagePassLeavesTheLockToMeasurementsAndStatus) {
    // 600 blank lines and 600 records (~220 MB): the pass meets the blanks,
    // the head record fails and so does the next (an outage: nothing moves),
    // and the pass compacts. The
    // compaction's temporary file exists while the pass streams the backlog:
    // measurements queued (with the history's lookup of each) and status
    // calls made while it exists answer while it still exists, so none of
    // them waited for the whole-file step. The pass once held the lock all
    // that time (none answered while the temporary file existed).
    write_backlog(queue_, 600, 600);
    ASSERT_EQ(queue_count(queue_), 600u);
    const SnapshotFiles files{queue_, sibling_path(queue_, "dimensioning-evidence-queue.jsonl"),
                              sibling_path(queue_, "dimensioning-stats.json"), std::nullopt};

    std::atomic<bool> done{false};
    std::thread pass([&] {
        const auto out = dim_commands::flush_pass(config_, queue_);
        EXPECT_EQ(out.sent, 0u);
        EXPECT_TRUE(out.first_error);
        done = true;
    });
    int answered_during = 0;
    std::vector<std::string> queued;
    for (int i = 0; i < 20000 && !done; ++i) {
        const bool before = fs::exists(tmp_file_);
        const std::string ref = "m-" + std::to_string(i);
        ASSERT_TRUE(queue_append(queue_, entry(ref, "")));
        queued.push_back(ref);
        EXPECT_TRUE(queue_find(queue_, ref)) << ref;
        const json status = status_snapshot_at(config_, system_clock()->now(), files);
        EXPECT_GE(status["queued_uploads"].get<std::size_t>(), 600u);
        if (before && fs::exists(tmp_file_)) ++answered_during;
    }
    pass.join();
    EXPECT_GE(answered_during, 2) << "calls answered while the compaction streamed the backlog";

    // Nothing lost, nothing twice, no blank line left; in an outage the
    // failed record keeps its place and its attempts.
    std::string attempts;
    const auto lines = line_refs(queue_, "b-1000", attempts);
    ASSERT_EQ(lines.size(), 600u + queued.size());
    const std::set<std::string> refs(lines.begin(), lines.end());
    EXPECT_EQ(refs.size(), lines.size());
    for (int i = 1000; i < 1600; ++i) EXPECT_TRUE(refs.contains("b-" + std::to_string(i))) << i;
    for (const auto& ref : queued) EXPECT_TRUE(refs.contains(ref)) << ref;
    EXPECT_EQ(attempts, "1");
    EXPECT_EQ(lines.front(), "b-1000");
    EXPECT_EQ(queue_count(queue_), lines.size());
    EXPECT_EQ(queue_bad_count(queue_), 0u);
    EXPECT_FALSE(fs::exists(tmp_file_));
    EXPECT_FALSE(fs::exists(dir_ / "dimensioning-queue.bad.jsonl"));
}

TEST_F(QueueLock, FirstCountAfterAStartLeavesTheLockToMeasurements) {
    // The first count of a ~180 MB queue (no counts kept for it yet) reads
    // the whole file; measurements queued meanwhile answer while it reads,
    // and its result then stays right without another read.
    write_backlog(queue_, 0, 1000);
    std::atomic<bool> started{false}, done{false};
    std::size_t counted = 0;
    std::thread first([&] {
        started = true;
        counted = queue_count(queue_);
        done = true;
    });
    while (!started) std::this_thread::yield();
    int answered_during = 0, queued = 0;
    for (; queued < 400 && !done; ++queued) {
        ASSERT_TRUE(queue_append(queue_, entry("m-" + std::to_string(queued), "")));
        if (!done) ++answered_during;
    }
    first.join();
    EXPECT_GE(answered_during, 3) << "appends answered while the first count read the file";
    EXPECT_GE(counted, 1000u);
    EXPECT_LE(counted, 1000u + queued);
    EXPECT_EQ(queue_count(queue_), 1000u + queued);
    EXPECT_EQ(queue_bad_count(queue_), 0u);
}

}  // namespace
}  // namespace plenwarth::dimensioning
