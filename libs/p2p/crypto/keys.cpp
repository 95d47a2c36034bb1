/*
 * Turns encoded key material into OpenSSL keys, and uses them to sign, verify and derive peer IDs.
 * Public keys are built in PublicKey::FromTypeAndData, which applies the checks of each type and
 * keeps the input bytes beside the OpenSSL key; Marshal writes those kept bytes out again. Key
 * pairs are Ed25519 only, and both ways of making one pass the public half through that same
 * function. A peer ID is derived from the marshalled public key, so any change to the marshalled
 * form changes the identity of a peer.
 */
#include "p2p/crypto/keys.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <openssl/crypto.h>

#include <algorithm>

#include "p2p/crypto/ec_point.hpp"
#include "p2p/proto/crypto.pb.h"

namespace p2p::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The seed and the public key have this same length, which is why a stored private key is 32 or 64
// bytes.
constexpr std::size_t kEd25519Len = 32;
constexpr std::size_t kEd25519SigLen = 64;
// Both limits are inclusive: 2048 bits pass and 2047 do not. The upper one bounds the work that a
// key chosen by a peer can cause in Verify.
constexpr int kMinRsaBits = 2048;
constexpr int kMaxRsaBits = 8192;
// An inlined (identity multihash) peer ID holds keys of at most this many bytes.
constexpr std::size_t kMaxInlineKeyLen = 42;
constexpr std::uint8_t kMultihashIdentity = 0x00;

}  // namespace

struct PublicKey::Impl {
  PkeyPtr pkey;
};

struct KeyPair::Impl {
  PkeyPtr pkey;
};

std::string_view KeyTypeName(KeyType t) {
  switch (t) {
    case KeyType::kRsa: return "RSA";
    case KeyType::kEd25519: return "Ed25519";
    case KeyType::kSecp256k1: return "Secp256k1";
    case KeyType::kEcdsa: return "ECDSA";
  }
  // An enum made by a cast can hold a number that no case names; such a value ends here.
  return "unknown";
}

namespace {

// A PKIX (SubjectPublicKeyInfo DER) key of the given OpenSSL algorithm name.
core::Result<PkeyPtr> parsePkix(std::span<const std::uint8_t> der, const char* alg) {
  // d2i_PUBKEY moves p past the bytes it consumed, and the trailing-bytes check depends on that.
  const unsigned char* p = der.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return core::Fail(std::string("invalid ") + alg + " public key encoding");
  // The input is kept verbatim and feeds the peer ID, so tolerated extra bytes would give one key
  // many IDs. A 294-byte RSA key with one byte appended leaves p one short of the end and is
  // refused.
  if (p != der.data() + der.size()) return core::Fail(std::string("trailing bytes after ") + alg + " public key");
  // The DER names its own algorithm, which must agree with the type the sender declared; an EC key
  // declared as RSA stops here.
  if (!EVP_PKEY_is_a(key.get(), alg)) return core::Fail(std::string("public key is not an ") + alg + " key");
  return key;
}

core::Result<PkeyPtr> parseSecp256k1(std::span<const std::uint8_t> point) {
  // A compressed point is a prefix byte and a 32-byte X, 33 in all; an uncompressed one adds a
  // 32-byte Y, giving 65.
  if (point.size() != 33 && point.size() != 65) return core::Fail("invalid Secp256k1 public key length");
  // ImportEcPoint hands over ownership, and its null result covers both a bad encoding and a point
  // off the curve.
  PkeyPtr key(ImportEcPoint("secp256k1", point));
  if (!key) return core::Fail("invalid Secp256k1 public key");
  return key;
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// An Ed25519 public key from its 32 raw bytes, as EVP_PKEY_new_raw_public_key makes it
// (that function also imports the bytes through EVP_PKEY_fromdata) but without looking
// up the key type's implementation on every call: each thread keeps one import context.
// Peers' keys arrive several times per connection (certificate, identify, signed record).
EVP_PKEY* newEd25519(std::span<const std::uint8_t> raw) {
  // Thread-local because an OpenSSL context must not be used by two threads at once. One
  // initialisation serves all later imports on the thread.
  thread_local std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx = [] {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> c(EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr));
    if (c && EVP_PKEY_fromdata_init(c.get()) != 1) c.reset();
    return c;
  }();
  // If the set-up failed, ctx stays null for the life of the thread, and each call takes this
  // slower but equivalent way.
  if (!ctx) return EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
  // OSSL_PARAM holds a plain pointer to raw rather than a copy, and has no const form; the import
  // only reads through it.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(raw.data()), raw.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* out = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    EVP_PKEY_free(out);
    return nullptr;
  }
  return out;
}

}  // namespace

core::Result<PublicKey> PublicKey::FromEd25519(std::span<const std::uint8_t> raw) {
  return FromTypeAndData(KeyType::kEd25519, raw);
}

