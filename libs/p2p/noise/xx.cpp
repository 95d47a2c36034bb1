/*
 * Runs the cryptography of the three-message Noise XX handshake on OpenSSL: X25519,
 * ChaCha20-Poly1305, and SHA-256 for hashing and key derivation. HandshakeState writes and reads
 * messages in step_ order, mixing what goes over the wire into a running hash and each
 * Diffie-Hellman result into a chaining key, both held by SymmetricState. The two sides must mix
 * the same values in the same order, because the hash is the associated data of the handshake's
 * encryption. After the third message, Split turns the chaining key into one CipherState per
 * direction.
 */
#include "p2p/noise/xx.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <limits>

namespace p2p::noise {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Nonce 2^64-1 is reserved by Noise; a state that reaches it is spent.
constexpr std::uint64_t kMaxNonce = std::numeric_limits<std::uint64_t>::max();

Key32 hmac(const Key32& key, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
  // HMAC over the concatenation a || b (b holds the one-byte counter of HKDF).
  std::vector<std::uint8_t> data(a.begin(), a.end());
  data.insert(data.end(), b.begin(), b.end());
  Key32 out{};
  unsigned int len = out.size();
  // An empty vector may have a null data(), so empty input, as when Split derives keys from no
  // input, passes a real address with length 0.
  static const std::uint8_t kNone = 0;
  HMAC(EVP_sha256(), key.data(), key.size(), data.empty() ? &kNone : data.data(), data.size(), out.data(), &len);
  return out;
}

// HKDF as Noise defines it (section 4.3), two outputs.
std::pair<Key32, Key32> hkdf2(const Key32& ck, std::span<const std::uint8_t> ikm) {
  // The first HMAC condenses ck and ikm into a temporary key. The outputs are then chained: o1 =
  // HMAC(temp, 0x01) and o2 = HMAC(temp, o1 || 0x02).
  Key32 temp = hmac(ck, ikm);
  const std::uint8_t one = 1, two = 2;
  Key32 o1 = hmac(temp, {}, std::span(&one, 1));
  Key32 o2 = hmac(temp, o1, std::span(&two, 1));
  OPENSSL_cleanse(temp.data(), temp.size());
  return {o1, o2};
}

// Four zero bytes, then the counter in little-endian order: n = 258 gives 00 00 00 00 02 01 00 00
// 00 00 00 00.
void nonceBytes(std::uint64_t n, std::uint8_t iv[12]) {
  std::memset(iv, 0, 4);
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

}  // namespace

struct DhKey::Impl {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey;
};

core::Result<DhKey> DhKey::Generate() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY* raw = nullptr;
  bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &raw) == 1;
  EVP_PKEY_CTX_free(ctx);
  auto impl = std::make_shared<Impl>();
  // The raw key gets its owner before the failure check, so the early returns below free it.
  impl->pkey.reset(raw);
  if (!ok || !raw) return core::Fail("cannot generate X25519 key");
  Key32 pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(raw, pub.data(), &len) != 1 || len != pub.size())
    return core::Fail("cannot read X25519 public key");
  return DhKey(pub, std::move(impl));
}

core::Result<DhKey> DhKey::FromPrivate(std::span<const std::uint8_t> priv) {
  if (priv.size() != kDhLen) return core::Fail("invalid X25519 private key length");
  auto impl = std::make_shared<Impl>();
  impl->pkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!impl->pkey) return core::Fail("invalid X25519 private key");
  // The public half is recomputed from the private bytes, so the two cannot disagree.
  Key32 pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(impl->pkey.get(), pub.data(), &len) != 1 || len != pub.size())
    return core::Fail("cannot read X25519 public key");
  return DhKey(pub, std::move(impl));
}

core::Result<Key32> DhKey::Dh(std::span<const std::uint8_t> remote_public) const {
  if (remote_public.size() != kDhLen) return core::Fail("invalid X25519 public key length");
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote_public.data(), remote_public.size()));
  if (!peer) return core::Fail("invalid X25519 public key");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(impl_->pkey.get(), nullptr);
  Key32 out{};
  std::size_t len = out.size();
  // OpenSSL refuses a low-order remote key (all-zero shared secret) here.
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer.get()) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return core::Fail("invalid X25519 public key");
  return out;
}

