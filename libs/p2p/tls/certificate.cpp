#include "p2p/tls/certificate.hpp"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "core/bytes_memo.hpp"
#include "p2p/crypto/ec_point.hpp"

namespace p2p::tls {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// The libp2p extension's OID, made on first use and only read afterwards (by any thread).
const ASN1_OBJECT* extensionOid() {
  static const ASN1_OBJECT* oid = OBJ_txt2obj(std::string(kExtensionOid).c_str(), 1);  // never freed
  return oid;
}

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
  const ASN1_OBJECT* ext_oid = extensionOid();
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
  ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, ext_oid, 0, ext_value.get()));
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

// A certificate's validity period, in seconds since the epoch.
struct Validity {
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
};

core::Status checkValidity(const Validity& v, std::chrono::system_clock::time_point now) {
  const std::int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (v.not_before > t) return fail("not yet valid");
  if (v.not_after <= t) return fail("expired");
  return {};
}

// Certificates that passed every check, by their exact DER bytes. A peer presents the
// same certificate on each of its connections (QUIC hosts make one per host), and
// parsing and checking it again costs more than the rest of a handshake's public-key
// work. Everything VerifyChain checks but the validity period depends on the bytes
// alone, so a hit gives the same answer as a full check once the period is checked
// again.
struct VerifiedCertificate {
  Validity validity;
  crypto::PublicKey key;
};
// Connections at once to distinct peers rarely exceed 64; a miss costs one full check.
using VerifiedCertificates = core::BytesMemo<VerifiedCertificate, 64>;

VerifiedCertificates& verified() {
  static auto* memo = new VerifiedCertificates();  // never destroyed: used until exit
  return *memo;
}

// One DER element: all its bytes (`tlv`) and its content.
struct Element {
  std::span<const std::uint8_t> tlv;
  std::span<const std::uint8_t> content;
};

std::optional<Element> readElement(std::span<const std::uint8_t>& in, std::uint8_t tag) {
  const auto start = in;
  auto content = readDer(in, tag);
  if (!content) return std::nullopt;
  return Element{start.first(start.size() - in.size()), *content};
}

// The fields of an X.509 certificate (RFC 5280, 4.1) that the check reads, as slices of
// its DER bytes. Splitting the certificate here and decoding each field on its own keeps
// OpenSSL from decoding the public key through its provider decoders, which costs more
// than the rest of the check together; each field is still decoded in full below.
struct CertificateFields {
  std::span<const std::uint8_t> tbs;              // TBSCertificate, what the signature covers
  std::span<const std::uint8_t> version;          // the INTEGER inside [0], or empty (v1)
  std::span<const std::uint8_t> serial;           // INTEGER
  std::span<const std::uint8_t> tbs_signature;    // AlgorithmIdentifier inside the TBS
  std::span<const std::uint8_t> issuer;           // Name
  std::span<const std::uint8_t> not_before;       // Time
  std::span<const std::uint8_t> not_after;        // Time
  std::span<const std::uint8_t> subject;          // Name
  std::span<const std::uint8_t> spki;             // SubjectPublicKeyInfo
  std::span<const std::uint8_t> extensions;       // Extensions inside [3], or empty
  std::span<const std::uint8_t> signature_alg;    // AlgorithmIdentifier
  std::span<const std::uint8_t> signature;        // BIT STRING
};

enum class SplitError { kMalformed, kTrailing };

// An EXPLICIT tag around exactly one element of tag `inner`: that element, whole.
std::optional<std::span<const std::uint8_t>> readExplicit(std::span<const std::uint8_t>& in, std::uint8_t outer,
                                                          std::uint8_t inner) {
  auto wrapper = readElement(in, outer);
  if (!wrapper) return std::nullopt;
  auto content = wrapper->content;
  auto element = readElement(content, inner);
  if (!element || !content.empty()) return std::nullopt;
  return element->tlv;
}

