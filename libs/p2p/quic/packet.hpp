#pragma once
// The first look at a datagram that reaches a QUIC socket: which connection it belongs
// to. Outside input: every length is checked against the datagram, nothing is decrypted.
//
// Contracts:
//  - Peek never reads beyond `datagram` and never fails with anything but a value.
//  - Short-header packets carry our connection IDs, which are all kCidLength long.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace p2p::quic {

// Length of every connection ID we issue.
inline constexpr std::size_t kCidLength = 16;
// Smallest datagram that may carry a client's first Initial packet (RFC 9000 14.1).
inline constexpr std::size_t kMinInitialDatagram = 1200;

enum class PacketKind {
  kDrop,                // not QUIC, or not for us: ignored
  kShort,               // a short-header packet for the connection named by dcid
  kLong,                // a long-header packet of QUIC v1
  kVersionNegotiation,  // a long header of a version we do not speak: answer with our versions
};

struct PacketHeader {
  PacketKind kind = PacketKind::kDrop;
  std::uint32_t version = 0;
  std::string dcid;  // destination connection ID (raw bytes)
  std::string scid;  // source connection ID (long headers only)
};

PacketHeader Peek(std::span<const std::uint8_t> datagram);

// Whether `datagram` may open a new connection: a client's first Initial packet of QUIC
// v1, in a datagram of at least kMinInitialDatagram bytes.
bool MayOpenConnection(std::span<const std::uint8_t> datagram);

}  // namespace p2p::quic
