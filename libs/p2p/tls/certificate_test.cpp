#include "p2p/tls/certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "p2p/tls/testing.hpp"

namespace p2p::tls {
namespace {

using Clock = std::chrono::system_clock;
using testing::Fault;

struct CertificateTest : ::testing::Test {
  void SetUp() override {
    auto k = crypto::KeyPair::GenerateEd25519();
    ASSERT_TRUE(k);
    identity.emplace(std::move(*k));
  }
  core::Result<crypto::PublicKey> verify(const std::vector<std::uint8_t>& der, Clock::time_point at) {
    std::vector<std::vector<std::uint8_t>> chain{der};
    return VerifyChain(chain, at);
  }
  std::optional<crypto::KeyPair> identity;
  Clock::time_point now = Clock::now();
};

TEST_F(CertificateTest, GeneratedCertificateVerifiesToTheIdentityKey) {
  auto cert = Generate(*identity, now);
  ASSERT_TRUE(cert) << cert.error().Text();
  auto key = verify(cert->cert_der, now);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(crypto::PeerIdOf(*key), crypto::PeerIdOf(identity->Public()));

  // Valid from an hour before `now` (peers whose clocks run behind) for a long time.
  EXPECT_TRUE(verify(cert->cert_der, now - std::chrono::minutes(59)));
  EXPECT_TRUE(verify(cert->cert_der, now + std::chrono::hours(24 * 365 * 50)));
  EXPECT_FALSE(verify(cert->cert_der, now - std::chrono::minutes(61)));

  // A fresh ECDSA P-256 key per certificate, and the private key matches the certificate.
  auto again = Generate(*identity, now);
  ASSERT_TRUE(again);
  EXPECT_NE(again->key_der, cert->key_der);
  const unsigned char* p = cert->cert_der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert->cert_der.size()));
  p = cert->key_der.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(cert->key_der.size()));
  ASSERT_TRUE(x && p8);
  EVP_PKEY* priv = EVP_PKCS82PKEY(p8);
  ASSERT_TRUE(priv);
  EXPECT_TRUE(EVP_PKEY_is_a(priv, "EC"));
  EXPECT_EQ(X509_check_private_key(x, priv), 1);
  EVP_PKEY_free(priv);
  PKCS8_PRIV_KEY_INFO_free(p8);
  X509_free(x);
}

// A certificate that verified once is remembered: asking again, at other times and with
// altered bytes, gives the answers a first check would.
TEST_F(CertificateTest, RepeatedChecksAnswerAsTheFirst) {
  auto cert = Generate(*identity, now);
  ASSERT_TRUE(cert) << cert.error().Text();
  for (int round = 0; round < 2; ++round) {
    auto key = verify(cert->cert_der, now);
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_EQ(*key, identity->Public());
    auto early = verify(cert->cert_der, now - std::chrono::hours(2));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().Text(), "certificate: not yet valid");
    auto late = verify(cert->cert_der, now + std::chrono::hours(24 * 365 * 101));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Text(), "certificate: expired");
  }
  // One byte of the self-signature changed (the last byte of its last INTEGER, so still
  // DER): not the remembered certificate, and refused.
  auto altered = cert->cert_der;
  altered.back() ^= 0x01;
  for (int round = 0; round < 2; ++round) {
    auto r = verify(altered, now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "certificate: invalid self-signature");
  }
  // Faulty certificates answer the same every time (failures are never remembered).
  for (auto fault : {Fault::kForeignKeySignature, Fault::kExpired, Fault::kUnknownCriticalExtension}) {
    auto bad = testing::Make(*identity, now, fault);
    ASSERT_TRUE(bad) << testing::FaultName(fault);
    auto first = verify(bad->cert_der, now);
    auto second = verify(bad->cert_der, now);
    ASSERT_FALSE(first) << testing::FaultName(fault);
    ASSERT_FALSE(second) << testing::FaultName(fault);
    EXPECT_EQ(first.error().Text(), second.error().Text());
  }
}

TEST_F(CertificateTest, AcceptsCertificatesOfOtherBuilders) {
  // Built independently of Generate; the libp2p extension may be critical; negative
  // serial numbers and RSA certificate keys shorter than 1024 bits are accepted, and so
  // are the other key types that TLS 1.3 signs with.
  for (Fault f : {Fault::kNone, Fault::kCriticalExtension, Fault::kNegativeSerial, Fault::kRsa768CertKey,
                  Fault::kP384CertKey, Fault::kP521CertKey, Fault::kEd25519CertKey}) {
    SCOPED_TRACE(testing::FaultName(f));
    auto cert = testing::Make(*identity, now, f);
    ASSERT_TRUE(cert) << cert.error().Text();
    auto key = verify(cert->cert_der, now);
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_TRUE(*key == identity->Public());
  }
}