std::optional<Element> readTime(std::span<const std::uint8_t>& in) {
  constexpr std::uint8_t kUtcTime = 0x17, kGeneralizedTime = 0x18;
  if (!in.empty() && in[0] == kUtcTime) return readElement(in, kUtcTime);
  return readElement(in, kGeneralizedTime);
}

std::expected<CertificateFields, SplitError> splitCertificate(std::span<const std::uint8_t> der) {
  constexpr std::uint8_t kSequence = 0x30, kInteger = 0x02, kBitString = 0x03;
  constexpr std::uint8_t kVersionTag = 0xa0, kIssuerUidTag = 0x81, kSubjectUidTag = 0x82, kExtensionsTag = 0xa3;
  const auto malformed = std::unexpected(SplitError::kMalformed);
  auto in = der;
  auto cert = readElement(in, kSequence);
  if (!cert) return malformed;
  if (!in.empty()) return std::unexpected(SplitError::kTrailing);
  CertificateFields f;
  auto body = cert->content;
  auto tbs = readElement(body, kSequence);
  auto alg = readElement(body, kSequence);
  auto sig = readElement(body, kBitString);
  if (!tbs || !alg || !sig || !body.empty()) return malformed;
  f.tbs = tbs->tlv;
  f.signature_alg = alg->tlv;
  f.signature = sig->tlv;

  auto t = tbs->content;
  if (!t.empty() && t[0] == kVersionTag) {
    auto version = readExplicit(t, kVersionTag, kInteger);
    if (!version) return malformed;
    f.version = *version;
  }
  auto serial = readElement(t, kInteger);
  auto tbs_alg = readElement(t, kSequence);
  auto issuer = readElement(t, kSequence);
  auto validity = readElement(t, kSequence);
  auto subject = readElement(t, kSequence);
  auto spki = readElement(t, kSequence);
  if (!serial || !tbs_alg || !issuer || !validity || !subject || !spki) return malformed;
  f.serial = serial->tlv;
  f.tbs_signature = tbs_alg->tlv;
  f.issuer = issuer->tlv;
  f.subject = subject->tlv;
  f.spki = spki->tlv;
  auto times = validity->content;
  auto nb = readTime(times);
  auto na = readTime(times);
  if (!nb || !na || !times.empty()) return malformed;
  f.not_before = nb->tlv;
  f.not_after = na->tlv;
  // The unique identifiers ([1], [2]) are IMPLICIT BIT STRINGs that nothing here reads.
  if (!t.empty() && t[0] == kIssuerUidTag && !readElement(t, kIssuerUidTag)) return malformed;
  if (!t.empty() && t[0] == kSubjectUidTag && !readElement(t, kSubjectUidTag)) return malformed;
  if (!t.empty()) {
    auto extensions = readExplicit(t, kExtensionsTag, kSequence);
    if (!extensions) return malformed;
    f.extensions = *extensions;
  }
  if (!t.empty()) return malformed;
  return f;
}

// Decodes one field with an OpenSSL d2i function; it must take exactly the bytes given.
template <class T, void (*Free)(T*)>
std::unique_ptr<T, Deleter<T, Free>> decodeField(T* (*d2i)(T**, const unsigned char**, long),
                                                 std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<T, Deleter<T, Free>> v(d2i(nullptr, &p, static_cast<long>(der.size())));
  if (v && p != der.data() + der.size()) v.reset();
  return v;
}

using TypePtr = std::unique_ptr<ASN1_TYPE, Deleter<ASN1_TYPE, ASN1_TYPE_free>>;

void freeExtensions(X509_EXTENSIONS* exts) { sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free); }
using ExtensionsPtr = std::unique_ptr<X509_EXTENSIONS, Deleter<X509_EXTENSIONS, freeExtensions>>;

