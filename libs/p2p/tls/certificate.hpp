#pragma once
// The libp2p TLS certificate: a self-signed X.509 certificate whose extension
// 1.3.6.1.4.1.53594.1.1 carries the host's identity key and that key's signature over
// "libp2p-tls-handshake:" followed by the certificate's public key (DER SubjectPublicKeyInfo).
// One module serves "/tls/1.0.0" on byte streams (OpenSSL) and QUIC (GnuTLS): both take
// the certificate and its key as DER and hand the peer's chain back as DER.
//
// Contracts:
//  - Generate makes a fresh ECDSA P-256 certificate key from the system's secure random
//    source for every call; the certificate is valid from an hour before `now` (clock
//    skew between peers) for 100 years, as libp2p hosts make them. Nothing is logged.
//  - VerifyChain is the check of outside input: it accepts exactly one certificate,
//    self-signed with the key it carries, valid at `now`, with exactly one libp2p
//    extension (critical or not) whose key parses and whose signature verifies, signed
//    with an algorithm that TLS 1.3 allows; any other critical extension is refused, except
//    basic constraints, key usage and extended key usage, which other hosts mark critical. It returns the peer's identity key. It never reads
//    more than the bytes given and fails with a clear text ("certificate: ...") otherwise.
//    A certificate that passed is remembered by its exact bytes (a bounded set shared by
//    all threads), so that a peer's repeated certificate is parsed and checked once; its
//    validity period is checked again on every call, so the answer never differs.
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "p2p/crypto/keys.hpp"

namespace p2p::tls {

inline constexpr std::string_view kExtensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";
// The ALPN protocol of libp2p TLS and libp2p QUIC.
inline constexpr std::string_view kAlpn = "libp2p";

struct Certificate {
  std::vector<std::uint8_t> cert_der;  // the X.509 certificate
  std::vector<std::uint8_t> key_der;   // its private key, PKCS#8 DER (never logged)
};

core::Result<Certificate> Generate(const crypto::KeyPair& identity, std::chrono::system_clock::time_point now);

// The content of the libp2p extension:
//   SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
// publicKey is the identity key in its protobuf form. Decode reads DER only (definite,
// shortest lengths, nothing after the sequence).
struct SignedKey {
  std::vector<std::uint8_t> public_key;
  std::vector<std::uint8_t> signature;
};
std::vector<std::uint8_t> EncodeSignedKey(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> signature);
core::Result<SignedKey> DecodeSignedKey(std::span<const std::uint8_t> der);

// `chain` as the peer presented it, leaf first.
core::Result<crypto::PublicKey> VerifyChain(std::span<const std::vector<std::uint8_t>> chain,
                                            std::chrono::system_clock::time_point now);

}  // namespace p2p::tls
