/*
 * Answers the registered machine routes and stores objects behind presigned addresses, recording
 * each request. Paths gather in a process-wide registry, which every new FakeMachineApi copies
 * into routes on its cloud. A machine request is recorded, then authorised, then answered from the
 * first source that has a reply: script, responder, default, plain receipt. Presigned requests
 * take a separate way with the opposite rule, as they must carry no credentials. One mutex guards
 * the state of each instance, another the registry.
 */
#include "fakecloud/fake_machine_api.hpp"

namespace plenwarth::test {

using nlohmann::json;

namespace {
struct Registry {
    std::mutex mu;
    std::vector<FakeMachineApi::Path> paths;  // guarded by mu
};
// A function-local static is built on first use, so register_paths works from the initialisers of
// other source files, whose order among each other is not fixed.
Registry& registry() {
    static Registry r;
    return r;
}
}  // namespace

// Appends without looking for duplicates, so each path should be registered once.
bool FakeMachineApi::register_paths(std::vector<Path> paths) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (auto& p : paths) r.paths.push_back(std::move(p));
    return true;
}

FakeMachineApi::FakeMachineApi(FakeCloud& cloud) : cloud_(cloud) {
    auto handler = [this](const FakeRequest& r, const RouteParams&) { return machine(r); };
    std::vector<Path> paths;
    {
        // Copies the list so that the registry lock is free again before the cloud is called.
        // Paths registered later do not reach this instance.
        auto& r = registry();
        std::lock_guard lock(r.mu);
        paths = r.paths;
    }
    for (const auto& p : paths) {
        cloud_.route(p.method, p.path, handler);
        // Only paths with extra members need an entry, for example {"items": []} giving {"ok":
        // true, "items": []}; the others end at the plain receipt in machine(). Entries are keyed
        // by path alone, so two methods on one path share a default.
        if (!p.receipt_extra.empty()) defaults_[p.path] = receipt(p.receipt_extra);
    }
    for (const char* method : {"GET", "PUT"})
        cloud_.route(method, "/presigned/{key}",
                     [this](const FakeRequest& r, const RouteParams& p) {
                         return presigned_call(r, p.at("key"));
                     });
}

FakeMachineApi& FakeCloud::machine_api() { return *machine_api_; }

void FakeMachineApi::set_credentials(std::string key, std::string hub_row_id) {
    std::lock_guard lock(mu_);
    key_ = std::move(key);
    hub_row_id_ = std::move(hub_row_id);
}

// Appends to the queue: replies left from an earlier call are served first.
void FakeMachineApi::script(std::string_view path, std::vector<FakeResponse> replies) {
    std::lock_guard lock(mu_);
    auto& s = scripts_[std::string(path)];
    for (auto& r : replies) s.push_back(std::move(r));
}

void FakeMachineApi::set_default(std::string_view path, FakeResponse reply) {
    std::lock_guard lock(mu_);
    defaults_[std::string(path)] = std::move(reply);
}

// While a responder is set, the path's default is not reached, whatever set_default stores.
void FakeMachineApi::set_responder(std::string_view path, Responder responder) {
    std::lock_guard lock(mu_);
    responders_[std::string(path)] = std::move(responder);
}

void FakeMachineApi::set_authoriser(Authoriser accepts) {
    std::lock_guard lock(mu_);
    authoriser_ = std::move(accepts);
}

FakeResponse FakeMachineApi::receipt(const json& extra) {
    json body = {{"ok", true}};
    // Members of `extra` win over the initial one: {"ok": false} yields a 200 reply whose "ok" is
    // false.
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    return FakeResponse::json(200, body);
}

std::vector<FakeRequest> FakeMachineApi::requests(std::string_view path) const {
    std::lock_guard lock(mu_);
    std::vector<FakeRequest> out;
    for (const auto& r : requests_)
        if (path.empty() || r.path == path) out.push_back(r);
    return out;
}

