/*
 * Asks a connected peer to dial this host back and turns the answer into a reachability state.
 * Both protocol versions take the same path: a builder makes a length-prefixed request,
 * AutonatRequest sends it on a new stream and reads one message, and a parser checks that message
 * against the addresses asked. OutcomeOf then maps the result to what ReachabilityTracker::Record
 * takes. The v2 parser translates its numbers into the v1 statuses, so the steps after it need not
 * know the version.
 */
#include "p2p/protocols/autonat.hpp"

#include <algorithm>

#include "multiformats/varint.hpp"
#include "p2p/conn/negotiate.hpp"
#include "p2p/mss/mss.hpp"
#include "p2p/proto/autonat.pb.h"

namespace p2p {
namespace asio = boost::asio;
using multiformats::Multiaddr;

std::string_view ReachabilityText(Reachability r) {
  switch (r) {
    case Reachability::kPublic: return "public";
    case Reachability::kPrivate: return "private";
    default: return "unknown";
  }
}

std::vector<Multiaddr> AutonatDialAddrs(const Multiaddr& observed, const std::vector<Multiaddr>& listen,
                                        const std::vector<Multiaddr>& told) {
  std::vector<Multiaddr> out;
  auto add = [&](Multiaddr a) {
    // Keeps the first occurrence, so addresses built from `observed` stay ahead of those in
    // `told`.
    if (!a.Empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  };
  const auto& oc = observed.Components();
  const bool ip_port = oc.size() >= 2 && (oc[0].Code() == multiformats::P_IP4 || oc[0].Code() == multiformats::P_IP6) &&
                       (oc[1].Code() == multiformats::P_TCP || oc[1].Code() == multiformats::P_UDP);
  if (!ip_port) {
    add(observed);
  } else {
    for (const auto& l : listen) {
      const auto& lc = l.Components();
      // The size test must come first, as the code below reads two components. An IPv4 TCP
      // observation takes ports only from IPv4 TCP listeners.
      if (lc.size() < 2 || lc[0].Code() != oc[0].Code() || lc[1].Code() != oc[1].Code()) continue;
      // Takes the observed IP, the listener's port and whatever follows that port in the
      // listener's address. Observed on TCP port 51000 while listening on 4001, the host asks for
      // its observed IP with port 4001. If no listener matches, `observed` itself is not added.
      std::vector<multiformats::Component> comps = {oc[0], lc[1]};
      comps.insert(comps.end(), lc.begin() + 2, lc.end());
      add(Multiaddr::FromComponents(std::move(comps)));
    }
  }
  for (const auto& t : told) add(t);
  return out;
}

namespace {

// A message as the AutoNAT streams carry it: its length as a varint, then its bytes.
Bytes Delimited(const google::protobuf::MessageLite& m) {
  std::string body;
  m.SerializeToString(&body);
  Bytes out;
  // Seven bits per byte, lowest first: a body of 300 bytes gets the prefix 0xAC 0x02.
  multiformats::AppendUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

Bytes BuildAutonatDial(const multiformats::PeerId& self, const std::vector<Multiaddr>& addrs) {
  pb::AutonatMessage msg;
  msg.set_type(pb::AutonatMessage::DIAL);
  auto* peer = msg.mutable_dial()->mutable_peer();
  auto id = self.ToBytes();
  peer->set_id(id.data(), id.size());
  for (const auto& a : addrs) {
    auto b = a.ToBytes();
    peer->add_addrs(b.data(), b.size());
  }
  return Delimited(msg);
}

core::Result<AutonatResponse> ParseAutonatResponse(std::span<const std::uint8_t> data, const std::vector<Multiaddr>& asked) {
  // Checked before parsing, which also keeps the cast to int below from losing bits.
  if (data.size() > kMaxAutonatMessage) return core::Fail("autonat: message too large");
  pb::AutonatMessage msg;
  if (!msg.ParseFromArray(data.data(), static_cast<int>(data.size()))) return core::Fail("autonat: malformed message");
  if (msg.type() != pb::AutonatMessage::DIAL_RESPONSE || !msg.has_dialresponse())
    return core::Fail("autonat: not a dial response");
  const auto& r = msg.dialresponse();
  AutonatResponse out;
  out.status = static_cast<int>(r.status());
  out.text = r.statustext();
  if (r.has_addr()) {
    const auto& a = r.addr();
    // An unreadable address is no error here: it leaves `out.addr` empty, which only an OK status
    // turns into a failure below.
    if (auto m = Multiaddr::FromBytes(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size())))
      out.addr = std::move(*m);
  }
  if (out.status == kAutonatOk && out.addr.Empty()) return core::Fail("autonat: dial response without address");
  if (out.status == kAutonatOk && std::ranges::find(asked, out.addr) == asked.end())
    return core::Fail("autonat: response names no address asked for");
  return out;
}

// Opposing answers use up the confidence before they change the state. Public with confidence 2
// needs three kPrivate outcomes: 2 to 1, 1 to 0, then private. The result compares states only, so
// a new confirmed address or confidence alone returns false.
bool ReachabilityTracker::Record(Outcome o, const Multiaddr& dialled) {
  const Reachability before = current_;
  switch (o) {
    case Outcome::kPublic:
      if (current_ != Reachability::kPublic) {
        current_ = Reachability::kPublic;
        // A new state starts at zero, so it takes four agreeing answers to reach kMaxConfidence:
        // one to set the state and three to raise the count.
        confidence_ = 0;
      } else if (confidence_ < kMaxConfidence) {
        ++confidence_;
      }
      confirmed_ = dialled;
      break;
    case Outcome::kPrivate:
      if (current_ == Reachability::kPrivate) {
        if (confidence_ < kMaxConfidence) ++confidence_;
      } else if (confidence_ > 0) {
        --confidence_;
      } else {
        current_ = Reachability::kPrivate;
        confirmed_ = Multiaddr();
      }
      break;
    case Outcome::kRefused: break;
    case Outcome::kFailed:
      if (confidence_ > 0) {
        // Failures wear down public and private alike: private with confidence 1 becomes unknown
        // at the second failure.
        --confidence_;
      } else if (current_ != Reachability::kUnknown) {
        current_ = Reachability::kUnknown;
        confirmed_ = Multiaddr();
      }
      break;
  }
  return current_ != before;
}

ReachabilityTracker::Outcome OutcomeOf(const core::Result<AutonatResponse>& r) {
  using O = ReachabilityTracker::Outcome;
  if (!r) return O::kFailed;
  switch (r->status) {
    case kAutonatOk: return O::kPublic;
    case kAutonatDialError: return O::kPrivate;
    case kAutonatDialRefused: return O::kRefused;
    default: return O::kFailed;
  }
}

namespace {

// One request of an AutoNAT exchange on a new stream of `conn`: negotiates `protocol`,
// writes `request` and reads one answer, all within kAutonatExchangeTimeout. On success
// the stream is still open (the caller ends it); on failure it is closed and the error
// reads "autonat: ...".
struct AutonatAnswer {
  std::shared_ptr<MuxedStream> stream;
  Bytes message;
};

asio::awaitable<core::Result<AutonatAnswer>> AutonatRequest(std::shared_ptr<MuxedConn> conn, std::string protocol,
                                                           Bytes request) {
  auto limited = core::WithTimeout(core::Context::Background(), kAutonatExchangeTimeout);
  core::CancelGuard guard(limited.second);
  const core::Context ctx = limited.first;
  auto opened = co_await conn->OpenStream(ctx);
  if (!opened) co_return core::Fail(core::Error::Wrap("autonat", opened.error()));
  std::shared_ptr<MuxedStream> s = std::move(*opened);
  // The stream carries this limit itself, so it still applies after this coroutine has returned
  // the stream and its guard is gone.
  s->SetDeadline(core::Clock::now() + kAutonatExchangeTimeout);
  mss::Dialer d({protocol});
  auto rest = co_await Negotiate(*s, ctx, d);
  if (!rest) {
    s->Close();
    co_return core::Fail(core::Error::Wrap("autonat", rest.error()));
  }
  auto st = co_await s->Write(ctx, request);
  if (!st) {
    s->Close();
    co_return core::Fail(core::Error::Wrap("autonat", st.error()));
  }
  // What Negotiate returned is passed on, so that bytes received along with the negotiation still
  // count towards the answer.
  auto m = co_await ReadMessage(*s, ctx, std::move(*rest), kMaxAutonatMessage);
  if (!m) {
    s->Close();
    co_return core::Fail(core::Error::Wrap("autonat", m.error()));
  }
  co_return AutonatAnswer{std::move(s), std::move(*m)};
}

}  // namespace

asio::awaitable<core::Result<AutonatResponse>> AutonatExchange(std::shared_ptr<MuxedConn> conn,
                                                               multiformats::PeerId self, std::vector<Multiaddr> addrs) {
  // `addrs` is a by-value parameter and lives in the coroutine frame, so the list that was sent is
  // still there to check the answer against.
  auto answer = co_await AutonatRequest(std::move(conn), std::string(kAutonatProtocol), BuildAutonatDial(self, addrs));
  if (!answer) co_return core::Fail(answer.error());
  answer->stream->CloseWrite();
  co_return ParseAutonatResponse(answer->message, addrs);
}

Bytes BuildAutonatV2Request(const std::vector<Multiaddr>& addrs, std::uint64_t nonce) {
  pb::AutonatV2Message msg;
  auto* req = msg.mutable_dialrequest();
  for (const auto& a : addrs) {
    auto b = a.ToBytes();
    req->add_addrs(b.data(), b.size());
  }
  req->set_nonce(nonce);
  return Delimited(msg);
}

core::Result<AutonatResponse> ParseAutonatV2Response(std::span<const std::uint8_t> data,
                                                     const std::vector<Multiaddr>& asked, bool nonce_seen) {
  if (data.size() > kMaxAutonatMessage) return core::Fail("autonat: message too large");
  pb::AutonatV2Message msg;
  if (!msg.ParseFromArray(data.data(), static_cast<int>(data.size()))) return core::Fail("autonat: malformed message");
  if (msg.has_dialdatarequest()) return core::Fail("autonat: dial data requested");
  if (!msg.has_dialresponse()) return core::Fail("autonat: not a dial response");
  const auto& r = msg.dialresponse();
  AutonatResponse out;
  // 300 equals none of the kAutonat statuses, so OutcomeOf reports any other request failure as
  // kFailed.
  if (r.status() != kAutonatV2Ok) {
    // E_REQUEST_REJECTED (100) and E_DIAL_REFUSED (101) say nothing about us.
    out.status = r.status() == 100 || r.status() == 101 ? kAutonatDialRefused : 300;
    return out;
  }
  // Guards the index into `asked` below: with two addresses only 0 and 1 pass. It comes before the
  // dial status, so a reported dial error must also name an address we sent.
  if (r.addridx() >= asked.size()) return core::Fail("autonat: response names no address asked for");
  // Needs no nonce, since a dial-back that failed could not bring one.
  if (r.dialstatus() == kAutonatV2DialError) {
    out.status = kAutonatDialError;
    return out;
  }
  // Any other dial status becomes an error, hence kFailed rather than kPrivate: it does not show
  // that our address is unreachable.
  if (r.dialstatus() != kAutonatV2Ok) return core::Fail("autonat: dial-back failed");
  if (!nonce_seen) return core::Fail("autonat: dial-back without our nonce");
  out.status = kAutonatOk;
  // The peer sends only an index, so the address comes from our own list, which must keep the
  // order used in the request.
  out.addr = asked[r.addridx()];
  return out;
}

core::Result<std::uint64_t> ParseAutonatV2DialBack(std::span<const std::uint8_t> data) {
  pb::AutonatV2DialBack msg;
  // The size test runs first and stops an oversized message from being parsed; both cases give the
  // same error.
  if (data.size() > kMaxAutonatMessage || !msg.ParseFromArray(data.data(), static_cast<int>(data.size())))
    return core::Fail("autonat: malformed dial-back");
  return msg.nonce();
}

Bytes BuildAutonatV2DialBackResponse() {
  pb::AutonatV2DialBackResponse msg;
  msg.set_status(0);
  return Delimited(msg);
}

asio::awaitable<core::Result<AutonatResponse>> AutonatV2Exchange(std::shared_ptr<MuxedConn> conn,
                                                                 std::vector<Multiaddr> addrs, std::uint64_t nonce,
                                                                 std::function<bool()> nonce_seen) {
  auto answer =
      co_await AutonatRequest(std::move(conn), std::string(kAutonatV2Protocol), BuildAutonatV2Request(addrs, nonce));
  if (!answer) co_return core::Fail(answer.error());
  answer->stream->Close();
  // `nonce_seen` is called only now because the dial-back arrives on another connection while the
  // answer is awaited; asked earlier, it could miss the nonce.
  co_return ParseAutonatV2Response(answer->message, addrs, nonce_seen());
}

}  // namespace p2p
