#include "p2p/host/host.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/rand.h>

#include "core/asio.hpp"
#include "core/blocking.hpp"
#include "multiformats/netaddr.hpp"
#include "multiformats/varint.hpp"
#include "p2p/host/connection.hpp"
#include "p2p/host/dial_report.hpp"
#include "p2p/host/tasks.hpp"
#include "p2p/host/tcp.hpp"
#include "p2p/mss/mss.hpp"

// Coroutines here take no structured bindings and no co_await inside conditions: GCC 12
// miscompiles both in coroutine bodies.
namespace p2p {
namespace asio = boost::asio;
using multiformats::Multiaddr;
using multiformats::PeerId;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A peer that opens a stream must name its protocol within this time; real peers send
// the proposal together with the stream's first bytes.
constexpr std::chrono::seconds kStreamNegotiationTimeout{10};
// An idle inbound ping stream is closed after this long (a pinging peer sends every few
// seconds at most).
constexpr std::chrono::seconds kPingIdleTimeout{60};
constexpr std::size_t kPingSize = 32;
// Peer store bounds: peers remembered, addresses per peer.
constexpr std::size_t kMaxStoredPeers = 4096;
constexpr std::size_t kMaxStoredAddrs = 256;
// Pause after an accept error such as "too many open files", so the loop does not spin.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

const std::vector<std::string>& OurProtocols() {
  static const std::vector<std::string> p = {kIdentifyProtocol, kIdentifyPushProtocol, kPingProtocol};
  return p;
}

// Runs a multistream-select negotiation (Dialer or Listener) over stream `id`; returns
// the bytes that followed the negotiation.
template <class Negotiator>
asio::awaitable<core::Result<std::vector<std::uint8_t>>> Negotiate(Connection& c, core::Context ctx, std::uint32_t id,
                                                                   Negotiator& n) {
  auto out = n.TakeOutput();
  if (!out.empty()) {
    auto st = co_await c.Write(ctx, id, out);
    if (!st) co_return core::Fail(st.error());
  }
  while (!n.Done()) {
    auto in = co_await c.Read(ctx, id, 4096);
    if (!in) co_return core::Fail(in.error());
    if (in->empty()) co_return core::Fail("EOF");
    auto st = n.Feed(*in);
    out = n.TakeOutput();
    if (!out.empty()) {
      auto w = co_await c.Write(ctx, id, out);
      if (!w) co_return core::Fail(w.error());
    }
    if (!st) co_return core::Fail(st.error());
  }
  co_return n.TakeRemainder();
}

// Reads one length-prefixed message of at most `max` bytes from stream `id`.
asio::awaitable<core::Result<std::vector<std::uint8_t>>> ReadMessage(Connection& c, core::Context ctx, std::uint32_t id,
                                                                     std::vector<std::uint8_t> buf, std::size_t max) {
  while (true) {
    auto m = TakeDelimited(buf, max);
    if (!m) co_return core::Fail(m.error());
    if (*m) co_return std::move(**m);
    auto in = co_await c.Read(ctx, id, 16 * 1024);
    if (!in) co_return core::Fail(in.error());
    if (in->empty()) co_return core::Fail("unexpected EOF");
    buf.insert(buf.end(), in->begin(), in->end());
  }
}

std::string AddrText(const Multiaddr& a) { return a.String(); }

// The host's ordinary resolver (getaddrinfo); runs on a blocking thread.
core::Result<std::vector<asio::ip::address>> GetAddrInfo(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* out = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &out);
  if (rc != 0) return core::Fail(std::string("lookup ") + host + ": " + ::gai_strerror(rc));
  std::vector<asio::ip::address> ips;
  for (auto* a = out; a && ips.size() < 16; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      ips.emplace_back(asio::ip::address_v4(b));
    } else if (a->ai_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
      ips.emplace_back(asio::ip::address_v6(b));
    }
  }
  ::freeaddrinfo(out);
  if (ips.empty()) return core::Fail(std::string("lookup ") + host + ": no such host");
  return ips;
}

}  // namespace

struct Host::Impl : std::enable_shared_from_this<Impl> {
  using Strand = asio::strand<asio::any_io_executor>;

