/*
 * Turns the hop and stop messages of the relay protocol from protobuf bytes into plain structs and
 * back, and cuts such messages out of a stream. Received bytes pass through ReadRelayMessage,
 * which takes off the length prefix, and then through a parser that checks the fields its type
 * needs, so callers can use them without testing again. The encoders go the other way and return
 * prefix and body together. Nothing is kept between calls except the caller's read buffer.
 */
#include "p2p/transport/relay_message.hpp"

#include "multiformats/varint.hpp"
#include "p2p/conn/negotiate.hpp"
#include "p2p/proto/circuit.pb.h"

namespace p2p {
namespace cpb = ::p2p::pb::circuit;
using multiformats::Multiaddr;
using multiformats::PeerId;

namespace {

// A bad identity fails the whole peer, a bad address only drops that address. The cap counts
// addresses kept, not addresses seen: of 40 entries whose first 10 do not parse, the other 30 are
// all kept.
core::Result<RelayPeer> ReadPeer(const cpb::Peer& p) {
  if (!p.has_id()) return core::Fail("peer without identity");
  const auto& id = p.id();
  auto pid = PeerId::FromBytes(ByteView(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
  if (!pid) return core::Fail(core::Error::Wrap("invalid peer identity", pid.error()));
  RelayPeer out{std::move(*pid), {}};
  for (const auto& a : p.addrs()) {
    if (out.addrs.size() >= kMaxRelayPeerAddrs) break;
    auto m = Multiaddr::FromBytes(ByteView(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()));
    if (m) out.addrs.push_back(std::move(*m));
  }
  return out;
}

RelayLimit ReadLimit(const cpb::Limit& l) {
  RelayLimit out;
  if (l.has_duration()) out.duration = std::chrono::seconds(l.duration());
  if (l.has_data()) out.data = l.data();
  return out;
}

void WriteLimit(const RelayLimit& limit, cpb::Limit* l) {
  if (limit.duration.count() > 0) l->set_duration(static_cast<std::uint32_t>(limit.duration.count()));
  if (limit.data > 0) l->set_data(limit.data);
}

template <class Msg>
Bytes Delimited(const Msg& m) {
  std::string body = m.SerializeAsString();
  Bytes out;
  // The prefix counts the body alone, not itself: a body of 300 bytes is preceded by the two bytes
  // AC 02.
  multiformats::AppendUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::string PeerIdBytes(const PeerId& id) { return std::string(id.ToBytes().begin(), id.ToBytes().end()); }

}  // namespace

std::string RelayStatusText(int status) {
  const char* name = "UNKNOWN";
  switch (status) {
    case kRelayUnused: name = "UNUSED"; break;
    case kRelayOk: name = "OK"; break;
    case kRelayReservationRefused: name = "RESERVATION_REFUSED"; break;
    case kRelayResourceLimitExceeded: name = "RESOURCE_LIMIT_EXCEEDED"; break;
    case kRelayPermissionDenied: name = "PERMISSION_DENIED"; break;
    case kRelayConnectionFailed: name = "CONNECTION_FAILED"; break;
    case kRelayNoReservation: name = "NO_RESERVATION"; break;
    case kRelayMalformedMessage: name = "MALFORMED_MESSAGE"; break;
    case kRelayUnexpectedMessage: name = "UNEXPECTED_MESSAGE"; break;
    default: break;
  }
  return std::string(name) + " (" + std::to_string(status) + ")";
}

core::Result<HopMsg> ParseHop(ByteView msg) {
  // Tested first, so the cast of the size to int below cannot overflow.
  if (msg.size() > kMaxRelayMessage) return core::Fail("relay message too large");
  cpb::HopMessage m;
  if (!m.ParseFromArray(msg.data(), static_cast<int>(msg.size()))) return core::Fail("malformed hop message");
  if (!m.has_type()) return core::Fail("hop message without type");
  HopMsg out;
  switch (m.type()) {
    case cpb::HopMessage::RESERVE: out.type = HopMsg::kReserve; break;
    case cpb::HopMessage::CONNECT: out.type = HopMsg::kConnect; break;
    case cpb::HopMessage::STATUS: out.type = HopMsg::kStatus; break;
    default: return core::Fail("hop message of unknown type " + std::to_string(static_cast<int>(m.type())));
  }
  if (m.has_peer()) {
    // A peer that is present must be readable even where the type does not need one: a STATUS with
    // an invalid peer identity is refused.
    auto p = ReadPeer(m.peer());
    if (!p) return core::Fail(core::Error::Wrap("malformed hop message", p.error()));
    out.peer = std::move(*p);
  }
  if (m.has_status()) out.status = static_cast<int>(m.status());
  if (m.has_limit()) out.limit = ReadLimit(m.limit());
  // Only the presence of the reservation is kept, not its contents.
  out.has_reservation = m.has_reservation();
  // RelayTransport::Dial dereferences the status after looking at the type alone, and depends on
  // this check.
  if (out.type == HopMsg::kStatus && !out.status) return core::Fail("hop status message without status");
  if (out.type == HopMsg::kConnect && !out.peer) return core::Fail("hop connect message without peer");
  return out;
}

// Mirrors ParseHop step by step, without the reserve type and the reservation; rules common to
// both have to be changed in both.
core::Result<StopMsg> ParseStop(ByteView msg) {
  if (msg.size() > kMaxRelayMessage) return core::Fail("relay message too large");
  cpb::StopMessage m;
  if (!m.ParseFromArray(msg.data(), static_cast<int>(msg.size()))) return core::Fail("malformed stop message");
  if (!m.has_type()) return core::Fail("stop message without type");
  StopMsg out;
  switch (m.type()) {
    case cpb::StopMessage::CONNECT: out.type = StopMsg::kConnect; break;
    case cpb::StopMessage::STATUS: out.type = StopMsg::kStatus; break;
    default: return core::Fail("stop message of unknown type " + std::to_string(static_cast<int>(m.type())));
  }
  if (m.has_peer()) {
    auto p = ReadPeer(m.peer());
    if (!p) return core::Fail(core::Error::Wrap("malformed stop message", p.error()));
    out.peer = std::move(*p);
  }
  if (m.has_status()) out.status = static_cast<int>(m.status());
  if (m.has_limit()) out.limit = ReadLimit(m.limit());
  if (out.type == StopMsg::kStatus && !out.status) return core::Fail("stop status message without status");
  if (out.type == StopMsg::kConnect && !out.peer) return core::Fail("stop connect message without peer");
  return out;
}

Bytes EncodeHopConnect(const PeerId& target) {
  cpb::HopMessage m;
  m.set_type(cpb::HopMessage::CONNECT);
  m.mutable_peer()->set_id(PeerIdBytes(target));
  return Delimited(m);
}

Bytes EncodeHopStatus(int status, const RelayLimit& limit) {
  cpb::HopMessage m;
  m.set_type(cpb::HopMessage::STATUS);
  m.set_status(static_cast<cpb::Status>(status));
  // Calling mutable_limit() already marks the limit as present, so it is called only when there is
  // a value to write.
  if (limit.duration.count() > 0 || limit.data > 0) WriteLimit(limit, m.mutable_limit());
  return Delimited(m);
}

Bytes EncodeStopConnect(const PeerId& source, const RelayLimit& limit) {
  cpb::StopMessage m;
  m.set_type(cpb::StopMessage::CONNECT);
  m.mutable_peer()->set_id(PeerIdBytes(source));
  if (limit.duration.count() > 0 || limit.data > 0) WriteLimit(limit, m.mutable_limit());
  return Delimited(m);
}

Bytes EncodeStopStatus(int status) {
  cpb::StopMessage m;
  m.set_type(cpb::StopMessage::STATUS);
  m.set_status(static_cast<cpb::Status>(status));
  return Delimited(m);
}

// The buffer is tried before the stream, since the message may have come in with earlier data and
// waiting for more could then stall. Example: of a framed message of 40 bytes, 25 are buffered, so
// it reads on; 30 more arrive, the message is returned and 15 bytes stay in `buf`.
boost::asio::awaitable<core::Result<Bytes>> ReadRelayMessage(ByteStream& s, core::Context ctx, Bytes& buf) {
  while (true) {
    auto m = TakeDelimited(buf, kMaxRelayMessage);
    if (!m) co_return core::Fail(m.error());
    if (*m) co_return std::move(**m);
    auto in = co_await s.Read(ctx, kMaxRelayMessage);
    if (!in) co_return core::Fail(in.error());
    // An empty read means the stream has ended; without this test the loop would go round with
    // nothing added to `buf`.
    if (in->empty()) co_return core::Fail("unexpected EOF");
    buf.insert(buf.end(), in->begin(), in->end());
  }
}

}  // namespace p2p
