#pragma once
// A count field with the "usize" wording of answers that other programs
// write (the measuring sidecar's): a JSON integer from 0 to 2^64-1. A
// negative integer is a wrong value ("invalid value: integer `-1`, expected
// usize"); a fraction, even a whole one, or anything else is a wrong type
// ("invalid type: floating point `640.0`, expected usize"). Used as
//   rec::field<R, std::uint64_t, rec::UsizeCodec>("width", &R::width)
#include <cstdint>
#include <string>

#include "base/record.hpp"

namespace plenwarth::rec {

struct UsizeCodec {
    static std::string expecting() { return "usize"; }
    static MaybeError read(const Node& n, std::uint64_t& out, const DecodeCtx&) {
        if (n.kind == Node::Kind::Integer) {
            if (n.i < 0) return invalid_value(n, expecting());
            out = static_cast<std::uint64_t>(n.i);
            return std::nullopt;
        }
        if (n.kind == Node::Kind::Unsigned) {
            out = n.u;
            return std::nullopt;
        }
        return invalid_type(n, expecting());
    }
    static Node write(std::uint64_t v) { return Codec<std::uint64_t>::write(v); }
};

}  // namespace plenwarth::rec
