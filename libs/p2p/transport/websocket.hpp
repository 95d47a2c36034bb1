#pragma once
// The WebSocket transport: "/ip4|ip6/<ip>/tcp/<port>/ws" (plain), and secure WebSocket as
// "/tcp/<port>/wss", "/tcp/<port>/tls/ws" and "/tcp/<port>/tls/sni/<name>/ws" (names are
// resolved by the DNS wrapper, dns.hpp, which keeps the name as /sni/<name>).
//
// A dial connects TCP, runs TLS for the secure forms, then the WebSocket opening
// handshake (GET / with the host as "Host"); binary messages then carry the connection's
// bytes as one byte stream, which the Upgrader secures and multiplexes as on TCP.
// Listeners take "/tcp/<port>/ws" and, once SetServerCert gave them a certificate, the
// secure "/tcp/<port>/tls/ws" (or "/tcp/<port>/wss"; either is announced as ".../tls/ws",
// the form libp2p peers dial as wss://<ip>:<port>), so that browser and js peers can dial
// us. A secure listener runs the TLS handshake as the server, then the WebSocket
// opening handshake, then the upgrade, all within the inbound upgrade's context.
//
// Secure WebSocket: the server certificate must chain to the system's trusted roots
// (OpenSSL's default paths, SSL_CERT_FILE and SSL_CERT_DIR honoured, read once per
// process) and name the /sni/ host (sent as SNI), or, without one, the IP address.
//
// Contracts:
//  - Every method runs on the executor given at construction (the host's strand).
//  - Dial ends when its context ends (the socket is closed, the error is the context's);
//    every wait of the dial (connect, TLS, HTTP upgrade) is bounded by it. The HTTP
//    reply of the upgrade is read into a fixed buffer (a few KiB), so a server sending
//    endless or huge headers fails at once.
//  - Dial errors name the failing step: the socket layer's form for the connect ("dial
//    tcp4 L->R: connect: connection refused"); "tls: failed to verify certificate:
//    <reason>", "remote error: tls: <alert>" or "tls: <reason>" for TLS; "websocket
//    handshake: HTTP <status> <reason>" for a refused upgrade, "websocket handshake:
//    <reason>" for any other broken reply.
//  - Once open, a read or write waiting when its context ends closes the connection (a
//    WebSocket cannot resume a cut message).
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "multiformats/multiaddr.hpp"
#include "p2p/conn/transport.hpp"
#include "p2p/transport/ws_server_cert.hpp"
#include "p2p/upgrade/upgrader.hpp"

namespace p2p {

struct WsServerTls;

// The parts of a WebSocket multiaddress the dial needs.
struct WsTarget {
  boost::asio::ip::tcp::endpoint endpoint;
  bool secure = false;
  // The /sni/ name (secure only); empty: verify the certificate against the IP address.
  std::string server_name;
};

// The target of "/ip4|ip6/<ip>/tcp/<port>/" followed by "ws", "wss", "tls/ws" or
// "tls/sni/<name>/ws" (nothing else after it).
std::optional<WsTarget> WsTargetOf(const multiformats::Multiaddr& addr);

class WebSocketTransport : public Transport {
 public:
  WebSocketTransport(boost::asio::any_io_executor ex, std::shared_ptr<const Upgrader> upgrader);
  ~WebSocketTransport() override;

  bool CanDial(const multiformats::Multiaddr& addr) const override;
  bool CanListen(const multiformats::Multiaddr& addr) const override;
  boost::asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> Dial(core::Context ctx,
                                                                     multiformats::Multiaddr addr,
                                                                     multiformats::PeerId expected) override;
  // Errors in the socket layer's form ("listen tcp4 192.0.2.7:0: bind: ..."); a secure
  // address without a server certificate is refused ("no certificate for secure
  // WebSocket listen address <addr>").
  core::Result<std::shared_ptr<Listener>> Listen(const multiformats::Multiaddr& addr) override;

  // The certificate of secure listeners (OpenSSL's server defaults, TLS 1.2 at least).
  // Fails, and changes nothing, when the chain or the key cannot be read or do not
  // belong together. Call it before Listen.
  core::Status SetServerCert(const WsServerCert& cert);

 private:
  struct Tls;
  boost::asio::awaitable<core::Result<Tls*>> TlsContext(core::Context ctx);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<const Upgrader> upgrader_;
  std::unique_ptr<Tls> tls_;  // made at the first secure dial
  std::shared_ptr<WsServerTls> server_tls_;  // set by SetServerCert
};

}  // namespace p2p
