#include "p2p/tls/certificate.hpp"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace p2p::tls {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// A peer's certificate larger than this is refused before parsing: a libp2p certificate
// with an 8192-bit RSA identity key stays well below 4 KiB.
constexpr std::size_t kMaxCertificate = 16 * 1024;
// Certificates are valid from this long before their creation, for peers whose clocks
// run behind ours.
constexpr std::chrono::hours kBackdate{1};
constexpr long kValidityDays = 100L * 365;

std::unexpected<core::Error> fail(std::string_view what) { return core::Fail("certificate: " + std::string(what)); }

// DER of an OpenSSL object through its i2d function.
template <class T>
std::vector<std::uint8_t> toDer(int (*i2d)(const T*, unsigned char**), const T* v) {
  int n = i2d(v, nullptr);
  if (n <= 0) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  if (i2d(v, &p) != n) return {};
  return out;
}

void appendDerLength(std::vector<std::uint8_t>& out, std::size_t len) {
  if (len < 0x80) {
    out.push_back(static_cast<std::uint8_t>(len));
    return;
  }
  std::uint8_t buf[sizeof(std::size_t)];
  int n = 0;
  for (std::size_t v = len; v; v >>= 8) buf[n++] = static_cast<std::uint8_t>(v & 0xff);
  out.push_back(static_cast<std::uint8_t>(0x80 | n));
  while (n) out.push_back(buf[--n]);
}

void appendDer(std::vector<std::uint8_t>& out, std::uint8_t tag, std::span<const std::uint8_t> content) {
  out.push_back(tag);
  appendDerLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

// Reads one DER element of tag `tag` from the front of `in` (definite, minimal length)
// and returns its content; `in` moves past it.
std::optional<std::span<const std::uint8_t>> readDer(std::span<const std::uint8_t>& in, std::uint8_t tag) {
  if (in.size() < 2 || in[0] != tag) return std::nullopt;
  std::size_t pos = 2;
  std::size_t len = in[1];
  if (len & 0x80) {
    std::size_t n = len & 0x7f;
    // 0x80 is the indefinite form, which DER does not allow; four length bytes are
    // far beyond any extension.
    if (n == 0 || n > 4 || in.size() < 2 + n || in[2] == 0) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = len << 8 | in[2 + i];
    if (len < 0x80) return std::nullopt;  // not the shortest form
    pos += n;
  }
  if (in.size() - pos < len) return std::nullopt;
  auto content = in.subspan(pos, len);
  in = in.subspan(pos + len);
  return content;
}

}  // namespace

// SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
std::vector<std::uint8_t> EncodeSignedKey(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> signature) {
  std::vector<std::uint8_t> body;
  appendDer(body, 0x04, public_key);
  appendDer(body, 0x04, signature);
  std::vector<std::uint8_t> out;
  appendDer(out, 0x30, body);
  return out;
}

core::Result<SignedKey> DecodeSignedKey(std::span<const std::uint8_t> der) {
  auto in = der;
  auto seq = readDer(in, 0x30);
  if (!seq || !in.empty()) return core::Fail("malformed libp2p extension");
  auto fields = *seq;
  auto key = readDer(fields, 0x04);
  if (!key) return core::Fail("malformed libp2p extension");
  auto sig = readDer(fields, 0x04);
  if (!sig || !fields.empty()) return core::Fail("malformed libp2p extension");
  return SignedKey{{key->begin(), key->end()}, {sig->begin(), sig->end()}};
}

