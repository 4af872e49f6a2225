/*
 * Puts one shared UpdaterService behind the InstallSide interface, so that the command rows and
 * background tasks can check, install and roll back without knowing which function does the work.
 * Checks and health confirmation go to the service itself, the other calls to free functions of
 * the updater. The adapter has no state of its own beyond the service pointer.
 */
#include "updater/service_install.hpp"

#include "updater/auto_install.hpp"
#include "updater/check.hpp"
#include "updater/launch.hpp"
#include "updater/rollback.hpp"

namespace plenwarth::updater {
namespace {

class ServiceInstall final : public InstallSide {
public:
    explicit ServiceInstall(std::shared_ptr<UpdaterService> service)
        : service_(std::move(service)) {}

    Result<std::optional<upgrade::ReleaseUpdate>> do_check() override {
        return service_->do_check();
    }
    // The caller counts the chunks (the service's download counts them itself).
    Result<PendingInstall> download(const upgrade::ReleaseUpdate& update,
                                    const Progress& progress) override {
        return download_verified(update, progress);
    }
    Result<std::string> download_and_install() override {
        return download_and_install_update(*service_);
    }
    void try_confirm_health() override { service_->try_confirm_health(); }
    // The namespace must be spelled out: inside the class the bare name finds this member, which
    // takes no argument, and hides the free function. The same holds for scheduled_check below.
    HealthCheck self_check() override { return updater::self_check(*service_); }
    void scheduled_check() override {
        // The automatic attempt runs on; the timer goes on with its wait.
        if (auto attempt = updater::scheduled_check(service_)) attempt->detach();
    }
    Status rollback(const std::function<void()>& after_switch) override {
        return rollback_macos(*service_->app, after_switch);
    }

private:
    const std::shared_ptr<UpdaterService> service_;
};

}  // namespace

std::shared_ptr<InstallSide> make_service_install(std::shared_ptr<UpdaterService> service) {
    return std::make_shared<ServiceInstall>(std::move(service));
}

}  // namespace plenwarth::updater