  Impl(asio::any_io_executor ex, crypto::KeyPair k, HostOptions o)
      : strand(asio::make_strand(ex)),
        key(std::move(k)),
        opts(std::move(o)),
        transport(strand),
        group(std::make_shared<TaskGroup>(strand)) {
    id = *PeerId::FromBytes(crypto::PeerIdOf(key.Public()));
    auto ctx_cancel_res = core::WithCancel(core::Context::Background());
    auto ctx = std::move(std::get<0>(ctx_cancel_res));
    auto cancel = std::move(std::get<1>(ctx_cancel_res));
    life = ctx;
    life_cancel = cancel;
  }

  Strand strand;
  crypto::KeyPair key;
  PeerId id;
  HostOptions opts;
  TcpTransport transport;
  std::shared_ptr<TaskGroup> group;
  core::Context life = core::Context::Background();
  core::CancelFunc life_cancel;
  bool closed = false;
  std::size_t inbound_upgrading = 0;

  struct StoredAddr {
    Multiaddr addr;
    core::Clock::time_point expires;
  };
  struct PeerEntry {
    std::vector<StoredAddr> addrs;
    std::optional<IdentifyInfo> identify;
  };
  std::map<PeerId, PeerEntry> peers;
  std::vector<std::shared_ptr<Connection>> conns;

  // ---- peer store ----

  void Prune(core::Clock::time_point now) {
    for (auto it = peers.begin(); it != peers.end();) {
      auto& a = it->second.addrs;
      std::erase_if(a, [&](const StoredAddr& s) { return s.expires <= now; });
      bool connected = false;
      for (const auto& c : conns)
        if (c->RemotePeer() == it->first) connected = true;
      if (a.empty() && !connected) it = peers.erase(it);
      else ++it;
    }
  }

  void StoreAddrs(const multiformats::AddrInfo& info) {
    auto now = core::Clock::now();
    Prune(now);
    if (!peers.contains(info.ID) && peers.size() >= kMaxStoredPeers) return;
    auto& entry = peers[info.ID];
    for (const auto& a : info.Addrs) {
      auto transport_part_pid_res = multiformats::SplitP2p(a);
      auto transport_part = std::move(std::get<0>(transport_part_pid_res));
      auto pid = std::move(std::get<1>(transport_part_pid_res));
      if (!pid.Empty() && pid != info.ID) continue;  // names another peer
      if (transport_part.Empty()) continue;
      auto expires = now + opts.addr_ttl;
      bool found = false;
      for (auto& s : entry.addrs)
        if (s.addr == transport_part) {
          s.expires = std::max(s.expires, expires);
          found = true;
        }
      if (!found && entry.addrs.size() < kMaxStoredAddrs) entry.addrs.push_back({transport_part, expires});
    }
  }

  std::vector<Multiaddr> AddrsOf(const PeerId& p) {
    std::vector<Multiaddr> out;
    auto it = peers.find(p);
    if (it == peers.end()) return out;
    auto now = core::Clock::now();
    for (const auto& s : it->second.addrs)
      if (s.expires > now) out.push_back(s.addr);
    return out;
  }

  std::shared_ptr<Connection> FindConn(const PeerId& p) {
    for (const auto& c : conns)
      if (!c->Closed() && c->RemotePeer() == p) return c;
    return nullptr;
  }

  // ---- connections ----

  void AddConnection(const std::shared_ptr<Connection>& c) {
    if (closed) {
      c->Close(core::Error("host closed"));
      return;
    }
    conns.push_back(c);
    c->Start(group);
    group->Spawn(ServeStreams(c));
    group->Spawn(IdentifyPeer(c));
  }

  asio::awaitable<void> ServeStreams(std::shared_ptr<Connection> c) {
    auto self = shared_from_this();
    while (true) {
      auto id = co_await c->AcceptStream();
      if (!id) break;
      group->Spawn(HandleStream(c, *id));
    }
    c->Close(core::Error("connection closed"));
    std::erase(conns, c);
  }

