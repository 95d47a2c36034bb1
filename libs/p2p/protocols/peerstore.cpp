/*
 * Keeps addresses with expiry times and identify results per peer, under one limit on peers and
 * one on addresses across all peers. AddAddrs prunes before it adds, so expired entries make room
 * for new ones. The running address count must change with every address added or removed, or the
 * limit drifts.
 */
#include "p2p/protocols/peerstore.hpp"

#include <algorithm>

namespace p2p {

void PeerStore::Prune(core::Clock::time_point now, const Connected& connected) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    auto& a = it->second.addrs;
    addr_count_ -= std::erase_if(a, [&](const StoredAddr& s) { return s.expires <= now; });
    // Erasing a peer also discards its identify result; a connected peer keeps its entry even with
    // no addresses left.
    if (a.empty() && !connected(it->first)) it = peers_.erase(it);
    else ++it;
  }
}

void PeerStore::AddAddrs(const multiformats::AddrInfo& info, std::chrono::milliseconds ttl,
                         core::Clock::time_point now, const Connected& connected) {
  Prune(now, connected);
  // The peer limit stops newcomers only; known peers can still refresh or gain addresses.
  if (!peers_.contains(info.ID) && peers_.size() >= max_peers_) return;
  auto& entry = peers_[info.ID];
  const auto expires = now + ttl;
  for (const auto& a : info.Addrs) {
    auto split = multiformats::SplitP2p(a);
    const multiformats::Multiaddr& transport_part = split.first;
    const multiformats::PeerId& pid = split.second;
    if (!pid.Empty() && pid != info.ID) continue;  // names another peer
    if (transport_part.Empty()) continue;
    bool found = false;
    for (auto& s : entry.addrs)
      if (s.addr == transport_part) {
        // An expiry is only ever extended: an address with 60 seconds left stays at 60 when
        // announced again for 10. This works even when the address limit is reached.
        s.expires = std::max(s.expires, expires);
        found = true;
      }
    if (!found && addr_count_ < max_addrs_) {
      entry.addrs.push_back({transport_part, expires});
      ++addr_count_;
    }
  }
}

// Returns the maximum time point when no address is stored.
core::Clock::time_point PeerStore::NextExpiry() const {
  auto next = core::Clock::time_point::max();
  for (const auto& kv : peers_)
    for (const auto& s : kv.second.addrs) next = std::min(next, s.expires);
  return next;
}

std::vector<multiformats::Multiaddr> PeerStore::Addrs(const multiformats::PeerId& peer,
                                                      core::Clock::time_point now) const {
  std::vector<multiformats::Multiaddr> out;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return out;
  // Expired addresses may linger until the next Prune, so they are filtered here by the same
  // boundary: one expiring exactly now is already gone.
  for (const auto& s : it->second.addrs)
    if (s.expires > now) out.push_back(s.addr);
  return out;
}

void PeerStore::SetIdentify(const multiformats::PeerId& peer, IdentifyInfo info, bool always) {
  // Setting always bypasses the peer limit, so the store can then exceed max_peers_.
  if (!always && !peers_.contains(peer) && peers_.size() >= max_peers_) return;
  peers_[peer].identify = std::move(info);
}

std::optional<IdentifyInfo> PeerStore::Identify(const multiformats::PeerId& peer) const {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  return it->second.identify;
}

}  // namespace p2p
