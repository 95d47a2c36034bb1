/*
 * Classifies multiaddresses and extracts socket endpoints by looking at their leading components
 * only. The class tests take the host component after any ip6zone and compare its raw bytes with
 * prefix tables. IPv4-mapped IPv6 is cut to 4 bytes before the table search, so one set of IPv4
 * ranges serves both forms. The public test first excludes what the private and unspecified tests
 * accept, then the reserved ranges, so an address can be neither private nor public.
 */
#include "multiformats/netaddr.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/iptext.hpp"

namespace multiformats {
namespace {

struct Range {
  std::uint8_t prefix[16];
  int bits;
};

// True when `ip` (4 or 16 bytes) lies in `r`; IPv4 ranges are given as 4-byte prefixes
// and also match IPv4-mapped IPv6 addresses.
bool InRange(ByteView ip, const std::uint8_t* prefix, int bits) {
  // The caller must pass an `ip` of the same family as the prefix, because lengths are not
  // compared here.
  for (int i = 0; i < bits / 8; ++i)
    if (ip[i] != prefix[i]) return false;
  // Without this guard a /128 range would read index 16, past the end of the address and the
  // prefix.
  if (bits % 8) {
    // The mask keeps the top bits of the partly covered byte. For 172.16/12 it is 0xf0: 31 & 0xf0
    // is 16, so 172.31.x.x matches, and 32 & 0xf0 is 32, so 172.32.x.x does not.
    const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - bits % 8));
    if ((ip[bits / 8] & mask) != (prefix[bits / 8] & mask)) return false;
  }
  return true;
}

bool IsV4Mapped(ByteView ip) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kPrefix);
}

// The address as 4 bytes when it is IPv4 (or IPv4-mapped), else as 16.
ByteView Normalise(ByteView ip) { return IsV4Mapped(ip) ? ip.subspan(12) : ip; }

bool InAny(ByteView ip, std::initializer_list<Range> v4, std::initializer_list<Range> v6) {
  ip = Normalise(ip);
  // The length after normalising picks the list, so 4-byte addresses meet only 4-byte prefixes.
  for (const Range& r : ip.size() == 4 ? v4 : v6)
    if (InRange(ip, r.prefix, r.bits)) return true;
  return false;
}

const std::initializer_list<Range> kLoop4 = {{{127}, 8}};
const std::initializer_list<Range> kLoop6 = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128}};

bool IsLocalhostName(std::string_view name) {
  // One trailing dot marks a fully qualified name, so "localhost." counts as "localhost".
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name == "localhost" || name.ends_with(".localhost");
}

// The first component that names a host (IP or DNS), skipping an ip6zone.
const Component* HostComponent(const Multiaddr& addr) {
  for (const auto& c : addr.Components()) {
    if (c.Code() == P_IP6ZONE) continue;
    return &c;
  }
  return nullptr;
}

}  // namespace

std::string IpEndpoint::IpText() const {
  // Length alone decides the protocol: anything but 4 bytes is tried as IPv6, and a value the
  // component refuses gives an empty text.
  auto c = Component::FromRaw(ip.size() == 4 ? P_IP4 : P_IP6, ip);
  return c ? c->Value() : std::string();
}

std::string IpEndpoint::HostPort() const {
  if (zone.empty()) return core::JoinHostPort(IpText(), port);
  return core::JoinHostPort(fmt::format("{}%{}", IpText(), zone), port);
}

std::optional<Bytes> LeadingIp(const Multiaddr& addr) {
  const Component* c = HostComponent(addr);
  if (!c || (c->Code() != P_IP4 && c->Code() != P_IP6)) return std::nullopt;
  return c->RawValue();
}

std::optional<IpEndpoint> ToIpEndpoint(const Multiaddr& addr) {
  const auto& comps = addr.Components();
  std::size_t i = 0;
  IpEndpoint ep;
  if (i < comps.size() && comps[i].Code() == P_IP6ZONE) {
    ep.zone = comps[i].Value();
    ++i;
    // A zone is accepted only directly in front of an ip6 component, so "/ip6zone/eth0/ip4/..." is
    // refused.
    if (i >= comps.size() || comps[i].Code() != P_IP6) return std::nullopt;
  }
  if (i >= comps.size() || (comps[i].Code() != P_IP4 && comps[i].Code() != P_IP6)) return std::nullopt;
  ep.ip = comps[i++].RawValue();
  if (i >= comps.size() || (comps[i].Code() != P_TCP && comps[i].Code() != P_UDP)) return std::nullopt;
  ep.transport = comps[i].Code();
  const Bytes& p = comps[i].RawValue();
  // The port is stored high byte first: 4001 is 0x0f 0xa1, and 15 * 256 + 161 gives 4001 back.
  ep.port = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
  return ep;
}

bool IsIPLoopback(const Multiaddr& addr) {
  auto ip = LeadingIp(addr);
  return ip && InAny(*ip, kLoop4, kLoop6);
}

bool IsIPUnspecified(const Multiaddr& addr) {
  auto ip = LeadingIp(addr);
  return ip && std::all_of(ip->begin(), ip->end(), [](std::uint8_t b) { return b == 0; });
}

bool IsIP6LinkLocal(const Multiaddr& addr) {
  auto ip = LeadingIp(addr);
  return ip && ip->size() == 16 && !IsV4Mapped(*ip) && InRange(*ip, Range{{0xfe, 0x80}, 10}.prefix, 10);
}

bool IsPrivateAddr(const Multiaddr& addr) {
  const Component* c = HostComponent(addr);
  if (!c) return false;
  switch (c->Code()) {
    case P_IP4:
    case P_IP6:
      // Prefix bytes left out are zero. The 7-bit range at 0xfc also takes in 0xfd, because the
      // mask 0xfe drops the lowest bit.
      return InAny(c->RawValue(),
                   {{{10}, 8}, {{172, 16}, 12}, {{192, 168}, 16}, {{100, 64}, 10}, {{169, 254}, 16}, {{127}, 8}},
                   {{{0xfc}, 7}, {{0xfe, 0x80}, 10}, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128}});
    case P_DNS:
    case P_DNS4:
    case P_DNS6:
    case P_DNSADDR:
      return IsLocalhostName(c->Value());
    default:
      return false;
  }
}

bool IsPublicAddr(const Multiaddr& addr) {
  const Component* c = HostComponent(addr);
  if (!c) return false;
  switch (c->Code()) {
    case P_IP4:
    case P_IP6:
      // Private and unspecified addresses leave here, so the table below lists only the other
      // reserved ranges.
      if (IsPrivateAddr(addr) || IsIPUnspecified(addr)) return false;
      return !InAny(c->RawValue(),
                    {{{0}, 8}, {{192, 0, 0}, 24}, {{192, 0, 2}, 24}, {{198, 18}, 15}, {{198, 51, 100}, 24},
                     {{203, 0, 113}, 24}, {{224}, 4}, {{240}, 4}},
                    {{{0x20, 0x01, 0x0d, 0xb8}, 32}, {{0xff}, 8}, {{0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64}});
    case P_DNS:
    case P_DNS4:
    case P_DNS6:
    case P_DNSADDR:
      return !IsLocalhostName(c->Value());
    default:
      return false;
  }
}

}  // namespace multiformats
