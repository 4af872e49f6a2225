// Device key texts through the signer: nothing crashes, and a key that
// signs is a strict Base64 text of an 83- or longer-byte document.
//
// Input: the first byte picks how the rest is used: as the key text itself,
// or as the document bytes (Base64-encoded first, so the key reader sees
// them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/base64.hpp"
#include "cloud/edge_claim.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plenwarth;
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string text = (data[0] & 1) ? base64_encode(rest) : rest;
    const auto sig = edge_claim::device_sign_with_key(text, "vision-nvr-job-claim\nrow\n1");
    if (sig) {
        const auto der = base64_decode(text);
        if (!der || der->size() < 83 || sig->size() != 88) std::abort();
    }
    return 0;
}
