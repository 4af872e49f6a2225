/*
 * Builds what an update test needs to offer a release: a gzip tar made in memory, an Ed25519
 * signature over its facts, and the manifest that carries the signature. The usual path is
 * release_package for the bytes, ReleaseKey::release to hash and sign them, then manifest_json
 * with the same platform, since the platform is an input of the signed text. A key that cannot be
 * made or loaded throws std::runtime_error.
 */
#include "support/release/release_kit.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "support/core/build_paths.hpp"
#include "upgrade/package_signature.hpp"

namespace plenwarth::test {

// Owns the key. EVP_PKEY_free accepts null, so this also works when a constructor throws before a
// key exists.
struct ReleaseKey::Impl {
    EVP_PKEY* key = nullptr;
    ~Impl() { EVP_PKEY_free(key); }
};

ReleaseKey::ReleaseKey() : impl_(std::make_unique<Impl>()) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    const bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &impl_->key) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) throw std::runtime_error("Ed25519 key generation failed");
}

ReleaseKey::ReleaseKey(const std::filesystem::path& private_pem) : impl_(std::make_unique<Impl>()) {
    std::FILE* f = std::fopen(private_pem.c_str(), "rb");
    if (!f) throw std::runtime_error("cannot open " + private_pem.string());
    impl_->key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!impl_->key) throw std::runtime_error("no private key in " + private_pem.string());
}

// The file is read on the first call only and the key is shared from then on; if loading throws,
// the next call tries again.
const ReleaseKey& ReleaseKey::build_key() {
    static const ReleaseKey key(binary_dir() / "update-test-key" / "private.pem");
    return key;
}

// Defined here because unique_ptr can only delete Impl where the type is complete.
ReleaseKey::~ReleaseKey() = default;

std::string ReleaseKey::public_b64() const {
    std::string raw(32, '\0');
    std::size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(impl_->key, reinterpret_cast<unsigned char*>(raw.data()), &len);
    return base64_encode(raw);
}

std::string ReleaseKey::sign(std::string_view version, std::string_view platform,
                             std::string_view sha256_hex, std::uint64_t size) const {
    const std::string text = upgrade::package_signed_text(version, platform, sha256_hex, size);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    // Ed25519 hashes internally, so the digest argument is null and the whole text goes in with
    // one call. The signature is 64 bytes, which fills sig exactly.
    const bool ok =
        ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->key) == 1 &&
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("Ed25519 signing failed");
    return base64_encode(sig);
}

upgrade::ReleaseUpdate ReleaseKey::release(std::string_view version, std::string_view platform,
                                           const std::string& bytes, std::string url) const {
    upgrade::ReleaseUpdate r;
    r.version = std::string(version);
    r.url = std::move(url);
    r.sha256 = sha256_hex(bytes);
    r.size = bytes.size();
    r.signature = sign(version, platform, r.sha256, r.size);
    return r;
}

namespace {

la_ssize_t write_to_string(archive*, void* user, const void* buf, std::size_t len) {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), len);
    // Returning the full length tells libarchive that the whole block was taken.
    return static_cast<la_ssize_t>(len);
}

std::string stand_in_script(const PackageSpec& spec) {
    std::string s = "#!/bin/sh\nif [ \"$1\" = --version ]; then echo '" +
                    spec.printed_version.value_or(spec.version) + "'; exit 0; fi\n";
    switch (spec.start) {
        case StandIn::Serve:
            // A shell runs a trap only after its foreground command ends, but wait is interrupted
            // by the signal, so TERM ends the script at once. The ready file comes after the trap:
            // whoever sees it can send TERM.
            s += "trap 'exit 0' TERM\n: > \"$HOME/ready\"\n"
                 "while :; do sleep 1 & wait $!; done\n";
            break;
        case StandIn::Crash: s += "exit 3\n"; break;
        case StandIn::IgnoreTerm:
            // An ignored signal stays ignored in child processes, so a TERM to the whole group
            // does not end the sleep either.
            s += "trap '' TERM\n: > \"$HOME/ready\"\nwhile :; do sleep 1; done\n";
            break;
    }
    return s;
}

}  // namespace

std::string release_package(const PackageSpec& spec) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // Keeps libarchive from padding the end of the output to a full block.
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open(a, &out, nullptr, write_to_string, nullptr) != ARCHIVE_OK)
        throw std::runtime_error("archive_write_open failed");
    const std::string top = "plenwarth-" + spec.version + "/";
    auto add = [&](const std::string& name, unsigned type, unsigned perm, const std::string& data) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, type);
        archive_entry_set_perm(e, perm);
        archive_entry_set_size(e, type == AE_IFREG ? static_cast<la_int64_t>(data.size()) : 0);
        archive_write_header(a, e);
        if (type == AE_IFREG && !data.empty()) archive_write_data(a, data.data(), data.size());
        archive_entry_free(e);
    };
    add(top, AE_IFDIR, 0755, "");
    add(top + "VERSION", AE_IFREG, 0644, spec.version_file.value_or(spec.version + "\n"));
    add(top + "bin/", AE_IFDIR, 0755, "");
    add(top + "bin/plenwarth", AE_IFREG, 0755, spec.program.value_or(stand_in_script(spec)));
    add(top + "share/", AE_IFDIR, 0755, "");
    add(top + "share/plenwarth/", AE_IFDIR, 0755, "");
    add(top + "share/plenwarth/README", AE_IFREG, 0644, "release " + spec.version + "\n");
    // These names get no top folder: a file meant for release 1.2.0 must be given as
    // "plenwarth-1.2.0/...".
    for (const auto& [name, data] : spec.extra) add(name, AE_IFREG, 0644, data);
    // Closing writes the end of the tar and the gzip trailer into out, so the string is complete
    // only after this.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

std::string manifest_json(const upgrade::ReleaseUpdate& release, std::string_view platform) {
    nlohmann::json m;
    m["version"] = release.version;
    // Absent notes and date leave their keys out instead of writing null.
    if (release.notes) m["notes"] = *release.notes;
    if (release.pub_date) m["pub_date"] = *release.pub_date;
    m["platforms"][std::string(platform)] = {{"url", release.url},
                                             {"signature", release.signature},
                                             {"sha256", release.sha256},
                                             {"size", release.size}};
    return m.dump();
}

}  // namespace plenwarth::test