  asio::awaitable<void> HandleStream(std::shared_ptr<Connection> c, std::uint32_t sid) {
    auto self = shared_from_this();
    auto nctx_ncancel_res = core::WithTimeout(life, kStreamNegotiationTimeout);
    auto nctx = std::move(std::get<0>(nctx_ncancel_res));
    auto ncancel = std::move(std::get<1>(nctx_ncancel_res));
    core::CancelGuard guard(ncancel);
    mss::Listener l(OurProtocols());
    auto rest = co_await Negotiate(*c, nctx, sid, l);
    if (!rest) {
      c->Reset(sid);
      co_return;
    }
    const std::string proto = l.Selected();
    if (proto == kIdentifyProtocol) {
      const Multiaddr remote = TcpMultiaddr(c->RemoteEndpoint());
      std::vector<Multiaddr> listen;
      for (const auto& ep : transport.ListenEndpoints()) listen.push_back(TcpMultiaddr(ep));
      auto msg = BuildIdentify(key, listen, InterfaceAddrs(), multiformats::IsIPLoopback(remote), remote, OurProtocols(),
                               std::chrono::system_clock::now());
      if (!msg) {
        c->Reset(sid);
        co_return;
      }
      std::vector<std::uint8_t> out;
      multiformats::AppendUvarint(out, msg->size());
      out.insert(out.end(), msg->begin(), msg->end());
      auto st = co_await c->Write(nctx, sid, out);
      if (!st) {
        c->Reset(sid);
        co_return;
      }
      c->CloseWrite(sid);
    } else if (proto == kIdentifyPushProtocol) {
      auto m = co_await ReadMessage(*c, nctx, sid, std::move(*rest), kMaxIdentifyMessage);
      if (m) {
        const PeerId& pid = c->RemotePeer();
        auto info = ParseIdentify(*m, pid);
        if (info && peers.contains(pid)) peers[pid].identify = std::move(*info);
      }
      c->CloseWrite(sid);
    } else if (proto == kPingProtocol) {
      co_await ServePing(c, sid, std::move(*rest));
    } else {
      c->Reset(sid);
    }
  }

  asio::awaitable<void> ServePing(std::shared_ptr<Connection> c, std::uint32_t sid, std::vector<std::uint8_t> buf) {
    while (true) {
      while (buf.size() >= kPingSize) {
        std::vector<std::uint8_t> echo(buf.begin(), buf.begin() + kPingSize);
        buf.erase(buf.begin(), buf.begin() + kPingSize);
        auto wctx_wcancel_res = core::WithTimeout(life, kPingIdleTimeout);
        auto wctx = std::move(std::get<0>(wctx_wcancel_res));
        auto wcancel = std::move(std::get<1>(wctx_wcancel_res));
        core::CancelGuard g(wcancel);
        auto st = co_await c->Write(wctx, sid, echo);
        if (!st) {
          c->Reset(sid);
          co_return;
        }
      }
      auto rctx_rcancel_res = core::WithTimeout(life, kPingIdleTimeout);
      auto rctx = std::move(std::get<0>(rctx_rcancel_res));
      auto rcancel = std::move(std::get<1>(rctx_rcancel_res));
      core::CancelGuard g(rcancel);
      auto in = co_await c->Read(rctx, sid, kPingSize * 4);
      if (!in) {
        c->Reset(sid);
        co_return;
      }
      if (in->empty()) {
        c->CloseWrite(sid);
        co_return;
      }
      buf.insert(buf.end(), in->begin(), in->end());
    }
  }

  // Our identify request on a new connection; marks the connection identified however
  // it ends.
  asio::awaitable<void> IdentifyPeer(std::shared_ptr<Connection> c) {
    auto self = shared_from_this();
    struct Mark {
      std::shared_ptr<Connection> c;
      ~Mark() { c->MarkIdentified(); }
    } mark{c};
    auto ctx_cancel_res = core::WithTimeout(life, opts.identify_timeout);
    auto ctx = std::move(std::get<0>(ctx_cancel_res));
    auto cancel = std::move(std::get<1>(ctx_cancel_res));
    core::CancelGuard guard(cancel);
    auto sid = co_await c->OpenStream(ctx);
    if (!sid) co_return;
    mss::Dialer d({kIdentifyProtocol});
    auto rest = co_await Negotiate(*c, ctx, *sid, d);
    if (!rest) {
      c->Reset(*sid);
      co_return;
    }
    auto m = co_await ReadMessage(*c, ctx, *sid, std::move(*rest), kMaxIdentifyMessage);
    c->CloseWrite(*sid);
    if (!m) {
      c->Reset(*sid);
      co_return;
    }
    const PeerId& pid = c->RemotePeer();
    auto info = ParseIdentify(*m, pid);
    if (info) {
      if (peers.contains(pid) || peers.size() < kMaxStoredPeers) peers[pid].identify = std::move(*info);
    }
  }

