#pragma once
// Multihashes: varint hash-function code, varint digest length, digest.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "multiformats/bytes.hpp"

namespace multiformats {

inline constexpr std::uint64_t kIdentityCode = 0x00;
inline constexpr std::uint64_t kSha2_256Code = 0x12;

struct DecodedMultihash {
  std::uint64_t code = 0;
  Bytes digest;
};

// Reads the multihash at the front of `in` and returns how many bytes it spans.
// Errors: "multihash too short. must be >= 2 bytes", the varint errors, and
// "length greater than remaining number of bytes in buffer".
core::Result<std::size_t> MultihashPrefixLength(ByteView in);

// Decodes a buffer that holds exactly one multihash; extra bytes give
// "multihash length inconsistent: expected %d; got %d" (digest length, bytes present).
core::Result<DecodedMultihash> DecodeMultihash(ByteView in);

// Checks that `in` is exactly one multihash and returns a copy.
core::Result<Bytes> CastMultihash(ByteView in);

// The multihash of `digest` under `code` (no hashing is done).
Bytes EncodeMultihash(std::uint64_t code, ByteView digest);

// Hashes `data`: identity (0x00) wraps the data itself, sha2-256 (0x12) hashes it.
// Other codes give "unknown multihash code %d".
core::Result<Bytes> SumMultihash(std::uint64_t code, ByteView data);

// Base58btc text of a multihash, and its reverse; a text that is not base58 or does
// not hold exactly one multihash gives "input isn't valid multihash" or the decode
// error above.
std::string MultihashToB58(ByteView mh);
core::Result<Bytes> MultihashFromB58(std::string_view text);

// Registered name of a multicodec code ("sha2-256", "libp2p-key", "dag-pb", ...), or
// "Code(%d)" for an unregistered one.
std::string CodecName(std::uint64_t code);
// Code of a registered name.
std::optional<std::uint64_t> CodecByName(std::string_view name);

}  // namespace multiformats
