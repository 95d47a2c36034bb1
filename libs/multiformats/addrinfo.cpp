#include "multiformats/addrinfo.hpp"

#include <algorithm>

namespace multiformats {

std::string AddrInfo::String() const {
  std::string out = "{" + ID.ToBase58() + ": [";
  for (std::size_t i = 0; i < Addrs.size(); ++i) {
    if (i) out.push_back(' ');
    out += Addrs[i].String();
  }
  return out + "]}";
}

bool EndsWithP2p(const Multiaddr& addr) { return !addr.Empty() && addr.Last()->Code() == P_P2P; }

std::pair<Multiaddr, PeerId> SplitP2p(const Multiaddr& addr) {
  if (!EndsWithP2p(addr)) return {addr, PeerId()};
  auto [rest, last] = addr.SplitLast();
  // The component's bytes were checked to be one multihash when it was made.
  return {std::move(rest), *PeerId::FromBytes(last->RawValue())};
}

core::Result<AddrInfo> AddrInfoFromP2pAddr(const Multiaddr& addr) {
  auto [transport, id] = SplitP2p(addr);
  if (id.Empty()) return core::Fail("invalid p2p multiaddr");
  AddrInfo info{std::move(id), {}};
  if (!transport.Empty()) info.Addrs.push_back(std::move(transport));
  return info;
}

core::Result<AddrInfo> AddrInfoFromString(std::string_view text) {
  auto addr = Multiaddr::Parse(text);
  if (!addr) return std::unexpected(addr.error());
  return AddrInfoFromP2pAddr(*addr);
}

core::Result<std::vector<AddrInfo>> AddrInfosFromP2pAddrs(std::span<const Multiaddr> addrs) {
  std::vector<AddrInfo> out;
  for (const auto& addr : addrs) {
    auto info = AddrInfoFromP2pAddr(addr);
    if (!info) return std::unexpected(info.error());
    auto it = std::find_if(out.begin(), out.end(), [&](const AddrInfo& r) { return r.ID == info->ID; });
    if (it == out.end()) {
      out.push_back(std::move(*info));
    } else {
      it->Addrs.insert(it->Addrs.end(), info->Addrs.begin(), info->Addrs.end());
    }
  }
  return out;
}

std::vector<Multiaddr> AddrInfoToP2pAddrs(const AddrInfo& info) {
  if (info.ID.Empty()) return {};
  const Component p2p = Component::P2p(info.ID);
  if (info.Addrs.empty()) return {Multiaddr::FromComponents({p2p})};
  std::vector<Multiaddr> out;
  out.reserve(info.Addrs.size());
  for (const auto& a : info.Addrs) out.push_back(a.Encapsulate(p2p));
  return out;
}

}  // namespace multiformats
