#include "p2p/transport/quic_transport.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <ngtcp2/ngtcp2.h>

#include "core/asio.hpp"
#include "core/blocking.hpp"
#include "core/net.hpp"
#include "core/signal.hpp"
#include "netroute/netroute.hpp"
#include "p2p/quic/packet.hpp"
#include "p2p/transport/ipaddr.hpp"

namespace p2p {
namespace asio = boost::asio;
using multiformats::Multiaddr;
using TimePoint = asio::steady_timer::time_point;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Largest datagram we read; QUIC packets are far smaller, the rest is cut off.
constexpr std::size_t kRecvBuffer = 65536;
// Datagrams read in a row after a wake-up before the read loop yields the strand: a
// handshake flight or a window of stream data, not so many that other work waits long.
constexpr int kReadBatch = 16;
// Socket buffers asked for: room for bursts of a few fast connections. The system may
// grant less; that is fine and not worth a log line.
constexpr int kSocketBuffer = 2 * 1024 * 1024;

class QuicConn;

std::string NetName(const udp::endpoint& ep) { return ep.address().is_v4() ? "udp4" : "udp6"; }

// "ip:port" ("[ip6]:port"), as the socket layer writes addresses.
std::string EpText(const udp::endpoint& ep) {
  return core::EndpointText(asio::ip::tcp::endpoint(ep.address(), ep.port()));
}

}  // namespace

// One UDP socket and the connections whose packets it carries.
struct QuicTransport::Endpoint : std::enable_shared_from_this<QuicTransport::Endpoint> {
  Endpoint(asio::any_io_executor e, udp::socket s, bool l, std::shared_ptr<const quic::Credentials> c,
           const quic::Limits& lim)
      : ex(std::move(e)), sock(std::move(s)), listening(l), for_listen(l), cred(std::move(c)), limits(lim),
        accept_wake(ex), h3_wake(ex) {
    boost::system::error_code ec;
    bound = sock.local_endpoint(ec);
  }

  asio::any_io_executor ex;
  udp::socket sock;
  udp::endpoint bound;
  bool listening;
  bool for_listen;  // opened by a QUIC listen address (whose port WebTransport may share)
  std::shared_ptr<const quic::Credentials> cred;
  quic::Limits limits;
  std::unordered_map<std::string, std::shared_ptr<QuicConn>> by_cid;
  std::deque<std::shared_ptr<QuicConn>> accept_queue;
  core::Signal accept_wake;
  std::size_t handshakes = 0;  // inbound, not finished
  std::deque<std::weak_ptr<QuicConn>> pending;  // inbound handshakes, oldest first
  bool closed = false;
  // WebTransport: ALPN "h3" offered while h3_listening, its connections queued here.
  std::shared_ptr<quic::ServerCerts> h3_certs;
  bool h3_listening = false;
  std::deque<std::shared_ptr<QuicConn>> h3_queue;
  core::Signal h3_wake;

  // Non-blocking: a datagram the socket cannot take now is lost, as on the wire.
  void Send(quic::ByteView data, const udp::endpoint& to) {
    if (closed) return;
    boost::system::error_code ec;
    sock.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
  }

  // The address our packets to `remote` leave from, as the route lookup tells.
  udp::endpoint LocalFor(const asio::ip::address& remote) const {
    if (!bound.address().is_unspecified()) return bound;
    auto route = netroute::udpNetroute().PreferredSrc(remote);
    if (!route) return bound;
    auto src = core::Unmap(*route);
    if (src.is_v4() != core::Unmap(remote).is_v4()) return bound;
    return udp::endpoint(src, bound.port());
  }

  asio::awaitable<void> ReadLoop(std::shared_ptr<core::TaskGroup> group);
  void Dispatch(quic::ByteView data, const udp::endpoint& from, const std::shared_ptr<core::TaskGroup>& group);
  void Register(const std::shared_ptr<QuicConn>& c);
  void Unregister(QuicConn* c);
  void Shutdown();
};

