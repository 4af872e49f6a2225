#pragma once
// Fixture of the standalone cloud steps against the fake cloud over HTTPS: a
// sandbox HOME, the fake with the standalone tables (data service key
// "anon-key"), a configuration whose [standalone] section points at it (hub
// local id "hub-local-1"), a configuration port over that record that counts
// its saves, an environment cache with a fixed snapshot, a manual clock and
// the log.
#include <chrono>
#include <memory>
#include <mutex>

#include "base/clock.hpp"
#include "config/config.hpp"
#include "fakecloud/fake_standalone.hpp"
#include "logging/env.hpp"
#include "packvideo/pv_standalone/config_port.hpp"
#include "packvideo/pv_standalone/sa_client.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::test {

class StandaloneCloudTest : public SandboxTest {
protected:
    StandaloneCloudTest() {
        fake_.set_credentials({.key = "anon-key"});
        config_.hub.hub_id = "hub-local-1";
        config_.hub.pairing_code = "K7P2QX";
        config_.standalone.enabled = true;
        config_.standalone.supabase_url = fake_.base_url();
        config_.standalone.supabase_anon_key = "anon-key";
    }

    // A copy of the shared section, as a round would take it.
    StandaloneSection section() const {
        std::lock_guard lock(mu_);
        return config_.standalone;
    }
    HubConfig config() const {
        std::lock_guard lock(mu_);
        return config_;
    }
    pv_standalone::SaClient client() const { return pv_standalone::make_sa_client(section()); }

    pv_standalone::ConfigPort port() {
        return {[this] { return config(); },
                [this](const std::function<pv_standalone::ConfigChange(HubConfig&)>& change) {
                    std::lock_guard lock(mu_);
                    if (change(config_) == pv_standalone::ConfigChange::Save) ++saves_;
                }};
    }

    FakeCloud fake_;
    FakeStandalone sa_{fake_};
    ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    std::shared_ptr<ManualClock> clock_ =
        std::make_shared<ManualClock>(UtcTime{std::chrono::seconds{1'700'000'123}});
    EnvCache env_{
        clock_, "1.0.0", [](const EnvProbeConfig&, const std::optional<CloudPair>&) {
            EnvSnapshot s{.os_version = "Linux 12", .arch = "x86_64", .env_report = {{"v", 1}}};
            s.hash = snapshot_hash(s.os_version, s.arch, s.env_report);
            return s;
        }};
    mutable std::mutex mu_;
    HubConfig config_;  // guarded by mu_
    int saves_ = 0;     // guarded by mu_
    LogCapture log_;
};

}  // namespace plenwarth::test
