// Records, evidence pictures and the submission against the strict fake of
// the cloud's dimensioning endpoint (HTTPS, test CA): how each answer is
// classified, what goes to the upload slots, and which road a measurement
// takes (accepted, waiting in the queue, rejected for good).
#include <gtest/gtest.h>

#include <chrono>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/jpeg.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "dimensioning/dim_queue.hpp"
#include "dimensioning/dim_stats.hpp"
#include "dimensioning/evidence.hpp"
#include "dimensioning/measurement_record.hpp"
#include "dimensioning/sidecar_records.hpp"
#include "dimensioning/submission.hpp"
#include "dimensioning/sync_state.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_dim.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth::dimensioning {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using test::FakeCloud;
using test::FakeDim;
using test::Fault;

const UtcTime kMeasuredAt = *parse_rfc3339("2025-03-01T08:00:00.120Z");

std::string raster_bytes(std::uint32_t w, std::uint32_t h, char shade) {
    return std::string(std::size_t{w} * h * 3, shade);
}

SidecarMeasurement box(bool with_pictures) {
    SidecarMeasurement m;
    m.ok = true;
    m.length_mm = 400.2;
    m.width_mm = 300.0;
    m.height_mm = 199.6;
    m.confidence = 0.93;
    m.tilt_deg = 1.5;
    if (with_pictures)
        m.evidence =
            SidecarEvidence{SidecarEvidenceImage{64, 48, base64_encode(raster_bytes(64, 48, 'x'))},
                            SidecarEvidenceImage{32, 24, base64_encode(raster_bytes(32, 24, 'd'))}};
    return m;
}

class Delivery : public test::SandboxTest {
protected:
    Delivery() {
        std::filesystem::create_directories(config_dir());
        config_.dimensioning.api_base = cloud_.base_url();
        config_.dimensioning.device_token = "dim-token";
    }

    ojson record_for(const std::string& ref, const SidecarMeasurement& m,
                     std::vector<std::string> kinds) {
        return build_payload(config_.dimensioning, m, subject_, CalibrationState::Valid, ref,
                             format_rfc3339_offset(kMeasuredAt), false, kinds);
    }

    ojson record(const std::string& ref = "ref-1") { return record_for(ref, box(false), {}); }

    static Fault refusal(int status) {
        Fault f;
        f.status = status;
        f.body = "{}";
        return f;
    }

    void fault(Fault f, int times = 1) {
        f.times = times;
        cloud_.set_fault(FakeDim::kPostRoute, std::move(f));
    }

    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    FakeCloud cloud_;
    FakeDim dim_{cloud_};
    HubConfig config_;
    SubjectMeta subject_{"carton", "PO-1", std::nullopt, 1250};
};