  asio::awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acc) {
    auto self = shared_from_this();
    while (!closed) {
      auto ec_sock_res = co_await acc->async_accept(kTuple);
      auto ec = std::move(std::get<0>(ec_sock_res));
      auto sock = std::move(std::get<1>(ec_sock_res));
      if (closed || ec == asio::error::operation_aborted || !acc->is_open()) break;
      if (ec) {
        asio::steady_timer t(strand);
        t.expires_after(kAcceptBackoff);
        co_await t.async_wait(kTuple);
        continue;
      }
      if (inbound_upgrading >= opts.max_inbound_upgrades || conns.size() >= opts.max_connections) {
        boost::system::error_code ignored;
        sock.close(ignored);
        continue;
      }
      group->Spawn(HandleInbound(std::move(sock)));
    }
  }

  asio::awaitable<void> HandleInbound(tcp::socket sock) {
    auto self = shared_from_this();
    ++inbound_upgrading;
    auto c = std::make_shared<Connection>(strand, std::move(sock), false);
    auto ctx_cancel_res = core::WithTimeout(life, opts.dial_addr_timeout);
    auto ctx = std::move(std::get<0>(ctx_cancel_res));
    auto cancel = std::move(std::get<1>(ctx_cancel_res));
    core::CancelGuard guard(cancel);
    auto st = co_await c->Upgrade(ctx, key, std::nullopt, opts.early_muxer_negotiation);
    --inbound_upgrading;
    if (st) AddConnection(c);
  }

  // ---- dialling ----

  // One getaddrinfo call on the blocking pool and its way back to the strand. The pool
  // side holds only the gate: while the waiter waits, `deliver` posts the result to the
  // strand; once the waiter left (its context ended, the host closed), `deliver` is empty
  // and the late result is dropped without touching the strand or its io_context.
  using Addrs = core::Result<std::vector<asio::ip::address>>;
  struct LookupGate {
    std::mutex mu;
    std::function<void(Addrs)> deliver;
  };
  struct Lookup {
    explicit Lookup(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
    std::optional<Addrs> result;
    asio::steady_timer done;  // cancelled when the result is in
  };
  struct CloseGate {
    std::shared_ptr<LookupGate> g;
    ~CloseGate() {
      std::function<void(Addrs)> old;
      std::lock_guard lk(g->mu);
      old.swap(g->deliver);
    }
  };

  // Resolves a DNS name with the host's ordinary resolver, waiting only as long as the
  // context lives (getaddrinfo itself cannot be interrupted).
  asio::awaitable<core::Result<std::vector<tcp::endpoint>>> Resolve(core::Context ctx, const TcpTarget& t) {
    if (t.kind == TcpTarget::Kind::kIp) co_return std::vector<tcp::endpoint>{tcp::endpoint(t.ip, t.port)};
    int family = t.kind == TcpTarget::Kind::kDns4 ? AF_INET : t.kind == TcpTarget::Kind::kDns6 ? AF_INET6 : AF_UNSPEC;
    auto lookup = std::make_shared<Lookup>(strand);
    auto gate = std::make_shared<LookupGate>();
    gate->deliver = [weak = std::weak_ptr<Lookup>(lookup), ex = strand](Addrs r) {
      asio::post(ex, [weak, r = std::move(r)]() mutable {
        if (auto l = weak.lock()) {
          l->result = std::move(r);
          l->done.cancel();
        }
      });
    };
    CloseGate close_gate{gate};
    asio::post(core::BlockingPool(), [gate, host = t.host, family] {
      auto r = GetAddrInfo(host, family);
      std::lock_guard lk(gate->mu);
      if (gate->deliver) gate->deliver(std::move(r));
    });
    core::ContextCancellation cc(ctx, strand);
    while (!lookup->result) {
      if (auto err = ctx.Err()) co_return core::Fail(*err);
      co_await lookup->done.async_wait(cc.Bind(kTuple));
    }
    auto res = std::move(*lookup->result);
    if (!res) co_return core::Fail(res.error());
    std::vector<tcp::endpoint> eps;
    for (const auto& ip : *res) eps.emplace_back(ip, t.port);
    co_return eps;
  }

  asio::awaitable<core::Result<std::shared_ptr<Connection>>> DialAddr(core::Context ctx, TcpTarget target,
                                                                      PeerId peer) {
    auto eps = co_await Resolve(ctx, target);
    if (!eps) co_return core::Fail(eps.error());
    if (auto err = ctx.Err()) co_return core::Fail(*err);
    std::optional<core::Error> last;
    for (const auto& ep : *eps) {
      auto sock = co_await transport.Dial(ctx, ep);
      if (!sock) {
        last = sock.error();
        if (ctx.Err()) break;
        continue;
      }
      auto c = std::make_shared<Connection>(strand, std::move(*sock), true);
      auto st = co_await c->Upgrade(ctx, key, peer, opts.early_muxer_negotiation);
      if (!st) co_return core::Fail(st.error());
      co_return c;
    }
    co_return core::Fail(last ? *last : core::Error("no addresses"));
  }

  struct DialState {
    explicit DialState(asio::any_io_executor ex) : wake(ex) {}
    std::vector<AddrDialError> errors;
    std::shared_ptr<Connection> winner;
    std::size_t running = 0;
    asio::steady_timer wake;
  };

  asio::awaitable<void> Attempt(std::shared_ptr<DialState> st, core::Context actx, Multiaddr addr, TcpTarget target,
                                PeerId peer) {
    auto self = shared_from_this();
    bool priv = target.kind == TcpTarget::Kind::kIp && multiformats::IsPrivateAddr(addr);
    auto tctx_tcancel_res = core::WithTimeout(actx, priv ? opts.dial_private_addr_timeout : opts.dial_addr_timeout);
    auto tctx = std::move(std::get<0>(tctx_tcancel_res));
    auto tcancel = std::move(std::get<1>(tctx_tcancel_res));
    core::CancelGuard guard(tcancel);
    auto r = co_await DialAddr(tctx, target, peer);
    if (r) {
      if (!st->winner && !actx.Err()) st->winner = *r;
      else (*r)->Close(core::Error("dial lost the race"));
    } else {
      st->errors.push_back({AddrText(addr), r.error().Text()});
    }
    --st->running;
    st->wake.cancel();
  }

  asio::awaitable<core::Result<std::shared_ptr<Connection>>> DialPeer(core::Context dctx, PeerId peer) {
    auto addrs = AddrsOf(peer);
    if (addrs.empty()) co_return core::Fail(DialReport(peer.ToBase58(), kNoAddresses, {}));
    std::vector<std::pair<Multiaddr, TcpTarget>> targets;
    for (const auto& a : addrs) {
      if (targets.size() >= opts.max_addrs_per_peer) break;
      if (auto t = TcpTargetOf(a)) targets.emplace_back(a, *t);
    }
    if (targets.empty()) co_return core::Fail(DialReport(peer.ToBase58(), kNoGoodAddresses, {}));
    // Close addresses first: a peer on the local network or this machine answers fastest.
    std::stable_sort(targets.begin(), targets.end(), [](const auto& x, const auto& y) {
      auto rank = [](const auto& t) {
        return t.second.kind == TcpTarget::Kind::kIp && multiformats::IsPrivateAddr(t.first) ? 0 : 1;
      };
      return rank(x) < rank(y);
    });

    auto st = std::make_shared<DialState>(strand);
    auto actx_acancel_res = core::WithCancel(dctx);
    auto actx = std::move(std::get<0>(actx_acancel_res));
    auto acancel = std::move(std::get<1>(actx_acancel_res));
    core::CancelGuard guard(acancel);
    core::ContextCancellation cc(dctx, strand);
    std::size_t next = 0;
    while (!st->winner && !dctx.Err()) {
      if (next < targets.size() && st->running < opts.max_parallel_addr_dials) {
        ++st->running;
        group->Spawn(Attempt(st, actx, targets[next].first, targets[next].second, peer));
        ++next;
        // Give this attempt a head start before the next one, unless it fails first.
        if (next < targets.size()) {
          st->wake.expires_after(opts.dial_stagger);
          std::size_t failed_before = st->errors.size();
          while (!st->winner && !dctx.Err() && st->errors.size() == failed_before && st->wake.expiry() > core::Clock::now())
            co_await st->wake.async_wait(cc.Bind(kTuple));
        }
        continue;
      }
      if (st->running == 0) break;  // all started and all failed
      st->wake.expires_at(asio::steady_timer::time_point::max());
      co_await st->wake.async_wait(cc.Bind(kTuple));
    }
    // Stop the attempts still running and wait for them; they end promptly.
    acancel();
    while (st->running > 0) {
      st->wake.expires_at(asio::steady_timer::time_point::max());
      co_await st->wake.async_wait(kTuple);
    }
    if (st->winner) co_return st->winner;
    if (auto err = dctx.Err()) co_return core::Fail(*err);
    co_return core::Fail(DialReport(peer.ToBase58(), kAllDialsFailed, st->errors));
  }

  asio::awaitable<core::Status> DoConnect(core::Context ctx, multiformats::AddrInfo info) {
    auto self = shared_from_this();
    auto hold = group->Enter();
    if (info.ID.Empty()) co_return core::Fail(core::Error::Wrap("failed to dial", core::Error("empty peer ID")));
    if (closed) co_return core::Fail(core::Error::Wrap("failed to dial", core::Error("host closed")));
    StoreAddrs(info);
    if (FindConn(info.ID)) co_return core::Status{};

    auto dctx_dcancel_res = core::WithTimeout(ctx, opts.dial_peer_timeout);
    auto dctx = std::move(std::get<0>(dctx_dcancel_res));
    auto dcancel = std::move(std::get<1>(dctx_dcancel_res));
    core::CancelGuard guard(dcancel);
    auto on_close = life.OnDone([dcancel] { dcancel(); });
    auto conn = co_await DialPeer(dctx, info.ID);
    if (!conn) co_return core::Fail(core::Error::Wrap("failed to dial", conn.error()));
    AddConnection(*conn);
    co_await (*conn)->WaitIdentified(ctx);
    if (!(*conn)->Identified() && !(*conn)->Closed())
      if (auto err = ctx.Err()) co_return core::Fail(core::Error::Wrap("identify failed to complete", *err));
    co_return core::Status{};
  }

  asio::awaitable<core::Result<std::chrono::nanoseconds>> DoPing(core::Context ctx, PeerId peer) {
    auto self = shared_from_this();
    auto hold = group->Enter();
    auto c = FindConn(peer);
    if (!c) co_return core::Fail("ping: not connected to " + peer.ToBase58());
    auto sid = co_await c->OpenStream(ctx);
    if (!sid) co_return core::Fail(core::Error::Wrap("ping", sid.error()));
    mss::Dialer d({kPingProtocol});
    auto rest = co_await Negotiate(*c, ctx, *sid, d);
    if (!rest) {
      c->Reset(*sid);
      co_return core::Fail(core::Error::Wrap("ping", rest.error()));
    }
    std::vector<std::uint8_t> payload(kPingSize);
    RAND_bytes(payload.data(), static_cast<int>(payload.size()));
    auto t0 = core::Clock::now();
    auto st = co_await c->Write(ctx, *sid, payload);
    if (!st) {
      c->Reset(*sid);
      co_return core::Fail(core::Error::Wrap("ping", st.error()));
    }
    std::vector<std::uint8_t> got = std::move(*rest);
    while (got.size() < kPingSize) {
      auto in = co_await c->Read(ctx, *sid, kPingSize - got.size());
      if (!in || in->empty()) {
        c->Reset(*sid);
        co_return core::Fail(core::Error::Wrap("ping", in ? core::Error("unexpected EOF") : in.error()));
      }
      got.insert(got.end(), in->begin(), in->end());
    }
    auto rtt = core::Clock::now() - t0;
    c->CloseWrite(*sid);
    if (!std::equal(payload.begin(), payload.end(), got.begin())) co_return core::Fail("ping: wrong answer");
    co_return std::chrono::duration_cast<std::chrono::nanoseconds>(rtt);
  }

  // Coroutines, not lambdas: lambda coroutines with captures are miscompiled by GCC 12.
  asio::awaitable<std::optional<IdentifyInfo>> DoPeerIdentify(PeerId peer) {
    auto self = shared_from_this();
    auto it = peers.find(peer);
    if (it == peers.end()) co_return std::nullopt;
    co_return it->second.identify;
  }

  asio::awaitable<std::size_t> DoCount(bool tasks) {
    auto self = shared_from_this();
    co_return tasks ? group->Count() : conns.size();
  }

  void Shutdown() {
    if (closed) return;
    closed = true;
    life_cancel();
    transport.Close();
    for (auto& c : std::vector<std::shared_ptr<Connection>>(conns)) c->Close(core::Error("host closed"));
  }

  asio::awaitable<core::Status> DoClose() {
    auto self = shared_from_this();
    Shutdown();
    co_await group->WaitIdle();
    conns.clear();
    peers.clear();
    co_return core::Status{};
  }
};

