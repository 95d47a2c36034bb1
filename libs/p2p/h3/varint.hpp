#pragma once
// QUIC variable-length integers (RFC 9000 16), as HTTP/3 frames, settings, stream types and
// capsules use them: the two high bits of the first byte give the length (1, 2, 4 or 8
// bytes), the rest is the value in network byte order. Up to 2^62 - 1. Unlike multiformats
// varints, a longer encoding than needed is valid and reads as the same value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace p2p::h3 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;

struct Varint {
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes consumed
};

// Reads one varint from the front of `in`; nothing while `in` holds only part of it. Every
// complete encoding is valid.
std::optional<Varint> ReadVarint(ByteView in);

// Bytes the shortest encoding of `v` takes (v <= kMaxVarint).
std::size_t VarintLength(std::uint64_t v);

// Appends the shortest encoding of `v`; `v` must be <= kMaxVarint.
void AppendVarint(Bytes& out, std::uint64_t v);

}  // namespace p2p::h3
