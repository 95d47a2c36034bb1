/*
 * Makes short-lived self-signed certificates and replaces them by the clock, so that a client can
 * pin one by the hash of its DER bytes. ServerCert::Generate builds one through the lazily loaded
 * GnuTLS table and keeps its DER, hash, start time and credentials together. ServerCerts holds the
 * previous, current and next certificate under one mutex. There is no timer: its readers first
 * rotate to the time they are given.
 */
#include "p2p/quic/webtransport_cert.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "p2p/quic/gnutls_lib.hpp"

namespace p2p::quic {

namespace {

constexpr std::uint8_t kSha256Code = 0x12;

// Called only once Generate has seen the library loaded.
const detail::GnuTlsLib& Tls() { return *detail::GnuTls(); }

struct KeyGuard {
  gnutls_x509_privkey_t k = nullptr;
  ~KeyGuard() {
    if (k) Tls().gnutls_x509_privkey_deinit(k);
  }
};
struct CrtGuard {
  gnutls_x509_crt_t c = nullptr;
  ~CrtGuard() {
    if (c) Tls().gnutls_x509_crt_deinit(c);
  }
};

// Needs the loaded table for the error text, so a failed load is reported without it.
core::Error CertError(std::string_view step, int rv) {
  return core::Error(fmt::format("webtransport certificate: {}: {}", step, Tls().gnutls_strerror(rv)));
}

}  // namespace

Sha256 Sha256Of(std::span<const std::uint8_t> data) {
  Sha256 out{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::vector<std::uint8_t> CerthashMultihash(const Sha256& digest) {
  // The result is 34 bytes: 0x12, 0x20, then the digest.
  std::vector<std::uint8_t> out = {kSha256Code, static_cast<std::uint8_t>(digest.size())};
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

std::optional<Sha256> CerthashDigest(std::span<const std::uint8_t> multihash) {
  // The size is tested first, so that an empty input is never indexed.
  if (multihash.size() != 34 || multihash[0] != kSha256Code || multihash[1] != 32) return std::nullopt;
  Sha256 out{};
  std::copy(multihash.begin() + 2, multihash.end(), out.begin());
  return out;
}

core::Result<std::shared_ptr<const ServerCert>> ServerCert::Generate(SystemTime not_before) {
  auto loaded = detail::RequireGnuTls();
  if (!loaded) return core::Fail(loaded.error());
  const detail::GnuTlsLib& t = **loaded;
  KeyGuard key;
  CrtGuard crt;
  int rv = t.gnutls_x509_privkey_init(&key.k);
  if (rv == 0)
    rv = t.gnutls_x509_privkey_generate(key.k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv != 0) return core::Fail(CertError("key", rv));
  if ((rv = t.gnutls_x509_crt_init(&crt.c)) != 0) return core::Fail(CertError("init", rv));
  std::uint8_t serial[16];
  if (t.gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial) != 0)
    return core::Fail("webtransport certificate: no random");
  // A DER INTEGER is signed, so the top bit must be clear: 0x80 becomes 0x00 here and 0x01 below,
  // 0xfe ends as 0x7f.
  serial[0] &= 0x7f;
  serial[0] |= 0x01;  // positive, and no leading zero byte
  const auto nb = std::chrono::system_clock::to_time_t(not_before);
  const auto na = std::chrono::system_clock::to_time_t(not_before + kCertValidity);
  static constexpr char kName[] = "libp2p";
  // The chain stops at the first failure, whose code stays in rv. Signing comes last because the
  // signature covers the fields set before it; passing crt as its own issuer makes it self-signed.
  if ((rv = t.gnutls_x509_crt_set_version(crt.c, 3)) != 0 ||
      (rv = t.gnutls_x509_crt_set_serial(crt.c, serial, sizeof serial)) != 0 ||
      (rv = t.gnutls_x509_crt_set_activation_time(crt.c, nb)) != 0 ||
      (rv = t.gnutls_x509_crt_set_expiration_time(crt.c, na)) != 0 ||
      (rv = t.gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, kName, sizeof kName - 1)) != 0 ||
      (rv = t.gnutls_x509_crt_set_issuer_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, kName, sizeof kName - 1)) !=
          0 ||
      (rv = t.gnutls_x509_crt_set_key(crt.c, key.k)) != 0 ||
      // Chromium's certhash check does not parse a certificate without extensions.
      (rv = t.gnutls_x509_crt_set_basic_constraints(crt.c, 0, -1)) != 0 ||
      (rv = t.gnutls_x509_crt_set_key_usage(crt.c, GNUTLS_KEY_DIGITAL_SIGNATURE)) != 0 ||
      (rv = t.gnutls_x509_crt_sign2(crt.c, crt.c, key.k, GNUTLS_DIG_SHA256, 0)) != 0)
    return core::Fail(CertError("build", rv));
  gnutls_datum_t der{};
  if ((rv = t.gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_DER, &der)) != 0)
    return core::Fail(CertError("export", rv));
  std::shared_ptr<ServerCert> out(new ServerCert());
  out->der_.assign(der.data, der.data + der.size);
  (*t.free_memory)(der.data);
  out->hash_ = Sha256Of(out->der_);
  // Taken from nb, so that rotation counts from the whole second written in the certificate.
  out->not_before_ = std::chrono::system_clock::from_time_t(nb);
  gnutls_certificate_credentials_t cred = nullptr;
  if ((rv = t.gnutls_certificate_allocate_credentials(&cred)) != 0) return core::Fail(CertError("credentials", rv));
  // Stored before the next call, so that the destructor frees the credentials if it fails.
  out->cred_ = cred;
  if ((rv = t.gnutls_certificate_set_x509_key(cred, &crt.c, 1, key.k)) < 0)
    return core::Fail(CertError("credentials", rv));
  return std::shared_ptr<const ServerCert>(std::move(out));
}