// The single gate for public keys: each case must leave impl->pkey set or return an error. A new
// key type needs a case here, a name in KeyTypeName and a look at the digest choice in Verify.
core::Result<PublicKey> PublicKey::FromTypeAndData(KeyType type, std::span<const std::uint8_t> data) {
  auto impl = std::make_shared<Impl>();
  switch (type) {
    case KeyType::kEd25519: {
      if (data.size() != kEd25519Len) return core::Fail("invalid Ed25519 public key length " + std::to_string(data.size()));
      impl->pkey.reset(newEd25519(data));
      if (!impl->pkey) return core::Fail("invalid Ed25519 public key");
      break;
    }
    case KeyType::kRsa: {
      auto k = parsePkix(data, "RSA");
      if (!k) return std::unexpected(k.error());
      // The size is known only after parsing, so it is checked on the parsed key and not on the
      // length of the encoding.
      int bits = EVP_PKEY_get_bits(k->get());
      if (bits < kMinRsaBits) return core::Fail("RSA public key too small: " + std::to_string(bits) + " bits");
      if (bits > kMaxRsaBits) return core::Fail("RSA public key too large: " + std::to_string(bits) + " bits");
      impl->pkey = std::move(*k);
      break;
    }
    case KeyType::kEcdsa: {
      auto k = parsePkix(data, "EC");
      if (!k) return std::unexpected(k.error());
      // Only the named NIST curves that libp2p peers use; no explicit curve parameters.
      char group[64] = {0};
      std::size_t glen = 0;
      if (EVP_PKEY_get_utf8_string_param(k->get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1)
        return core::Fail("ECDSA public key without a named curve");
      std::string_view g(group, glen);
      // OpenSSL may report a curve by either of its names, so both are listed. secp256k1 is
      // refused here, as it has a key type of its own.
      if (g != "prime256v1" && g != "P-256" && g != "secp384r1" && g != "P-384" && g != "secp521r1" && g != "P-521")
        return core::Fail("unsupported ECDSA curve " + std::string(g));
      impl->pkey = std::move(*k);
      break;
    }
    case KeyType::kSecp256k1: {
      auto k = parseSecp256k1(data);
      if (!k) return std::unexpected(k.error());
      impl->pkey = std::move(*k);
      break;
    }
    default:
      // Callers cast numbers read from messages to KeyType, so values outside the enum do reach
      // this point.
      return core::Fail("unknown key type " + std::to_string(static_cast<int>(type)));
  }
  return PublicKey(type, std::vector<std::uint8_t>(data.begin(), data.end()), std::move(impl));
}

core::Result<PublicKey> PublicKey::Unmarshal(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxMarshalledPublicKey)
    return core::Fail("public key too long: " + std::to_string(bytes.size()) + " bytes");
  pb::PublicKey msg;
  // The partial parse does not insist on required fields, which lets the two checks below say
  // which one is absent.
  if (!msg.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return core::Fail("malformed public key message");
  if (!msg.has_type()) return core::Fail("public key of missing or unknown key type");
  if (!msg.has_data()) return core::Fail("public key without key data");
  const auto& d = msg.data();
  auto key = FromTypeAndData(static_cast<KeyType>(msg.type()),
                             std::span(reinterpret_cast<const std::uint8_t*>(d.data()), d.size()));
  if (!key) return std::unexpected(key.error());
  return key;
}

// Writes the stored bytes rather than encoding the OpenSSL key anew, so a parsed key keeps the
// exact key data it arrived with, and with it the same peer ID.
std::vector<std::uint8_t> PublicKey::Marshal() const {
  pb::PublicKey msg;
  msg.set_type(static_cast<pb::KeyType>(type_));
  msg.set_data(data_.data(), data_.size());
  std::vector<std::uint8_t> out(msg.ByteSizeLong());
  msg.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

core::Status PublicKey::Verify(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> sig) const {
  // A key object with no OpenSSL key behind it gives an error instead of a null dereference.
  if (!impl_ || !impl_->pkey) return core::Fail("empty public key");
  if (type_ == KeyType::kEd25519 && sig.size() != kEd25519SigLen)
    return core::Fail("invalid Ed25519 signature length " + std::to_string(sig.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return core::Fail("out of memory");
  // Ed25519 signs the message itself; the other schemes sign its SHA-256 digest
  // (RSA with PKCS#1 v1.5 padding, ECDSA and Secp256k1 with DER signatures).
  const EVP_MD* md = type_ == KeyType::kEd25519 ? nullptr : EVP_sha256();
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, impl_->pkey.get()) != 1)
    return core::Fail("cannot verify with " + std::string(KeyTypeName(type_)) + " key");
  // OpenSSL answers 0 for a mismatch and may answer a negative value for other errors; only 1 is
  // success, so both are refused.
  if (EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) != 1)
    return core::Fail("invalid " + std::string(KeyTypeName(type_)) + " signature");
  return {};
}

core::Result<KeyPair> KeyPair::GenerateEd25519() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* raw = nullptr;
  // The chain stops at the first failure and leaves raw null. The context is freed either way,
  // since its free function accepts null.
  bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &raw) == 1;
  EVP_PKEY_CTX_free(ctx);
  // Ownership is taken before ok is tested, so no path leaks the key.
  PkeyPtr key(raw);
  if (!ok || !key) return core::Fail("cannot generate Ed25519 key");
  std::uint8_t pub[kEd25519Len];
  // In the call below, len goes in as the capacity and comes out as the number of bytes written.
  std::size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1 || len != kEd25519Len)
    return core::Fail("cannot read Ed25519 public key");
  // Importing the public half anew gives the PublicKey an OpenSSL key without private material,
  // separate from the one kept for signing.
  auto pk = PublicKey::FromEd25519(pub);
  if (!pk) return std::unexpected(pk.error());
  auto impl = std::make_shared<Impl>();
  impl->pkey = std::move(key);
  return KeyPair(std::move(*pk), std::move(impl));
}