core::Result<Certificate> Generate(const crypto::KeyPair& identity, std::chrono::system_clock::time_point now) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail("cannot generate certificate key");
  auto spki = toDer<EVP_PKEY>(i2d_PUBKEY, key.get());
  if (spki.empty()) return fail("cannot encode certificate key");

  std::vector<std::uint8_t> msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), spki.begin(), spki.end());
  auto sig = identity.Sign(msg);
  if (!sig) return std::unexpected(core::Error::Wrap("certificate", sig.error()));
  auto signed_key = EncodeSignedKey(identity.Public().Marshal(), *sig);

  X509Ptr cert(X509_new());
  if (!cert) return fail("out of memory");
  // A random positive 64-bit serial number, also the subject's serialNumber attribute,
  // so that two certificates of one host never share issuer and serial number.
  std::uint8_t serial_bytes[8];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return fail("no random bytes for the serial number");
  serial_bytes[0] &= 0x7f;
  BnPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  char* serial_text = serial ? BN_bn2dec(serial.get()) : nullptr;
  std::string serial_dec = serial_text ? serial_text : "";
  OPENSSL_free(serial_text);
  NamePtr name(X509_NAME_new());
  ObjPtr ext_oid(OBJ_txt2obj(std::string(kExtensionOid).c_str(), 1));
  OctetPtr ext_value(ASN1_OCTET_STRING_new());
  if (!serial || serial_dec.empty() || !name || !ext_oid || !ext_value) return fail("out of memory");

  std::time_t t = std::chrono::system_clock::to_time_t(now - kBackdate);
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            X509_NAME_add_entry_by_NID(name.get(), NID_serialNumber, MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(serial_dec.c_str()), -1, -1, 0) == 1 &&
            X509_set_subject_name(cert.get(), name.get()) == 1 && X509_set_issuer_name(cert.get(), name.get()) == 1 &&
            X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &t) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidityDays, 0, &t) != nullptr &&
            X509_set_pubkey(cert.get(), key.get()) == 1 &&
            ASN1_OCTET_STRING_set(ext_value.get(), signed_key.data(), static_cast<int>(signed_key.size())) == 1;
  if (!ok) return fail("cannot build certificate");
  ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, ext_oid.get(), 0, ext_value.get()));
  if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return fail("cannot add libp2p extension");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail("cannot sign certificate");

  Certificate out;
  out.cert_der = toDer<X509>(i2d_X509, cert.get());
  P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  if (p8) out.key_der = toDer<PKCS8_PRIV_KEY_INFO>(i2d_PKCS8_PRIV_KEY_INFO, p8.get());
  if (out.cert_der.empty() || out.key_der.empty()) return fail("cannot encode certificate");
  return out;
}

namespace {

// The signature algorithms of certificates that TLS 1.3 allows (RFC 8446, 4.2.3).
bool allowedSignature(int nid) {
  switch (nid) {
    case NID_ecdsa_with_SHA256:
    case NID_ecdsa_with_SHA384:
    case NID_ecdsa_with_SHA512:
    case NID_sha256WithRSAEncryption:
    case NID_sha384WithRSAEncryption:
    case NID_sha512WithRSAEncryption:
    case NID_rsassaPss:
    case NID_ED25519:
    case NID_ED448:
      return true;
    default:
      return false;
  }
}

// Critical extensions that X.509 defines for any end-entity certificate and that say
// nothing against a self-signed libp2p certificate; other libp2p hosts mark some of them
// critical.
bool knownCritical(int nid) {
  return nid == NID_basic_constraints || nid == NID_key_usage || nid == NID_ext_key_usage;
}

// Certificate keys that TLS 1.3 signs with: ECDSA on the curves of its signature
// schemes, RSA (PKCS#1 or PSS), Ed25519 and Ed448.
bool allowedKey(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "EC")) {
    char group[64] = {0};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len) != 1) return false;
    std::string_view g(group, len);
    return g == "prime256v1" || g == "secp384r1" || g == "secp521r1";
  }
  return EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS") || EVP_PKEY_is_a(key, "ED25519") ||
         EVP_PKEY_is_a(key, "ED448");
}

// The validity period of `cert` against `now`.
core::Status checkValidity(const X509* cert, std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  int nb = X509_cmp_time(X509_get0_notBefore(cert), const_cast<std::time_t*>(&t));
  int na = X509_cmp_time(X509_get0_notAfter(cert), const_cast<std::time_t*>(&t));
  if (nb == 0 || na == 0) return fail("malformed validity period");
  if (nb > 0) return fail("not yet valid");
  if (na < 0) return fail("expired");
  return {};
}

// Certificates that passed every check, by their exact DER bytes. A peer presents the
// same certificate on each of its connections (QUIC hosts make one per host), and
// parsing and checking it again costs more than the rest of a handshake's public-key
// work. Everything VerifyChain checks but the validity period depends on the bytes
// alone, so a hit gives the same answer as a full check once the period is checked
// again. Failures are never kept. Bounded (the oldest entry goes) and safe from any thread.
class VerifiedCertificates {
 public:
  struct Hit {
    X509Ptr cert;
    crypto::PublicKey key;
  };
  std::optional<Hit> Find(std::span<const std::uint8_t> der) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.der.size() == der.size() && std::equal(e.der.begin(), e.der.end(), der.begin());
    });
    if (it == entries_.end()) return std::nullopt;
    X509_up_ref(it->cert.get());
    return Hit{X509Ptr(it->cert.get()), it->key};
  }
  void Add(std::span<const std::uint8_t> der, const X509Ptr& cert, const crypto::PublicKey& key) {
    X509_up_ref(cert.get());
    Entry e{{der.begin(), der.end()}, X509Ptr(cert.get()), key};
    std::lock_guard lock(mu_);
    if (entries_.size() == kMaxEntries) entries_.pop_front();
    entries_.push_back(std::move(e));
  }

 private:
  // Connections at once to distinct peers rarely exceed this; a miss costs one full check.
  static constexpr std::size_t kMaxEntries = 64;
  struct Entry {
    std::vector<std::uint8_t> der;
    X509Ptr cert;
    crypto::PublicKey key;
  };
  std::mutex mu_;
  std::deque<Entry> entries_;
};

