/*
 * Replaces the /dnsaddr addresses in a dial's list by the addresses found in the TXT records of
 * their names. ExpandDnsaddrs copies other addresses through, splits a circuit address into relay
 * part and rest, and calls Resolve, which recurses when a record is itself a /dnsaddr. One Budget
 * is passed by reference through the whole call, so its limits hold for all the addresses
 * together, not for each.
 */
#include "p2p/transport/dnsaddr_expand.hpp"

#include <algorithm>
#include <string>

#include "multiformats/addrinfo.hpp"
#include "multiformats/dnsaddr_records.hpp"

namespace p2p {
namespace asio = boost::asio;
using multiformats::Multiaddr;
using multiformats::PeerId;

namespace {

struct Budget {
  std::size_t lookups = 0;
  std::size_t results = 0;
};

// What one dnsaddr address resolves into.
struct Want {
  PeerId peer;            // records naming another peer are left out (empty: any)
  bool keep_p2p = false;  // keep the trailing /p2p/ (a relay's, in a circuit address)
};

bool StartsWithDnsaddr(const Multiaddr& a) {
  const auto* f = a.First();
  return f && f->Code() == multiformats::P_DNSADDR;
}

// Resolves `name` (starting with /dnsaddr) into `out`; the lookup error, if the name's own
// lookup failed. Deeper levels that fail only give nothing.
asio::awaitable<std::optional<std::string>> Resolve(NameResolver& resolver, core::Context ctx, Multiaddr name,
                                                    Want want, std::size_t depth, Budget& budget,
                                                    std::chrono::milliseconds limit, std::vector<Multiaddr>& out) {
  if (budget.lookups >= kMaxDnsaddrLookups) co_return std::string("too many dnsaddr lookups");
  ++budget.lookups;
  const std::string host = name.First()->Value();
  // The timeout is made per lookup, and the recursion below passes ctx rather than lookup.first,
  // so a nested name gets the full limit, not what its parent left over.
  auto lookup = core::WithTimeout(ctx, limit);
  core::CancelGuard guard(lookup.second);
  auto txts = co_await resolver.LookupTXT(lookup.first, "_dnsaddr." + host);
  if (!txts) co_return txts.error().Text();
  std::vector<Multiaddr> records = multiformats::DnsaddrRecords(*txts, name.Slice(1, name.Size()));
  for (auto& rec : records) {
    if (budget.results >= kMaxDnsaddrResults) break;
    if (StartsWithDnsaddr(rec)) {
      // The first name is at depth 0, so with a maximum of 4 the depths 0 to 3 are looked up and a
      // /dnsaddr record found at depth 3 is dropped. This also ends names that point at each
      // other.
      if (depth + 1 < kMaxDnsaddrDepth)
        (void)co_await Resolve(resolver, ctx, rec, want, depth + 1, budget, limit, out);
      continue;
    }
    auto split = multiformats::SplitP2p(rec);
    if (!want.peer.Empty() && !split.second.Empty() && split.second != want.peer) continue;
    Multiaddr addr = want.keep_p2p ? rec : split.first;
    // Empty when the record was nothing but a /p2p/ part. `out` is shared with the nested levels,
    // so a repeat from them is caught too and costs no result budget.
    if (addr.Empty() || std::find(out.begin(), out.end(), addr) != out.end()) continue;
    out.push_back(std::move(addr));
    ++budget.results;
  }
  co_return std::nullopt;
}

}  // namespace

bool NeedsDnsaddr(const Multiaddr& addr) { return StartsWithDnsaddr(addr); }

asio::awaitable<ExpandedAddrs> ExpandDnsaddrs(NameResolver& resolver, core::Context ctx, PeerId peer,
                                              std::vector<Multiaddr> addrs, std::chrono::milliseconds lookup_limit) {
  ExpandedAddrs res;
  Budget budget;
  for (const auto& a : addrs) {
    if (!NeedsDnsaddr(a)) {
      res.addrs.push_back(a);
      continue;
    }
    // A circuit address: the relay part is resolved for the relay, the rest kept.
    const auto& comps = a.Components();
    // For /dnsaddr/H/p2p/R/p2p-circuit, circuit is 2: the head is /dnsaddr/H/p2p/R, the tail
    // /p2p-circuit. Without a circuit it runs to the end and the tail is empty.
    std::size_t circuit = 0;
    while (circuit < comps.size() && comps[circuit].Code() != multiformats::P_P2P_CIRCUIT) ++circuit;
    Multiaddr head = a.Slice(0, circuit);
    Multiaddr tail = a.Slice(circuit, comps.size());
    Want want{peer, false};
    if (!tail.Empty()) want = Want{multiformats::SplitP2p(head).second, true};
    std::vector<Multiaddr> found;
    auto err = co_await Resolve(resolver, ctx, head, want, 0, budget, lookup_limit, found);
    if (err) {
      res.errors.push_back({a.String(), *err});
      continue;
    }
    if (found.empty()) {
      res.errors.push_back({a.String(), "no dnsaddr records for this peer"});
      continue;
    }
    for (const auto& f : found) {
      Multiaddr full = f.Encapsulate(tail);
      if (std::find(res.addrs.begin(), res.addrs.end(), full) == res.addrs.end()) res.addrs.push_back(std::move(full));
    }
  }
  co_return res;
}

}  // namespace p2p
