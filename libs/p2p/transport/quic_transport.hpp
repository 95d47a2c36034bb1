#pragma once
// The QUIC v1 transport: "/ip4|ip6/<ip>/udp/<port>/quic-v1". Each listen address opens
// one UDP socket; outgoing connections leave from the listening socket of the
// destination's family (port reuse, so peers see the address they can call back), with
// the source address that the route lookup gives towards the destination. Datagrams are
// handed to connections by their destination connection ID (p2p/quic/packet.hpp). QUIC
// brings its own security (libp2p TLS) and streams, so a connection is a MuxedConn
// itself; no upgrader.
//
// Contracts:
//  - Every method runs on the executor given at construction (the host's strand); the
//    socket read loops and connection timers are tasks of the given group, no threads.
//  - No segmentation offload and no ECN: every datagram is one sendto without ancillary
//    data. Socket buffers are enlarged where the system allows, silently otherwise.
//  - Sending never blocks: a datagram the socket cannot take now is dropped, and QUIC's
//    loss recovery resends it.
//  - Dial ends when its context ends, with an error that wraps the context's; the
//    handshake alone is also bounded by Limits::handshake_timeout.
//  - Bounded: at most kMaxHandshakes inbound handshakes at once per socket (a new one
//    pushes out the oldest, so stalled handshakes cannot keep honest peers out), and at
//    most kMaxAcceptQueue finished ones waiting for the host.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/tasks.hpp"
#include "p2p/conn/transport.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/quic/connection.hpp"

namespace p2p {

using udp = boost::asio::ip::udp;

inline constexpr std::size_t kMaxHandshakes = 64;
inline constexpr std::size_t kMaxAcceptQueue = 64;

// The endpoint of "/ip4|ip6/<ip>/udp/<port>/quic-v1" (nothing else after it).
std::optional<udp::endpoint> QuicEndpointOf(const multiformats::Multiaddr& addr);
// /ip4|ip6/<ip>/udp/<port>/quic-v1 of an endpoint (IPv4-mapped addresses as IPv4).
multiformats::Multiaddr QuicMultiaddr(const udp::endpoint& ep);

// A QUIC connection with ALPN "h3", for the WebTransport transport (webtransport.hpp),
// which runs HTTP/3 and the session over its streams of both kinds. RemotePeer() is
// empty: the certificate names no peer.
class QuicStreamHandle : public MuxedStream {
 public:
  virtual std::int64_t Id() const = 0;
};

class H3Conn : public MuxedConn {
 public:
  using StreamResult = core::Result<std::shared_ptr<QuicStreamHandle>>;
  virtual boost::asio::awaitable<StreamResult> OpenBidi(core::Context ctx) = 0;
  virtual boost::asio::awaitable<StreamResult> OpenUni(core::Context ctx) = 0;
  // The peer's next stream of that kind; an error once the connection ended.
  virtual boost::asio::awaitable<StreamResult> AcceptBidi() = 0;
  virtual boost::asio::awaitable<StreamResult> AcceptUni() = 0;
  // Why the connection ended (or "connection closed").
  virtual core::Error Why() const = 0;
  virtual udp::endpoint LocalEndpoint() const = 0;
  virtual udp::endpoint RemoteEndpoint() const = 0;
};

// The "h3" connections that arrive on a socket whose WebTransport side listens.
class H3Acceptor {
 public:
  virtual ~H3Acceptor() = default;
  // The next connection after its QUIC handshake; an error once closed.
  virtual boost::asio::awaitable<core::Result<std::shared_ptr<H3Conn>>> Accept() = 0;
  virtual udp::endpoint Bound() const = 0;
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
};

class QuicTransport : public Transport {
 public:
  // GnuTLS is loaded (quic/gnutls_lib.hpp) on the first dial or listen of the process,
  // whose error then says why it cannot be: a dial loads it on the blocking pool; Listen
  // and ListenH3, which cannot wait, on the calling thread. The libp2p certificate is
  // made here when GnuTLS is loaded already, else on that first dial or listen.
  static std::shared_ptr<QuicTransport> Make(boost::asio::any_io_executor ex, std::shared_ptr<core::TaskGroup> group,
                                             crypto::KeyPair identity, quic::Limits limits);
  ~QuicTransport() override;

  // Loads GnuTLS on the blocking pool when it is not loaded yet, so that the coroutine
  // (on an I/O thread) never waits for the loader itself; at once otherwise. The error
  // says why QUIC cannot run.
  static boost::asio::awaitable<core::Status> PrepareTls();

  bool CanDial(const multiformats::Multiaddr& addr) const override;
  bool CanListen(const multiformats::Multiaddr& addr) const override;
  boost::asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> Dial(core::Context ctx,
                                                                     multiformats::Multiaddr addr,
                                                                     multiformats::PeerId expected) override;
  // Errors in the socket layer's form ("listen udp4 192.0.2.7:0: bind: cannot assign
  // requested address").
  core::Result<std::shared_ptr<Listener>> Listen(const multiformats::Multiaddr& addr) override;
  // Closes every socket and connection.
  void Close() override;

  // WebTransport's side of the sockets. ListenH3 offers ALPN "h3" (with `certs`) on the
  // socket that a QUIC listen address already opened for the same IP and port (port 0:
  // any port of that IP), so that both share one port; otherwise it opens one.
  core::Result<std::shared_ptr<H3Acceptor>> ListenH3(const udp::endpoint& bind,
                                                     std::shared_ptr<quic::ServerCerts> certs);
  // A QUIC connection with ALPN "h3", its server certificate checked by hash only.
  boost::asio::awaitable<core::Result<std::shared_ptr<H3Conn>>> DialH3(core::Context ctx, udp::endpoint remote,
                                                                      quic::H3Dial h3);

  struct Endpoint;

 private:
  QuicTransport(boost::asio::any_io_executor ex, std::shared_ptr<core::TaskGroup> group, crypto::KeyPair identity,
                quic::Limits limits);
  // The credentials of every connection, made on the first call that succeeds.
  core::Result<std::shared_ptr<const quic::Credentials>> Cred();
  core::Result<std::shared_ptr<Endpoint>> Open(const udp::endpoint& bind, bool listening);
  core::Result<std::shared_ptr<Endpoint>> ForDial(const udp::endpoint& remote);
  boost::asio::awaitable<core::Result<std::shared_ptr<H3Conn>>> DialQuic(core::Context ctx, udp::endpoint remote,
                                                                        multiformats::PeerId expected,
                                                                        std::optional<quic::H3Dial> h3);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<core::TaskGroup> group_;
  const crypto::KeyPair identity_;
  std::mutex cred_mu_;  // Listen may run off the executor (host creation)
  std::shared_ptr<const quic::Credentials> cred_;
  quic::Limits limits_;
  std::vector<std::shared_ptr<Endpoint>> endpoints_;
  bool closed_ = false;
};

}  // namespace p2p