TEST_F(Delivery, UploadClassification) {
    struct Row {
        const char* what;
        Fault fault;
        std::string message;  // the whole message, or its start when ending in "…"
        bool permanent;
    };
    const auto status = refusal;
    const auto body = [](int s, std::string b) {
        Fault f;
        f.status = s;
        f.body = std::move(b);
        return f;
    };
    Fault dropped;
    dropped.drop = true;
    Fault slow;
    slow.delay = 3s;
    const Row rows[] = {
        {"ok false", body(200, R"({"ok":false})"), "云端拒收（HTTP 200 OK，unknown）", false},
        {"ok false with error", body(200, R"({"ok":false,"error":"设备未分配"})"),
         "云端拒收（HTTP 200 OK，设备未分配）", false},
        {"ok as text", body(200, R"({"ok":"true","data":{}})"), "云端拒收（HTTP 200 OK，unknown）",
         false},
        {"HTML", body(200, "<html>gateway</html>"), "云端拒收（HTTP 200 OK，unknown）", false},
        {"error not text", body(403, R"({"error":7})"), "云端拒收（HTTP 403 Forbidden，unknown）",
         true},
        // The cloud's text is made safe for a log line: controls written out,
        // a long one cut.
        {"error with a line break", body(403, R"({"error":"bad\n[info] forged"})"),
         "云端拒收（HTTP 403 Forbidden，bad\\n[info] forged）", true},
        {"long error", body(500, R"({"error":")" + std::string(300, 'e') + R"("})"),
         "云端拒收（HTTP 500 Internal Server Error，" + std::string(200, 'e') + "…(共 300 字节)）",
         false},
        {"400", status(400), "云端拒收（HTTP 400 Bad Request，unknown）", true},
        {"401", status(401), "云端拒收（HTTP 401 Unauthorized，unknown）", true},
        {"404", status(404), "云端拒收（HTTP 404 Not Found，unknown）", true},
        {"409", status(409), "云端拒收（HTTP 409 Conflict，unknown）", true},
        {"422", status(422), "云端拒收（HTTP 422 Unprocessable Entity，unknown）", true},
        {"408", status(408), "云端拒收（HTTP 408 Request Timeout，unknown）", false},
        {"429", status(429), "云端拒收（HTTP 429 Too Many Requests，unknown）", false},
        {"500", status(500), "云端拒收（HTTP 500 Internal Server Error，unknown）", false},
        {"503", status(503), "云端拒收（HTTP 503 Service Unavailable，unknown）", false},
        {"599", status(599), "云端拒收（HTTP 599 <unknown status code>，unknown）", false},
        {"dropped connection", dropped, "上行失败（网络）：…", false},
        {"past the limit", slow, "上行失败（网络）：…", false},
    };
    const UploadOptions short_limit{300ms};
    for (const auto& r : rows) {
        fault(r.fault);
        // Only the slow row needs the short limit; the others answer at once,
        // and a busy machine must not turn their answers into time-outs.
        const bool slow_row = std::string_view(r.what) == "past the limit";
        const auto got =
            upload_measurement(config_, record(), slow_row ? short_limit : UploadOptions{10s});
        cloud_.clear_faults();
        ASSERT_FALSE(got) << r.what;
        if (r.message.ends_with("…"))
            EXPECT_TRUE(got.error().message.starts_with(r.message.substr(0, r.message.size() - 3)))
                << r.what << ": " << got.error().message;
        else
            EXPECT_EQ(got.error().message, r.message) << r.what;
        EXPECT_EQ(got.error().permanent, r.permanent) << r.what;
    }

    // The fake's own refusals: an unknown token, a record missing a key.
    config_.dimensioning.device_token = "wrong";
    EXPECT_EQ(upload_measurement(config_, record()).error(),
              (UploadError{"云端拒收（HTTP 401 Unauthorized，unauthorized）", true}));
    config_.dimensioning.device_token = "dim-token";
    auto partial = record();
    partial.erase("weight_g");
    EXPECT_EQ(upload_measurement(config_, partial).error(),
              (UploadError{"云端拒收（HTTP 422 Unprocessable Entity，missing_weight_g）", true}));

    // An acceptance without data.
    fault(body(201, R"({"ok":true})"));
    EXPECT_EQ(upload_measurement(config_, record()), json());
}

TEST_F(Delivery, RequestAndBases) {
    test::LogCapture log;
    const auto accepted = upload_measurement(config_, record("r-a"));
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ((*accepted)["id"], "dim-1");
    auto sent = cloud_.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/dim/measurements");
    EXPECT_EQ(sent.header("authorization"), "Bearer dim-token");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    for (const auto& name : sent.header_names())
        EXPECT_TRUE(name == "authorization" || name == "content-type" || name == "host" ||
                    name == "accept" || name == "accept-encoding" || name == "content-length")
            << "the station sets no other header: " << name;
    EXPECT_EQ(sent.body, record("r-a").dump()) << "compact, as given";

    // A base ending in two slashes; a blank dimensioning base falls back.
    config_.dimensioning.api_base = cloud_.base_url() + "//";
    ASSERT_TRUE(upload_measurement(config_, record("r-b")));
    EXPECT_EQ(cloud_.requests().back().target, "/api/dim/measurements");
    config_.dimensioning.api_base = "   ";
    config_.cloud.api_base = cloud_.base_url();
    ASSERT_TRUE(upload_measurement(config_, record("r-c")));
    EXPECT_EQ(dim_.refs(), (std::vector<std::string>{"r-a", "r-b", "r-c"}));

    // Refusals before any request.
    const auto before = cloud_.requests().size();
    const std::string no_base = "云端地址未配置（dimensioning.api_base / cloud.api_base）";
    struct Row {
        std::optional<std::string> base;
        std::optional<std::string> token;
        std::string message;
    };
    const std::string port = std::to_string(cloud_.port());
    const Row rows[] = {
        {std::nullopt, "dim-token", no_base},
        {cloud_.base_url(), "   ", "Hub 设备令牌未配置（dimensioning.device_token）"},
        {cloud_.base_url(), std::nullopt, "Hub 设备令牌未配置（dimensioning.device_token）"},
        // A token that cannot stand in a header is no token.
        {cloud_.base_url(), "dim-token\r\nX-Forged: 1",
         "Hub 设备令牌未配置（dimensioning.device_token）"},
        {cloud_.base_url(), "dim\x7ftoken", "Hub 设备令牌未配置（dimensioning.device_token）"},
        // The token goes to checked bases only.
        {"https://evil.example", "dim-token", no_base},
        {"https://user:secret@127.0.0.1:" + port, "dim-token", no_base},
        {"https://127.0.0.1:" + port + "@evil.example", "dim-token", no_base},
    };
    for (const auto& r : rows) {
        config_.dimensioning.api_base = r.base;
        config_.cloud.api_base.reset();
        config_.dimensioning.device_token = r.token;
        const auto got = upload_measurement(config_, record());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), (UploadError{r.message, false})) << r.base.value_or("-");
    }
    EXPECT_EQ(cloud_.requests().size(), before);
    EXPECT_EQ(log.count("量方云端地址未通过校验"), 3u);
    EXPECT_EQ(log.count("：https://evil.example"), 2u);
    EXPECT_EQ(log.count("：https://127.0.0.1:" + port), 1u);
    EXPECT_EQ(log.count("secret"), 0u) << "user information never logged";
}

