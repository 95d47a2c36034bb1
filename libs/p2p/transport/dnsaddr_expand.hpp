#pragma once
// "/dnsaddr" components in the addresses of a peer that is about to be dialled: the name's
// "_dnsaddr." TXT records are asked from the host's resolver (resolver.hpp) and replace
// the address, as other libp2p hosts do before a dial.
//
//  - "/dnsaddr/H" (the peer's own trailing /p2p/ already dropped): the records of H that
//    name this peer (trailing /p2p/ dropped) or no peer; records naming another peer are
//    left out.
//  - "/dnsaddr/H/p2p/R/p2p-circuit..." (a circuit address through relay R): the records of
//    H that end with /p2p/R, each followed by the rest of the address.
//  - A record that itself starts with /dnsaddr is resolved again, at most kMaxDnsaddrDepth
//    levels deep; at most kMaxDnsaddrResults addresses come out of one dial's expansion
//    and at most kMaxDnsaddrLookups names are asked.
//  - A lookup error, or a name that gives no usable record, is a failed address of the
//    dial report ("[/dnsaddr/H] lookup _dnsaddr.H: ...", "... no addresses for this peer").
//  - Each lookup is bounded by `lookup_limit` and by the dial's context.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "multiformats/multiaddr.hpp"
#include "multiformats/peer.hpp"
#include "p2p/transport/resolver.hpp"

namespace p2p {

inline constexpr std::size_t kMaxDnsaddrDepth = 4;
inline constexpr std::size_t kMaxDnsaddrResults = 100;
inline constexpr std::size_t kMaxDnsaddrLookups = 32;

// A dnsaddr address that gave nothing, and why (a line of the dial report).
struct UnresolvedAddr {
  std::string addr;
  std::string error;
};

struct ExpandedAddrs {
  std::vector<multiformats::Multiaddr> addrs;  // in the order given, each dnsaddr replaced by its records
  std::vector<UnresolvedAddr> errors;          // the dnsaddr addresses that gave nothing
};

// True when `addr` (or the relay part of a circuit address) starts with /dnsaddr.
bool NeedsDnsaddr(const multiformats::Multiaddr& addr);

boost::asio::awaitable<ExpandedAddrs> ExpandDnsaddrs(NameResolver& resolver, core::Context ctx,
                                                     multiformats::PeerId peer,
                                                     std::vector<multiformats::Multiaddr> addrs,
                                                     std::chrono::milliseconds lookup_limit);

}  // namespace p2p