ServerCert::~ServerCert() {
  if (cred_) Tls().gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(cred_));
}

core::Result<std::shared_ptr<ServerCerts>> ServerCerts::Make(SystemTime now) {
  std::shared_ptr<ServerCerts> out(new ServerCerts());
  auto cur = ServerCert::Generate(now - kClockSkew);
  if (!cur) return core::Fail(cur.error());
  // Periods overlap by a day. Made at day 0, 00:00, the first certificate ends on day 13 at 23:00;
  // the next starts on day 12 at 23:00 and takes over on day 13 at 00:00.
  auto next = ServerCert::Generate((*cur)->NotBefore() + kCertPeriod);
  if (!next) return core::Fail(next.error());
  out->current_ = std::move(*cur);
  out->next_ = std::move(*next);
  return out;
}

void ServerCerts::Rotate(SystemTime now) {
  // Asleep for longer than a period (or the clock jumped): start afresh.
  if (now >= current_->NotBefore() + 2 * kCertPeriod) {
    // Make fills a separate object with its own mutex, so calling it with mu_ held cannot
    // deadlock.
    auto fresh = Make(now);
    if (!fresh) return;  // keep serving what we have; the next call tries again
    previous_ = current_;
    current_ = (*fresh)->current_;
    next_ = (*fresh)->next_;
    return;
  }
  if (now < next_->NotBefore() + kClockSkew) return;
  // Made before anything moves, so a failure leaves all three in place and the next call retries.
  // One step is enough: counted from the current start, this runs before day 26, and the following
  // switch is due an hour after day 26.
  auto after = ServerCert::Generate(next_->NotBefore() + kCertPeriod);
  if (!after) return;
  previous_ = std::move(current_);
  current_ = std::move(next_);
  next_ = std::move(*after);
}

std::shared_ptr<const ServerCert> ServerCerts::Current(SystemTime now) {
  std::lock_guard lock(mu_);
  Rotate(now);
  // The caller's shared_ptr keeps this certificate alive through later rotations.
  return current_;
}

std::vector<Sha256> ServerCerts::Announced(SystemTime now) {
  std::lock_guard lock(mu_);
  Rotate(now);
  return {current_->Hash(), next_->Hash()};
}

std::vector<Sha256> ServerCerts::Known(SystemTime now) {
  std::lock_guard lock(mu_);
  Rotate(now);
  std::vector<Sha256> out = {current_->Hash(), next_->Hash()};
  // Null until the first switch, so the list grows from two hashes to three.
  if (previous_) out.push_back(previous_->Hash());
  return out;
}

}  // namespace p2p::quic