namespace {

using Endpoint = QuicTransport::Endpoint;

class QuicStream;

// A QUIC connection as the host sees it. Driven from its endpoint's read loop (Receive)
// and its own timer task, which covers both QUIC's expiry and the stream deadlines.
class QuicConn : public H3Conn, public std::enable_shared_from_this<QuicConn> {
 public:
  QuicConn(asio::any_io_executor ex, std::shared_ptr<Endpoint> ep, std::unique_ptr<quic::Connection> core)
      : ex_(ex), ep_(std::move(ep)), core_(std::move(core)), timer_(ex, TimePoint::max()), accept_wake_(ex),
        open_wake_(ex), state_wake_(ex) {
    local_ = QuicMultiaddr(core_->Local());
    remote_ = QuicMultiaddr(core_->Remote());
  }

  // ---- MuxedConn ----
  void Start(const std::shared_ptr<core::TaskGroup>&) override {}  // running since it was made

  asio::awaitable<core::Result<std::shared_ptr<MuxedStream>>> OpenStream(core::Context ctx) override;
  asio::awaitable<core::Result<std::shared_ptr<MuxedStream>>> AcceptStream() override;

  void Close(const core::Error& reason) override {
    if (torn_down_) return;
    close_reason_ = reason;
    // What the streams wrote before the close leaves ahead of it.
    if (flush_pending_ && !core_->Closed()) (void)core_->Flush(quic::Clock::now(), Sender());
    core_->Close(quic::Clock::now(), Sender());
    Teardown();
  }
  bool Closed() const override { return torn_down_ || core_->Closed(); }
  bool Outbound() const override { return !core_->IsServer(); }
  const multiformats::PeerId& RemotePeer() const override { return core_->RemotePeer(); }
  const Multiaddr& LocalAddr() const override { return local_; }
  const Multiaddr& RemoteAddr() const override { return remote_; }

  // ---- H3Conn ----
  asio::awaitable<StreamResult> OpenBidi(core::Context ctx) override { return Open(std::move(ctx), false); }
  asio::awaitable<StreamResult> OpenUni(core::Context ctx) override { return Open(std::move(ctx), true); }
  asio::awaitable<StreamResult> AcceptBidi() override { return Accept(false); }
  asio::awaitable<StreamResult> AcceptUni() override { return Accept(true); }
  // Our own reason first: QUIC's text for a local close is only "connection closed".
  core::Error Why() const override {
    if (close_reason_) return *close_reason_;
    if (core_->CloseError()) return *core_->CloseError();
    return core::Error("connection closed");
  }
  udp::endpoint LocalEndpoint() const override { return core_->Local(); }
  udp::endpoint RemoteEndpoint() const override { return core_->Remote(); }

  // ---- for the endpoint and the transport ----
  quic::Connection& Core() { return *core_; }
  const std::vector<std::string>& Registered() const { return cids_; }
  std::vector<std::string>& RegisteredMut() { return cids_; }
  bool counted_handshake = false;  // an inbound handshake counted in the endpoint

  void Receive(quic::ByteView data, const udp::endpoint& from) {
    if (torn_down_) return;
    (void)core_->Receive(data, from, quic::Clock::now());
    FlushSoon();
  }

  // Sends what is due, wakes whom the changes concern, re-arms the timer, and tears
  // the connection down once QUIC ended it.
  void AfterIo();
  // AfterIo on the strand's next turn, once for any number of calls before it. Received
  // datagrams and stream operations use it, so that what arrives together and what the
  // handlers it wakes write in reply (a protocol header, a message, its end, the ACKs due)
  // leave in as few packets as fit, instead of one packet per call.
  void FlushSoon() {
    if (flush_pending_ || torn_down_) return;
    flush_pending_ = true;
    asio::post(ex_, [self = shared_from_this()] {
      self->flush_pending_ = false;
      self->AfterIo();
    });
  }

  asio::awaitable<void> TimerLoop();

  // Waits until the handshake finished or the connection ended; false when ctx ended.
  asio::awaitable<bool> WaitHandshake(core::Context ctx) {
    while (!core_->HandshakeDone() && !Closed())
      if (!co_await state_wake_.Wait(ctx)) co_return false;
    co_return !ctx.Err();
  }

