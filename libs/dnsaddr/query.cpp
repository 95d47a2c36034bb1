/*
 * Turns a peer address text into peer records, asking DNS only when the text neither converts as a
 * p2p-terminated multiaddress nor decodes as a bare identity. Resolution is one left-to-right walk
 * over the components, carrying a list of partial addresses: runs of plain components extend each
 * entry, and DNS components multiply the list. Lookups are awaited one after another, and the
 * first error ends the walk. The resolver is held by reference, so it must outlive the coroutine.
 */
#include "dnsaddr/query.hpp"

#include "core/net.hpp"

namespace asio = boost::asio;
using multiformats::AddrInfo;
using multiformats::Component;
using multiformats::Multiaddr;

namespace dnsaddr {

namespace {

bool IsDnsComponent(const Component& c) {
  auto code = c.Code();
  return code == multiformats::P_DNS || code == multiformats::P_DNS4 || code == multiformats::P_DNS6 ||
         code == multiformats::P_DNSADDR;
}

// The address as a one-component multiaddress, or nothing when the kind is filtered out.
std::optional<Multiaddr> AddrComponent(const IPAddr& a, std::uint64_t dns_code) {
  asio::ip::address ip = core::Unmap(a.ip);
  if (ip.is_v4() && dns_code == multiformats::P_DNS6) return std::nullopt;
  if (ip.is_v6() && dns_code == multiformats::P_DNS4) return std::nullopt;
  auto c = Component::New(ip.is_v4() ? "ip4" : "ip6", ip.to_string());
  if (!c) return std::nullopt;
  return Multiaddr::FromComponents({*c});
}

}  // namespace

asio::awaitable<core::Result<std::vector<Multiaddr>>> ResolveMultiaddr(Resolver& resolver, core::Context ctx,
                                                                       Multiaddr addr) {
  // The coroutine frame owns addr, so its components stay usable across each co_await.
  const auto& comps = addr.Components();
  const size_t n = comps.size();
  std::vector<Multiaddr> results;
  size_t i = 0;
  while (true) {
    size_t j = i;
    while (j < n && !IsDnsComponent(comps[j])) ++j;
    if (j > i) {
      auto part = addr.Slice(i, j);
      // Empty means nothing has been gathered yet, as a lookup without results returns further
      // down.
      if (results.empty()) {
        results.push_back(std::move(part));
      } else {
        for (auto& r : results) r = r.Encapsulate(part);
      }
    }
    // Also the exit after a dnsaddr component, which sets i to n.
    if (j == n) co_return results;

    const Component& dns = comps[j];
    std::vector<Multiaddr> resolved;
    size_t next;
    if (dns.Code() == multiformats::P_DNSADDR) {
      auto txts = co_await resolver.LookupTXT(ctx, "_dnsaddr." + dns.Value());
      if (!txts) co_return std::unexpected(txts.error());
      resolved = DnsaddrRecords(*txts, addr.Slice(j + 1, n));
      next = n;  // the suffix is consumed
    } else {
      auto ips = co_await resolver.LookupIPAddr(ctx, dns.Value());
      if (!ips) co_return std::unexpected(ips.error());
      for (const auto& ip : *ips)
        if (auto m = AddrComponent(ip, dns.Code())) resolved.push_back(std::move(*m));
      next = j + 1;
    }
    // Going on with an empty list would look like a fresh start: "/dns4/h.example/tcp/1" without
    // answers would end as a bare "/tcp/1".
    if (resolved.empty()) co_return std::vector<Multiaddr>{};
    if (results.empty()) {
      results = std::move(resolved);
    } else {
      std::vector<Multiaddr> combined;
      combined.reserve(results.size() * resolved.size());
      for (const auto& r : results)
        for (const auto& x : resolved) combined.push_back(r.Encapsulate(x));
      results = std::move(combined);
    }
    i = next;
  }
}

asio::awaitable<core::Result<std::vector<AddrInfo>>> QueryMultiAddressWith(Resolver& resolver, core::Context ctx,
                                                                           std::string text) {
  // 1. A peer multiaddress: no DNS.
  if (auto ma = Multiaddr::Parse(text); ma && multiformats::EndsWithP2p(*ma)) {
    // If the conversion fails, the text still gets the other two readings.
    auto info = multiformats::AddrInfoFromP2pAddr(*ma);
    if (info) co_return std::vector<AddrInfo>{std::move(*info)};
  }
  // 2. A bare peer identity.
  if (auto id = multiformats::PeerId::Decode(text)) co_return std::vector<AddrInfo>{AddrInfo{std::move(*id), {}}};
  // 3. A multiaddress to resolve.
  auto ma = Multiaddr::Parse(text);
  if (!ma) co_return std::unexpected(ma.error());
  auto resolved = co_await ResolveMultiaddr(resolver, ctx, std::move(*ma));
  if (!resolved) co_return std::unexpected(resolved.error());
  co_return multiformats::AddrInfosFromP2pAddrs(*resolved);
}

asio::awaitable<core::Result<std::vector<AddrInfo>>> QueryMultiAddress(core::Context ctx, std::string text) {
  // A plain function, not a coroutine: the arguments move into the inner coroutine, which starts
  // only when awaited.
  return QueryMultiAddressWith(DefaultResolver(), std::move(ctx), std::move(text));
}

}  // namespace dnsaddr