TEST_F(CertificateTest, AcceptsACertificateOfTheOpensslCommandLine) {
  // Made with `openssl req -x509` and `openssl pkeyutl` (critical libp2p extension, a
  // subject key identifier beside it), valid from 2026-12-16 for 100 years.
  std::ifstream f(TLS_SEED_CERT, std::ios::binary);
  std::vector<std::uint8_t> der((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(der.empty());
  const auto at = Clock::time_point(std::chrono::seconds(1893456000));  // 2030-01-01
  auto key = verify(der, at);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(key->Type(), crypto::KeyType::kEd25519);
  // The caller compares the identity with the peer it meant to reach: another identity's
  // certificate verifies just as well.
  EXPECT_NE(crypto::PeerIdOf(*key), crypto::PeerIdOf(identity->Public()));
}

TEST_F(CertificateTest, RefusesFaultyCertificates) {
  struct Case {
    Fault fault;
    const char* error;
  };
  const Case cases[] = {
      {Fault::kNoExtension, "certificate: missing libp2p extension"},
      {Fault::kTwoExtensions, "certificate: more than one libp2p extension"},
      {Fault::kGarbageExtension, "certificate: malformed libp2p extension"},
      {Fault::kExtensionTrailingBytes, "certificate: malformed libp2p extension"},
      {Fault::kForeignKeySignature, "certificate: libp2p extension signature: invalid Ed25519 signature"},
      {Fault::kWrongPrefix, "certificate: libp2p extension signature: invalid Ed25519 signature"},
      {Fault::kClaimedKeyType, "certificate: libp2p extension key: invalid EC public key encoding"},
      {Fault::kBadSelfSignature, "certificate: invalid self-signature"},
      {Fault::kExpired, "certificate: expired"},
      {Fault::kNotYetValid, "certificate: not yet valid"},
      {Fault::kUnknownCriticalExtension, "certificate: unknown critical extension 1.3.6.1.4.1.99999.1"},
      {Fault::kSecp256k1CertKey, "certificate: certificate key type not usable with TLS 1.3"},
      {Fault::kSha1Signature, "certificate: signature algorithm 1.2.840.10045.4.1 not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::FaultName(c.fault));
    auto cert = testing::Make(*identity, now, c.fault);
    ASSERT_TRUE(cert) << cert.error().Text();
    auto key = verify(cert->cert_der, now);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Text(), c.error);
  }
}

TEST_F(CertificateTest, RefusesChainsOtherThanOneCertificate) {
  auto cert = Generate(*identity, now);
  ASSERT_TRUE(cert);
  std::vector<std::vector<std::uint8_t>> none;
  auto r = VerifyChain(none, now);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "certificate: peer presented no certificate");
  std::vector<std::vector<std::uint8_t>> two{cert->cert_der, cert->cert_der};
  r = VerifyChain(two, now);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "certificate: expected exactly one certificate, got a chain of 2");
}

TEST_F(CertificateTest, RefusesMalformedDer) {
  auto cert = Generate(*identity, now);
  ASSERT_TRUE(cert);
  const auto& der = cert->cert_der;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  auto trailing = der;
  trailing.push_back(0);
  const Case cases[] = {
      {"empty", {}, "certificate: malformed X.509 certificate"},
      {"garbage", {0x30, 0x03, 0x02, 0x01}, "certificate: malformed X.509 certificate"},
      {"truncated", {der.begin(), der.end() - 10}, "certificate: malformed X.509 certificate"},
      {"half", {der.begin(), der.begin() + static_cast<long>(der.size() / 2)}, "certificate: malformed X.509 certificate"},
      {"trailing byte", trailing, "certificate: trailing bytes after the certificate"},
      {"huge", std::vector<std::uint8_t>(20000, 0x30), "certificate: too large: 20000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify(c.bytes, now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // A certificate key whose point is not on its curve: the last byte of the point's y
  // coordinate changed (the self-signature no longer matches either, but the key is
  // read first).
  const std::uint8_t p256_spki[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
  auto at = std::search(der.begin(), der.end(), std::begin(p256_spki), std::end(p256_spki));
  ASSERT_NE(at, der.end());
  auto off_curve = der;
  off_curve[static_cast<std::size_t>(at - der.begin()) + sizeof p256_spki + 63] ^= 0x01;
  auto r = verify(off_curve, now);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "certificate: invalid certificate key");

  // Every truncation is refused, none crashes.
  for (std::size_t n = 0; n < der.size(); n += 7) EXPECT_FALSE(verify({der.begin(), der.begin() + static_cast<long>(n)}, now));
}

TEST(SignedKey, RoundTripsAndReadsOnlyDer) {
  std::vector<std::uint8_t> key(300, 0xab), sig(64, 0xcd);
  auto der = EncodeSignedKey(key, sig);
  auto back = DecodeSignedKey(der);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->public_key, key);
  EXPECT_EQ(back->signature, sig);

  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {0x30, 0x80, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00},  // indefinite length
      {0x30, 0x81, 0x04, 0x04, 0x00, 0x04, 0x00},        // long form for a short length
      {0x30, 0x04, 0x04, 0x00, 0x04, 0x00, 0x00},        // trailing byte
      {0x30, 0x06, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00},  // a third field
      {0x30, 0x04, 0x04, 0x00, 0x02, 0x00},              // INTEGER for the signature
      {0x30, 0x05, 0x04, 0x00, 0x04, 0x00},              // length beyond the input
      {0x30, 0x84, 0xff, 0xff, 0xff, 0xff},              // huge length
  };
  for (const auto& b : bad) EXPECT_FALSE(DecodeSignedKey(b));
}

}  // namespace
}  // namespace p2p::tls