  // ---- for the streams ----
  void Register(std::int64_t id, QuicStream* s) { streams_[id] = s; }
  void Forget(std::int64_t id) {
    streams_.erase(id);
    core_->Release(id);
    FlushSoon();
  }
  void Arm(TimePoint t) {
    if (!torn_down_ && t < timer_.expiry()) timer_.expires_at(t);
  }
  asio::awaitable<bool> WaitStream(QuicStream& s, core::Context& ctx);
  asio::any_io_executor Executor() const { return ex_; }

 private:
  std::function<void(quic::ByteView, const udp::endpoint&)> Sender() {
    std::weak_ptr<Endpoint> w = ep_;
    return [w](quic::ByteView d, const udp::endpoint& to) {
      if (auto ep = w.lock()) ep->Send(d, to);
    };
  }
  void Teardown();
  TimePoint NextWake() const;
  asio::awaitable<StreamResult> Open(core::Context ctx, bool uni);
  asio::awaitable<StreamResult> Accept(bool uni);

  asio::any_io_executor ex_;
  std::shared_ptr<Endpoint> ep_;
  std::unique_ptr<quic::Connection> core_;
  asio::steady_timer timer_;
  core::Signal accept_wake_;  // AcceptStream
  core::Signal open_wake_;    // OpenStream, when the peer's stream limit is reached
  core::Signal state_wake_;   // the handshake's waiter
  std::unordered_map<std::int64_t, QuicStream*> streams_;
  std::vector<std::string> cids_;
  Multiaddr local_, remote_;
  std::optional<core::Error> close_reason_;
  bool torn_down_ = false;
  bool was_done_ = false;
  bool flush_pending_ = false;
};

class QuicStream : public QuicStreamHandle {
 public:
  QuicStream(std::shared_ptr<QuicConn> c, std::int64_t i) : id(i), wake(c->Executor()), conn_(std::move(c)) {
    conn_->Register(id, this);
  }
  ~QuicStream() override { conn_->Forget(id); }

  asio::awaitable<core::Result<Bytes>> Read(core::Context ctx, std::size_t max) override {
    auto keep = conn_;
    while (true) {
      auto r = conn_->Core().Read(id, max);
      if (!r) co_return core::Fail(r.error());
      if (r->has_value()) {
        conn_->FlushSoon();  // window updates
        co_return std::move(**r);
      }
      if (Expired()) co_return core::Fail("i/o deadline reached");
      bool live = co_await conn_->WaitStream(*this, ctx);
      if (!live) co_return core::Fail(*ctx.Err());
    }
  }

  asio::awaitable<core::Status> Write(core::Context ctx, ByteView data) override {
    auto keep = conn_;
    std::size_t off = 0;
    while (off < data.size()) {
      if (Expired()) co_return core::Fail("i/o deadline reached");
      auto n = conn_->Core().Write(id, data.subspan(off));
      if (!n) co_return core::Fail(n.error());
      off += *n;
      conn_->FlushSoon();
      if (off < data.size()) {
        bool live = co_await conn_->WaitStream(*this, ctx);
        if (!live) co_return core::Fail(*ctx.Err());
      }
    }
    co_return core::Status{};
  }

  void CloseWrite() override {
    conn_->Core().CloseWrite(id);
    conn_->FlushSoon();
  }
  void Close() override {
    conn_->Core().Reset(id);
    wake.Notify();
    conn_->FlushSoon();
  }
  void SetDeadline(TimePoint d) override {
    deadline = d;
    if (Expired()) wake.Notify();
    else conn_->Arm(d);
  }

  bool Expired() const { return deadline <= asio::steady_timer::clock_type::now(); }
  std::int64_t Id() const override { return id; }

  std::int64_t id;
  core::Signal wake;
  TimePoint deadline = TimePoint::max();

