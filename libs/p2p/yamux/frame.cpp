/*
 * Converts yamux headers to and from their 12 wire bytes, using shifts so that the result does not
 * depend on the host's byte order. Decoding checks only version and type; flags, stream id and
 * length pass through unjudged.
 */
#include "p2p/yamux/frame.hpp"

#include <fmt/format.h>

namespace p2p::yamux {
namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  // Each byte is widened before the shift: as a plain int, a first byte of 0x80 or more would be
  // shifted into the sign bit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace

std::array<uint8_t, kHeaderSize> EncodeHeader(const Header& h) {
  std::array<uint8_t, kHeaderSize> b{};
  b[0] = h.version;
  b[1] = static_cast<uint8_t>(h.type);
  Put16(&b[2], h.flags);
  Put32(&b[4], h.stream_id);
  Put32(&b[8], h.length);
  return b;
}

void AppendHeader(std::vector<uint8_t>& out, const Header& h) {
  auto b = EncodeHeader(h);
  out.insert(out.end(), b.begin(), b.end());
}

core::Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> b) {
  if (b[0] != kVersion) return core::Fail(fmt::format("yamux: invalid protocol version {}", b[0]));
  // Relies on kGoAway being the highest FrameType and on the values having no gaps, so the cast
  // below yields a named type.
  if (b[1] > static_cast<uint8_t>(FrameType::kGoAway))
    return core::Fail(fmt::format("yamux: invalid frame type {}", b[1]));
  Header h;
  h.version = b[0];
  h.type = static_cast<FrameType>(b[1]);
  h.flags = Get16(&b[2]);
  h.stream_id = Get32(&b[4]);
  h.length = Get32(&b[8]);
  return h;
}

}  // namespace p2p::yamux
