#pragma once
// TCP transport of the peer host: listeners on system-chosen ports, and outgoing
// connections that leave from a listening port (SO_REUSEADDR + SO_REUSEPORT), with the
// source address that the route lookup gives towards the destination, so that peers see
// the address they can call back. When such a dial fails, an ordinary dial follows.
//
// Contracts:
//  - Every method runs on the executor given at construction (the host's strand).
//  - Dial ends when the context ends (the socket is closed, the error is the context's).
//  - Close() closes every listener; pending accepts end.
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

namespace p2p {

using tcp = boost::asio::ip::tcp;

// A TCP address this host dials: an IP or a DNS name, and a port.
struct TcpTarget {
  enum class Kind { kIp, kDns, kDns4, kDns6 } kind = Kind::kIp;
  boost::asio::ip::address ip;  // kIp
  std::string host;             // DNS kinds
  std::uint16_t port = 0;
};

// The target of "/ip4|ip6|dns|dns4|dns6/<x>/tcp/<port>" (nothing else after it).
std::optional<TcpTarget> TcpTargetOf(const multiformats::Multiaddr& addr);

// /ip4|ip6/<ip>/tcp/<port> of an endpoint (IPv4-mapped addresses as IPv4).
multiformats::Multiaddr TcpMultiaddr(const tcp::endpoint& ep);

// The endpoint of a listen address text "/ip4/<ip>/tcp/<port>" or "/ip6/<ip>/tcp/<port>".
core::Result<tcp::endpoint> ParseTcpListenAddr(const std::string& text);

// "dial tcp 1.2.3.4:5: connect: connection refused" and the like, in the socket layer's form.
std::string SocketOpError(std::string_view op, std::string_view net, const tcp::endpoint* local,
                          const tcp::endpoint& remote, std::string_view syscall, const boost::system::error_code& ec);

class TcpTransport {
 public:
  explicit TcpTransport(boost::asio::any_io_executor ex);

  // Opens a listener per address; success when at least one opened, else
  // "failed to listen on any addresses: [%s ...]".
  core::Status Listen(const std::vector<std::string>& addrs);
  // The bound endpoints of the open listeners (ports filled in).
  std::vector<tcp::endpoint> ListenEndpoints() const;
  std::vector<std::shared_ptr<tcp::acceptor>> Acceptors() const { return acceptors_; }

  // A connected socket to `remote`, from a listening port when possible.
  boost::asio::awaitable<core::Result<tcp::socket>> Dial(core::Context ctx, tcp::endpoint remote);

  void Close();

 private:
  // `why`, when given, receives the connect error.
  boost::asio::awaitable<core::Result<tcp::socket>> DialFrom(core::Context ctx, const tcp::endpoint* local,
                                                             tcp::endpoint remote, boost::system::error_code* why);

  boost::asio::any_io_executor ex_;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  std::vector<tcp::endpoint> bound_;
};

}  // namespace p2p
