#pragma once
// Circuit relay v2 messages (the hop and stop protocols, proto/circuit.proto): reading
// what a relay sends, writing what we send. Pure code; the streams belong to
// relay_transport.* (hop) and relay_stop.* (stop).
//
// Contracts:
//  - Every message is length-prefixed (varint) and at most kMaxRelayMessage bytes; a
//    longer one is refused before it is read.
//  - ParseHop and ParseStop give a value or an error for any bytes: the type must be
//    present and known, a STATUS message must carry a status, a CONNECT message a peer
//    with a valid identity. Peer addresses that do not parse are dropped.
//  - Status codes the protocol does not know are kept as numbers (a newer relay may
//    send them) and named "UNKNOWN".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "multiformats/multiaddr.hpp"
#include "multiformats/peer.hpp"
#include "p2p/conn/stream.hpp"

namespace p2p {

inline constexpr char kRelayHopProtocol[] = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr char kRelayStopProtocol[] = "/libp2p/circuit/relay/0.2.0/stop";

// Largest relay message we read or write: a peer with a few addresses and a reservation
// voucher stays far below it.
inline constexpr std::size_t kMaxRelayMessage = 4096;
// Addresses of one peer kept from a relay message at most.
inline constexpr std::size_t kMaxRelayPeerAddrs = 32;

// Status codes of the relay protocols.
enum RelayStatus : int {
  kRelayUnused = 0,
  kRelayOk = 100,
  kRelayReservationRefused = 200,
  kRelayResourceLimitExceeded = 201,
  kRelayPermissionDenied = 202,
  kRelayConnectionFailed = 203,
  kRelayNoReservation = 204,
  kRelayMalformedMessage = 400,
  kRelayUnexpectedMessage = 401,
};

// "NO_RESERVATION (204)"; "UNKNOWN (n)" for a code the protocol does not name.
std::string RelayStatusText(int status);

// What a relay allows a relayed connection; 0 means no limit.
struct RelayLimit {
  std::chrono::seconds duration{0};
  std::uint64_t data = 0;  // bytes in each direction
  friend bool operator==(const RelayLimit&, const RelayLimit&) = default;
};

struct RelayPeer {
  multiformats::PeerId id;
  std::vector<multiformats::Multiaddr> addrs;
};

struct HopMsg {
  enum Type { kReserve = 0, kConnect = 1, kStatus = 2 };
  Type type = kStatus;
  std::optional<RelayPeer> peer;
  std::optional<int> status;
  RelayLimit limit;
  bool has_reservation = false;
};

struct StopMsg {
  enum Type { kConnect = 0, kStatus = 1 };
  Type type = kStatus;
  std::optional<RelayPeer> peer;
  std::optional<int> status;
  RelayLimit limit;
};

// The message body (without its length prefix).
core::Result<HopMsg> ParseHop(ByteView msg);
core::Result<StopMsg> ParseStop(ByteView msg);

// Length-prefixed messages, ready to write.
Bytes EncodeHopConnect(const multiformats::PeerId& target);
Bytes EncodeHopStatus(int status, const RelayLimit& limit);
Bytes EncodeStopConnect(const multiformats::PeerId& source, const RelayLimit& limit);
Bytes EncodeStopStatus(int status);

// Reads one length-prefixed relay message from `s`; `buf` holds bytes already read and
// keeps the bytes that came after the message (the relayed traffic may follow at once).
boost::asio::awaitable<core::Result<Bytes>> ReadRelayMessage(ByteStream& s, core::Context ctx, Bytes& buf);

}  // namespace p2p
