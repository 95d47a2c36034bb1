/*
 * Converts integers to and from the QUIC wire form; the reader follows whatever length the first
 * byte declares, the writer picks the shortest.
 */
#include "p2p/h3/varint.hpp"

namespace p2p::h3 {

std::optional<Varint> ReadVarint(ByteView in) {
  if (in.empty()) return std::nullopt;
  std::size_t len = std::size_t{1} << (in[0] >> 6);
  if (in.size() < len) return std::nullopt;
  std::uint64_t v = in[0] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | in[i];
  return Varint{v, len};
}

std::size_t VarintLength(std::uint64_t v) {
  if (v < (1u << 6)) return 1;
  if (v < (1u << 14)) return 2;
  if (v < (std::uint64_t{1} << 30)) return 4;
  return 8;
}

void AppendVarint(Bytes& out, std::uint64_t v) {
  std::size_t len = VarintLength(v);
  std::uint8_t prefix = len == 1 ? 0x00 : len == 2 ? 0x40 : len == 4 ? 0x80 : 0xc0;
  // High byte first: 300 is 0x01 0x2c, and the prefix 0x40 turns that into 0x41 0x2c.
  for (std::size_t i = 0; i < len; ++i) {
    auto b = static_cast<std::uint8_t>(v >> (8 * (len - 1 - i)));
    out.push_back(i == 0 ? static_cast<std::uint8_t>(b | prefix) : b);
  }
}

}  // namespace p2p::h3