core::Result<std::shared_ptr<Host>> Host::Create(asio::any_io_executor ex, HostOptions opts) {
  auto key = crypto::KeyPair::GenerateEd25519();
  if (!key) return core::Fail(key.error());
  return CreateWithKey(std::move(ex), std::move(*key), std::move(opts));
}

core::Result<std::shared_ptr<Host>> Host::CreateWithKey(asio::any_io_executor ex, crypto::KeyPair key,
                                                        HostOptions opts) {
  auto impl = std::make_shared<Impl>(std::move(ex), std::move(key), std::move(opts));
  if (auto st = impl->transport.Listen(impl->opts.listen_addrs); !st) return core::Fail(st.error());
  for (auto& acc : impl->transport.Acceptors()) {
    // Accept loops start on the strand; the caller may be on any thread.
    asio::post(impl->strand, [impl, acc] { impl->group->Spawn(impl->AcceptLoop(acc)); });
  }
  return std::shared_ptr<Host>(new Host(std::move(impl)));
}

Host::~Host() {
  asio::post(impl_->strand, [impl = impl_] { impl->Shutdown(); });
}

asio::awaitable<core::Status> Host::Connect(core::Context ctx, multiformats::AddrInfo info) {
  co_return co_await asio::co_spawn(impl_->strand, impl_->DoConnect(std::move(ctx), std::move(info)),
                                    asio::use_awaitable);
}