// A picture storage that refuses every upload: the outage is told once, not
// once per picture and measurement, and its end once.
TEST_F(Delivery, StorageOutageIsToldOnce) {
    test::LogCapture log;
    const SidecarMeasurement m = box(true);
    auto set = EvidenceJpegs::from_sidecar(m.evidence);
    set.station = *encode_raster_jpeg({16, 16, base64_encode(raster_bytes(16, 16, 's'))});
    const auto kinds = set.kinds();
    const auto run = [&](const std::string& ref) {
        const auto data = upload_measurement(config_, record_for(ref, m, kinds));
        EXPECT_TRUE(data);
        return deliver_evidence(config_, ref, set, parse_evidence_slots(data.value_or(json())));
    };
    Fault down;
    down.status = 503;
    down.body = "";
    cloud_.set_fault(FakeDim::kPutRoute, down);
    for (const char* ref : {"o1", "o2", "o3", "o4"})
        EXPECT_EQ(run(ref), (EvidenceDelivery{{}, kinds})) << ref;
    EXPECT_EQ(log.count("直传失败，入队后补"), 1u) << "12 pictures refused, one warning";
    EXPECT_EQ(log.count("证据图 rgb 直传失败，入队后补（client_ref=o1）：证据图直传被拒（HTTP "
                        "503 Service Unavailable）"),
              1u);
    cloud_.clear_faults();
    EXPECT_EQ(run("o5"), (EvidenceDelivery{kinds, {}}));
    EXPECT_EQ(log.count("info 证据图直传已恢复（此前失败持续 "), 1u);
    EXPECT_EQ(log.count("直传失败，入队后补"), 1u);
}

