#include "fakecloud/fake_live_sessions.hpp"

namespace plenwarth::test {

using nlohmann::json;

FakeLiveSessions::FakeLiveSessions(FakeCloud& cloud) : cloud_(cloud) {
    if (cloud_.table(kPlatformConfig).empty()) cloud_.put_table(kPlatformConfig, json::array());
    if (cloud_.table(kPackCameras).empty()) cloud_.put_table(kPackCameras, json::array());
    cloud_.route("POST", kListPath,
                 [this](const FakeRequest& req, const RouteParams&) { return list(req); });
}

void FakeLiveSessions::set_platform_config(const std::string& key, json value) {
    json rows = json::array();
    for (const auto& row : cloud_.table(kPlatformConfig))
        if (row.value("key", "") != key) rows.push_back(row);
    rows.push_back({{"key", key}, {"value", std::move(value)}});
    cloud_.put_table(kPlatformConfig, std::move(rows));
}

void FakeLiveSessions::put_pack_cameras(json rows) {
    cloud_.put_table(kPackCameras, std::move(rows));
}

void FakeLiveSessions::put_sessions(std::vector<json> rows) {
    std::lock_guard lock(mutex_);
    sessions_ = std::move(rows);
}

std::vector<std::vector<std::string>> FakeLiveSessions::list_requests() const {
    std::lock_guard lock(mutex_);
    return asked_;
}

FakeResponse FakeLiveSessions::list(const FakeRequest& req) {
    if (auto refused = FakeCloud::machine_refusal(req, {"x-hub-id"})) return *refused;
    const auto body = json::parse(req.body, nullptr, false);
    const auto ids = body.is_object() ? body.find("ids") : json::const_iterator{};
    if (!body.is_object() || ids == body.end() || !ids->is_array())
        return FakeResponse::json(400, {{"ok", false}, {"error", "ids required"}});
    std::vector<std::string> asked;
    for (const auto& id : *ids) {
        if (!id.is_string()) return FakeResponse::json(400, {{"ok", false}, {"error", "bad id"}});
        asked.push_back(id.get<std::string>());
    }
    std::lock_guard lock(mutex_);
    json sessions = json::array();
    for (const auto& row : sessions_)
        for (const auto& id : asked)
            if (row.value("id", "") == id) sessions.push_back(row);
    asked_.push_back(std::move(asked));
    return FakeResponse::json(200, {{"ok", true}, {"sessions", std::move(sessions)}});
}

}  // namespace plenwarth::test
