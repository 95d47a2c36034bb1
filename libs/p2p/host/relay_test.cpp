// Circuit relay v2 pieces that need no relay: circuit addresses, the hop and stop
// messages (well-formed and hostile), reading them off a stream, and the limits of a
// relayed stream. Then our dials through a scripted relay (a host of ours whose hop
// handler answers as told), for the refusals an independent relay cannot be made to send.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <thread>

#include "multiformats/varint.hpp"
#include "p2p/conn/negotiate.hpp"
#include "p2p/conn/test_util.hpp"
#include "p2p/host/connset.hpp"
#include "p2p/host/host.hpp"
#include "p2p/proto/circuit.pb.h"
#include "p2p/protocols/identify.hpp"
#include "p2p/transport/memory.hpp"
#include "p2p/transport/relay_message.hpp"
#include "p2p/transport/relay_transport.hpp"

namespace p2p {
namespace {

namespace asio = boost::asio;
using multiformats::Multiaddr;
using multiformats::PeerId;
using testing::IoThreads;

const char* kRelay = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
const char* kTarget = "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC";

PeerId Id(const char* text) { return *PeerId::Decode(text); }

Bytes Body(Bytes delimited) {
  auto m = TakeDelimited(delimited, kMaxRelayMessage);
  EXPECT_TRUE(m && *m);
  EXPECT_TRUE(delimited.empty());
  return **m;
}

template <class Msg>
Bytes Serialized(const Msg& m) {
  std::string s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

TEST(CircuitAddr, TakesApartAndRefuses) {
  const std::string relay = std::string("/p2p/") + kRelay;
  const std::string target = std::string("/p2p/") + kTarget;
  auto full = ParseCircuitAddr(*Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001" + relay + "/p2p-circuit" + target));
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->relay_addr.String(), "/ip4/127.0.0.1/tcp/4001");
  EXPECT_EQ(full->relay, Id(kRelay));
  ASSERT_TRUE(full->target);
  EXPECT_EQ(*full->target, Id(kTarget));

  auto bare = ParseCircuitAddr(*Multiaddr::Parse(relay + "/p2p-circuit"));
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_TRUE(bare->relay_addr.Empty());
  EXPECT_FALSE(bare->target);

  struct Bad {
    std::string addr;
    std::string error;
  };
  for (const Bad& b : std::vector<Bad>{
           {"/ip4/127.0.0.1/tcp/4001", "not a circuit address"},
           {"/p2p-circuit" + target, "circuit address without relay identity"},
           {"/ip4/127.0.0.1/tcp/4001/p2p-circuit" + target, "circuit address without relay identity"},
           {"/ip4/1.2.3.4/tcp/1" + relay + "/p2p-circuit/ip4/1.2.3.4", "malformed circuit address"},
           {"/ip4/1.2.3.4/tcp/1" + relay + "/p2p-circuit" + target + target, "malformed circuit address"},
           {target + relay + "/p2p-circuit", "malformed circuit address"},
           {"/ip4/1.2.3.4/tcp/1" + relay + "/p2p-circuit" + relay + "/p2p-circuit" + target,
            "nested relay circuits are not supported"},
       }) {
    auto r = ParseCircuitAddr(*Multiaddr::Parse(b.addr));
    ASSERT_FALSE(r) << b.addr;
    EXPECT_EQ(r.error().Text(), b.error) << b.addr;
  }
  EXPECT_TRUE(IsRelayedAddr(*Multiaddr::Parse(relay + "/p2p-circuit")));
  EXPECT_FALSE(IsRelayedAddr(*Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001" + relay)));
}

TEST(RelayMessages, RoundTrip) {
  auto connect = ParseHop(Body(EncodeHopConnect(Id(kTarget))));
  ASSERT_TRUE(connect) << connect.error().Text();
  EXPECT_EQ(connect->type, HopMsg::kConnect);
  ASSERT_TRUE(connect->peer);
  EXPECT_EQ(connect->peer->id, Id(kTarget));

  const RelayLimit limit{std::chrono::seconds(120), 1 << 17};
  auto status = ParseHop(Body(EncodeHopStatus(kRelayNoReservation, limit)));
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->type, HopMsg::kStatus);
  EXPECT_EQ(status->status, kRelayNoReservation);
  EXPECT_EQ(status->limit, limit);

  auto stop = ParseStop(Body(EncodeStopConnect(Id(kRelay), limit)));
  ASSERT_TRUE(stop) << stop.error().Text();
  EXPECT_EQ(stop->type, StopMsg::kConnect);
  EXPECT_EQ(stop->peer->id, Id(kRelay));
  EXPECT_EQ(stop->limit, limit);

  auto ok = ParseStop(Body(EncodeStopStatus(kRelayOk)));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->status, kRelayOk);
  EXPECT_EQ(ok->limit, RelayLimit{});
}

TEST(RelayMessages, HostileOnesGiveErrors) {
  namespace cpb = ::p2p::pb::circuit;
  struct Case {
    std::string name;
    Bytes body;
    std::string hop_error;  // empty: parses
    std::string stop_error;
  };
  cpb::HopMessage hop_status_only;
  hop_status_only.set_type(cpb::HopMessage::STATUS);
  cpb::HopMessage hop_connect_only;
  hop_connect_only.set_type(cpb::HopMessage::CONNECT);
  cpb::HopMessage hop_bad_peer;
  hop_bad_peer.set_type(cpb::HopMessage::CONNECT);
  hop_bad_peer.mutable_peer()->set_id(std::string("\x12\x20" "ab", 4));  // 32 bytes announced, 2 given
  cpb::HopMessage hop_unknown_type;
  hop_unknown_type.set_type(static_cast<cpb::HopMessage::Type>(7));
  cpb::HopMessage hop_unknown_status;
  hop_unknown_status.set_type(cpb::HopMessage::STATUS);
  hop_unknown_status.set_status(static_cast<cpb::Status>(999));
  cpb::StopMessage stop_connect_only;
  stop_connect_only.set_type(cpb::StopMessage::CONNECT);
  cpb::StopMessage stop_bad_addr;
  stop_bad_addr.set_type(cpb::StopMessage::CONNECT);
  const Bytes target_id = Id(kTarget).ToBytes();
  stop_bad_addr.mutable_peer()->set_id(std::string(target_id.begin(), target_id.end()));
  stop_bad_addr.mutable_peer()->add_addrs("\xff\xff\xff");

  const std::vector<Case> cases = {
      {"empty", {}, "hop message without type", "stop message without type"},
      {"garbage", {0xff, 0xff, 0xff}, "malformed hop message", "malformed stop message"},
      {"truncated field", {0x0a, 0x10, 0x01}, "malformed hop message", "malformed stop message"},
      {"status without status", Serialized(hop_status_only), "hop status message without status",
       "stop message of unknown type 2"},
      {"connect without peer", Serialized(hop_connect_only), "hop connect message without peer",
       "stop status message without status"},
      {"invalid peer id", Serialized(hop_bad_peer), "malformed hop message: invalid peer identity",
       "malformed stop message: invalid peer identity"},
      {"unknown type", Serialized(hop_unknown_type), "hop message of unknown type 7", "stop message of unknown type 7"},
      {"unknown status", Serialized(hop_unknown_status), "", "stop message of unknown type 2"},
      {"too large", Bytes(kMaxRelayMessage + 1, 0), "relay message too large", "relay message too large"},
      {"bad peer address", Serialized(stop_bad_addr), "", ""},
      {"stop connect without peer", Serialized(stop_connect_only), "", "stop connect message without peer"},
  };
  // Empty `want`: the message parses; else the error starts with `want`.
  auto check = [](const std::string& name, const auto& r, const std::string& want) {
    if (want.empty()) {
      EXPECT_TRUE(r) << name << ": " << r.error().Text();
      return;
    }
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Text().substr(0, want.size()), want) << name;
  };
  for (const auto& c : cases) {
    check(c.name + " (hop)", ParseHop(c.body), c.hop_error);
    check(c.name + " (stop)", ParseStop(c.body), c.stop_error);
  }
  // A status the protocol does not name is kept, and named as unknown.
  auto h = ParseHop(Serialized(hop_unknown_status));
  ASSERT_TRUE(h);
  EXPECT_EQ(RelayStatusText(*h->status), "UNKNOWN (999)");
  // Peer addresses that do not parse are dropped, the rest of the message kept.
  auto s = ParseStop(Serialized(stop_bad_addr));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->peer->addrs.empty());
}

TEST(RelayMessages, StatusTexts) {
  const std::vector<std::pair<int, std::string>> cases = {
      {kRelayOk, "OK (100)"},
      {kRelayReservationRefused, "RESERVATION_REFUSED (200)"},
      {kRelayResourceLimitExceeded, "RESOURCE_LIMIT_EXCEEDED (201)"},
      {kRelayPermissionDenied, "PERMISSION_DENIED (202)"},
      {kRelayConnectionFailed, "CONNECTION_FAILED (203)"},
      {kRelayNoReservation, "NO_RESERVATION (204)"},
      {kRelayMalformedMessage, "MALFORMED_MESSAGE (400)"},
      {kRelayUnexpectedMessage, "UNEXPECTED_MESSAGE (401)"},
  };
  for (const auto& c : cases) EXPECT_EQ(RelayStatusText(c.first), c.second);
}

// A stream that hands out scripted chunks and records writes and its deadline.
class ScriptedStream : public MuxedStream {
 public:
  explicit ScriptedStream(std::deque<Bytes> chunks) : chunks_(std::move(chunks)) {}
  asio::awaitable<core::Result<Bytes>> Read(core::Context, std::size_t max) override {
    if (closed) co_return core::Fail("stream reset");
    if (chunks_.empty()) co_return Bytes{};
    Bytes c = std::move(chunks_.front());
    chunks_.pop_front();
    if (c.size() > max) {
      chunks_.push_front(Bytes(c.begin() + static_cast<std::ptrdiff_t>(max), c.end()));
      c.resize(max);
    }
    co_return c;
  }
  asio::awaitable<core::Status> Write(core::Context, ByteView data) override {
    if (closed) co_return core::Fail("stream reset");
    written.insert(written.end(), data.begin(), data.end());
    co_return core::Status{};
  }
  void CloseWrite() override {}
  void Close() override { closed = true; }
  void SetDeadline(std::chrono::steady_clock::time_point d) override { deadline = d; }

