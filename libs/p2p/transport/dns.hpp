#pragma once
// The DNS wrapper around the transports: an address whose first component is dns, dns4 or
// dns6 is resolved with the host's resolver (resolver.hpp; the probes give the host's
// ordinary resolver, not the fallback chain of the peer address resolution), and each
// resolved address is dialled, in the resolver's order, by the transport that can, until
// one connects. "/dnsaddr" names go through the same resolver before the dial
// (dnsaddr_expand.hpp). The host name stays in the address
// where a later layer needs it: after a /tls component as /sni/<name> (the TLS server
// name), and /wss becomes /tls/sni/<name>/ws.
//
// Contracts:
//  - Every call runs on the host's strand; the dial waits for the lookup only as long as
//    its context lives (a lookup cannot be interrupted; its late result is dropped).
//  - At most the first 16 addresses of a name are dialled.
//  - A resolved address that is private or loopback is dialled within `private_limit`
//    (and within the caller's context): the limit for a close address applies to the
//    address actually dialled, whatever the name looked like.
//  - Lookup errors read "lookup <name>: <cause>" ("no such host" for a name without an
//    address of the component's family).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "p2p/conn/transport.hpp"
#include "p2p/transport/resolver.hpp"

namespace p2p {

// `addr` with its leading DNS component replaced by `ip`, the name kept as described above.
multiformats::Multiaddr ResolvedAddr(const multiformats::Multiaddr& addr, const boost::asio::ip::address& ip,
                                     const std::string& name);

class DnsTransport : public Transport {
 public:
  // `inner`: the transports that dial the resolved addresses (it may hold this wrapper);
  // `resolver`: where names are looked up (unset: SystemAddrResolver()).
  DnsTransport(boost::asio::any_io_executor ex, const Transports& inner,
               std::chrono::milliseconds private_limit = std::chrono::milliseconds::max(),
               std::shared_ptr<NameResolver> resolver = nullptr);

  bool CanDial(const multiformats::Multiaddr& addr) const override;
  bool CanListen(const multiformats::Multiaddr&) const override { return false; }
  boost::asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> Dial(core::Context ctx,
                                                                     multiformats::Multiaddr addr,
                                                                     multiformats::PeerId expected) override;
  core::Result<std::shared_ptr<Listener>> Listen(const multiformats::Multiaddr& addr) override;

 private:
  boost::asio::awaitable<core::Result<std::vector<boost::asio::ip::address>>> Resolve(core::Context ctx,
                                                                                   std::string name, int family);

  boost::asio::any_io_executor ex_;
  const Transports& inner_;
  std::chrono::milliseconds private_limit_;
  std::shared_ptr<NameResolver> resolver_;
};

}  // namespace p2p