FakeResponse FakeMachineApi::machine(const FakeRequest& r) {
    // Held for the whole call, so concurrent requests take scripted replies in the order they are
    // recorded.
    std::lock_guard lock(mu_);
    requests_.push_back(r);
    // An authoriser replaces the credential check entirely. Without one, the empty tests matter:
    // with no key set, a bare "Bearer " header would otherwise equal the expected text.
    const bool authorised = authoriser_
                                ? authoriser_(r)
                                : !key_.empty() && r.header("authorization") == "Bearer " + key_ &&
                                      !hub_row_id_.empty() && r.header("x-hub-id") == hub_row_id_;
    // Returns before the script is touched, so a refused request uses up no scripted reply.
    if (!authorised) return FakeResponse::json(401, {{"ok", false}});
    // A used-up queue stays in the map, hence the empty test. After a script of two replies, the
    // third authorised request falls through to the responder or default.
    if (auto s = scripts_.find(r.path); s != scripts_.end() && !s->second.empty()) {
        FakeResponse next = std::move(s->second.front());
        s->second.erase(s->second.begin());
        return next;
    }
    if (auto m = responders_.find(r.path); m != responders_.end()) return m->second(r);
    if (auto d = defaults_.find(r.path); d != defaults_.end()) return d->second;
    return receipt();
}

std::string FakeMachineApi::presigned_url(std::string_view key) const {
    return cloud_.base_url() + "/presigned/" + std::string(key);
}

void FakeMachineApi::put_presigned(std::string key, std::string bytes) {
    std::lock_guard lock(mu_);
    objects_[std::move(key)] = {std::move(bytes), "application/octet-stream"};
}

std::optional<std::string> FakeMachineApi::presigned(const std::string& key) const {
    std::lock_guard lock(mu_);
    // An object stored with no bytes gives an empty string, an unknown key nullopt.
    if (auto it = objects_.find(key); it != objects_.end()) return it->second.first;
    return std::nullopt;
}

std::optional<std::string> FakeMachineApi::presigned_content_type(const std::string& key) const {
    std::lock_guard lock(mu_);
    if (auto it = objects_.find(key); it != objects_.end()) return it->second.second;
    return std::nullopt;
}

std::vector<FakeRequest> FakeMachineApi::presigned_requests() const {
    std::lock_guard lock(mu_);
    return presigned_requests_;
}

FakeResponse FakeMachineApi::presigned_call(const FakeRequest& r, const std::string& key) {
    std::lock_guard lock(mu_);
    presigned_requests_.push_back(r);
    // Runs before the method is looked at, so a refused PUT stores nothing. The comparison is
    // case-sensitive and expects header names in lower case.
    for (const auto& [name, value] : r.headers)
        if (name == "apikey" || name == "authorization" || name.starts_with("x-hub-"))
            return FakeResponse::json(400, {{"error", "presigned address refuses " + name}});
    if (r.method == "PUT") {
        // A second PUT replaces both bytes and type; a request without a content type stores an
        // empty one.
        objects_[key] = {r.body, r.header("content-type").value_or("")};
        return FakeResponse{200, "", "text/plain", {}};
    }
    auto it = objects_.find(key);
    if (it == objects_.end()) return FakeResponse{404, "NoSuchKey", "text/plain", {}};
    return FakeResponse{200, it->second.first, it->second.second, {}};
}

FakeResponse machine_row_refusal(const FakeRequest& r, std::string_view row, std::string_view token,
                                 std::string_view proof) {
    // The first failing check decides: a wrong bearer gives 401 even if the proof is wrong too. An
    // absent header is an empty optional, which equals no string, so it is refused even where the
    // expected value is empty.
    if (r.header("authorization") != "Bearer " + std::string(token))
        return FakeResponse::json(401, {{"error", "bearer"}});
    if (r.header("x-hub-id") != row || r.header("x-hub-row-id") != row)
        return FakeResponse::json(400, {{"error", "hub headers"}});
    if (r.header("x-hub-device-proof") != proof)
        return FakeResponse::json(403, {{"error", "device proof"}});
    return FakeResponse::json(200, nlohmann::json::object());
}

}  // namespace plenwarth::test
