/*
 * Converts between integers and varints, with a strict reader that stops at the first byte whose
 * high bit is clear and a writer that emits the lowest 7 bits first.
 */
#include "multiformats/varint.hpp"

namespace multiformats {

core::Result<Uvarint> ReadUvarint(ByteView in) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i >= kMaxUvarintLen) return core::Fail("varints larger than uint63 not supported");
    const std::uint8_t b = in[i];
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A final zero byte after other bytes adds nothing: a shorter form exists.
      if (b == 0 && i > 0) return core::Fail("varint not minimally encoded");
      return Uvarint{value, i + 1};
    }
  }
  // Exactly nine continued bytes end the loop before its own limit test can fire. Shorter input,
  // or none, was cut off.
  if (in.size() >= kMaxUvarintLen) return core::Fail("varints larger than uint63 not supported");
  return core::Fail("varints malformed, could not reach the end");
}

void AppendUvarint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low byte: 300 gives 0xac, then 300 >> 7 leaves 0x02.
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

Bytes EncodeUvarint(std::uint64_t v) {
  Bytes out;
  AppendUvarint(out, v);
  return out;
}

}  // namespace multiformats