 private:
  std::shared_ptr<QuicConn> conn_;
};

// The waiters look again after every wake-up.
asio::awaitable<bool> QuicConn::WaitStream(QuicStream& s, core::Context& ctx) { co_return co_await s.wake.Wait(ctx); }

asio::awaitable<core::Result<std::shared_ptr<MuxedStream>>> QuicConn::OpenStream(core::Context ctx) {
  auto r = co_await Open(std::move(ctx), false);
  if (!r) co_return core::Fail(r.error());
  co_return std::shared_ptr<MuxedStream>(std::move(*r));
}

asio::awaitable<H3Conn::StreamResult> QuicConn::Open(core::Context ctx, bool uni) {
  auto self = shared_from_this();
  while (true) {
    if (Closed()) co_return core::Fail(Why());
    if (auto err = ctx.Err()) co_return core::Fail(*err);
    auto id = uni ? core_->OpenUniStream() : core_->OpenStream();
    if (id) {
      co_return std::shared_ptr<QuicStreamHandle>(std::make_shared<QuicStream>(self, *id));
    }
    if (id.error().Text() != "too many open streams") co_return core::Fail(id.error());
    // Woken when the peer allows more streams (or the connection ends).
    co_await open_wake_.Wait(ctx);
  }
}

asio::awaitable<core::Result<std::shared_ptr<MuxedStream>>> QuicConn::AcceptStream() {
  auto r = co_await Accept(false);
  if (!r) co_return core::Fail(r.error());
  co_return std::shared_ptr<MuxedStream>(std::move(*r));
}

asio::awaitable<H3Conn::StreamResult> QuicConn::Accept(bool uni) {
  auto self = shared_from_this();
  while (true) {
    auto id = uni ? core_->AcceptUniStream() : core_->AcceptStream();
    if (id) co_return std::shared_ptr<QuicStreamHandle>(std::make_shared<QuicStream>(self, *id));
    if (Closed()) co_return core::Fail(Why());
    co_await accept_wake_.Wait();
  }
}

TimePoint QuicConn::NextWake() const {
  TimePoint t = core_->Expiry();
  for (auto& kv : streams_)
    if (kv.second->deadline > asio::steady_timer::clock_type::now()) t = std::min(t, kv.second->deadline);
  return t;
}

void QuicConn::AfterIo() {
  if (torn_down_) return;
  if (!core_->Closed()) (void)core_->Flush(quic::Clock::now(), Sender());
  for (std::int64_t id : core_->TakeEvents()) {
    if (id == quic::kConnEvent) {
      accept_wake_.Notify();
      open_wake_.Notify();
      state_wake_.Notify();
      continue;
    }
    auto it = streams_.find(id);
    if (it != streams_.end()) it->second->wake.Notify();
  }
  if (core_->Closed()) {
    Teardown();
    return;
  }
  // Our connection IDs change during the connection's life: keep the endpoint's map
  // in step. The comparison allocates nothing; the list is rebuilt only when it moved.
  if (!core_->SameCids(cids_)) {
    ep_->Unregister(this);
    cids_ = core_->Cids();
    ep_->Register(shared_from_this());
  }
  if (!was_done_ && core_->HandshakeDone()) {
    was_done_ = true;
    if (counted_handshake && core_->IsH3()) {
      counted_handshake = false;
      --ep_->handshakes;
      if (!ep_->h3_listening || ep_->h3_queue.size() >= kMaxAcceptQueue) {
        Close(core::Error("accept queue full"));
        return;
      }
      ep_->h3_queue.push_back(shared_from_this());
      ep_->h3_wake.Notify();
    } else if (counted_handshake) {
      counted_handshake = false;
      --ep_->handshakes;
      if (ep_->accept_queue.size() >= kMaxAcceptQueue) {
        Close(core::Error("accept queue full"));
        return;
      }
      ep_->accept_queue.push_back(shared_from_this());
      ep_->accept_wake.Notify();
    }
  }
  auto next = NextWake();
  if (next != timer_.expiry()) timer_.expires_at(next);
}

void QuicConn::Teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  if (counted_handshake) {
    counted_handshake = false;
    --ep_->handshakes;
  }
  ep_->Unregister(this);
  cids_.clear();
  for (auto& kv : streams_) kv.second->wake.Notify();
  for (auto* w : {&accept_wake_, &open_wake_, &state_wake_}) w->Notify();
  timer_.cancel();
}

asio::awaitable<void> QuicConn::TimerLoop() {
  auto self = shared_from_this();
  while (!torn_down_) {
    co_await timer_.async_wait(kTuple);
    if (torn_down_) break;
    const auto now = asio::steady_timer::clock_type::now();
    if (timer_.expiry() > now) continue;  // re-armed meanwhile
    if (core_->Expiry() <= now) (void)core_->HandleExpiry(now);
    for (auto& kv : streams_)
      if (kv.second->deadline <= now) kv.second->wake.Notify();
    timer_.expires_at(TimePoint::max());
    AfterIo();
  }
}

