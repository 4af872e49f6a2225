/*
 * Looks up, stores and clears camera and recorder logins in three lists of HubConfig, all through
 * the same small helpers, which take a list and a finished key. The HubConfig methods choose the
 * list and, for recorders, normalise the host first, so that storing, finding and clearing meet on
 * one key. Resolving a vision camera's login tries the camera's own list before the recorder list.
 * Nothing here locks or saves; a caller that changes a list does both around the call.
 */
#include "config/camera_secrets.hpp"

#include <algorithm>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"

namespace plenwarth {

// The password is made required through its options because it also needs the secret mark; a
// missing user name is accepted.
const rec::Schema<RtspSecretEntry>& RtspSecretEntry::schema() {
    using S = RtspSecretEntry;
    static const rec::Schema<S> s{
        "RtspSecretEntry",
        {
            rec::required("camera_id", &S::camera_id),
            rec::field("username", &S::username),
            rec::field("password", &S::password, {.required = true, .secret = true}),
        }};
    return s;
}

// Stored recorder keys have passed through here, so a change to the mapping would leave logins
// already in config.toml out of reach.
std::string normalize_nvr_host(std::string_view host) { return to_lower_unicode(trim(host)); }

// ---- HubConfig operations on the login lists ---------------------------------

namespace {
using SecretList = std::vector<RtspSecretEntry>;

// Compares the key byte for byte and normalises nothing, so a recorder host must be normalised by
// the caller.
const RtspSecretEntry* find_secret(const SecretList& list, std::string_view key) {
    for (const auto& e : list)
        if (e.camera_id == key) return &e;
    return nullptr;
}

void store_secret(SecretList& list, std::string_view key, std::string_view username,
                  std::string_view password) {
    // Only the first match is updated, since that is the one find_secret() returns; a later
    // duplicate keeps its old login.
    for (auto& e : list) {
        if (e.camera_id == key) {
            e.username = std::string(username);
            e.password = std::string(password);
            return;
        }
    }
    list.push_back({std::string(key), std::string(username), std::string(password)});
}

bool clear_secret(SecretList& list, std::string_view key) {
    // Every match has to go: if only the first were erased, a duplicate behind it would become the
    // login in force.
    return std::erase_if(list, [&](const RtspSecretEntry& e) { return e.camera_id == key; }) > 0;
}

// The recorder entry for a host that is given and not blank.
const RtspSecretEntry* find_nvr(const SecretList& list,
                                const std::optional<std::string_view>& host) {
    // A blank host would normalise to the empty key and could match an entry stored under it, so
    // it ends the search here.
    if (!host || trim(*host).empty()) return nullptr;
    return find_secret(list, normalize_nvr_host(*host));
}
}  // namespace

const RtspSecretEntry* HubConfig::rtsp_secret(std::string_view camera_id) const {
    return find_secret(dezizidado_rtsp_secrets, camera_id);
}

bool HubConfig::has_rtsp_secret(std::string_view camera_id) const {
    return rtsp_secret(camera_id) != nullptr;
}

void HubConfig::set_rtsp_secret(std::string_view camera_id, std::string_view username,
                                std::string_view password) {
    store_secret(dezizidado_rtsp_secrets, camera_id, username, password);
}

bool HubConfig::clear_rtsp_secret(std::string_view camera_id) {
    return clear_secret(dezizidado_rtsp_secrets, camera_id);
}

void HubConfig::set_vision_rtsp_secret(std::string_view camera_id, std::string_view username,
                                       std::string_view password) {
    store_secret(vision_rtsp_secrets, camera_id, username, password);
}

bool HubConfig::clear_vision_rtsp_secret(std::string_view camera_id) {
    return clear_secret(vision_rtsp_secrets, camera_id);
}

const RtspSecretEntry* HubConfig::vision_nvr_rtsp_secret(std::string_view host) const {
    return find_secret(vision_nvr_rtsp_secrets, normalize_nvr_host(host));
}

void HubConfig::set_vision_nvr_rtsp_secret(std::string_view host, std::string_view username,
                                           std::string_view password) {
    store_secret(vision_nvr_rtsp_secrets, normalize_nvr_host(host), username, password);
}

bool HubConfig::clear_vision_nvr_rtsp_secret(std::string_view host) {
    return clear_secret(vision_nvr_rtsp_secrets, normalize_nvr_host(host));
}

std::optional<RtspCredentials> HubConfig::resolve_vision_credentials(
    std::string_view camera_id, std::optional<std::string_view> host) const {
    const RtspSecretEntry* e = find_secret(vision_rtsp_secrets, camera_id);
    if (!e) e = find_nvr(vision_nvr_rtsp_secrets, host);
    if (!e) return std::nullopt;
    return RtspCredentials{e->username, e->password};
}

bool HubConfig::vision_credential_set_local(std::string_view camera_id,
                                            std::optional<std::string_view> host) const {
    // Follows the same two lookups as resolve_vision_credentials(), but copies no password; the
    // two must change together.
    return find_secret(vision_rtsp_secrets, camera_id) != nullptr ||
           find_nvr(vision_nvr_rtsp_secrets, host) != nullptr;
}

}  // namespace plenwarth