TEST_F(Delivery, EvidenceToTheSlots) {
    test::LogCapture log;
    const SidecarMeasurement m = box(true);
    auto set = EvidenceJpegs::from_sidecar(m.evidence);
    set.station = *encode_raster_jpeg({16, 16, base64_encode(raster_bytes(16, 16, 's'))});
    const auto kinds = set.kinds();
    ASSERT_EQ(kinds, (std::vector<std::string>{"rgb", "depth", "station"}));

    const auto run = [&](const std::string& ref) {
        const auto data = upload_measurement(config_, record_for(ref, m, kinds));
        EXPECT_TRUE(data);
        const auto slots = parse_evidence_slots(data.value_or(json()));
        EXPECT_EQ(slots.size(), 3u);
        return std::pair{deliver_evidence(config_, ref, set, slots), slots};
    };

    // All three go up and are confirmed; the fake keeps decodable JPEGs.
    const auto [all, slots] = run("r1");
    EXPECT_EQ(all, (EvidenceDelivery{kinds, {}}));
    const auto stored = dim_.stored("r1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->confirmations, 1);
    EXPECT_EQ(stored->images.size(), 3u);
    const auto pic = decode_jpeg_rgb(stored->images.at("rgb"));
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, 64u);
    EXPECT_EQ(pic->height, 48u);
    EXPECT_EQ(read_jpeg_size(stored->images.at("depth")), (JpegSize{32, 24}));

    // PUT answers: 304 and 403 are failures.
    for (int s : {304, 403}) {
        Fault f;
        f.status = s;
        f.body = "";
        f.times = 1;
        cloud_.set_fault(FakeDim::kPutRoute, f);
        const auto [one, _] = run("r-" + std::to_string(s));
        EXPECT_EQ(one, (EvidenceDelivery{{"depth", "station"}, {"rgb"}})) << s;
    }
    EXPECT_EQ(log.count("证据图 rgb 直传失败，入队后补（client_ref=r-403）：证据图直传被拒（HTTP "
                        "403 Forbidden）"),
              1u);

    // Addresses that expired: nothing goes up, so nothing is confirmed.
    dim_.set_slot_ttl(-1);
    const auto [expired, _e] = run("r-exp");
    EXPECT_EQ(expired, (EvidenceDelivery{{}, kinds}));
    EXPECT_EQ(dim_.stored("r-exp")->confirmations, 0);
    dim_.set_slot_ttl(600);

    // No slot for a kind.
    const auto no_slot = deliver_evidence(config_, "r1", set, {slots[0]});
    EXPECT_EQ(no_slot.failed, (std::vector<std::string>{"depth", "station"}));
    EXPECT_EQ(log.count("证据图 depth 未拿到云端上传槽，入队后补（client_ref=r1）"), 1u);

    // A failed confirmation: the failed kinds first, then the uploaded ones.
    const auto data = upload_measurement(config_, record_for("r2", m, kinds));
    ASSERT_TRUE(data);
    auto two = parse_evidence_slots(*data);
    two.erase(two.begin() + 1);  // depth gets no slot
    Fault refuse;
    refuse.status = 500;
    refuse.body = "{}";
    fault(refuse);
    const auto unconfirmed = deliver_evidence(config_, "r2", set, two);
    EXPECT_EQ(unconfirmed, (EvidenceDelivery{{}, {"depth", "rgb", "station"}}));
    EXPECT_EQ(
        log.count(
            "证据确认回执失败，已传图按 pending 留队重传（client_ref=r2）：云端拒收（HTTP 500"),
        1u);

    // A confirmation for a ref the cloud does not know is refused.
    EXPECT_EQ(confirm_evidence(config_, "never-posted").error().message,
              "云端拒收（HTTP 404 Not Found，unknown_client_ref）");
}

class Submission : public Delivery {
protected:
    Result<ojson> submit(const std::string& ref, const SidecarMeasurement& m,
                         std::optional<std::string> station = std::nullopt,
                         ojson extra = ojson::object()) {
        auto set = EvidenceJpegs::from_sidecar(m.evidence);
        if (station) set.station = station;
        sidecar_ = m;
        SubmitInput in;
        in.client_ref = ref;
        in.station_frame = std::move(station);
        in.record = record_for(ref, m, set.kinds());
        in.config = &config_;
        in.sidecar = &sidecar_;
        in.subject = &subject_;
        in.extra = std::move(extra);
        in.measured_at = kMeasuredAt;
        in.calibration = CalibrationState::Due;
        return submit_built_payload(in, hooks_, options_);
    }

    SidecarMeasurement sidecar_;
    std::vector<std::string> counted_;
    std::vector<std::string> dispatched_;
    SubmitHooks hooks_{
        [this](std::string_view outcome) { counted_.emplace_back(outcome); },
        [this](const DimDispatchSection&, const ojson& rec, const std::filesystem::path& dir) {
            dispatched_.push_back(rec["client_ref"].get<std::string>());
            return json{{"csv", dir.string()}};
        }};
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kMeasuredAt + 5s);
    SubmitOptions options_{{}, clock_};
};

