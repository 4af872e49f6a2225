#pragma once
// Fixture for the packing-video cloud tick against the fake back end over
// HTTPS: a sandbox HOME, the fake cloud with its packing-video tables (data
// service key "anon-key", machine API for hub "hub-1"), a cloud section for
// organisation "org-1", a packing-video section whose segments root is
// HOME/segs (60 s segments) and a handle on a manual clock that wants to
// record. The tick's chain line record is reset.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/clock.hpp"
#include "config/cloud_section.hpp"
#include "fakecloud/fake_machine_api.hpp"
#include "fakecloud/fake_pack_video.hpp"
#include "fakecloud/fake_pv_keyframes.hpp"
#include "packvideo/cloud/tick.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado_settings.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::test {

class PvTickTest : public SandboxTest {
protected:
    PvTickTest() {
        fake_.set_credentials({.key = "anon-key", .hub_row_id = "hub-1"});
        cloud_ = fake_.section({.hub_row_id = "hub-1", .api_base = true});
        section_.segments_dir = root().string();
        section_.segment_seconds = 60;
        handle_->set_segments_dir(root());
        handle_->set_cloud_desired(true);
        reset_tick_line_for_testing();
    }

    std::filesystem::path root() const { return home() / "segs"; }
    PvCloudContext sync() const { return PvCloudContext::create(cloud_, std::nullopt); }
    void tick(std::stop_token stop = {}) {
        plenwarth::tick(sync(), section_, handle_, std::move(stop));
    }

    FakeCloud fake_;
    FakePackVideo pv_{fake_};
    FakePvKeyframes kf_{fake_};
    ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    std::shared_ptr<ManualClock> clock_ =
        std::make_shared<ManualClock>(UtcTime{std::chrono::seconds{1'800'000'000}});
    std::shared_ptr<DeziZidadoHandle> handle_ = DeziZidadoHandle::create(clock_);
    CloudSection cloud_;
    DeziZidadoSection section_;
    LogCapture log_;
};

}  // namespace plenwarth::test
