#pragma once
// The peer identity type of the Noise layer and the two operations it needs on it.
#include <string>

#include "p2p/crypto/keys.hpp"

namespace p2p::noise {

// Multihash bytes of a peer ID (multiformats::PeerId::FromBytes reads them).
using PeerId = crypto::PeerIdBytes;

// The peer ID of a public key.
PeerId PeerIdOfKey(const crypto::PublicKey& key);
// The peer ID in its base58 text form, for error texts.
std::string PeerIdText(const PeerId& id);

}  // namespace p2p::noise
