#pragma once
// Test-only: libp2p TLS certificates with one chosen fault each, built independently of
// Generate, for the tests of the verifier and for hostile TLS peers. Never linked into
// the service.
#include <chrono>
#include <string_view>

#include "core/error.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/tls/certificate.hpp"

namespace p2p::tls::testing {

enum class Fault {
  kNone,                      // a well-formed certificate
  kCriticalExtension,         // well-formed, the libp2p extension marked critical
  kNegativeSerial,            // well-formed, with a negative serial number
  kRsa768CertKey,             // well-formed, with a 768-bit RSA certificate key
  kP384CertKey,               // well-formed, with an ECDSA P-384 certificate key
  kP521CertKey,               // well-formed, with an ECDSA P-521 certificate key
  kEd25519CertKey,            // well-formed, with an Ed25519 certificate key
  kNoExtension,               // no libp2p extension
  kTwoExtensions,             // the libp2p extension twice
  kGarbageExtension,          // the extension's content is not a SignedKey
  kExtensionTrailingBytes,    // a SignedKey followed by a stray byte
  kForeignKeySignature,       // the identity signed another certificate key
  kWrongPrefix,               // the identity signed the key without the libp2p prefix
  kClaimedKeyType,            // the extension claims an ECDSA key but holds Ed25519 bytes
  kBadSelfSignature,          // the certificate's own signature is corrupted
  kExpired,                   // validity ended a day before `now`
  kNotYetValid,               // validity starts a day after `now`
  kUnknownCriticalExtension,  // an extra critical extension of an unknown OID
  kSecp256k1CertKey,          // certificate key on a curve that TLS 1.3 does not sign with
  kSha1Signature,             // certificate signed with ECDSA over SHA-1
};

std::string_view FaultName(Fault f);

core::Result<Certificate> Make(const crypto::KeyPair& identity, std::chrono::system_clock::time_point now, Fault fault);

}  // namespace p2p::tls::testing