class QuicInbound : public InboundConn {
 public:
  explicit QuicInbound(std::shared_ptr<QuicConn> c) : c_(std::move(c)) {}
  ~QuicInbound() override {
    if (c_) c_->Close(core::Error("not taken"));
  }
  const Multiaddr& RemoteAddr() const override { return c_->RemoteAddr(); }
  asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> Upgrade(core::Context) override {
    // QUIC connections arrive secured and multiplexed.
    auto c = std::move(c_);
    if (c->Closed()) co_return core::Fail(c->Why());
    co_return std::shared_ptr<MuxedConn>(std::move(c));
  }
  void Close() override {
    if (c_) c_->Close(core::Error("refused"));
    c_.reset();
  }

 private:
  std::shared_ptr<QuicConn> c_;
};

class QuicListener : public Listener {
 public:
  explicit QuicListener(std::shared_ptr<Endpoint> ep) : ep_(std::move(ep)) { addr_ = QuicMultiaddr(ep_->bound); }
  ~QuicListener() override { Close(); }

  asio::awaitable<core::Result<std::unique_ptr<InboundConn>>> Accept() override {
    auto ep = ep_;
    while (true) {
      if (closed_ || ep->closed) {
        closed_ = true;
        co_return core::Fail("listener closed");
      }
      if (!ep->accept_queue.empty()) {
        auto c = std::move(ep->accept_queue.front());
        ep->accept_queue.pop_front();
        if (c->Closed()) continue;
        co_return std::unique_ptr<InboundConn>(std::make_unique<QuicInbound>(std::move(c)));
      }
      co_await ep->accept_wake.Wait();
    }
  }
  Multiaddr Addr() const override { return addr_; }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    ep_->listening = false;
    ep_->accept_wake.Notify();
  }
  bool Closed() const override { return closed_; }

 private:
  std::shared_ptr<Endpoint> ep_;
  Multiaddr addr_;
  bool closed_ = false;
};

class QuicH3Acceptor : public H3Acceptor {
 public:
  explicit QuicH3Acceptor(std::shared_ptr<Endpoint> ep) : ep_(std::move(ep)) {}
  ~QuicH3Acceptor() override { Close(); }

  asio::awaitable<core::Result<std::shared_ptr<H3Conn>>> Accept() override {
    auto ep = ep_;
    while (true) {
      if (closed_ || ep->closed) {
        closed_ = true;
        co_return core::Fail("listener closed");
      }
      if (!ep->h3_queue.empty()) {
        auto c = std::move(ep->h3_queue.front());
        ep->h3_queue.pop_front();
        if (c->Closed()) continue;
        co_return std::shared_ptr<H3Conn>(std::move(c));
      }
      co_await ep->h3_wake.Wait();
    }
  }
  udp::endpoint Bound() const override { return ep_->bound; }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    ep_->h3_listening = false;
    for (auto& c : ep_->h3_queue) c->Close(core::Error("listener closed"));
    ep_->h3_queue.clear();
    ep_->h3_wake.Notify();
  }
  bool Closed() const override { return closed_; }

 private:
  std::shared_ptr<Endpoint> ep_;
  bool closed_ = false;
};

}  // namespace

// ---- endpoint ----

void QuicTransport::Endpoint::Register(const std::shared_ptr<QuicConn>& c) {
  for (const auto& id : c->Registered()) by_cid[id] = c;
}

void QuicTransport::Endpoint::Unregister(QuicConn* c) {
  for (const auto& id : c->Registered()) {
    auto it = by_cid.find(id);
    if (it != by_cid.end() && it->second.get() == c) by_cid.erase(it);
  }
}

void QuicTransport::Endpoint::Shutdown() {
  if (closed) return;
  std::set<std::shared_ptr<QuicConn>> all;
  for (auto& kv : by_cid) all.insert(kv.second);
  for (auto& c : accept_queue) all.insert(c);
  for (auto& c : h3_queue) all.insert(c);
  accept_queue.clear();
  h3_queue.clear();
  h3_wake.Notify();
  for (auto& c : all) c->Close(core::Error("host closed"));
  by_cid.clear();
  closed = true;
  listening = false;
  boost::system::error_code ec;
  sock.close(ec);
  accept_wake.Notify();
}