// Appends ciphertext and then tag to out. Without a key the text is copied unchanged and the nonce
// stays put, as in the first handshake message. On failure out returns to its old length and the
// nonce does not move. Neither ad nor pt may point into out, since growing it can move its
// storage.
core::Status CipherState::EncryptAppend(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> pt,
                                        std::vector<std::uint8_t>& out) {
  if (!k_) {
    out.insert(out.end(), pt.begin(), pt.end());
    return {};
  }
  if (n_ == kMaxNonce) return core::Fail("nonce exhausted");
  std::uint8_t iv[12];
  nonceBytes(n_, iv);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // With 2 bytes already in out and a 5-byte text, the ciphertext fills offsets 2 to 6 and the
  // 16-byte tag starts at 7.
  std::size_t base = out.size();
  out.resize(base + pt.size() + kTagLen);
  int len = 0;
  static const std::uint8_t kEmpty = 0;
  // Associated data goes in with a null output pointer and must precede the text. The tag can be
  // fetched only after the final call.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, k_->data(), iv) == 1 &&
            (ad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_EncryptUpdate(ctx.get(), out.data() + base, &len, pt.empty() ? &kEmpty : pt.data(),
                              static_cast<int>(pt.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + base + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagLen, out.data() + base + pt.size()) == 1;
  if (!ok) {
    out.resize(base);
    return core::Fail("encryption failed");
  }
  ++n_;
  return {};
}

core::Status CipherState::DecryptAppend(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ct,
                                        std::vector<std::uint8_t>& out) {
  if (!k_) {
    out.insert(out.end(), ct.begin(), ct.end());
    return {};
  }
  if (ct.size() < kTagLen) return core::Fail("message shorter than its authentication tag");
  if (n_ == kMaxNonce) return core::Fail("nonce exhausted");
  std::uint8_t iv[12];
  nonceBytes(n_, iv);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // The tag is the tail of ct: 21 bytes split into a 5-byte body and a 16-byte tag, while exactly
  // 16 bytes are a valid empty message.
  std::size_t body = ct.size() - kTagLen;
  std::size_t base = out.size();
  out.resize(base + body);
  int len = 0;
  std::uint8_t scratch = 0;
  std::uint8_t tag[kTagLen];
  // OpenSSL's control call takes a non-const pointer, so the tag is copied out of the read-only
  // input.
  std::memcpy(tag, ct.data() + body, kTagLen);
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, k_->data(), iv) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            (body == 0 || EVP_DecryptUpdate(ctx.get(), out.data() + base, &len, ct.data(), static_cast<int>(body)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) == 1;
  // With an empty body out may have no storage at all, so the final call gets the address of
  // scratch instead. That call is the one that compares the tag.
  std::uint8_t* fin = body == 0 ? &scratch : out.data() + base + len;
  if (!ok || EVP_DecryptFinal_ex(ctx.get(), fin, &len) != 1) {
    // Nothing of an unauthenticated message reaches the caller.
    OPENSSL_cleanse(out.data() + base, body);
    out.resize(base);
    return core::Fail("message authentication failed");
  }
  // Only an authenticated message uses up a nonce; a rejected one leaves the counter where it was.
  ++n_;
  return {};
}

core::Result<std::vector<std::uint8_t>> CipherState::EncryptWithAd(std::span<const std::uint8_t> ad,
                                                                   std::span<const std::uint8_t> pt) {
  std::vector<std::uint8_t> out;
  if (auto ok = EncryptAppend(ad, pt, out); !ok) return std::unexpected(ok.error());
  return out;
}

core::Result<std::vector<std::uint8_t>> CipherState::DecryptWithAd(std::span<const std::uint8_t> ad,
                                                                   std::span<const std::uint8_t> ct) {
  std::vector<std::uint8_t> out;
  if (auto ok = DecryptAppend(ad, ct, out); !ok) return std::unexpected(ok.error());
  return out;
}

SymmetricState::SymmetricState() {
  // Noise pads a shorter name with zeros and hashes a longer one; at exactly kHashLen bytes, not
  // counting the terminating NUL, neither is needed.
  static_assert(sizeof(kProtocolName) - 1 == kHashLen, "the protocol name is the initial hash as it is");
  std::memcpy(h_.data(), kProtocolName, kHashLen);
  ck_ = h_;
}

// Replaces both the chaining key and the cipher key, so every later key depends on all the secrets
// mixed before it.
void SymmetricState::MixKey(std::span<const std::uint8_t> ikm) {
  auto [ck, k] = hkdf2(ck_, ikm);
  ck_ = ck;
  cipher_.InitializeKey(k);
  OPENSSL_cleanse(k.data(), k.size());
}

// Sets h to SHA-256(h || data). The old h is absorbed before the result overwrites it, and empty
// data still changes h.
void SymmetricState::MixHash(std::span<const std::uint8_t> data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = h_.size();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, h_.data(), h_.size());
  EVP_DigestUpdate(ctx, data.data(), data.size());
  EVP_DigestFinal_ex(ctx, h_.data(), &len);
  EVP_MD_CTX_free(ctx);
}

core::Result<std::vector<std::uint8_t>> SymmetricState::EncryptAndHash(std::span<const std::uint8_t> pt) {
  // The hash as it stood before this message is the associated data. The ciphertext is mixed in
  // afterwards, because those are the bytes both sides see.
  auto ct = cipher_.EncryptWithAd(h_, pt);
  if (!ct) return ct;
  MixHash(*ct);
  return ct;
}

core::Result<std::vector<std::uint8_t>> SymmetricState::DecryptAndHash(std::span<const std::uint8_t> ct) {
  auto pt = cipher_.DecryptWithAd(h_, ct);
  if (!pt) return pt;
  // Reached only once the text has authenticated, so a rejected one leaves the hash unchanged.
  MixHash(ct);
  return pt;
}

std::pair<CipherState, CipherState> SymmetricState::Split() const {
  auto [k1, k2] = hkdf2(ck_, {});
  CipherState c1, c2;
  c1.InitializeKey(k1);
  c2.InitializeKey(k2);
  OPENSSL_cleanse(k1.data(), k1.size());
  OPENSSL_cleanse(k2.data(), k2.size());
  return {std::move(c1), std::move(c2)};
}

// The prologue is mixed in even when empty. Both sides must pass the same one, or their hashes
// differ and the first encrypted field fails to authenticate. Without e, WriteMessage generates
// the ephemeral key when it first needs it.
HandshakeState::HandshakeState(bool initiator, DhKey s, std::span<const std::uint8_t> prologue, std::optional<DhKey> e)
    : initiator_(initiator), s_(std::move(s)), e_(std::move(e)) {
  ss_.MixHash(prologue);
}

core::Status HandshakeState::mixDh(const DhKey& local, const Key32& remote) {
  auto shared = local.Dh(remote);
  if (!shared) return std::unexpected(shared.error());
  ss_.MixKey(*shared);
  OPENSSL_cleanse(shared->data(), shared->size());
  return {};
}

// Builds the message for step_ from its key fields followed by the payload. With an empty payload
// the three messages are 32, 96 and 64 bytes long. An error can leave the hash and keys advanced
// while step_ is not, so the handshake cannot be resumed after one.
core::Result<std::vector<std::uint8_t>> HandshakeState::WriteMessage(std::span<const std::uint8_t> payload) {
  if (!MyTurn()) return core::Fail("not our turn to write a handshake message");
  std::vector<std::uint8_t> out;
  auto writeE = [&]() -> core::Status {
    if (!e_) {
      auto e = DhKey::Generate();
      if (!e) return std::unexpected(e.error());
      e_ = std::move(*e);
    }
    out.insert(out.end(), e_->Public().begin(), e_->Public().end());
    ss_.MixHash(e_->Public());
    return {};
  };
  auto writeS = [&]() -> core::Status {
    auto ct = ss_.EncryptAndHash(s_.Public());
    if (!ct) return std::unexpected(ct.error());
    out.insert(out.end(), ct->begin(), ct->end());
    return {};
  };
  core::Status st;
  switch (step_) {
    case 0:  // -> e
      st = writeE();
      break;
    case 1:  // <- e, ee, s, es
      if (st = writeE(); !st) break;
      // The ee secret sets the first cipher key, so it must be mixed before writeS for the static
      // key to go out encrypted.
      if (st = mixDh(*e_, *re_); !st) break;
      if (st = writeS(); !st) break;
      // This is es seen from the responder: its static key with the initiator's ephemeral. The
      // reader reaches the same secret from its own ephemeral and the received static key.
      st = mixDh(s_, *re_);
      break;
    case 2:  // -> s, se
      if (st = writeS(); !st) break;
      st = mixDh(s_, *re_);
      break;
  }
  if (!st) return std::unexpected(st.error());
  auto ct = ss_.EncryptAndHash(payload);
  if (!ct) return std::unexpected(ct.error());
  out.insert(out.end(), ct->begin(), ct->end());
  if (out.size() > kMaxMessage) return core::Fail("handshake message too long");
  ++step_;
  return out;
}

// Mirrors WriteMessage: readE and readS each cut their field off the front of msg, and what
// remains is the payload.
core::Result<std::vector<std::uint8_t>> HandshakeState::ReadMessage(std::span<const std::uint8_t> msg) {
  if (Finished() || MyTurn()) return core::Fail("unexpected handshake message");
  if (msg.size() > kMaxMessage) return core::Fail("handshake message too long");
  auto readE = [&]() -> core::Status {
    if (msg.size() < kDhLen) return core::Fail("handshake message too short");
    Key32 re{};
    std::memcpy(re.data(), msg.data(), kDhLen);
    re_ = re;
    ss_.MixHash(re);
    msg = msg.subspan(kDhLen);
    return {};
  };
  auto readS = [&]() -> core::Status {
    // Once a key is set the static key carries a tag, making the field 32 + 16 = 48 bytes.
    std::size_t n = kDhLen + (ss_.HasKey() ? kTagLen : 0);
    if (msg.size() < n) return core::Fail("handshake message too short");
    auto pt = ss_.DecryptAndHash(msg.subspan(0, n));
    if (!pt) return core::Fail(core::Error::Wrap("decrypting remote static key", pt.error()));
    Key32 rs{};
    std::memcpy(rs.data(), pt->data(), kDhLen);
    rs_ = rs;
    msg = msg.subspan(n);
    return {};
  };
  core::Status st;
  switch (step_) {
    case 0:  // -> e
      st = readE();
      break;
    case 1:  // <- e, ee, s, es
      if (st = readE(); !st) break;
      if (st = mixDh(*e_, *re_); !st) break;
      if (st = readS(); !st) break;
      st = mixDh(*e_, *rs_);
      break;
    case 2:  // -> s, se
      if (st = readS(); !st) break;
      st = mixDh(*e_, *rs_);
      break;
  }
  if (!st) return std::unexpected(st.error());
  // The first message has no key yet, so its payload may be absent; later ones need at least the
  // 16-byte tag.
  if (ss_.HasKey() && msg.size() < kTagLen) return core::Fail("handshake message too short");
  // In messages 2 and 3 the payload key includes a secret made with the sender's static key, so
  // success here also proves that the sender holds its private half.
  auto pt = ss_.DecryptAndHash(msg);
  if (!pt) return core::Fail(core::Error::Wrap("decrypting handshake payload", pt.error()));
  ++step_;
  return pt;
}

// Returns the pair as (send, receive). c1 encrypts from initiator to responder, so the responder
// swaps the two.
std::pair<CipherState, CipherState> HandshakeState::Split() const {
  auto [c1, c2] = ss_.Split();
  if (initiator_) return {std::move(c1), std::move(c2)};
  return {std::move(c2), std::move(c1)};
}

}  // namespace p2p::noise
