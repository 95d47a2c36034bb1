#pragma once
// Peer identities of libp2p: the multihash of a peer's serialized public key
// (protobuf PublicKey message). Keys that serialize to at most 42 bytes are wrapped in
// the identity multihash, longer ones hashed with sha2-256.
//
// Text forms: a base58btc multihash ("Qm...", "12D3Koo...", any text starting with
// "Qm" or "1"), or a CIDv1 with the libp2p-key codec (0x72) in any multibase
// ("bafz...", "k51..."). ToBase58 writes the first form.
//
// Only the two multihashes that libp2p derives identities with are accepted: identity
// (any length) and sha2-256 with a 32-byte digest. Their base58btc texts always start
// with "1" or "Qm", so every identity reads back from the text it prints as.
#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "multiformats/bytes.hpp"
#include "multiformats/multibase.hpp"

namespace multiformats {

// Serialized public keys up to this many bytes are inlined with the identity multihash.
inline constexpr std::size_t kMaxInlineKeyLength = 42;

class PeerId {
 public:
  PeerId() = default;  // the empty identity

  // Reads a peer-ID text. Errors:
  //   "failed to parse peer ID: %s" around the base58/multihash/CID error, e.g.
  //   "failed to parse peer ID: invalid cid: cid too short" for "";
  //   "can't convert CID of type %q to a peer ID" (codec name quoted) for a valid CID
  //   whose codec is not libp2p-key;
  //   "failed to parse peer ID: multihash of type %q is not a peer ID" for another
  //   hash function, "failed to parse peer ID: sha2-256 peer ID digest must be 32
  //   bytes, got %d".
  static core::Result<PeerId> Decode(std::string_view text);
  // From multihash bytes; the bytes must be exactly one identity or sha2-256
  // multihash.
  static core::Result<PeerId> FromBytes(ByteView multihash);
  // From a serialized public key (protobuf PublicKey).
  static PeerId FromPublicKey(ByteView serialized_key);

  bool Empty() const { return mh_.empty(); }
  // "empty peer ID" for the empty identity.
  core::Status Validate() const;

  const Bytes& ToBytes() const { return mh_; }
  // Base58btc of the multihash; "" for the empty identity.
  std::string ToBase58() const;
  std::string String() const { return ToBase58(); }
  // CIDv1 text with the libp2p-key codec, base32 by default ("bafz...").
  std::string ToCid(Multibase base = Multibase::kBase32) const;

  // The serialized public key inlined in an identity multihash, if this is one.
  std::optional<Bytes> InlinedPublicKey() const;
  // True when `serialized_key` is the key this identity was derived from.
  bool MatchesPublicKey(ByteView serialized_key) const;

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend auto operator<=>(const PeerId&, const PeerId&) = default;

 private:
  explicit PeerId(Bytes mh) : mh_(std::move(mh)) {}
  Bytes mh_;
};

// The multihash bytes that a peer-ID text names, with the decoder's cause on failure
// (no "failed to parse peer ID" prefix); used by the p2p multiaddr component, which
// words its errors differently.
namespace detail {
enum class PeerTextError { kNone, kDecode, kCodec };
struct PeerTextResult {
  Bytes multihash;
  PeerTextError kind = PeerTextError::kNone;
  std::string cause;        // decode error text
  std::uint64_t codec = 0;  // the CID's codec when kind == kCodec
};
PeerTextResult DecodePeerText(std::string_view text);
// Checks that `multihash` is exactly one multihash of a kind a peer ID can be.
core::Status CheckPeerMultihash(ByteView multihash);
}  // namespace detail

}  // namespace multiformats

template <>
struct std::hash<multiformats::PeerId> {
  std::size_t operator()(const multiformats::PeerId& id) const noexcept {
    const auto& b = id.ToBytes();
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};