void QuicTransport::Endpoint::Dispatch(quic::ByteView data, const udp::endpoint& from,
                                       const std::shared_ptr<core::TaskGroup>& group) {
  const quic::PacketHeader h = quic::Peek(data);
  if (h.kind == quic::PacketKind::kDrop) return;
  auto it = by_cid.find(h.dcid);
  if (it != by_cid.end()) {
    auto c = it->second;  // may unregister itself
    c->Receive(data, from);
    return;
  }
  // Unknown destination: only a client's first packet opens a connection, and only on a
  // listening socket.
  if ((!listening && !h3_listening) || data.size() < quic::kMinInitialDatagram) return;
  if (h.kind == quic::PacketKind::kVersionNegotiation) {
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t out[256];
    const std::uint8_t r = 0x40;  // the unused bits of the first byte
    auto n = ngtcp2_pkt_write_version_negotiation(
        out, sizeof out, r, reinterpret_cast<const std::uint8_t*>(h.scid.data()), h.scid.size(),
        reinterpret_cast<const std::uint8_t*>(h.dcid.data()), h.dcid.size(), versions, 1);
    if (n > 0) Send(quic::ByteView(out, static_cast<std::size_t>(n)), from);
    return;
  }
  if (h.kind != quic::PacketKind::kLong || !quic::Connection::Acceptable(data)) return;
  // At most kMaxHandshakes at once: the oldest gives way, so that peers which stall
  // their handshake cannot keep honest ones (done in one round trip) out.
  while (handshakes >= kMaxHandshakes && !pending.empty()) {
    auto old = pending.front().lock();
    pending.pop_front();
    if (old && old->counted_handshake) old->Close(core::Error("too many handshakes"));
  }
  if (handshakes >= kMaxHandshakes) return;
  auto core = quic::Connection::Server(cred, limits, LocalFor(from.address()), from, data, quic::Clock::now(),
                                       quic::H3Serve{h3_listening ? h3_certs : nullptr});
  if (!core) return;
  auto c = std::make_shared<QuicConn>(ex, shared_from_this(), std::move(*core));
  c->counted_handshake = true;
  ++handshakes;
  std::erase_if(pending, [](const std::weak_ptr<QuicConn>& w) {
    auto p = w.lock();
    return !p || !p->counted_handshake;
  });
  pending.push_back(c);
  c->RegisteredMut() = c->Core().Cids();
  Register(c);
  group->Spawn(c->TimerLoop());
  c->Receive(data, from);
}

asio::awaitable<void> QuicTransport::Endpoint::ReadLoop(std::shared_ptr<core::TaskGroup> group) {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(kRecvBuffer);
  udp::endpoint from;
  while (!closed) {
    auto r = co_await sock.async_receive_from(asio::buffer(buf), from, kTuple);
    if (closed) break;
    auto ec = std::get<0>(r);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    if (ec) continue;  // ICMP errors of earlier sends and the like
    Dispatch(quic::ByteView(buf.data(), std::get<1>(r)), from, group);
    // Datagrams already waiting are read now, before any reply leaves (connections send
    // on the strand's next turn), so that one flush answers them all. Bounded, so that a
    // flood cannot hold the strand; an error or an empty queue goes back to waiting.
    for (int i = 0; i < kReadBatch && !closed; ++i) {
      boost::system::error_code again;
      const std::size_t n = sock.receive_from(asio::buffer(buf), from, 0, again);
      if (again) break;
      Dispatch(quic::ByteView(buf.data(), n), from, group);
    }
  }
}

// ---- addresses ----

std::optional<udp::endpoint> QuicEndpointOf(const Multiaddr& addr) {
  const auto& comps = addr.Components();
  if (comps.size() != 3 || comps[2].Code() != multiformats::P_QUIC_V1) return std::nullopt;
  auto ip = IpPortOf(addr, multiformats::P_UDP);
  if (!ip) return std::nullopt;
  return udp::endpoint(ip->first, ip->second);
}

