/*
 * Dials multiaddresses that begin with a host name by turning the name into IP addresses and
 * handing each rewritten address to another transport. LeadingName decides whether an address
 * qualifies and which IP family it allows; Resolve looks the name up, then filters and caps the
 * results; ResolvedAddr swaps the name for an IP. Dial runs these in that order and tries one
 * address at a time, while CanDial rehearses the rewriting with placeholder IPs, without a lookup.
 */
#include "p2p/transport/dns.hpp"

#include <sys/socket.h>

#include <optional>

#include <fmt/format.h>

#include "multiformats/netaddr.hpp"

namespace p2p {
namespace asio = boost::asio;
using multiformats::Component;
using multiformats::Multiaddr;

namespace {

// Longest DNS name.
constexpr std::size_t kMaxName = 253;
// Most addresses of one name that a dial tries.
constexpr std::size_t kMaxAddrs = 16;

struct NameOf {
  std::string name;
  int family = AF_UNSPEC;
};

// Empty names and names over 253 characters give nothing, just like an address with another first
// component, so CanDial says no and Dial answers kNoTransport. AF_UNSPEC (dns) leaves both
// families open.
std::optional<NameOf> LeadingName(const Multiaddr& addr) {
  const Component* c = addr.First();
  if (!c) return std::nullopt;
  int family = AF_UNSPEC;
  switch (c->Code()) {
    case multiformats::P_DNS: break;
    case multiformats::P_DNS4: family = AF_INET; break;
    case multiformats::P_DNS6: family = AF_INET6; break;
    default: return std::nullopt;
  }
  if (c->Value().empty() || c->Value().size() > kMaxName) return std::nullopt;
  return NameOf{c->Value(), family};
}

}  // namespace

// Example: /dns4/h/tcp/443/wss with IPv4 address A becomes /ip4/A/tcp/443/tls/sni/h/ws. Component
// 0 must be the DNS one, as it is dropped without a check. If the address already has an sni, the
// rest is copied unchanged.
Multiaddr ResolvedAddr(const Multiaddr& addr, const asio::ip::address& ip, const std::string& name) {
  multiformats::Bytes raw;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    raw.assign(b.begin(), b.end());
  } else {
    auto b = ip.to_v6().to_bytes();
    raw.assign(b.begin(), b.end());
  }
  std::vector<Component> out = {*Component::FromRaw(ip.is_v4() ? multiformats::P_IP4 : multiformats::P_IP6, raw)};
  const auto& comps = addr.Components();
  const bool has_sni = addr.HasProtocol(multiformats::P_SNI);
  for (std::size_t i = 1; i < comps.size(); ++i) {
    const auto& c = comps[i];
    if (c.Code() == multiformats::P_WSS && !has_sni) {
      out.push_back(*Component::New("tls"));
      if (auto sni = Component::New("sni", name)) out.push_back(*sni);
      out.push_back(*Component::New("ws"));
      continue;
    }
    out.push_back(c);
    // WebTransport: the name is the TLS server name and the CONNECT's authority.
    if (c.Code() == multiformats::P_QUIC_V1 && !has_sni && addr.HasProtocol(multiformats::P_WEBTRANSPORT))
      if (auto sni = Component::New("sni", name)) out.push_back(*sni);
    if (c.Code() == multiformats::P_TLS && !has_sni)
      if (auto sni = Component::New("sni", name)) out.push_back(*sni);
  }
  return Multiaddr::FromComponents(std::move(out));
}

// `inner` is kept by reference and must outlive this object. It is consulted only in CanDial and
// Dial, so it may still be filled after construction.
DnsTransport::DnsTransport(asio::any_io_executor ex, const Transports& inner, std::chrono::milliseconds private_limit,
                           std::shared_ptr<NameResolver> resolver)
    : ex_(std::move(ex)), inner_(inner), private_limit_(private_limit),
      resolver_(resolver ? std::move(resolver) : SystemAddrResolver()) {}

bool DnsTransport::CanDial(const Multiaddr& addr) const {
  auto n = LeadingName(addr);
  if (!n) return false;
  // Some transport must take the address once resolved, to an address of either family
  // that the name may give.
  for (const char* ip : {"0.0.0.0", "::"}) {
    auto a = asio::ip::make_address(ip);
    if ((n->family == AF_INET && !a.is_v4()) || (n->family == AF_INET6 && !a.is_v6())) continue;
    // The trial address starts with an IP, so if inner_ holds this wrapper too, LeadingName
    // rejects it there and the call does not recurse.
    if (inner_.CanDial(ResolvedAddr(addr, a, n->name))) return true;
  }
  return false;
}

core::Result<std::shared_ptr<Listener>> DnsTransport::Listen(const Multiaddr& addr) {
  return core::Fail("no transport for listen address " + addr.String());
}

asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> DnsTransport::Dial(core::Context ctx, Multiaddr addr,
                                                                         multiformats::PeerId expected) {
  auto n = LeadingName(addr);
  if (!n) co_return core::Fail(std::string(kNoTransport));
  auto ips = co_await Resolve(ctx, n->name, n->family);
  if (!ips) co_return core::Fail(ips.error());
  if (auto err = ctx.Err()) co_return core::Fail(*err);
  std::optional<core::Error> last;
  for (const auto& ip : *ips) {
    Multiaddr resolved = ResolvedAddr(addr, ip, n->name);
    Transport* t = inner_.ForDial(resolved);
    if (!t) {
      last = core::Error(std::string(kNoTransport));
      continue;
    }
    // milliseconds::max() means no limit, so such dials, like those to public addresses, are
    // bounded by ctx alone.
    const bool close = multiformats::IsPrivateAddr(resolved) && private_limit_ != std::chrono::milliseconds::max();
    auto attempt = close ? core::WithTimeout(ctx, private_limit_) : core::WithCancel(ctx);
    core::CancelGuard guard(attempt.second);
    auto c = co_await t->Dial(attempt.first, std::move(resolved), expected);
    if (c) co_return std::move(*c);
    last = c.error();
    // Checks the caller's ctx, not the attempt's: a private address that ran out of its own limit
    // gives way to the next one, while an ended dial stops here with the last error.
    if (ctx.Err()) break;
  }
  co_return core::Fail(last ? *last : core::Error("no addresses"));
}

asio::awaitable<core::Result<std::vector<asio::ip::address>>> DnsTransport::Resolve(core::Context ctx,
                                                                                std::string name, int family) {
  auto r = co_await resolver_->LookupIP(std::move(ctx), name, family);
  if (!r) co_return core::Fail(r.error());
  // A literal comes back as it is, whatever the family: dns4 and dns6 take only their own.
  std::vector<asio::ip::address> ips;
  for (const auto& ip : *r) {
    if (ips.size() == kMaxAddrs) break;
    // Skipped before it counts towards the cap: for a dns6 name, 20 IPv4 results followed by one
    // IPv6 still give that IPv6.
    if ((family == AF_INET && !ip.is_v4()) || (family == AF_INET6 && !ip.is_v6())) continue;
    ips.push_back(ip);
  }
  if (ips.empty()) co_return core::Fail(fmt::format("lookup {}: no such host", name));
  co_return ips;
}

}  // namespace p2p
