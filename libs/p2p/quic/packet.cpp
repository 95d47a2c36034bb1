/*
 * Reads the unencrypted start of a datagram through ngtcp2, without state: Peek extracts IDs and a
 * kind for routing, MayOpenConnection applies the stricter test for a new connection.
 */
#include "p2p/quic/packet.hpp"

#include <ngtcp2/ngtcp2.h>

namespace p2p::quic {

PacketHeader Peek(std::span<const std::uint8_t> datagram) {
  PacketHeader h;
  if (datagram.empty()) return h;
  ngtcp2_version_cid vc{};
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kCidLength);
  // ngtcp2 fills vc even for an unsupported version, and the answer needs those IDs.
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return h;
  h.version = vc.version;
  h.dcid.assign(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (vc.scid) h.scid.assign(reinterpret_cast<const char*>(vc.scid), vc.scidlen);
  const bool long_header = (datagram[0] & 0x80) != 0;
  if (!long_header) h.kind = PacketKind::kShort;
  else if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) h.kind = PacketKind::kVersionNegotiation;
  // Version 0 is a Version Negotiation packet, which a connection of ours reads.
  else if (vc.version == NGTCP2_PROTO_VER_V1 || vc.version == 0) h.kind = PacketKind::kLong;
  // Other long-header versions that ngtcp2 supports leave here as kDrop with their IDs set.
  return h;
}

bool MayOpenConnection(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kMinInitialDatagram) return false;
  ngtcp2_pkt_hd hd{};
  return ngtcp2_accept(&hd, datagram.data(), datagram.size()) == 0;
}

}  // namespace p2p::quic