Multiaddr QuicMultiaddr(const udp::endpoint& ep) {
  auto comps = IpPortComponents(ep.address(), ep.port(), multiformats::P_UDP);
  comps.push_back(*multiformats::Component::FromRaw(multiformats::P_QUIC_V1, {}));
  return Multiaddr::FromComponents(std::move(comps));
}

// ---- transport ----

std::shared_ptr<QuicTransport> QuicTransport::Make(asio::any_io_executor ex, std::shared_ptr<core::TaskGroup> group,
                                                   crypto::KeyPair identity, quic::Limits limits) {
  std::shared_ptr<QuicTransport> t(new QuicTransport(std::move(ex), std::move(group), std::move(identity), limits));
  // With GnuTLS loaded already, the certificate is made now, as part of the host, so that
  // the first dial does not wait for it; a failure is reported by that dial.
  if (quic::TlsLoaded()) (void)t->Cred();
  return t;
}

QuicTransport::QuicTransport(asio::any_io_executor ex, std::shared_ptr<core::TaskGroup> group,
                             crypto::KeyPair identity, quic::Limits limits)
    : ex_(std::move(ex)), group_(std::move(group)), identity_(std::move(identity)), limits_(limits) {}

core::Result<std::shared_ptr<const quic::Credentials>> QuicTransport::Cred() {
  std::lock_guard lk(cred_mu_);
  if (!cred_) {
    auto made = quic::Credentials::Make(identity_);
    if (!made) return core::Fail(made.error());
    cred_ = std::move(*made);
  }
  return cred_;
}

QuicTransport::~QuicTransport() { Close(); }

asio::awaitable<core::Status> QuicTransport::PrepareTls() {
  if (!quic::TlsLoaded()) co_return co_await core::RunBlocking([] { return quic::LoadTls(); });
  co_return quic::LoadTls();
}

bool QuicTransport::CanDial(const Multiaddr& addr) const { return QuicEndpointOf(addr).has_value(); }
bool QuicTransport::CanListen(const Multiaddr& addr) const { return QuicEndpointOf(addr).has_value(); }

core::Result<std::shared_ptr<QuicTransport::Endpoint>> QuicTransport::Open(const udp::endpoint& bind, bool listening) {
  udp::socket s(ex_);
  boost::system::error_code ec;
  std::string_view step = "socket";
  s.open(bind.protocol(), ec);
  if (!ec) {
    step = "setsockopt";
    s.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    int one = 1;
    if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      ec = {errno, boost::system::system_category()};
  }
  if (!ec && bind.address().is_v6()) s.set_option(asio::ip::v6_only(true), ec);
  if (!ec) {
    // Larger buffers where allowed; a refusal is not worth a warning.
    boost::system::error_code ignored;
    s.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
    s.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
    s.non_blocking(true, ec);
  }
  if (!ec) {
    step = "bind";
    s.bind(bind, ec);
  }
  if (ec)
    return core::Fail(
        core::OpErrorText("listen", NetName(bind), EpText(bind), {}, core::SyscallErrorText(step, ec)));
  auto cred = Cred();
  if (!cred) return core::Fail(cred.error());
  auto ep = std::make_shared<Endpoint>(ex_, std::move(s), listening, std::move(*cred), limits_);
  endpoints_.push_back(ep);
  // Listen may be called off the strand (host creation): the loop starts on it.
  asio::post(ex_, [ep, group = group_] { group->Spawn(ep->ReadLoop(group)); });
  return ep;
}

core::Result<std::shared_ptr<Listener>> QuicTransport::Listen(const Multiaddr& addr) {
  auto ep = QuicEndpointOf(addr);
  if (!ep) return core::Fail(fmt::format("no transport for listen address {}", addr.String()));
  if (closed_) return core::Fail("transport closed");
  auto e = Open(*ep, true);
  if (!e) return core::Fail(e.error());
  return std::shared_ptr<Listener>(std::make_shared<QuicListener>(*e));
}

