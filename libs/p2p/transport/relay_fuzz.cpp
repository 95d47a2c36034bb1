// Circuit relay messages from relays and peers (hop and stop), behind their length
// prefix: any bytes give a value or an error, never a crash.
//
// Checked: a message that is read is complete as its type requires (a STATUS carries a
// status, a CONNECT a peer), keeps at most kMaxRelayPeerAddrs addresses of a peer, and
// what we write for the same values reads back as them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "p2p/conn/negotiate.hpp"
#include "p2p/transport/relay_message.hpp"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The body of a message we wrote (length prefix off).
std::vector<std::uint8_t> Body(std::vector<std::uint8_t> framed) {
  auto m = p2p::TakeDelimited(framed, p2p::kMaxRelayMessage);
  Check(m && *m && framed.empty());
  return **m;
}

void CheckHop(std::span<const std::uint8_t> msg) {
  auto hop = p2p::ParseHop(msg);
  if (!hop) return;
  if (hop->peer) Check(hop->peer->addrs.size() <= p2p::kMaxRelayPeerAddrs);
  if (hop->type == p2p::HopMsg::kStatus) {
    Check(hop->status.has_value());
    auto again = p2p::ParseHop(Body(p2p::EncodeHopStatus(*hop->status, hop->limit)));
    Check(again && again->type == p2p::HopMsg::kStatus && again->status == hop->status && again->limit == hop->limit);
  }
  if (hop->type == p2p::HopMsg::kConnect) {
    Check(hop->peer.has_value());
    auto again = p2p::ParseHop(Body(p2p::EncodeHopConnect(hop->peer->id)));
    Check(again && again->type == p2p::HopMsg::kConnect && again->peer && again->peer->id == hop->peer->id);
  }
}

void CheckStop(std::span<const std::uint8_t> msg) {
  auto stop = p2p::ParseStop(msg);
  if (!stop) return;
  if (stop->peer) Check(stop->peer->addrs.size() <= p2p::kMaxRelayPeerAddrs);
  if (stop->type == p2p::StopMsg::kStatus) {
    Check(stop->status.has_value());
    auto again = p2p::ParseStop(Body(p2p::EncodeStopStatus(*stop->status)));
    Check(again && again->type == p2p::StopMsg::kStatus && again->status == stop->status);
  }
  if (stop->type == p2p::StopMsg::kConnect) {
    Check(stop->peer.has_value());
    auto again = p2p::ParseStop(Body(p2p::EncodeStopConnect(stop->peer->id, stop->limit)));
    Check(again && again->type == p2p::StopMsg::kConnect && again->peer && again->peer->id == stop->peer->id &&
          again->limit == stop->limit);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  CheckHop(in);
  CheckStop(in);
  std::vector<std::uint8_t> buf(in.begin(), in.end());
  while (true) {
    auto m = p2p::TakeDelimited(buf, p2p::kMaxRelayMessage);
    if (!m || !*m) break;
    CheckHop(**m);
    CheckStop(**m);
  }
  return 0;
}
