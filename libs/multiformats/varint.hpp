#pragma once
// Unsigned varints as used by every multiformat: little-endian groups of 7 bits, the
// high bit set on every byte but the last. At most 9 bytes (63 bits) and minimally
// encoded; anything else is rejected.
#include <cstddef>
#include <cstdint>

#include "core/error.hpp"
#include "multiformats/bytes.hpp"

namespace multiformats {

inline constexpr std::size_t kMaxUvarintLen = 9;

struct Uvarint {
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes consumed
};

// Reads one varint from the front of `in`. Errors: "varints larger than uint63 not
// supported", "varints malformed, could not reach the end", "varint not minimally
// encoded".
core::Result<Uvarint> ReadUvarint(ByteView in);

// Appends the minimal encoding of `v` (v must be < 2^63).
void AppendUvarint(Bytes& out, std::uint64_t v);
Bytes EncodeUvarint(std::uint64_t v);

}  // namespace multiformats
