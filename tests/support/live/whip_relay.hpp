#pragma once
// A stand-in of the cloud relay's WHIP ingest for the relay-mode tests.
//
// WhipRelay listens on 127.0.0.1 over HTTPS with the fake cloud's test
// certificate (FakeCloud::ca_file() verifies it) and answers
//   POST /live/<session id>/whip?token=<token>   (Content-Type application/sdp)
// with 201 and an answer SDP when the token is the relay's, 401 otherwise.
// Each accepted POST gets a receiving WebRTC peer (WhipPeer) that counts the
// H.264 access units that arrive, per session id; a later POST of the same
// session replaces its peer and the count goes on.
//   GET /stats   {"sessions": {"<id>": {"posts": N, "units": N}}}, no token
// Modes for failures: Refuse answers every WHIP POST 403; Silent accepts
// connections and never answers (no TLS handshake either); ForeignCa
// presents a certificate of a CA of its own, which the test CA does not
// verify.
//
// Thread safety: every public member may be called from any thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace plenwarth::test {

class WhipRelay {
public:
    enum class Mode { Accept, Refuse, Silent, ForeignCa };
    struct Options {
        std::string token = "relay-token";
        Mode mode = Mode::Accept;
    };
    WhipRelay();
    explicit WhipRelay(Options opts);
    ~WhipRelay();
    WhipRelay(const WhipRelay&) = delete;
    WhipRelay& operator=(const WhipRelay&) = delete;

    unsigned short port() const;
    // "https://127.0.0.1:PORT", the relay base of a claimed row.
    std::string base_url() const;
    const std::string& token() const;

    // WHIP POSTs received for `session` (accepted or not).
    std::uint64_t posts(const std::string& session) const;
    // H.264 access units received for `session`.
    std::uint64_t units(const std::string& session) const;
    // Waits at most `limit` until `session` has `n` units; the count reached.
    std::uint64_t wait_units(const std::string& session, std::uint64_t n,
                             std::chrono::milliseconds limit) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace plenwarth::test