std::optional<std::int64_t> decodeTime(std::span<const std::uint8_t> der) {
  auto t = decodeField<ASN1_TIME, ASN1_TIME_free>(d2i_ASN1_TIME, der);
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t.get(), &tm) != 1) return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&tm));
}

// The certificate's key. ECDSA keys on the curves TLS 1.3 signs with are imported from
// their point directly; others go through OpenSSL's general decoder. Returns no key when
// the key is of a type TLS 1.3 does not sign with, and an error when it is malformed.
core::Result<PkeyPtr> certificateKey(std::span<const std::uint8_t> spki) {
  auto in = spki;
  auto outer = readElement(in, 0x30);
  if (!outer) return fail("malformed certificate key");
  auto fields = outer->content;
  auto alg_der = readElement(fields, 0x30);
  auto bits = readElement(fields, 0x03);
  if (!alg_der || !bits || !fields.empty()) return fail("malformed certificate key");
  auto alg = decodeField<X509_ALGOR, X509_ALGOR_free>(d2i_X509_ALGOR, alg_der->tlv);
  if (!alg) return fail("malformed certificate key");
  const ASN1_OBJECT* alg_oid = nullptr;
  int param_type = 0;
  const void* param = nullptr;
  X509_ALGOR_get0(&alg_oid, &param_type, &param, alg.get());
  if (OBJ_obj2nid(alg_oid) == NID_X9_62_id_ecPublicKey && param_type == V_ASN1_OBJECT) {
    const char* group = nullptr;
    switch (OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(param))) {
      case NID_X9_62_prime256v1: group = "prime256v1"; break;
      case NID_secp384r1: group = "secp384r1"; break;
      case NID_secp521r1: group = "secp521r1"; break;
      default: return PkeyPtr();  // a curve TLS 1.3 does not sign with
    }
    // BIT STRING: no unused bits, then the point.
    auto point = bits->content;
    if (point.size() < 2 || point[0] != 0) return fail("malformed certificate key");
    point = point.subspan(1);
    PkeyPtr key(crypto::ImportEcPoint(group, point));
    if (!key) return fail("invalid certificate key");
    return key;
  }
  const unsigned char* p = spki.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (!key || p != spki.data() + spki.size() || !allowedKey(key.get())) return PkeyPtr();
  return key;
}