TEST_F(Submission, AcceptedWithPictures) {
    const std::string station = *encode_raster_jpeg({8, 8, base64_encode(raster_bytes(8, 8, 's'))});
    const auto got = submit("ref-ok", box(true), station);
    ASSERT_TRUE(got) << got.error();
    const std::string csv =
        (home() / "Library/Application Support/TrevolanHub/morvanta-csv").string();
    EXPECT_EQ(
        got->dump(),
        R"({"calibration_state":"due","client_ref":"ref-ok","dispatch":{"csv":")" + csv +
            R"("},"evidence":{"delivered":true,"kinds":["rgb","depth","station"],"pending":false},)"
            R"("measured":true,"overhang_mm":null,"record":{"client_ref":"ref-ok",)"
            R"("evidence_uploads":)" +
            (*got)["record"]["evidence_uploads"].dump() +
            R"(,"id":"dim-1"},"tilt_deg":1.5,"uploaded":true})");
    EXPECT_EQ(dim_.stored("ref-ok")->images.size(), 3u);
    EXPECT_EQ(dim_.stored("ref-ok")->record["calibration_state"], "valid");
    EXPECT_EQ(counted_, (std::vector<std::string>{"measured"}));
    EXPECT_EQ(dispatched_, (std::vector<std::string>{"ref-ok"}));
    EXPECT_EQ(load_sync_state().last_upload_success_at, "2025-03-01T08:00:05.120+00:00");
    EXPECT_EQ(queue_count(queue_path()), 0u);
    EXPECT_EQ(evidence_queue_count(evidence_queue_path()), 0u);

    // Without pictures; extra keys win.
    const auto plain =
        submit("ref-plain", box(false), std::nullopt, {{"measured", false}, {"x", 1}});
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)["evidence"].dump(), R"({"delivered":true,"kinds":[],"pending":false})");
    EXPECT_EQ((*plain)["measured"], false);
    EXPECT_EQ((*plain)["x"], 1);
}

TEST_F(Submission, OnePictureRefusedWaitsInTheEvidenceQueue) {
    Fault f;
    f.status = 403;
    f.body = "";
    f.times = 1;
    cloud_.set_fault(FakeDim::kPutRoute, f);
    const auto got = submit("ref-ev", box(true));
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["evidence"].dump(),
              R"({"delivered":false,"kinds":["rgb","depth"],"pending":true})");
    const auto raw = evidence_queue_load_raw(evidence_queue_path());
    ASSERT_EQ(raw.entries.size(), 1u);
    const auto& e = raw.entries[0];
    EXPECT_EQ(e.client_ref, "ref-ev");
    EXPECT_EQ(e.queued_at, "2025-03-01T08:00:00.120+00:00");
    EXPECT_EQ(e.expires_at_unix, unix_seconds(kMeasuredAt) + 600);
    ASSERT_EQ(e.items.size(), 1u);
    EXPECT_EQ(e.items[0].kind, "rgb");
    EXPECT_TRUE(e.items[0].upload_url.find("/dim-upload/ref-ev/rgb?exp=") != std::string::npos);
    EXPECT_EQ(dim_.stored("ref-ev")->images.count("depth"), 1u);
}

// Pictures the cloud gives no slot can never be sent: they go to the evidence
// dead letters at once instead of waiting in the queue for ever.
TEST_F(Submission, PicturesWithoutASlotAreDeadLetteredAtOnce) {
    Fault f;
    f.status = 200;
    f.body = R"({"ok":true,"data":{"id":"dim-9"}})";
    f.times = 1;
    cloud_.set_fault(FakeDim::kPostRoute, f);
    const auto got = submit("ref-ns", box(true));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["uploaded"], true);
    EXPECT_EQ((*got)["evidence"].dump(),
              R"({"delivered":false,"kinds":["rgb","depth"],"pending":true})");
    EXPECT_EQ(evidence_queue_count(evidence_queue_path()), 0u);
    EXPECT_EQ(
        read_file(sibling_path(evidence_queue_path(), "dimensioning-evidence-deadletter.jsonl"))
            .value_or(""),
        R"({"client_ref":"ref-ns","kinds":["rgb","depth"],"queued_at":"2025-03-01T08:00:00.120+00:00","reason":"evidence_no_upload_slot"})"
        "\n");
}

