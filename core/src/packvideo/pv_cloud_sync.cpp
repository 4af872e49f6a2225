#include "packvideo/pv_cloud_sync.hpp"

#include <spdlog/spdlog.h>

#include "packvideo/dezizidado.hpp"

namespace plenwarth {

CloudSync CloudSync::create(const CloudSection& cloud, const std::optional<std::string>& brand) {
    // The table client and the machine-API client (which needs the brand)
    // are built here once the cloud sync exists.
    (void)brand;
    CloudSync sync;
    sync.org_id_ = cloud.organization_id;
    sync.hub_id_ = cloud.hub_row_id.value_or(std::string{});
    return sync;
}

// The steps below are placeholders with their final signatures: they send
// nothing until the packing-video cloud sync is built.

void CloudSync::tick(const DeziZidadoSection&, const std::shared_ptr<DeziZidadoHandle>&,
                     std::stop_token) const {}

void CloudSync::upsert_camera_statuses(const std::shared_ptr<DeziZidadoHandle>&) const {}

void CloudSync::process_fetch_sessions(const std::shared_ptr<DeziZidadoHandle>&) const {}

std::expected<void, std::string> CloudSync::write_recorder_status(
    const DeziZidadoSection&, const std::shared_ptr<DeziZidadoHandle>&, CloudGate, bool) const {
    return {};
}

void beacon_status_write(const CloudSection& cloud, const std::optional<std::string>& brand,
                         const DeziZidadoSection& section,
                         const std::shared_ptr<DeziZidadoHandle>& handle, bool binding_ready) {
    const auto sync = CloudSync::create(cloud, brand);
    const auto gate = cloud_gate_from(handle->cloud_desired());
    if (auto written = sync.write_recorder_status(section, handle, gate, binding_ready); !written)
        spdlog::warn("dezizidado: 状态信标写入失败（下轮重试）：{}", written.error());
}

}  // namespace plenwarth
