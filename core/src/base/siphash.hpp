#pragma once
// SipHash-1-3 with a zero key, fed in pieces: the one keyed hash for values
// that must stay equal for equal input within and across runs (change
// tracking of reported snapshots, device-list fingerprints, derived ports).
// Not a security measure: the key is public.
//
//   SipHash13 h;
//   h.text("cam1");      // the bytes, then one byte 0xFF
//   h.u32(9600);         // little-endian
//   std::uint64_t v = h.finish();
//
// Backed by OpenSSL's "SIPHASH" MAC (c-rounds 1, d-rounds 3, 8-byte output).
// Not copyable; one instance per thread.
#include <cstdint>
#include <memory>
#include <string_view>

namespace plenwarth {

class SipHash13 {
public:
    SipHash13();
    ~SipHash13();
    SipHash13(const SipHash13&) = delete;
    SipHash13& operator=(const SipHash13&) = delete;

    // Raw bytes.
    SipHash13& bytes(std::string_view data);
    // The bytes of `s` followed by one byte 0xFF.
    SipHash13& text(std::string_view s);
    SipHash13& u8(std::uint8_t v);
    SipHash13& u32(std::uint32_t v);  // little-endian
    SipHash13& u64(std::uint64_t v);  // little-endian
    // The hash of everything fed (the 8 output bytes read little-endian). Call once.
    std::uint64_t finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// SipHash-1-3 (zero key) of one buffer.
std::uint64_t siphash13(std::string_view data);

}  // namespace plenwarth