core::Result<std::shared_ptr<QuicTransport::Endpoint>> QuicTransport::ForDial(const udp::endpoint& remote) {
  const bool v4 = remote.address().is_v4();
  // A listening socket of the destination's family lends its port, when it can send
  // from the source address the route lookup gives; else a socket of our own for
  // dialling, kept for later dials.
  for (auto& e : endpoints_) {
    if (e->closed || !e->listening || e->bound.address().is_v4() != v4) continue;
    if (e->bound.address().is_unspecified()) return e;
    auto route = netroute::udpNetroute().PreferredSrc(remote.address());
    if (route && core::Unmap(*route) == e->bound.address()) return e;
  }
  for (auto& e : endpoints_)
    if (!e->closed && !e->listening && e->bound.address().is_v4() == v4) return e;
  return Open(udp::endpoint(v4 ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::address_v6::any(), 0),
              false);
}

asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> QuicTransport::Dial(core::Context ctx, Multiaddr addr,
                                                                          multiformats::PeerId expected) {
  auto target = QuicEndpointOf(addr);
  if (!target) co_return core::Fail(std::string(kNoTransport));
  auto c = co_await DialQuic(ctx, *target, std::move(expected), std::nullopt);
  if (!c) co_return core::Fail(c.error());
  co_return std::shared_ptr<MuxedConn>(std::move(*c));
}

asio::awaitable<core::Result<std::shared_ptr<H3Conn>>> QuicTransport::DialH3(core::Context ctx, udp::endpoint remote,
                                                                            quic::H3Dial h3) {
  return DialQuic(std::move(ctx), remote, {}, std::move(h3));
}

core::Result<std::shared_ptr<H3Acceptor>> QuicTransport::ListenH3(const udp::endpoint& bind,
                                                                  std::shared_ptr<quic::ServerCerts> certs) {
  if (closed_) return core::Fail("transport closed");
  std::shared_ptr<Endpoint> ep;
  for (auto& e : endpoints_) {
    if (e->closed || !e->for_listen || e->h3_listening || e->bound.address() != bind.address()) continue;
    if (bind.port() == 0 || bind.port() == e->bound.port()) {
      ep = e;
      break;
    }
  }
  if (!ep) {
    auto e = Open(bind, false);
    if (!e) return core::Fail(e.error());
    ep = std::move(*e);
  }
  ep->h3_certs = std::move(certs);
  ep->h3_listening = true;
  return std::shared_ptr<H3Acceptor>(std::make_shared<QuicH3Acceptor>(ep));
}

asio::awaitable<core::Result<std::shared_ptr<H3Conn>>> QuicTransport::DialQuic(core::Context ctx, udp::endpoint target,
                                                                              multiformats::PeerId expected,
                                                                              std::optional<quic::H3Dial> h3) {
  if (closed_) co_return core::Fail("transport closed");
  udp::endpoint remote(core::Unmap(target.address()), target.port());
  if (auto loaded = co_await PrepareTls(); !loaded) co_return core::Fail(loaded.error());
  if (closed_) co_return core::Fail("transport closed");
  auto cred = Cred();
  if (!cred) co_return core::Fail(cred.error());
  auto ep = ForDial(remote);
  if (!ep) {
    auto text = ep.error().Text();
    co_return core::Fail(fmt::format("dial {} {}: {}", NetName(remote), EpText(remote), text));
  }
  std::shared_ptr<Endpoint> e = *ep;
  auto core = quic::Connection::Client(std::move(*cred), limits_, e->LocalFor(remote.address()), remote, expected,
                                       quic::Clock::now(), std::move(h3));
  if (!core) co_return core::Fail(core.error());
  auto c = std::make_shared<QuicConn>(ex_, e, std::move(*core));
  c->RegisteredMut() = c->Core().Cids();
  e->Register(c);
  group_->Spawn(c->TimerLoop());
  c->AfterIo();  // the first Initial packet
  const std::string where = fmt::format("quic handshake with {}", EpText(remote));
  bool live = co_await c->WaitHandshake(ctx);
  if (!live) {
    c->Close(core::Error("dial aborted"));
    co_return core::Fail(core::Error::Wrap(where, *ctx.Err()));
  }
  if (c->Closed() || !c->Core().HandshakeDone()) {
    auto why = c->Why();
    c->Close(why);
    co_return core::Fail(core::Error::Wrap(where, why));
  }
  co_return std::shared_ptr<H3Conn>(std::move(c));
}

void QuicTransport::Close() {
  if (closed_) return;
  closed_ = true;
  for (auto& e : endpoints_) e->Shutdown();
  endpoints_.clear();
}

}  // namespace p2p
