#pragma once
// Peer address resolution: a peer address text to peer address records, resolving
// DNS-published addresses (dns, dns4, dns6, dnsaddr components) through the resolver
// chain.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "dnsaddr/dnsaddr.hpp"
#include "multiformats/addrinfo.hpp"
#include "multiformats/dnsaddr_records.hpp"
#include "multiformats/multiaddr.hpp"

namespace dnsaddr {

// Reads `text` in the first of three ways that parses:
//  1. a multiaddress ending with a p2p component: one record, no DNS asked;
//  2. a bare peer identity: one record without addresses;
//  3. a multiaddress (else its parse error): resolved with the process-wide resolver,
//     then grouped by identity. Every resolved address must end with p2p, else the
//     whole call fails with "invalid p2p multiaddr". Records come out in no fixed order.
// `ctx` carries cancellation and deadline into every DNS lookup.
boost::asio::awaitable<core::Result<std::vector<multiformats::AddrInfo>>> QueryMultiAddress(core::Context ctx,
                                                                                            std::string text);

// The same over a given resolver.
boost::asio::awaitable<core::Result<std::vector<multiformats::AddrInfo>>> QueryMultiAddressWith(
    Resolver& resolver, core::Context ctx, std::string text);

// Resolves the DNS components of `addr`, left to right, without recursion:
//  - dns / dns4 / dns6 H: the addresses of H (IPv4 only / IPv6 only / both; an
//    IPv4-mapped address counts as IPv4) as /ip4/... or /ip6/..., zones dropped;
//  - dnsaddr H: the "dnsaddr=" texts of the TXT records of "_dnsaddr.H" that parse as
//    multiaddresses; the components after dnsaddr are a suffix that a record must end
//    with (byte for byte) to count, and are not appended.
// Earlier results are combined with every resolved address (outer order: earlier
// results). A DNS component that yields nothing gives an empty list and no error; a
// lookup error ends the resolution with that error.
boost::asio::awaitable<core::Result<std::vector<multiformats::Multiaddr>>> ResolveMultiaddr(
    Resolver& resolver, core::Context ctx, multiformats::Multiaddr addr);

// The TXT texts of a dnsaddr lookup that count, in answer order (see ResolveMultiaddr).
using multiformats::DnsaddrRecords;

}  // namespace dnsaddr