TEST_F(Submission, TransientFailureQueuesRecordAndPictures) {
    const Fault f = refusal(503);
    fault(f);
    const auto got = submit("ref-q", box(true));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["queued"], true);
    EXPECT_EQ((*got)["uploaded"], false);
    EXPECT_FALSE(got->contains("record"));
    EXPECT_EQ(
        (*got)["note"],
        "上行未成功，记录已入本地队列待补传：云端拒收（HTTP 503 Service Unavailable，unknown）");
    EXPECT_EQ((*got)["evidence"].dump(),
              R"({"delivered":false,"kinds":["rgb","depth"],"pending":true})");
    EXPECT_EQ(dispatched_.size(), 1u) << "a waiting record is written locally too";
    const auto queued = queue_load(queue_path());
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].attempts, 1u);
    EXPECT_EQ(queued[0].queued_at, "2025-03-01T08:00:00.120+00:00");
    EXPECT_EQ(queued[0].payload, record_for("ref-q", box(true), {"rgb", "depth"}));
    ASSERT_TRUE(queued[0].evidence);
    const auto back = EvidenceJpegs::from_b64(*queued[0].evidence);
    EXPECT_EQ(back, EvidenceJpegs::from_sidecar(box(true).evidence));
    EXPECT_FALSE(load_sync_state().last_upload_success_at);

    // A queue that cannot be written is the one error of the submission.
    std::filesystem::remove(queue_path());
    std::filesystem::create_directories(queue_path());
    fault(f);
    const auto failed = submit("ref-q2", box(false));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("写入量方队列失败：")) << failed.error();
    EXPECT_EQ(counted_.size(), 2u);
}

TEST_F(Submission, PermanentRejectionIsKeptAsDeadLetter) {
    const Fault f = refusal(403);
    fault(f);
    const auto got = submit("ref-x", box(true));
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["cloud_rejected"], true);
    EXPECT_EQ((*got)["queued"], false);
    EXPECT_EQ((*got)["uploaded"], false);
    EXPECT_EQ((*got)["dispatch"], "skipped_cloud_rejected");
    EXPECT_EQ((*got)["error"], "云端拒收（HTTP 403 Forbidden，unknown）");
    EXPECT_EQ(
        (*got)["evidence"].dump(),
        R"({"delivered":false,"kinds":["rgb","depth"],"pending":false,"skipped":"cloud_rejected"})");
    EXPECT_TRUE(dispatched_.empty());
    EXPECT_EQ(counted_.size(), 1u);
    EXPECT_EQ(queue_count(queue_path()), 0u);
    EXPECT_EQ(deadletter_count(queue_path()), 1u);
    EXPECT_EQ(deadletter_first_reason(queue_path()), "云端拒收（HTTP 403 Forbidden，unknown）");
}

TEST_F(Submission, StationOwnCounterAndOutputs) {
    hooks_ = {};
    config_.dimensioning.dispatch.csv_enabled = true;
    config_.dimensioning.station_code = "S1";
    subject_.subject_code = "SC";
    const auto got = submit("ref-csv", box(false));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(
        (*got)["dispatch"].dump(),
        R"j({"csv":"ok (unknown columns skipped: dim_volume_cm3)","serial":"off","wedge":"off"})j");
    const auto dir = home() / "Library/Application Support/TrevolanHub/morvanta-csv";
    ASSERT_TRUE(std::filesystem::is_directory(dir));
    std::string rows;
    for (const auto& f : std::filesystem::directory_iterator(dir))
        rows += read_file(f.path()).value_or("");
    EXPECT_NE(rows.find("2025-03-01T08:00:00.120+00:00,PO-1,SC,400,300,200,,1250,S1"),
              std::string::npos)
        << rows;
    EXPECT_EQ(dim_dispatch::monthly_summary(stats_file())["measured"], 1);
}

TEST(PalletOverhang, WholeMillimetres) {
    DimensioningSection section;  // 1200 x 1000
    struct Row {
        std::optional<double> length, width;
        const char* type;
        std::optional<std::int64_t> want;
    };
    const Row rows[] = {
        {1210.5, 990.0, "pallet", 11},  {1190.0, 1000.0, "pallet", 0},
        {1300.0, 990.0, "Pallet", {}},  {1300.0, std::nullopt, "pallet", {}},
        {1190.0, 1040.4, "pallet", 40}, {1300.0, 990.0, "carton", {}},
    };
    for (const auto& r : rows) {
        SidecarMeasurement m;
        m.length_mm = r.length;
        m.width_mm = r.width;
        EXPECT_EQ(pallet_overhang_mm(section, m, r.type), r.want) << r.length.value_or(-1);
    }
}

}  // namespace
}  // namespace plenwarth::dimensioning