// TBSCertificate bytes as an ASN.1 value that OpenSSL encodes back byte for byte, so
// that the signature is checked over exactly the bytes the peer signed.
TypePtr verbatim(std::span<const std::uint8_t> tlv) {
  TypePtr t(ASN1_TYPE_new());
  ASN1_STRING* s = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
  if (!t || !s || ASN1_STRING_set(s, tlv.data(), static_cast<int>(tlv.size())) != 1) {
    ASN1_STRING_free(s);
    return nullptr;
  }
  ASN1_TYPE_set(t.get(), V_ASN1_SEQUENCE, s);
  return t;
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
    if (auto v = checkValidity(hit->validity, now); !v) return std::unexpected(v.error());
    return std::move(hit->key);
  }
  auto fields = splitCertificate(der);
  if (!fields)
    return fail(fields.error() == SplitError::kTrailing ? "trailing bytes after the certificate" : "malformed X.509 certificate");
  const CertificateFields& f = *fields;
  // Every field the check does not use is still decoded, so that only a well-formed
  // certificate passes.
  auto sig_alg = decodeField<X509_ALGOR, X509_ALGOR_free>(d2i_X509_ALGOR, f.signature_alg);
  auto signature = decodeField<ASN1_BIT_STRING, ASN1_BIT_STRING_free>(d2i_ASN1_BIT_STRING, f.signature);
  ExtensionsPtr extensions;
  if (!f.extensions.empty()) extensions = decodeField<X509_EXTENSIONS, freeExtensions>(d2i_X509_EXTENSIONS, f.extensions);
  if (!sig_alg || !signature || (!f.extensions.empty() && !extensions) ||
      (!f.version.empty() && !decodeField<ASN1_INTEGER, ASN1_INTEGER_free>(d2i_ASN1_INTEGER, f.version)) ||
      !decodeField<ASN1_INTEGER, ASN1_INTEGER_free>(d2i_ASN1_INTEGER, f.serial) ||
      !decodeField<X509_ALGOR, X509_ALGOR_free>(d2i_X509_ALGOR, f.tbs_signature) ||
      !decodeField<X509_NAME, X509_NAME_free>(d2i_X509_NAME, f.issuer) ||
      !decodeField<X509_NAME, X509_NAME_free>(d2i_X509_NAME, f.subject))
    return fail("malformed X.509 certificate");

  // Validity at `now`.
  auto not_before = decodeTime(f.not_before);
  auto not_after = decodeTime(f.not_after);
  if (!not_before || !not_after) return fail("malformed validity period");
  const Validity validity{*not_before, *not_after};
  if (auto v = checkValidity(validity, now); !v) return std::unexpected(v.error());

  // Extensions: exactly one libp2p extension, no unknown critical one.
  const ASN1_OBJECT* libp2p_oid = extensionOid();
  if (!libp2p_oid) return fail("out of memory");
  const ASN1_OCTET_STRING* ext_data = nullptr;
  const int count = extensions ? sk_X509_EXTENSION_num(extensions.get()) : 0;
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(extensions.get(), i);
    const ASN1_OBJECT* obj = X509_EXTENSION_get_object(ext);
    if (OBJ_cmp(obj, libp2p_oid) == 0) {
      if (ext_data) return fail("more than one libp2p extension");
      ext_data = X509_EXTENSION_get_data(ext);
      continue;
    }
    if (X509_EXTENSION_get_critical(ext) && !knownCritical(OBJ_obj2nid(obj)))
      return fail("unknown critical extension " + oidText(obj));
  }
  if (!ext_data) return fail("missing libp2p extension");

  // The certificate is signed by its own key, with an algorithm that TLS 1.3 allows, named
  // the same inside and outside the signed part.
  auto cert_key = certificateKey(f.spki);
  if (!cert_key) return std::unexpected(cert_key.error());
  if (!*cert_key) return fail("certificate key type not usable with TLS 1.3");
  const ASN1_OBJECT* sig_oid = nullptr;
  X509_ALGOR_get0(&sig_oid, nullptr, nullptr, sig_alg.get());
  const int sig_nid = OBJ_obj2nid(sig_oid);
  if (!allowedSignature(sig_nid)) return fail("signature algorithm " + oidText(sig_oid) + " not allowed");
  auto tbs = verbatim(f.tbs);
  if (!tbs) return fail("out of memory");
  if (!std::ranges::equal(f.tbs_signature, f.signature_alg) ||
      ASN1_item_verify_ex(ASN1_ITEM_rptr(ASN1_ANY), sig_alg.get(), signature.get(), tbs.get(), nullptr,
                          cert_key->get(), nullptr, nullptr) != 1)
    return fail("invalid self-signature");

  // The extension: the identity key and its signature over the certificate's key.
  auto signed_key = DecodeSignedKey({ASN1_STRING_get0_data(ext_data), static_cast<std::size_t>(ASN1_STRING_length(ext_data))});
  if (!signed_key) return std::unexpected(core::Error::Wrap("certificate", signed_key.error()));
  auto identity = crypto::PublicKey::Unmarshal(signed_key->public_key);
  if (!identity) return std::unexpected(core::Error::Wrap("certificate: libp2p extension key", identity.error()));
  std::vector<std::uint8_t> msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), f.spki.begin(), f.spki.end());
  if (auto v = identity->Verify(msg, signed_key->signature); !v)
    return std::unexpected(core::Error::Wrap("certificate: libp2p extension signature", v.error()));
  verified().Add(der, {validity, *identity});
  return std::move(*identity);
}

}  // namespace p2p::tls