VerifiedCertificates& verified() {
  static auto* cache = new VerifiedCertificates();  // never destroyed: used until exit
  return *cache;
}

std::string oidText(const ASN1_OBJECT* obj) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n <= 0) return "?";
  return std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

}  // namespace

core::Result<crypto::PublicKey> VerifyChain(std::span<const std::vector<std::uint8_t>> chain,
                                            std::chrono::system_clock::time_point now) {
  if (chain.empty()) return fail("peer presented no certificate");
  if (chain.size() != 1)
    return fail("expected exactly one certificate, got a chain of " + std::to_string(chain.size()));
  const auto& der = chain[0];
  if (der.size() > kMaxCertificate) return fail("too large: " + std::to_string(der.size()) + " bytes");
  if (auto hit = verified().Find(der)) {
    if (auto v = checkValidity(hit->cert.get(), now); !v) return std::unexpected(v.error());
    return std::move(hit->key);
  }
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return fail("malformed X.509 certificate");
  if (p != der.data() + der.size()) return fail("trailing bytes after the certificate");

  // Validity at `now`.
  if (auto v = checkValidity(cert.get(), now); !v) return std::unexpected(v.error());

  // Extensions: exactly one libp2p extension, no unknown critical one.
  ObjPtr libp2p_oid(OBJ_txt2obj(std::string(kExtensionOid).c_str(), 1));
  if (!libp2p_oid) return fail("out of memory");
  const ASN1_OCTET_STRING* ext_data = nullptr;
  const int count = X509_get_ext_count(cert.get());
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert.get(), i);
    const ASN1_OBJECT* obj = X509_EXTENSION_get_object(ext);
    if (OBJ_cmp(obj, libp2p_oid.get()) == 0) {
      if (ext_data) return fail("more than one libp2p extension");
      ext_data = X509_EXTENSION_get_data(ext);
      continue;
    }
    if (X509_EXTENSION_get_critical(ext) && !knownCritical(OBJ_obj2nid(obj)))
      return fail("unknown critical extension " + oidText(obj));
  }
  if (!ext_data) return fail("missing libp2p extension");

  // The certificate is signed by its own key, with an algorithm that TLS 1.3 allows.
  EVP_PKEY* cert_key = X509_get0_pubkey(cert.get());
  if (!cert_key || !allowedKey(cert_key)) return fail("certificate key type not usable with TLS 1.3");
  const int sig_nid = X509_get_signature_nid(cert.get());
  if (!allowedSignature(sig_nid)) return fail("signature algorithm " + oidText(OBJ_nid2obj(sig_nid)) + " not allowed");
  if (X509_verify(cert.get(), cert_key) != 1) return fail("invalid self-signature");

  // The extension: the identity key and its signature over the certificate's key.
  auto signed_key = DecodeSignedKey({ASN1_STRING_get0_data(ext_data), static_cast<std::size_t>(ASN1_STRING_length(ext_data))});
  if (!signed_key) return std::unexpected(core::Error::Wrap("certificate", signed_key.error()));
  auto identity = crypto::PublicKey::Unmarshal(signed_key->public_key);
  if (!identity) return std::unexpected(core::Error::Wrap("certificate: libp2p extension key", identity.error()));
  auto spki = toDer<X509_PUBKEY>(i2d_X509_PUBKEY, X509_get_X509_PUBKEY(cert.get()));
  if (spki.empty()) return fail("cannot encode certificate key");
  std::vector<std::uint8_t> msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), spki.begin(), spki.end());
  if (auto v = identity->Verify(msg, signed_key->signature); !v)
    return std::unexpected(core::Error::Wrap("certificate: libp2p extension signature", v.error()));
  verified().Add(der, cert, *identity);
  return std::move(*identity);
}

}  // namespace p2p::tls
