#include "packvideo/pv_standalone/sa_client.hpp"

namespace plenwarth::pv_standalone {

SaClient SaClient::create(const StandaloneSection& section, std::chrono::milliseconds timeout) {
    // The organisation is the client's only for row writers that stamp it;
    // standalone steps pass theirs explicitly.
    return SaClient(
        cloud::PvClient::create(section.supabase_url, section.supabase_anon_key, "", timeout));
}

std::expected<nlohmann::json, std::string> SaClient::rest(std::string_view method,
                                                          std::string_view table,
                                                          std::string_view query,
                                                          const std::optional<nlohmann::json>& body,
                                                          std::optional<std::string_view> prefer,
                                                          std::stop_token stop) const {
    return pv_.rest(method, table, query, body, prefer, std::move(stop));
}

std::expected<nlohmann::json, std::string> SaClient::get(std::string_view table,
                                                         std::string_view query,
                                                         std::stop_token stop) const {
    return pv_.get(table, query, std::move(stop));
}

std::expected<nlohmann::json, std::string> SaClient::patch(std::string_view table,
                                                           std::string_view query,
                                                           const nlohmann::json& body,
                                                           std::stop_token stop) const {
    return pv_.patch(table, query, body, std::move(stop));
}

}  // namespace plenwarth::pv_standalone
