#pragma once
// An elliptic-curve public key from its encoded point, as an OpenSSL key: the one import
// of peers' EC points, shared by the identity keys here and the TLS certificate check.
//
// Contract: ImportEcPoint returns a new key (the caller frees it) only when `point` (SEC 1,
// compressed or not) lies on `group`, an OpenSSL group name; else nullptr. Callers pass
// curves of cofactor 1 (secp256k1, P-256, P-384, P-521), where a point on the curve and
// not at infinity is all there is to check.
#include <openssl/evp.h>

#include <cstdint>
#include <span>

namespace p2p::crypto {

EVP_PKEY* ImportEcPoint(const char* group, std::span<const std::uint8_t> point);

}  // namespace p2p::crypto
