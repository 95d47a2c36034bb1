/*
 * Builds self-signed X.509 certificates with OpenSSL that carry an identity's signed-key
 * extension, each varied or spoiled in the one way the caller picks. Make generates a fresh
 * certificate key, has the identity sign the prefix plus that key, wraps the result in an
 * extension, fills in the certificate and then signs it. A fault is a small branch at the step it
 * concerns, so the other steps run as for a fault-free certificate.
 */
#include "p2p/tls/testing.hpp"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>

namespace p2p::tls::testing {
namespace {

// One deleter for the OpenSSL types used here: the pointer type picks the matching free function,
// so each early return in Make releases what was built so far.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
  void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// DER of the key's SubjectPublicKeyInfo, in the two passes of OpenSSL's i2d functions: a null
// output asks for the length, the second call writes. It writes through a separate pointer because
// i2d moves it past the end. A failed length call gives an empty vector.
std::vector<std::uint8_t> spkiOf(EVP_PKEY* key) {
  int n = i2d_PUBKEY(key, nullptr);
  std::vector<std::uint8_t> out(n > 0 ? static_cast<std::size_t>(n) : 0);
  unsigned char* p = out.data();
  if (n > 0) i2d_PUBKEY(key, &p);
  return out;
}

// Appends one extension with `value` as its octet string. The 1 passed to OBJ_txt2obj accepts only
// dotted numeric OIDs, not names. OpenSSL copies the data at each step, X509_add_ext included, so
// the local owners still free their own objects.
bool addExtension(X509* cert, const char* oid, bool critical, const std::vector<std::uint8_t>& value) {
  Ptr<ASN1_OBJECT> obj(OBJ_txt2obj(oid, 1));
  Ptr<ASN1_OCTET_STRING> data(ASN1_OCTET_STRING_new());
  if (!obj || !data || ASN1_OCTET_STRING_set(data.get(), value.data(), static_cast<int>(value.size())) != 1) return false;
  Ptr<X509_EXTENSION> ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), critical ? 1 : 0, data.get()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

std::string_view FaultName(Fault f) {
  switch (f) {
    case Fault::kNone: return "none";
    case Fault::kCriticalExtension: return "critical extension";
    case Fault::kNegativeSerial: return "negative serial";
    case Fault::kRsa768CertKey: return "768-bit RSA certificate key";
    case Fault::kP384CertKey: return "P-384 certificate key";
    case Fault::kP521CertKey: return "P-521 certificate key";
    case Fault::kEd25519CertKey: return "Ed25519 certificate key";
    case Fault::kNoExtension: return "no extension";
    case Fault::kTwoExtensions: return "two extensions";
    case Fault::kGarbageExtension: return "garbage extension";
    case Fault::kExtensionTrailingBytes: return "extension trailing bytes";
    case Fault::kForeignKeySignature: return "foreign key signature";
    case Fault::kWrongPrefix: return "wrong prefix";
    case Fault::kClaimedKeyType: return "claimed key type";
    case Fault::kBadSelfSignature: return "bad self-signature";
    case Fault::kExpired: return "expired";
    case Fault::kNotYetValid: return "not yet valid";
    case Fault::kUnknownCriticalExtension: return "unknown critical extension";
    case Fault::kSecp256k1CertKey: return "secp256k1 certificate key";
    case Fault::kSha1Signature: return "SHA-1 signature";
  }
  return "?";
}

core::Result<Certificate> Make(const crypto::KeyPair& identity, std::chrono::system_clock::time_point now, Fault fault) {
  const char* curve = fault == Fault::kSecp256k1CertKey ? "secp256k1"
                      : fault == Fault::kP384CertKey    ? "P-384"
                      : fault == Fault::kP521CertKey    ? "P-521"
                                                        : "P-256";
  // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so the explicit type
  // matters: a plain int could have the wrong width.
  Ptr<EVP_PKEY> key(fault == Fault::kRsa768CertKey     ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{768})
                    : fault == Fault::kEd25519CertKey ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  Ptr<EVP_PKEY> other(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key || !other) return core::Fail("test certificate: keygen failed");

  // The signed message: the prefix and the certificate key, unless the fault says otherwise.
  std::string prefix(fault == Fault::kWrongPrefix ? "" : kSignaturePrefix);
  std::vector<std::uint8_t> msg(prefix.begin(), prefix.end());
  // For the foreign-key fault the signature is genuine but covers a key that is not in the
  // certificate, which shows only when it is checked against the certificate's own key.
  auto spki = spkiOf(fault == Fault::kForeignKeySignature ? other.get() : key.get());
  msg.insert(msg.end(), spki.begin(), spki.end());
  auto sig = identity.Sign(msg);
  if (!sig) return std::unexpected(sig.error());
  auto pub = identity.Public().Marshal();
  // Changed after signing, so the signature and the key bytes stay those of the real identity and
  // only the type is false.
  if (fault == Fault::kClaimedKeyType) pub[1] = static_cast<std::uint8_t>(crypto::KeyType::kEcdsa);  // field 1, the type
  auto value = EncodeSignedKey(pub, *sig);
  if (fault == Fault::kGarbageExtension) value = {0x04, 0x03, 'a', 'b', 'c'};
  if (fault == Fault::kExtensionTrailingBytes) value.push_back(0);

  Ptr<X509> cert(X509_new());
  std::time_t from = std::chrono::system_clock::to_time_t(now - std::chrono::hours(1));
  long days = 365;
  // Both ends of the validity are counted from `from`: starting 48 hours back and lasting 1 day,
  // it ended 24 hours before `now`.
  if (fault == Fault::kExpired) {
    from = std::chrono::system_clock::to_time_t(now - std::chrono::hours(48));
    days = 1;
  }
  if (fault == Fault::kNotYetValid) from = std::chrono::system_clock::to_time_t(now + std::chrono::hours(24));
  // The chain stops at the first step that fails, and a null cert skips them all. The issuer is
  // copied from the subject, so the subject name must be set first.
  bool ok = cert && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), fault == Fault::kNegativeSerial ? -5 : 1) == 1 &&
            X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("test"), -1, -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1 &&
            X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &from) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, &from) != nullptr &&
            X509_set_pubkey(cert.get(), key.get()) == 1;
  if (ok && fault != Fault::kNoExtension)
    ok = addExtension(cert.get(), std::string(kExtensionOid).c_str(), fault == Fault::kCriticalExtension, value);
  if (ok && fault == Fault::kTwoExtensions) ok = addExtension(cert.get(), std::string(kExtensionOid).c_str(), false, value);
  if (ok && fault == Fault::kUnknownCriticalExtension) ok = addExtension(cert.get(), "1.3.6.1.4.1.99999.1", true, {0x05, 0x00});
  if (!ok) return core::Fail("test certificate: build failed");
  // Ed25519 signs the message itself, without a separate digest.
  const EVP_MD* md = fault == Fault::kSha1Signature    ? EVP_sha1()
                     : fault == Fault::kEd25519CertKey ? nullptr
                                                       : EVP_sha256();
  // The signature covers the whole certificate body, so every field and extension must be in place
  // by now. X509_sign returns the signature's size, hence the test for a positive value.
  if (X509_sign(cert.get(), key.get(), md) <= 0) return core::Fail("test certificate: sign failed");

  Certificate out;
  int n = i2d_X509(cert.get(), nullptr);
  out.cert_der.resize(static_cast<std::size_t>(n));
  unsigned char* p = out.cert_der.data();
  i2d_X509(cert.get(), &p);
  // The last byte of the DER is the last byte of the signature's s value: flipping it
  // keeps the encoding valid and the signature wrong.
  if (fault == Fault::kBadSelfSignature) out.cert_der.back() ^= 0x01;
  // The certificate's private key as unencrypted PKCS#8. A failed conversion leaves n at 0 and
  // ends in the error below.
  Ptr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key.get()));
  n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr) : 0;
  if (n <= 0) return core::Fail("test certificate: key encoding failed");
  out.key_der.resize(static_cast<std::size_t>(n));
  p = out.key_der.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);
  return out;
}

}  // namespace p2p::tls::testing