asio::awaitable<core::Status> Host::Close() {
  co_return co_await asio::co_spawn(impl_->strand, impl_->DoClose(), asio::use_awaitable);
}

asio::awaitable<core::Result<std::chrono::nanoseconds>> Host::Ping(core::Context ctx, PeerId peer) {
  co_return co_await asio::co_spawn(impl_->strand, impl_->DoPing(std::move(ctx), std::move(peer)),
                                    asio::use_awaitable);
}

const PeerId& Host::ID() const { return impl_->id; }

std::vector<Multiaddr> Host::ListenAddrs() const {
  std::vector<Multiaddr> out;
  for (const auto& ep : impl_->transport.ListenEndpoints()) out.push_back(TcpMultiaddr(ep));
  return out;
}

asio::awaitable<std::optional<IdentifyInfo>> Host::PeerIdentify(PeerId peer) {
  co_return co_await asio::co_spawn(impl_->strand, impl_->DoPeerIdentify(std::move(peer)), asio::use_awaitable);
}

asio::awaitable<std::size_t> Host::ConnectionCount() {
  co_return co_await asio::co_spawn(impl_->strand, impl_->DoCount(false), asio::use_awaitable);
}

asio::awaitable<std::size_t> Host::TaskCount() {
  co_return co_await asio::co_spawn(impl_->strand, impl_->DoCount(true), asio::use_awaitable);
}

}  // namespace p2p
