#pragma once
// The self-signed certificates of the WebTransport listener, which browsers accept by
// their SHA-256 hash (the "/certhash/..." components of our addresses) instead of a
// chain to a trusted root. They are not the libp2p certificate: they carry no identity;
// the Noise handshake inside the session authenticates the peer.
//
// Contracts:
//  - Every certificate has a fresh ECDSA P-256 key (the system's secure random source)
//    and is valid for exactly kCertValidity (browsers refuse hashes of certificates valid
//    for longer than 14 days).
//  - Rotation: certificate k is valid from T0 - kClockSkew + k * kCertPeriod. We serve
//    the current one and keep the next one made; we switch to the next once it has been
//    valid for kClockSkew, so the one we serve is valid at both ends even with clocks an
//    hour apart. Announced hashes: current and next (an address handed out before a
//    switch still names the certificate served after it). The Noise extension also
//    names the previous certificate, as addresses seen shortly before a switch may.
//  - Not thread-safe: one owner (the host's strand) calls it.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace p2p::quic {

using SystemTime = std::chrono::system_clock::time_point;

inline constexpr std::chrono::hours kCertValidity{14 * 24};
inline constexpr std::chrono::hours kCertPeriod{13 * 24};
inline constexpr std::chrono::hours kClockSkew{1};

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 Sha256Of(std::span<const std::uint8_t> data);
// The multihash (sha2-256) of a certificate hash, as a "/certhash/" component holds it.
std::vector<std::uint8_t> CerthashMultihash(const Sha256& digest);
// The SHA-256 digest a "/certhash/" multihash names; nothing for another hash function.
std::optional<Sha256> CerthashDigest(std::span<const std::uint8_t> multihash);

// One self-signed certificate with its GnuTLS credentials.
class ServerCert {
 public:
  static core::Result<std::shared_ptr<const ServerCert>> Generate(SystemTime not_before);
  ~ServerCert();
  ServerCert(const ServerCert&) = delete;
  ServerCert& operator=(const ServerCert&) = delete;
  void* Native() const { return cred_; }  // gnutls_certificate_credentials_t
  const std::vector<std::uint8_t>& Der() const { return der_; }
  const Sha256& Hash() const { return hash_; }
  SystemTime NotBefore() const { return not_before_; }
  SystemTime NotAfter() const { return not_before_ + kCertValidity; }

 private:
  ServerCert() = default;
  void* cred_ = nullptr;
  std::vector<std::uint8_t> der_;
  Sha256 hash_{};
  SystemTime not_before_{};
};

// Safe from any thread: the handshakes of a listener ask for certificates on its strand,
// and its listen address, which names their hashes, is read from anywhere.
class ServerCerts {
 public:
  static core::Result<std::shared_ptr<ServerCerts>> Make(SystemTime now);
  // Switches certificates when due (making the next one); the one to serve at `now`.
  std::shared_ptr<const ServerCert> Current(SystemTime now);
  // Hashes announced in our addresses: current, next (after rotating as of `now`).
  std::vector<Sha256> Announced(SystemTime now);
  // Hashes named in the Noise extension: current, next, and the previous one if any.
  std::vector<Sha256> Known(SystemTime now);

 private:
  ServerCerts() = default;
  void Rotate(SystemTime now);  // with mu_ held

  std::mutex mu_;
  std::shared_ptr<const ServerCert> previous_, current_, next_;
};

}  // namespace p2p::quic
