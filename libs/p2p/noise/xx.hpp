#pragma once
// The Noise protocol core for Noise_XX_25519_ChaChaPoly_SHA256 (Noise Protocol Framework,
// revision 34): X25519 keys, the cipher and symmetric states, and the XX handshake state.
// Pure computation on byte buffers; framing and the libp2p payload live in handshake.hpp.
//
// Contracts:
//  - Every operation that reads remote bytes returns an error value for bad input (short
//    message, bad MAC, invalid remote key); none throws or aborts.
//  - After an error a HandshakeState must not be used further (the caller drops it).
//  - Nonces never repeat: a CipherState refuses to work once its nonce reaches 2^64-1.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace p2p::noise {

inline constexpr std::size_t kDhLen = 32;
inline constexpr std::size_t kHashLen = 32;
inline constexpr std::size_t kTagLen = 16;
// Largest Noise message, handshake or transport, including the tag.
inline constexpr std::size_t kMaxMessage = 65535;
inline constexpr char kProtocolName[] = "Noise_XX_25519_ChaChaPoly_SHA256";

using Key32 = std::array<std::uint8_t, 32>;

// An X25519 key pair.
class DhKey {
 public:
  // A new key from the system's secure random source.
  static core::Result<DhKey> Generate();
  // The key of a 32-byte private scalar (clamped as X25519 defines).
  static core::Result<DhKey> FromPrivate(std::span<const std::uint8_t> priv);
  const Key32& Public() const { return pub_; }
  // X25519(private, remote). Fails for an invalid remote key (one that gives the
  // all-zero result).
  core::Result<Key32> Dh(std::span<const std::uint8_t> remote_public) const;

 private:
  struct Impl;
  DhKey(Key32 pub, std::shared_ptr<const Impl> impl) : pub_(pub), impl_(std::move(impl)) {}
  Key32 pub_{};
  std::shared_ptr<const Impl> impl_;
};

// ChaChaPoly with the Noise nonce layout (4 zero bytes, then the 64-bit counter in
// little-endian order).
class CipherState {
 public:
  void InitializeKey(const Key32& k) {
    k_ = k;
    n_ = 0;
  }
  bool HasKey() const { return k_.has_value(); }
  std::uint64_t Nonce() const { return n_; }
  // Without a key these return the input unchanged.
  core::Result<std::vector<std::uint8_t>> EncryptWithAd(std::span<const std::uint8_t> ad,
                                                        std::span<const std::uint8_t> plaintext);
  core::Result<std::vector<std::uint8_t>> DecryptWithAd(std::span<const std::uint8_t> ad,
                                                        std::span<const std::uint8_t> ciphertext);
  // Appends the ciphertext of `plaintext` to `out` (transport use, no copy of the result).
  core::Status EncryptAppend(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                             std::vector<std::uint8_t>& out);
  core::Status DecryptAppend(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                             std::vector<std::uint8_t>& out);

 private:
  std::optional<Key32> k_;
  std::uint64_t n_ = 0;
};

class SymmetricState {
 public:
  // InitializeSymmetric with kProtocolName.
  SymmetricState();
  void MixKey(std::span<const std::uint8_t> ikm);
  void MixHash(std::span<const std::uint8_t> data);
  core::Result<std::vector<std::uint8_t>> EncryptAndHash(std::span<const std::uint8_t> plaintext);
  core::Result<std::vector<std::uint8_t>> DecryptAndHash(std::span<const std::uint8_t> ciphertext);
  // The two transport cipher states: initiator-to-responder, responder-to-initiator.
  std::pair<CipherState, CipherState> Split() const;
  const Key32& HandshakeHash() const { return h_; }
  bool HasKey() const { return cipher_.HasKey(); }

 private:
  Key32 ck_{};
  Key32 h_{};
  CipherState cipher_;
};

// The XX pattern:  -> e   <- e, ee, s, es   -> s, se
class HandshakeState {
 public:
  // `s` is the local static key. `e`, when given, replaces the random ephemeral key
  // (known-answer tests only).
  HandshakeState(bool initiator, DhKey s, std::span<const std::uint8_t> prologue, std::optional<DhKey> e = {});

  bool Initiator() const { return initiator_; }
  // True when the next message is ours to write.
  bool MyTurn() const { return !Finished() && (step_ % 2 == 0) == initiator_; }
  bool Finished() const { return step_ >= 3; }
  // Writes the next handshake message carrying `payload`.
  core::Result<std::vector<std::uint8_t>> WriteMessage(std::span<const std::uint8_t> payload);
  // Reads the next handshake message and returns its payload.
  core::Result<std::vector<std::uint8_t>> ReadMessage(std::span<const std::uint8_t> message);
  // The remote static key, once received.
  const std::optional<Key32>& RemoteStatic() const { return rs_; }
  const DhKey& LocalStatic() const { return s_; }
  const Key32& HandshakeHash() const { return ss_.HandshakeHash(); }
  // After Finished: (send, receive) cipher states for this side.
  std::pair<CipherState, CipherState> Split() const;

 private:
  core::Status mixDh(const DhKey& local, const Key32& remote);

  bool initiator_;
  int step_ = 0;
  SymmetricState ss_;
  DhKey s_;
  std::optional<DhKey> e_;
  std::optional<Key32> rs_;
  std::optional<Key32> re_;
};

}  // namespace p2p::noise
