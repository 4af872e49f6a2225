#include "packvideo/cloud/context.hpp"

#include "base/http_client.hpp"

namespace plenwarth {

PvCloudContext PvCloudContext::create(const CloudSection& section,
                                      const std::optional<std::string>& brand) {
    // The ticks and the status beacon make a context for every turn; their
    // table requests share one pool, so a turn goes out on the connection an
    // earlier one left instead of opening its own. Never destroyed: a tick
    // let go may still run at exit.
    static const auto* const kept = new HttpClient();
    return PvCloudContext{
        .client = cloud::PvClient::create(section.supabase_url, section.supabase_anon_key,
                                          section.organization_id)
                      .with_http(*kept),
        .hub_id = section.hub_row_id.value_or(std::string{}),
        .api = cloud::MachineApi::from_cloud(section, brand),
    };
}

}  // namespace plenwarth
