#pragma once
// The TCP transport: "/ip4|ip6/<ip>/tcp/<port>" (names are resolved by the DNS wrapper,
// dns.hpp). Listeners on system-chosen ports, and outgoing connections that leave from a
// listening port (SO_REUSEADDR + SO_REUSEPORT), with the source address that the route
// lookup gives towards the destination, so that peers see the address they can call
// back. When such a dial fails, an ordinary dial follows. The byte streams are upgraded
// by the Upgrader given at construction.
//
// Contracts:
//  - Every method runs on the executor given at construction (the host's strand).
//  - Dial ends when the context ends (the socket is closed, the error is the context's).
//  - Socket errors keep the socket layer's form ("dial tcp4 L->R: connect: connection
//    refused").
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "multiformats/multiaddr.hpp"
#include "p2p/conn/transport.hpp"
#include "p2p/upgrade/upgrader.hpp"

namespace p2p {

using tcp = boost::asio::ip::tcp;

// The endpoint of "/ip4|ip6/<ip>/tcp/<port>" (nothing else after it).
std::optional<tcp::endpoint> TcpEndpointOf(const multiformats::Multiaddr& addr);

// /ip4|ip6/<ip>/tcp/<port> of an endpoint (IPv4-mapped addresses as IPv4).
multiformats::Multiaddr TcpMultiaddr(const tcp::endpoint& ep);

class TcpTransport : public Transport {
 public:
  TcpTransport(boost::asio::any_io_executor ex, std::shared_ptr<const Upgrader> upgrader);

  bool CanDial(const multiformats::Multiaddr& addr) const override;
  bool CanListen(const multiformats::Multiaddr& addr) const override;
  boost::asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> Dial(core::Context ctx,
                                                                     multiformats::Multiaddr addr,
                                                                     multiformats::PeerId expected) override;
  // Errors in the socket layer's form ("listen tcp4 192.0.2.7:0: bind: cannot assign
  // requested address").
  core::Result<std::shared_ptr<Listener>> Listen(const multiformats::Multiaddr& addr) override;

  // A connected socket to `remote`, from a listening port when possible.
  boost::asio::awaitable<core::Result<tcp::socket>> DialSocket(core::Context ctx, tcp::endpoint remote);

 private:
  // `why`, when given, receives the connect error.
  boost::asio::awaitable<core::Result<tcp::socket>> DialFrom(core::Context ctx, const tcp::endpoint* local,
                                                             tcp::endpoint remote, boost::system::error_code* why);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<const Upgrader> upgrader_;
  std::vector<tcp::endpoint> bound_;  // of our listeners, for port reuse
};

}  // namespace p2p
