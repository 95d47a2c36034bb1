#pragma once
// The one resolver of the names in peer addresses: "/dns", "/dns4" and "/dns6" (the DNS
// wrapper, dns.hpp) and "/dnsaddr" (dnsaddr_expand.hpp) are all asked of the resolver the
// host is given (HostOptions::resolver). The host knows nothing of where the answers come
// from; the probes hand it the host's ordinary resolver of libs/dnsaddr.
//
// Contracts:
//  - Calls may come from the host's strand while others run; an implementation is safe
//    from any thread and never blocks the caller's thread.
//  - A lookup ends when its context ends (with the context's error); a blocking lookup
//    underneath may run on, and its late result is dropped.
//  - Errors read "lookup <name>: <cause>".
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/context.hpp"
#include "core/error.hpp"

namespace p2p {

class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // The addresses of `name` in the resolver's order; `family` is AF_INET, AF_INET6 or
  // AF_UNSPEC (both).
  virtual boost::asio::awaitable<core::Result<std::vector<boost::asio::ip::address>>> LookupIP(core::Context ctx,
                                                                                             std::string name,
                                                                                             int family) = 0;
  // One text per TXT record of `name`, its character-strings joined with no separator.
  virtual boost::asio::awaitable<core::Result<std::vector<std::string>>> LookupTXT(core::Context ctx,
                                                                                   std::string name) = 0;
};

// What a host uses when it is given no resolver: addresses from the system's resolver
// (core::LookupHost: getaddrinfo on the blocking pool); no TXT records, a "/dnsaddr" name
// fails with "lookup <name>: no TXT resolver given to the host".
std::shared_ptr<NameResolver> SystemAddrResolver();

}  // namespace p2p
