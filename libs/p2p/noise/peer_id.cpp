/*
 * Derives a key's peer ID and renders one as base58, or as a bracketed error text when it does not
 * parse.
 */
#include "p2p/noise/peer_id.hpp"

#include "multiformats/peer.hpp"

namespace p2p::noise {

PeerId PeerIdOfKey(const crypto::PublicKey& key) { return crypto::PeerIdOf(key); }

std::string PeerIdText(const PeerId& id) {
  auto pid = multiformats::PeerId::FromBytes(id);
  if (!pid) return "<invalid peer ID: " + pid.error().Text() + ">";
  return pid->ToBase58();
}

}  // namespace p2p::noise
