#pragma once
// The host's in-memory peer store: addresses handed to Connect (each with an expiry) and
// what peers told us through identify.
//
// Contracts:
//  - Used on the host's strand only.
//  - Bounded: at most `max_peers` peers and `max_addrs` addresses in all (one peer may
//    hold many: a dial counts every address of its peer), scaled to the machine
//    (resources.hpp); beyond the bounds new peers and addresses are not stored.
//  - Expired addresses are dropped by Prune, which the host runs when the next address
//    expires (NextExpiry), and whenever addresses are added.
//  - A trailing /p2p/ naming the record's peer is dropped from an address; an address whose
//    /p2p/ names another peer is ignored.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "core/context.hpp"
#include "multiformats/addrinfo.hpp"
#include "p2p/conn/resources.hpp"
#include "p2p/protocols/identify.hpp"

namespace p2p {


class PeerStore {
 public:
  using Connected = std::function<bool(const multiformats::PeerId&)>;

  explicit PeerStore(std::size_t max_peers = MachineLimits().stored_peers,
                     std::size_t max_addrs = MachineLimits().stored_addrs)
      : max_peers_(max_peers), max_addrs_(max_addrs) {}

  // Stores the record's addresses until now + ttl (an address stored again keeps the later
  // expiry). First forgets expired addresses, and peers left without addresses that are
  // not `connected`.
  void AddAddrs(const multiformats::AddrInfo& info, std::chrono::milliseconds ttl, core::Clock::time_point now,
                const Connected& connected);
  // The addresses of `peer` that have not expired, in the order stored.
  std::vector<multiformats::Multiaddr> Addrs(const multiformats::PeerId& peer, core::Clock::time_point now) const;

  // Records what `peer` told us. A peer not stored yet is added only while the store has
  // room, or when `always`.
  void SetIdentify(const multiformats::PeerId& peer, IdentifyInfo info, bool always);
  std::optional<IdentifyInfo> Identify(const multiformats::PeerId& peer) const;
  bool Contains(const multiformats::PeerId& peer) const { return peers_.contains(peer); }

  // Forgets expired addresses, and peers left without addresses that are not `connected`.
  void Prune(core::Clock::time_point now, const Connected& connected);
  // When the next stored address expires; time_point::max() when none is stored.
  core::Clock::time_point NextExpiry() const;
  // Addresses held, expired or not.
  std::size_t AddrCount() const { return addr_count_; }

  void Clear() {
    peers_.clear();
    addr_count_ = 0;
  }

 private:
  struct StoredAddr {
    multiformats::Multiaddr addr;
    core::Clock::time_point expires;
  };
  struct Entry {
    std::vector<StoredAddr> addrs;
    std::optional<IdentifyInfo> identify;
  };
  std::map<multiformats::PeerId, Entry> peers_;
  std::size_t addr_count_ = 0;
  std::size_t max_peers_;
  std::size_t max_addrs_;
};

}  // namespace p2p
