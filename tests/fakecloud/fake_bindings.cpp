// The machine API's binding routes: roster, claim, enrolment, the actions
// on one binding and its display name.
#include <algorithm>
#include <mutex>

#include "base/time.hpp"
#include "fakecloud/fake_cloud_impl.hpp"

namespace plenwarth::test {
using json = nlohmann::json;

FakeCloud::MachineRow* FakeCloud::Impl::find_row(const std::string& id) {
    for (auto& [k, r] : rows)
        if (k == id) return &r;
    return nullptr;
}

void FakeCloud::Impl::add_binding_routes(FakeCloud& cloud) {
    Impl* self = this;
    // ---- machine API: binding routes ----
    auto bearer_of = [](const FakeRequest& r) -> std::string {
        auto h = r.header("authorization");
        return h && h->starts_with("Bearer ") ? h->substr(7) : std::string();
    };
    cloud.route(
        "GET", "/api/plenwarths/roster",
        [self, bearer_of](const FakeRequest& r, const RouteParams&) {
            if (auto refused =
                    FakeCloud::machine_refusal(r, {"x-hub-row-id", "x-hub-device-proof"}))
                return *refused;
            std::lock_guard lock(self->mu);
            std::string token = bearer_of(r);
            bool any_token = false, token_ok = false;
            for (const auto& [id, row] : self->rows) {
                if (row.device_token.empty()) continue;
                any_token = true;
                token_ok = token_ok || row.device_token == token;
            }
            if (any_token && !token_ok) return FakeResponse::json(401, {{"error", "unauthorized"}});
            std::vector<std::string> wanted;
            if (auto it = r.query.find("row_ids"); it != r.query.end())
                wanted = fake::split(it->second, ',');
            json rows = json::array();
            for (const auto& [id, row] : self->rows) {
                if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), id) == wanted.end())
                    continue;
                json j{
                    {"id", id}, {"binding_state", row.state}, {"display_name", row.display_name}};
                j["organization_id"] =
                    row.organization_id ? json(*row.organization_id) : json(nullptr);
                rows.push_back(std::move(j));
            }
            json body{{"rows", rows},
                      {"count", rows.size()},
                      {"snapshot_at",
                       self->snapshot_at ? *self->snapshot_at : format_rfc3339(self->clock->now())},
                      {"org_peers", json::array()}};
            for (auto& [k, v] : self->roster_extra.items()) body[k] = v;
            return FakeResponse::json(200, body);
        });
    // Claim and enrol take the client key as bearer when there is one; an
    // empty key sends no authorization header, and the service answers all the same.
    cloud.route("POST", "/api/plenwarths/claim", [self](const FakeRequest&, const RouteParams&) {
        std::lock_guard lock(self->mu);
        json out{{"deliveries", self->deliveries}};
        self->deliveries.clear();
        return FakeResponse::json(200, out);
    });
    cloud.route("POST", "/api/plenwarths/enroll", [self](const FakeRequest& r, const RouteParams&) {
        std::lock_guard lock(self->mu);
        self->enrollments.push_back(r.json());
        return FakeResponse::json(200, {{"ok", true}});
    });
    cloud.route(
        "POST", "/api/plenwarths/{id}/{action}",
        [self, bearer_of](const FakeRequest& r, const RouteParams& p) {
            if (auto refused =
                    FakeCloud::machine_refusal(r, {"x-hub-row-id", "x-hub-device-proof"}))
                return *refused;
            std::lock_guard lock(self->mu);
            const std::string& id = p.at("id");
            MachineRow* row = self->find_row(id);
            if (!row) return FakeResponse::json(404, {{"error", "binding not found"}});
            if (!row->device_token.empty() && bearer_of(r) != row->device_token)
                return FakeResponse::json(403, {{"error", "forbidden"}});
            if (r.header("x-hub-row-id") != id)
                return FakeResponse::json(400, {{"error", "row id header mismatch"}});
            if (!row->device_proof.empty() && r.header("x-hub-device-proof") != row->device_proof)
                return FakeResponse::json(403, {{"error", "device proof mismatch"}});
            const std::string& action = p.at("action");
            if (action == "activate") {
                row->state = "active";
                return FakeResponse{204, "", "application/json", {}};
            }
            if (action == "unbind") {
                row->state = "revoked";
                return FakeResponse::json(200, {{"ok", true}});
            }
            if (action == "detach-ack" || action == "revoke-ack") {
                std::erase_if(self->rows, [&](const auto& kv) { return kv.first == id; });
                return FakeResponse::json(200, {{"ok", true}});
            }
            return FakeResponse::json(404, {{"error", "unknown action"}});
        });
    cloud.route(
        "PATCH", "/api/wms/plenwarths/{id}",
        [self, bearer_of](const FakeRequest& r, const RouteParams& p) {
            if (auto refused =
                    FakeCloud::machine_refusal(r, {"x-hub-row-id", "x-hub-device-proof"}))
                return *refused;
            std::lock_guard lock(self->mu);
            const std::string& id = p.at("id");
            MachineRow* row = self->find_row(id);
            if (!row) return FakeResponse::json(404, {{"error", {{"message", "hub not found"}}}});
            if (r.header("x-hub-row-id") != id)
                return FakeResponse::json(400, {{"error", "row id header mismatch"}});
            if (!row->device_token.empty() && bearer_of(r) != row->device_token)
                return FakeResponse::json(403, {{"message", "forbidden"}});
            if (!row->device_proof.empty() && r.header("x-hub-device-proof") != row->device_proof)
                return FakeResponse::json(403, {{"message", "device proof mismatch"}});
            json body = r.json();
            if (!body.is_object() || !body.contains("display_name") ||
                !(body["display_name"].is_string() || body["display_name"].is_null()))
                return FakeResponse::json(422,
                                          {{"error", "display_name must be a string or null"}});
            row->display_name = body["display_name"];
            return FakeResponse::json(200, {{"id", id}, {"display_name", row->display_name}});
        });
}

}  // namespace plenwarth::test
