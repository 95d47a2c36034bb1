#pragma once
// The WebTransport transport: "/ip4|ip6/<ip>/udp/<port>/quic-v1/webtransport" with
// "/certhash/<multihash>" components (and "/sni/<name>" after quic-v1 when the address
// came from a DNS name). A session is HTTP/3 over QUIC (ALPN "h3", p2p/h3), opened with
// an extended CONNECT to "/.well-known/libp2p-webtransport?type=noise"; its first
// bidirectional stream carries a Noise XX handshake (dialler = initiator) whose
// responder names its certificate hashes in the webtransport_certhashes extension. After
// that every bidirectional stream of the session is one libp2p stream (no yamux).
//
// Listening shares the UDP socket of the QUIC listener of the same IP (QuicTransport::
// ListenH3): the server picks by ALPN, "libp2p" for QUIC and "h3" for WebTransport. The
// listener's certificates are self-signed ECDSA P-256, valid 14 days and rotated
// (p2p/quic/webtransport_cert.hpp); Addr() carries the hashes of the current and the
// next one.
//
// Contracts:
//  - Every call runs on the host's strand; tasks run in the given group.
//  - A dial fails with "webtransport: <cause>" where the cause is the QUIC handshake's
//    (a certificate hash that is none of the address's), the HTTP/3 layer's (refused
//    CONNECT with its status, malformed frames, a QPACK block that needs the dynamic
//    table, unusable SETTINGS) or Noise's (wrong peer, missing or wrong certhashes
//    extension). The connection is closed on every failure.
//  - Bounded: a session must be set up (CONNECT answered and Noise done) within
//    Limits::setup_timeout on both sides, besides the caller's context; a stream's prefix
//    must arrive within Limits::prefix_timeout, else the stream is reset.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/tasks.hpp"
#include "p2p/conn/transport.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/quic/webtransport_cert.hpp"
#include "p2p/transport/quic_transport.hpp"

namespace p2p {

struct WebTransportAddr {
  udp::endpoint endpoint;
  std::string sni;                                  // empty: none
  std::vector<quic::Sha256> certhashes;             // digests
  std::vector<std::vector<std::uint8_t>> multihashes;  // as in the address
};

// The parts of a dialable WebTransport address (at least one sha2-256 certhash, an
// optional trailing /p2p); nothing otherwise.
std::optional<WebTransportAddr> WebTransportAddrOf(const multiformats::Multiaddr& addr);

class WebTransportTransport : public Transport {
 public:
  struct Limits {
    // CONNECT and Noise: a handful of round trips; a peer slower than this stalls.
    std::chrono::milliseconds setup_timeout{10'000};
    // A stream's first bytes (its type and session id) come with its first packet.
    std::chrono::milliseconds prefix_timeout{10'000};
  };

  WebTransportTransport(boost::asio::any_io_executor ex, std::shared_ptr<core::TaskGroup> group,
                        crypto::KeyPair identity, std::shared_ptr<QuicTransport> quic, Limits limits);
  WebTransportTransport(boost::asio::any_io_executor ex, std::shared_ptr<core::TaskGroup> group,
                        crypto::KeyPair identity, std::shared_ptr<QuicTransport> quic)
      : WebTransportTransport(std::move(ex), std::move(group), std::move(identity), std::move(quic), Limits{}) {}

  bool CanDial(const multiformats::Multiaddr& addr) const override;
  bool CanListen(const multiformats::Multiaddr& addr) const override;
  boost::asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> Dial(core::Context ctx,
                                                                     multiformats::Multiaddr addr,
                                                                     multiformats::PeerId expected) override;
  core::Result<std::shared_ptr<Listener>> Listen(const multiformats::Multiaddr& addr) override;

  // The listener's certificates (made at the first Listen); null before.
  const std::shared_ptr<quic::ServerCerts>& Certs() const { return certs_; }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<core::TaskGroup> group_;
  crypto::KeyPair identity_;
  std::shared_ptr<QuicTransport> quic_;
  Limits limits_;
  std::shared_ptr<quic::ServerCerts> certs_;
};

}  // namespace p2p
