#pragma once
// Content identifiers. Version 0: a bare sha2-256 multihash (34 bytes), written in
// base58btc ("Qm..."). Version 1: varint version 1, varint content codec, multihash,
// written in any multibase (base32 lower case by default).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "multiformats/bytes.hpp"
#include "multiformats/multibase.hpp"

namespace multiformats {

inline constexpr std::uint64_t kCodecRaw = 0x55;
inline constexpr std::uint64_t kCodecDagPb = 0x70;
inline constexpr std::uint64_t kCodecDagCbor = 0x71;
inline constexpr std::uint64_t kCodecLibp2pKey = 0x72;
inline constexpr std::uint64_t kCodecDagJson = 0x0129;

class Cid {
 public:
  // Builds a version-1 CID; `multihash` must be a valid multihash.
  static Cid V1(std::uint64_t codec, Bytes multihash);

  // Reads a CID text. Errors all start with "invalid cid: ": "cid too short" for
  // fewer than 2 characters, the multibase or multihash error, "expected 1 as the cid
  // version number, got: %d", "trailing bytes in data buffer passed to cid Cast".
  static core::Result<Cid> Decode(std::string_view text);
  // Reads the binary form (the whole buffer), with the same errors.
  static core::Result<Cid> FromBytes(ByteView bytes);

  std::uint64_t Version() const { return version_; }
  std::uint64_t Codec() const { return codec_; }  // 0x70 (dag-pb) for version 0
  const Bytes& Hash() const { return multihash_; }

  Bytes ToBytes() const;
  // Version 0 in base58btc; version 1 in base32 lower case ('b').
  std::string String() const;
  // Version 1 in the given base; version 0 is always base58btc without prefix.
  std::string Encode(Multibase base) const;

  friend bool operator==(const Cid&, const Cid&) = default;

 private:
  std::uint64_t version_ = 1;
  std::uint64_t codec_ = 0;
  Bytes multihash_;
};

}  // namespace multiformats