  Bytes written;
  bool closed = false;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

 private:
  std::deque<Bytes> chunks_;
};

TEST(RelayMessages, ReadKeepsWhatFollowsAndBoundsTheLength) {
  IoThreads io(1);
  Bytes status = EncodeHopStatus(kRelayOk, {});
  Bytes joined = status;
  joined.insert(joined.end(), {'n', 'e', 'x', 't'});
  // The message split over two reads, relayed bytes right behind it.
  ScriptedStream s({Bytes(joined.begin(), joined.begin() + 2), Bytes(joined.begin() + 2, joined.end())});
  Bytes buf;
  auto m = io.Run(ReadRelayMessage(s, core::Context::Background(), buf));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(ParseHop(*m));
  EXPECT_EQ(buf, (Bytes{'n', 'e', 'x', 't'}));

  // A prefix announcing more than the bound is refused before the body is read.
  Bytes huge;
  multiformats::AppendUvarint(huge, kMaxRelayMessage + 1);
  ScriptedStream big({huge});
  Bytes buf2;
  auto r = io.Run(ReadRelayMessage(big, core::Context::Background(), buf2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "message too large");

  ScriptedStream cut({Bytes(status.begin(), status.end() - 1)});
  Bytes buf3;
  auto e = io.Run(ReadRelayMessage(cut, core::Context::Background(), buf3));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "unexpected EOF");
}

asio::awaitable<core::Status> WriteN(ByteStream& s, std::size_t n) {
  Bytes data(n, 7);
  co_return co_await s.Write(core::Context::Background(), data);
}

asio::awaitable<std::vector<std::string>> ReadAll(ByteStream& s) {
  std::vector<std::string> out;
  for (int i = 0; i < 8; ++i) {
    auto r = co_await s.Read(core::Context::Background(), 1024);
    if (!r) {
      out.push_back("error: " + r.error().Text());
      break;
    }
    if (r->empty()) break;
    out.push_back(std::to_string(r->size()));
  }
  co_return out;
}

TEST(RelayedStream, HonoursTheRelayLimits) {
  IoThreads io(1);
  {
    // Data limit 100 in each direction: early bytes count, reading stops at the limit.
    auto inner = std::make_shared<ScriptedStream>(std::deque<Bytes>{Bytes(60, 1), Bytes(30, 1), Bytes(50, 1)});
    auto s = MakeRelayedStream(inner, Bytes(20, 1), RelayLimit{std::chrono::seconds(0), 100});
    EXPECT_EQ(inner->deadline, std::chrono::steady_clock::time_point::max());
    auto got = io.Run(ReadAll(*s));
    EXPECT_EQ(got, (std::vector<std::string>{"20", "60", "30", "error: relayed connection reached its data limit"}));
    EXPECT_TRUE(inner->closed);
  }
  {
    auto inner = std::make_shared<ScriptedStream>(std::deque<Bytes>{});
    auto s = MakeRelayedStream(inner, {}, RelayLimit{std::chrono::seconds(0), 100});
    EXPECT_TRUE(io.Run(WriteN(*s, 60)));
    EXPECT_TRUE(io.Run(WriteN(*s, 40)));
    auto over = io.Run(WriteN(*s, 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().Text(), "relayed connection reached its data limit");
    EXPECT_EQ(inner->written.size(), 100u);
    EXPECT_TRUE(inner->closed);
  }
  {
    // The duration becomes the stream's deadline; no limit leaves the stream alone.
    auto inner = std::make_shared<ScriptedStream>(std::deque<Bytes>{});
    const auto before = std::chrono::steady_clock::now();
    auto s = MakeRelayedStream(inner, {}, RelayLimit{std::chrono::seconds(120), 0});
    EXPECT_GE(inner->deadline, before + std::chrono::seconds(120));
    EXPECT_LE(inner->deadline, std::chrono::steady_clock::now() + std::chrono::seconds(120));
    EXPECT_TRUE(io.Run(WriteN(*s, 1 << 20)));
    s.reset();
    EXPECT_TRUE(inner->closed);  // dropping the relayed stream ends the relay's stream
  }
}

// A connection that only tells its peer and addresses.
class StillConn : public MuxedConn {
 public:
  StillConn(PeerId peer, Multiaddr remote) : peer_(std::move(peer)), remote_(std::move(remote)) {}
  void Start(const std::shared_ptr<core::TaskGroup>&) override {}
  asio::awaitable<core::Result<std::shared_ptr<MuxedStream>>> OpenStream(core::Context) override {
    co_return core::Fail("not here");
  }
  asio::awaitable<core::Result<std::shared_ptr<MuxedStream>>> AcceptStream() override { co_return core::Fail("not here"); }
  void Close(const core::Error&) override { closed_ = true; }
  bool Closed() const override { return closed_; }
  bool Outbound() const override { return true; }
  const PeerId& RemotePeer() const override { return peer_; }
  const Multiaddr& LocalAddr() const override { return local_; }
  const Multiaddr& RemoteAddr() const override { return remote_; }

 private:
  PeerId peer_;
  Multiaddr local_, remote_;
  bool closed_ = false;
};

TEST(RelayedConnections, DirectOnesArePreferred) {
  IoThreads io(1);
  ConnSet set(io.Executor());
  const std::string relay = std::string("/ip4/127.0.0.1/tcp/4001/p2p/") + kRelay + "/p2p-circuit";
  auto relayed = std::make_shared<StillConn>(Id(kTarget), *Multiaddr::Parse(relay));
  auto direct = std::make_shared<StillConn>(Id(kTarget), *Multiaddr::Parse("/ip4/127.0.0.1/tcp/4002"));
  set.Add(relayed);
  ASSERT_TRUE(set.Find(Id(kTarget)));
  EXPECT_EQ(set.Find(Id(kTarget))->conn, relayed);  // the only one
  set.Add(direct);
  EXPECT_EQ(set.Find(Id(kTarget))->conn, direct);  // added later, chosen first
  direct->Close(core::Error("gone"));
  EXPECT_EQ(set.Find(Id(kTarget))->conn, relayed);
}

// ---- our dials through a scripted relay ----

// The hop protocol of a relay that answers CONNECT with `status` (or not at all), then
// waits for the dialler to end the stream. It counts the CONNECTs naming `target` and the
// streams the dialler ended, so a test sees that a refused dial leaves nothing open.
struct ScriptedRelay {
  std::atomic<int> status{kRelayOk};
  std::atomic<bool> silent{false};
  std::atomic<int> connects{0};
  std::atomic<int> ended{0};
  std::optional<PeerId> target;  // set before a dial, read by the handler after it

  asio::awaitable<void> Serve(std::shared_ptr<MuxedConn>, std::shared_ptr<MuxedStream> s, Bytes buf) {
    const core::Context bg = core::Context::Background();
    // Bounded so that the handler ends even if the dialler never did; the dials of the
    // test end within a few seconds.
    s->SetDeadline(core::Clock::now() + std::chrono::seconds(60));
    auto m = co_await ReadRelayMessage(*s, bg, buf);
    if (m) {
      auto hop = ParseHop(*m);
      if (hop && hop->type == HopMsg::kConnect && hop->peer && target && hop->peer->id == *target) ++connects;
      if (!silent) {
        const Bytes answer = EncodeHopStatus(status, {});
        auto st = co_await s->Write(bg, answer);
        (void)st;
      }
    }
    while (true) {
      auto r = co_await s->Read(bg, 64);
      if (!r || r->empty()) break;
    }
    s->Close();
    ++ended;
  }
};

HostOptions InMemory(const std::shared_ptr<MemoryNetwork>& net) {
  HostOptions o;
  o.listen_addrs = {"/memory/0"};
  o.memory_network = net;
  return o;
}

// Every refusal (and a status this client does not know) becomes the one line of its
// address in the dial report; the relay's stream is ended by us, the connection to the
// relay stays and serves, and no task is left behind. A relay that never answers is
// given up after the address's time limit.
TEST(RelayRefusals, ScriptedRelayAnswersBecomeDialReportLines) {
  IoThreads io(2);
  auto net = std::make_shared<MemoryNetwork>();
  auto relay = Host::Create(io.Executor(), InMemory(net));
  ASSERT_TRUE(relay);
  auto script = std::make_shared<ScriptedRelay>();
  io.Run((*relay)->SetStreamHandler(kRelayHopProtocol, std::bind_front(&ScriptedRelay::Serve, script)));
  HostOptions o = InMemory(net);
  o.dial_addr_timeout = std::chrono::seconds(2);  // the silent relay's case ends on it
  auto h = Host::Create(io.Executor(), o);
  ASSERT_TRUE(h);
  const std::string relay_addr = (*relay)->ListenAddrs()[0].String() + "/p2p/" + (*relay)->ID().ToBase58();
  ASSERT_TRUE(io.Run((*h)->Connect(core::Context::Background(), {(*relay)->ID(), {*Multiaddr::Parse(relay_addr)}})));
  // Our identify request and the relay's have ended: what runs now is the idle host.
  std::size_t idle = 0;
  for (int i = 0; i < 100; ++i) {
    const std::size_t n = io.Run((*h)->TaskCount());
    if (n == idle) break;
    idle = n;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  struct Case {
    std::string name;
    int status;
    bool silent;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"resources of the relay exhausted", kRelayResourceLimitExceeded, false,
       "error opening relay circuit: RESOURCE_LIMIT_EXCEEDED (201)"},
      {"circuit not allowed", kRelayPermissionDenied, false, "error opening relay circuit: PERMISSION_DENIED (202)"},
      {"target unreachable", kRelayConnectionFailed, false, "error opening relay circuit: CONNECTION_FAILED (203)"},
      {"status of a newer relay", 299, false, "error opening relay circuit: UNKNOWN (299)"},
      {"status outside every range", 1 << 20, false, "error opening relay circuit: UNKNOWN (1048576)"},
      {"no answer", kRelayOk, true, "error opening relay circuit: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    // A new identity nobody serves for each case.
    auto gone = Host::Create(io.Executor(), InMemory(net));
    ASSERT_TRUE(gone);
    const PeerId target = (*gone)->ID();
    io.Run((*gone)->Close());
    script->target = target;
    script->status = c.status;
    script->silent = c.silent;
    script->connects = 0;
    script->ended = 0;

    const std::string addr = relay_addr + "/p2p-circuit";
    auto st = io.Run((*h)->Connect(core::Context::Background(),
                                   {target, {*Multiaddr::Parse(addr + "/p2p/" + target.ToBase58())}}));
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), "failed to dial: failed to dial " + target.ToBase58() + ": all dials failed\n  * [" +
                                     addr + "] " + c.line)
        << c.name;
    EXPECT_EQ(script->connects, 1) << c.name;
    // We end the relay's stream (a read there sees it; bounded wait).
    for (int i = 0; i < 100 && script->ended == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(script->ended, 1) << c.name;
    EXPECT_EQ(io.Run((*h)->ConnectionCount()), 1u) << c.name;  // the relay connection stays
  }
  auto rtt = io.Run((*h)->Ping(core::Context::Background(), (*relay)->ID()));
  EXPECT_TRUE(rtt) << rtt.error().Text();
  std::size_t tasks = 0;
  for (int i = 0; i < 100; ++i) {
    tasks = io.Run((*h)->TaskCount());
    if (tasks == idle) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(tasks, idle);
  EXPECT_TRUE(io.Run((*h)->Close()));
  EXPECT_EQ(io.Run((*h)->TaskCount()), 0u);
  EXPECT_TRUE(io.Run((*relay)->Close()));
}

}  // namespace
}  // namespace p2p