// The same seed gives the same key pair each time, which UnmarshalPrivate relies on to restore an
// identity.
core::Result<KeyPair> KeyPair::FromEd25519Seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kEd25519Len) return core::Fail("invalid Ed25519 seed length " + std::to_string(seed.size()));
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return core::Fail("invalid Ed25519 seed");
  std::uint8_t pub[kEd25519Len];
  std::size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1 || len != kEd25519Len)
    return core::Fail("cannot read Ed25519 public key");
  auto pk = PublicKey::FromEd25519(pub);
  if (!pk) return std::unexpected(pk.error());
  auto impl = std::make_shared<Impl>();
  impl->pkey = std::move(key);
  return KeyPair(std::move(*pk), std::move(impl));
}

std::vector<std::uint8_t> KeyPair::MarshalPrivate() const {
  std::uint8_t seed[kEd25519Len];
  std::size_t len = sizeof seed;
  EVP_PKEY_get_raw_private_key(impl_->pkey.get(), seed, &len);
  // The stored form is the 32-byte seed followed by the 32-byte public key, 64 bytes in all.
  std::string data(reinterpret_cast<const char*>(seed), len);
  data.append(reinterpret_cast<const char*>(public_.Data().data()), public_.Data().size());
  // A plain memset on an array about to go out of scope may be optimised away; this call is not.
  // The returned bytes still contain the seed, so the caller must keep them secret.
  OPENSSL_cleanse(seed, sizeof seed);
  pb::PrivateKey msg;
  msg.set_type(pb::Ed25519);
  msg.set_data(std::move(data));
  std::vector<std::uint8_t> out(msg.ByteSizeLong());
  msg.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

core::Result<KeyPair> KeyPair::UnmarshalPrivate(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxMarshalledPublicKey) return core::Fail("private key too long");
  pb::PrivateKey msg;
  if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return core::Fail("malformed private key message");
  if (msg.type() != pb::Ed25519) return core::Fail("unsupported private key type");
  const auto& d = msg.data();
  // libp2p stores the seed followed by the public key; a bare seed is accepted too.
  if (d.size() != kEd25519Len && d.size() != 2 * kEd25519Len) return core::Fail("invalid Ed25519 private key length");
  // The pair is derived from the seed alone; a stored public half is only compared with the
  // result, never used as the key.
  auto kp = FromEd25519Seed(std::span(reinterpret_cast<const std::uint8_t*>(d.data()), kEd25519Len));
  if (!kp) return kp;
  // A mismatch means the stored halves belong to different identities. The cast matters where char
  // is signed: a stored 0xff would read as -1 and never equal 255.
  if (d.size() == 2 * kEd25519Len &&
      !std::equal(kp->Public().Data().begin(), kp->Public().Data().end(), d.begin() + kEd25519Len,
                  [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
    return core::Fail("Ed25519 private key does not match its public key");
  return kp;
}

core::Result<std::vector<std::uint8_t>> KeyPair::Sign(std::span<const std::uint8_t> msg) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return core::Fail("out of memory");
  std::vector<std::uint8_t> sig(kEd25519SigLen);
  std::size_t len = sig.size();
  // No digest is named because Ed25519 hashes internally, matching the null digest in Verify. The
  // message therefore goes in as a whole in one call.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1)
    return core::Fail("cannot sign with Ed25519 key");
  sig.resize(len);
  return sig;
}

// The ID covers the marshalled message, key type included, and not the bare key bytes.
multiformats::PeerId ToPeerId(const PublicKey& key) { return multiformats::PeerId::FromPublicKey(key.Marshal()); }

PeerIdBytes PeerIdOf(const PublicKey& key) { return ToPeerId(key).ToBytes(); }

// Works only for keys short enough to sit in the ID itself. An Ed25519 key marshals to 36 bytes,
// so its ID is 0, 36 and those bytes, 38 in all. Longer keys such as RSA leave only a hash, from
// which the key cannot be recovered.
core::Result<PublicKey> PublicKeyFromPeerId(std::span<const std::uint8_t> id) {
  // The size test comes first so that id[0] and id[1] exist when they are read.
  if (id.size() < 2 || id[0] != kMultihashIdentity) return core::Fail("peer ID does not embed its public key");
  // The length is formally a varint, but values up to 42 fit in one byte, so comparing the byte
  // directly is exact. For the 38-byte ID, 36 must equal 38 - 2.
  if (id[1] != id.size() - 2 || id[1] > kMaxInlineKeyLen) return core::Fail("malformed identity multihash");
  return PublicKey::Unmarshal(id.subspan(2));
}

}  // namespace p2p::crypto
