#pragma once
// Identity keys of libp2p peers: our own Ed25519 key pair and the public keys that
// remote peers present, in the protobuf form that peers exchange.
//
// Contracts:
//  - A KeyPair is made only from the system's secure random source (Generate) or from a
//    known seed (tests, stored identities). Copies share the same key; all methods are
//    const and safe from several threads at once.
//  - PublicKey::Unmarshal accepts Ed25519, RSA (2048 to 8192 bits), Secp256k1 and ECDSA
//    (P-256, P-384, P-521) keys, each checked for a valid encoding; anything else is a clear error. Verify
//    checks a signature with the scheme libp2p defines for the key's type.
//  - PeerIdOf gives the peer ID of a key as multihash bytes: the identity multihash of the
//    marshalled key when that is at most 42 bytes, else its sha2-256 multihash.
//    ToPeerId gives the same identity as a multiformats::PeerId.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "multiformats/peer.hpp"

namespace p2p::crypto {

enum class KeyType : int { kRsa = 0, kEd25519 = 1, kSecp256k1 = 2, kEcdsa = 3 };

// "Ed25519", "RSA", "Secp256k1", "ECDSA".
std::string_view KeyTypeName(KeyType t);

// Upper bound on a marshalled public key that we accept (an 8192-bit RSA key in PKIX
// form is about 1.1 KB).
inline constexpr std::size_t kMaxMarshalledPublicKey = 2048;

// Peer ID as multihash bytes (the binary form of the peer-ID specification).
using PeerIdBytes = std::vector<std::uint8_t>;

class PublicKey {
 public:
  // Parses the protobuf PublicKey form and checks the key itself.
  static core::Result<PublicKey> Unmarshal(std::span<const std::uint8_t> bytes);
  // An Ed25519 key from its 32 raw bytes.
  static core::Result<PublicKey> FromEd25519(std::span<const std::uint8_t> raw);
  // From a key type and the key bytes as libp2p encodes them for that type.
  static core::Result<PublicKey> FromTypeAndData(KeyType type, std::span<const std::uint8_t> data);

  KeyType Type() const { return type_; }
  // The key bytes as libp2p encodes them for the type (Ed25519: 32 raw bytes).
  const std::vector<std::uint8_t>& Data() const { return data_; }
  // The deterministic protobuf PublicKey form.
  std::vector<std::uint8_t> Marshal() const;
  // Nothing when `sig` is a valid signature of `msg` by this key, else an error.
  core::Status Verify(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> sig) const;

  friend bool operator==(const PublicKey& a, const PublicKey& b) {
    return a.type_ == b.type_ && a.data_ == b.data_;
  }

 private:
  struct Impl;
  PublicKey(KeyType t, std::vector<std::uint8_t> d, std::shared_ptr<const Impl> impl)
      : type_(t), data_(std::move(d)), impl_(std::move(impl)) {}
  KeyType type_;
  std::vector<std::uint8_t> data_;
  std::shared_ptr<const Impl> impl_;
};

// An Ed25519 identity key pair.
class KeyPair {
 public:
  // A new key pair from the system's secure random source.
  static core::Result<KeyPair> GenerateEd25519();
  // The key pair of a 32-byte Ed25519 seed (RFC 8032 private key).
  static core::Result<KeyPair> FromEd25519Seed(std::span<const std::uint8_t> seed);
  // The protobuf PrivateKey form (Ed25519: seed followed by the public key, 64 bytes)
  // and back.
  std::vector<std::uint8_t> MarshalPrivate() const;
  static core::Result<KeyPair> UnmarshalPrivate(std::span<const std::uint8_t> bytes);

  const PublicKey& Public() const { return public_; }
  core::Result<std::vector<std::uint8_t>> Sign(std::span<const std::uint8_t> msg) const;

 private:
  struct Impl;
  KeyPair(PublicKey pub, std::shared_ptr<const Impl> impl) : public_(std::move(pub)), impl_(std::move(impl)) {}
  PublicKey public_;
  std::shared_ptr<const Impl> impl_;
};

// The peer ID of `key` as multihash bytes, and as a multiformats peer ID.
PeerIdBytes PeerIdOf(const PublicKey& key);
multiformats::PeerId ToPeerId(const PublicKey& key);

// The public key embedded in an identity-multihash peer ID, or an error when the ID is a
// hash (then the key must come from elsewhere).
core::Result<PublicKey> PublicKeyFromPeerId(std::span<const std::uint8_t> peer_id);

}  // namespace p2p::crypto
