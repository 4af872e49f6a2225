#include "config/camera_secrets.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"

namespace plenwarth {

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

namespace {

// The C library's Unicode tables, independent of the process locale.
locale_t unicode_ctype() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

bool is_letter(std::uint32_t cp) {
    locale_t loc = unicode_ctype();
    return loc ? iswalpha_l(static_cast<wint_t>(cp), loc) != 0
               : (cp < 0x80 && std::isalpha(static_cast<int>(cp)));
}

std::uint32_t simple_lower(std::uint32_t cp) {
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
    locale_t loc = unicode_ctype();
    return loc ? static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
}

// Full lower-case mapping: the simple mapping plus the two unconditional or
// contextual special cases (capital I with dot above; final sigma). An
// ill-formed UTF-8 piece is kept as it is.
std::string to_lower_unicode(std::string_view s) {
    std::vector<utf8::Decoded> cps;
    for (std::size_t i = 0; i < s.size();) {
        const utf8::Decoded c = utf8::decode(s, i);
        cps.push_back(c);
        i += c.len;
    }
    std::string out;
    out.reserve(s.size());
    std::size_t at = 0;
    for (std::size_t k = 0; k < cps.size(); ++k) {
        const utf8::Decoded& c = cps[k];
        if (!c.valid) {
            out += s.substr(at, c.len);
        } else if (c.cp == 0x130) {
            out += "i\xcc\x87";  // i + combining dot above
        } else if (c.cp == 0x3a3) {
            bool after_letter = k > 0 && cps[k - 1].valid && is_letter(cps[k - 1].cp);
            bool before_letter = k + 1 < cps.size() && cps[k + 1].valid && is_letter(cps[k + 1].cp);
            utf8::append(out, after_letter && !before_letter ? 0x3c2 : 0x3c3);
        } else {
            utf8::append(out, simple_lower(c.cp));
        }
        at += c.len;
    }
    return out;
}

}  // namespace

std::string normalize_nvr_host(std::string_view host) { return to_lower_unicode(trim(host)); }

// ---- HubConfig operations on the login lists ---------------------------------

namespace {
using SecretList = std::vector<RtspSecretEntry>;

const RtspSecretEntry* find_secret(const SecretList& list, std::string_view key) {
    for (const auto& e : list)
        if (e.camera_id == key) return &e;
    return nullptr;
}

void store_secret(SecretList& list, std::string_view key, std::string_view username,
                  std::string_view password) {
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
    return std::erase_if(list, [&](const RtspSecretEntry& e) { return e.camera_id == key; }) > 0;
}

// The recorder entry for a host that is given and not blank.
const RtspSecretEntry* find_nvr(const SecretList& list,
                                const std::optional<std::string_view>& host) {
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
    return find_secret(vision_rtsp_secrets, camera_id) != nullptr ||
           find_nvr(vision_nvr_rtsp_secrets, host) != nullptr;
}

}  // namespace plenwarth
