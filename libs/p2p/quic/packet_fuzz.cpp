// The first look at datagrams from anywhere: Peek, and whether one may open a
// connection, must hold for every input.
#include <cstddef>
#include <cstdint>

#include "p2p/quic/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto h = p2p::quic::Peek(in);
  if (h.kind == p2p::quic::PacketKind::kShort && h.dcid.size() != p2p::quic::kCidLength) __builtin_trap();
  if (h.dcid.size() > size || h.scid.size() > size) __builtin_trap();
  (void)p2p::quic::MayOpenConnection(in);
  return 0;
}
