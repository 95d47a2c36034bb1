// The peer host: wires the layers together. Transports (TCP behind the DNS wrapper, and
// the in-memory transport for tests) dial and listen; their connections are upgraded
// (Noise, yamux) into muxed connections; the connection set holds them, the peer store
// remembers addresses and identify answers, the dialer dials peers, and inbound streams
// go to the protocol handlers of the router (identify, identify push, ping). The
// connection manager (connmgr.hpp) trims the connections above the high mark; when our
// addresses (from the route lookup) or protocols change, identify push tells peers. An
// AutoNAT client (autonat.hpp) asks peers to dial us back.
#include "p2p/host/host.hpp"

#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include "core/signal.hpp"
#include "core/tasks.hpp"
#include "p2p/conn/negotiate.hpp"
#include "p2p/host/connmgr.hpp"
#include "p2p/host/connset.hpp"
#include "p2p/host/dial_report.hpp"
#include "p2p/host/dialer.hpp"
#include "p2p/mss/mss.hpp"
#include "p2p/protocols/autonat.hpp"
#include "p2p/protocols/identify_service.hpp"
#include "p2p/protocols/peerstore.hpp"
#include "p2p/protocols/ping.hpp"
#include "p2p/protocols/relay_stop.hpp"
#include "p2p/protocols/router.hpp"
#include "p2p/transport/dns.hpp"
#include "p2p/transport/memory.hpp"
#include "p2p/transport/quic_transport.hpp"
#include "p2p/transport/relay_transport.hpp"
#include "p2p/transport/tcp.hpp"
#include "p2p/transport/websocket.hpp"
#include "p2p/transport/webtransport.hpp"
#include "p2p/upgrade/noise_security.hpp"
#include "p2p/upgrade/tls_security.hpp"
#include "p2p/upgrade/yamux_conn.hpp"

namespace p2p {
namespace asio = boost::asio;
using multiformats::Multiaddr;
using multiformats::PeerId;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A peer that opens a stream must name its protocol within this time; real peers send
// the proposal together with the stream's first bytes.
constexpr std::chrono::seconds kStreamNegotiationTimeout{10};
// Pause after an accept error such as "too many open files", so the loop does not spin.
constexpr std::chrono::milliseconds kAcceptBackoff{100};
// How often our own addresses are looked at again (route lookup, interfaces): a network
// change shows within seconds, at the cost of two UDP socket set-ups.
constexpr std::chrono::seconds kAddrCheckInterval{5};
// Identify push rounds are at least this far apart, however often what we tell changes.
constexpr std::chrono::seconds kPushMinInterval{1};

}  // namespace

struct Host::Impl : std::enable_shared_from_this<Impl> {
  using Strand = asio::strand<asio::any_io_executor>;

  Impl(asio::any_io_executor ex, crypto::KeyPair k, HostOptions o)
      : strand(asio::make_strand(ex)),
        key(std::move(k)),
        id(crypto::ToPeerId(key.Public())),
        opts(std::move(o)),
        group(core::TaskGroup::Make(strand)),
        conns(strand),
        identify(
            key, [this] { return ToldAddrs(); }, router, peers, opts.identify_timeout,
            [this] { return own_ifaces; }),
        dialer(strand, transports, group, opts) {
    auto life_pair = core::WithCancel(core::Context::Background());
    life = life_pair.first;
    life_cancel = life_pair.second;

    auto upgrader = std::make_shared<const Upgrader>(
        strand, SecurityProtocols(),
        std::vector<std::shared_ptr<Multiplexer>>{std::make_shared<YamuxMultiplexer>()},
        opts.early_muxer_negotiation);
    transports.Add(std::make_shared<DnsTransport>(strand, transports, opts.dial_private_addr_timeout, opts.resolver));
    transports.Add(std::make_shared<TcpTransport>(strand, upgrader));
    quic::Limits ql;
    ql.handshake_timeout = opts.dial_addr_timeout;
    ql.idle_timeout = opts.quic_idle_timeout;
    ql.keep_alive = opts.quic_keep_alive;
    auto quic = QuicTransport::Make(strand, group, key, ql);
    transports.Add(quic);
    transports.Add(std::make_shared<WebTransportTransport>(strand, group, key, quic));
    auto ws = std::make_shared<WebSocketTransport>(strand, upgrader);
    if (opts.ws_server_cert) {
      if (auto st = ws->SetServerCert(*opts.ws_server_cert); !st) setup = core::Fail(st.error());
    }
    transports.Add(std::move(ws));
    if (opts.memory_network) transports.Add(std::make_shared<MemoryTransport>(strand, opts.memory_network, upgrader));
    transports.Add(std::make_shared<RelayTransport>(
        strand, upgrader, [this](core::Context ctx, PeerId relay, Multiaddr addr) {
          return RelayConn(std::move(ctx), std::move(relay), std::move(addr));
        }));

    identify.Register(router);
    RegisterPing(router);
    RegisterRelayStop(router, upgrader, [this](std::unique_ptr<InboundConn> in) { Admit(std::move(in)); });
    router.HandleUnlisted(kAutonatV2DialBackProtocol,
                          [this](std::shared_ptr<MuxedConn> c, std::shared_ptr<MuxedStream> s, Bytes b) {
                            return ServeDialBack(std::move(c), std::move(s), std::move(b));
                          });
  }

  // The security protocols of opts.security, in its order; an unknown id or a TLS
  // context that cannot be made leaves `setup` failed and the host is not created.
  std::vector<std::shared_ptr<SecurityProtocol>> SecurityProtocols() {
    std::vector<std::shared_ptr<SecurityProtocol>> out;
    for (const auto& id : opts.security) {
      if (id == "/noise") {
        out.push_back(std::make_shared<NoiseSecurity>(key));
      } else if (id == kTlsProtocolId) {
        auto tls = opts.tls_certificate ? TlsSecurity::Create(key, *opts.tls_certificate) : TlsSecurity::Create(key);
        if (!tls) setup = core::Fail(tls.error());
        else out.push_back(std::move(*tls));
      } else {
        setup = core::Fail("unknown security protocol " + id);
      }
    }
    return out;
  }

  core::Status setup;
  Strand strand;
  asio::steady_timer addr_expiry{strand, asio::steady_timer::time_point::max()};
  core::Signal trim_wake{strand};
  core::Signal addr_wake{strand};
  core::Signal push_pause{strand};
  // Our preferred interface addresses (route lookup), refreshed every kAddrCheckInterval.
  std::vector<asio::ip::address> own_ifaces = OwnInterfaceAddrs();
  // What identify last told (addresses and protocols), to see when a push is due.
  std::vector<std::string> told;
  std::set<MuxedConn*> pushing;
  // AutoNAT: what peers said, the peers asked so far, and whether an exchange runs.
  ReachabilityTracker nat;
  std::set<PeerId> nat_asked;
  bool nat_running = false;
  std::uint64_t nat_nonce = 0;  // of the v2 exchange running
  bool nat_nonce_seen = false;
  core::Clock::time_point last_trim{};
  crypto::KeyPair key;
  PeerId id;
  HostOptions opts;
  std::shared_ptr<core::TaskGroup> group;
  core::Context life = core::Context::Background();
  core::CancelFunc life_cancel;
  bool closed = false;
  std::size_t inbound_upgrading = 0;

  Transports transports;
  std::vector<std::shared_ptr<Listener>> listeners;
  PeerStore peers;
  ConnSet conns;
  Router router;
  IdentifyService identify;
  Dialer dialer;

  core::Status Listen() {
    // A secure WebSocket address without a certificate is a mistake of the caller, not a
    // port that happens to be taken: the host is not created.
    for (const auto& text : opts.listen_addrs) {
      auto addr = Multiaddr::Parse(text);
      if (!addr || opts.ws_server_cert) continue;
      if (auto t = WsTargetOf(*addr); t && t->secure)
        return core::Fail("no certificate for secure WebSocket listen address " + text);
    }
    std::vector<std::string> errs;
    for (const auto& text : opts.listen_addrs) {
      auto addr = Multiaddr::Parse(text);
      if (!addr) {
        errs.push_back(addr.error().Text());
        continue;
      }
      Transport* t = transports.ForListen(*addr);
      if (!t) {
        errs.push_back("no transport for listen address " + text);
        continue;
      }
      auto l = t->Listen(*addr);
      if (!l) {
        errs.push_back(l.error().Text());
        continue;
      }
      listeners.push_back(std::move(*l));
    }
    if (listeners.empty()) {
      std::string list;
      for (const auto& e : errs) list += (list.empty() ? "" : " ") + e;
      return core::Fail("failed to listen on any addresses: [" + list + "]");
    }
    return {};
  }

  std::vector<Multiaddr> ListenAddrs() const {
    std::vector<Multiaddr> out;
    for (const auto& l : listeners) out.push_back(l->Addr());
    return out;
  }

  // Drops the stored addresses as they expire (the peer store holds them no longer than
  // the time given to Connect).
  asio::awaitable<void> AddrExpiryLoop() {
    auto self = shared_from_this();
    while (!closed) {
      addr_expiry.expires_at(peers.NextExpiry());
      co_await addr_expiry.async_wait(kTuple);
      if (closed) break;
      peers.Prune(core::Clock::now(), [this](const PeerId& p) { return conns.Connected(p); });
    }
  }

  // ---- identify push ----

  // Our listen addresses, and the address a peer dialled back while AutoNAT says public.
  std::vector<Multiaddr> ToldAddrs() const {
    auto out = ListenAddrs();
    if (nat.Current() == Reachability::kPublic && !nat.Confirmed().Empty()) out.push_back(nat.Confirmed());
    return out;
  }

  std::vector<std::string> WhatWeTell() const {
    std::vector<std::string> out;
    for (const auto& a : ExpandListenAddrs(ToldAddrs(), own_ifaces, false)) out.push_back(a.String());
    out.push_back("");
    for (const auto& p : router.Listed()) out.push_back(p);
    return out;
  }

  // Looks at our addresses every kAddrCheckInterval (and at once when a protocol was
  // added) and pushes identify to the connected peers that take it when what we tell
  // changed; rounds are at least kPushMinInterval apart.
  asio::awaitable<void> AddrLoop() {
    auto self = shared_from_this();
    while (!closed) {
      co_await addr_wake.WaitUntil(core::Clock::now() + kAddrCheckInterval);
      if (closed) break;
      own_ifaces = OwnInterfaceAddrs();
      auto now_told = WhatWeTell();
      if (now_told == told) continue;
      told = std::move(now_told);
      for (const auto& e : conns.Open()) {
        auto told_by = peers.Identify(e->conn->RemotePeer());
        if (!told_by || pushing.contains(e->conn.get())) continue;
        const auto& protos = told_by->protocols;
        if (std::find(protos.begin(), protos.end(), kIdentifyPushProtocol) == protos.end()) continue;
        pushing.insert(e->conn.get());
        group->Spawn(PushTo(e));
      }
      co_await push_pause.WaitUntil(core::Clock::now() + kPushMinInterval);
    }
  }

  asio::awaitable<void> PushTo(std::shared_ptr<ConnSet::Entry> e) {
    auto self = shared_from_this();
    ConnSet::Use use(e);
    co_await identify.Push(e->conn);
    pushing.erase(e->conn.get());
  }

  // ---- AutoNAT ----

  // After identify on `c`: asks its peer to dial us back when it offers AutoNAT, no
  // exchange runs, the peer was not asked yet, and the answers so far are not settled.
  void MaybeAskNat(const std::shared_ptr<MuxedConn>& c) {
    if (closed || nat_running || nat.Settled() || c->Closed()) return;
    const PeerId& peer = c->RemotePeer();
    if (nat_asked.contains(peer)) return;
    auto told_by = peers.Identify(peer);
    if (!told_by) return;
    auto offers = [&](const char* p) {
      return std::find(told_by->protocols.begin(), told_by->protocols.end(), p) != told_by->protocols.end();
    };
    const bool v2 = offers(kAutonatV2Protocol);
    if (!v2 && !offers(kAutonatProtocol)) return;
    auto e = conns.EntryOf(c);
    if (!e) return;
    nat_asked.insert(peer);
    nat_running = true;
    // Our address as this peer sees it, with our listening ports, then what we tell.
    Multiaddr observed;
    if (auto obs = Multiaddr::FromBytes(told_by->observed_addr)) observed = *obs;
    auto addrs = AutonatDialAddrs(observed, ListenAddrs(), ExpandListenAddrs(ListenAddrs(), own_ifaces, false));
    group->Spawn(AskNat(e, std::move(addrs), v2));
  }

  asio::awaitable<void> AskNat(std::shared_ptr<ConnSet::Entry> e, std::vector<Multiaddr> addrs, bool v2) {
    auto self = shared_from_this();
    ConnSet::Use use(e);
    core::Result<AutonatResponse> r = core::Fail("autonat: not asked");
    if (v2) {
      RAND_bytes(reinterpret_cast<unsigned char*>(&nat_nonce), sizeof nat_nonce);
      nat_nonce_seen = false;
      r = co_await AutonatV2Exchange(e->conn, std::move(addrs), nat_nonce, [this] { return nat_nonce_seen; });
    } else {
      r = co_await AutonatExchange(e->conn, id, std::move(addrs));
    }
    nat_running = false;
    if (closed) co_return;
    if (nat.Record(OutcomeOf(r), r ? r->addr : Multiaddr())) addr_wake.Notify();  // identify push tells peers
    // Not settled: the next connected peer that offers AutoNAT.
    for (const auto& other : conns.Open()) {
      if (nat_running) break;
      if (other->identified) MaybeAskNat(other->conn);
    }
  }

  // The v2 server's dial-back on a new connection: it proves the dial by our nonce.
  // Bounded by the deadline the stream carries from its negotiation.
  asio::awaitable<void> ServeDialBack(std::shared_ptr<MuxedConn>, std::shared_ptr<MuxedStream> s, Bytes early) {
    auto self = shared_from_this();
    auto m = co_await ReadMessage(*s, core::Context::Background(), std::move(early), kMaxAutonatMessage);
    auto nonce = m ? ParseAutonatV2DialBack(*m) : core::Result<std::uint64_t>(core::Fail(m.error()));
    if (!nonce) {
      s->Close();
      co_return;
    }
    if (nat_running && *nonce == nat_nonce) nat_nonce_seen = true;
    Bytes out = BuildAutonatV2DialBackResponse();
    auto st = co_await s->Write(core::Context::Background(), out);
    if (st) s->CloseWrite();
    else s->Close();
  }

  // ---- connections ----

  std::shared_ptr<ConnSet::Entry> AddConnection(const std::shared_ptr<MuxedConn>& c) {
    if (closed) {
      c->Close(core::Error("host closed"));
      return nullptr;
    }
    auto e = conns.Add(c);
    c->Start(group);
    group->Spawn(ServeStreams(c));
    group->Spawn(IdentifyPeer(c));
    // Above the high mark: trim now, unless a trim ran within the last interval.
    if (conns.OpenCount() > opts.conn_high_water && core::Clock::now() - last_trim >= opts.conn_trim_interval)
      trim_wake.Notify();
    return e;
  }

  // The connection manager: looks every trim interval (and at once when a new connection
  // goes above the high mark) and closes what ConnectionsToTrim names.
  asio::awaitable<void> TrimLoop() {
    auto self = shared_from_this();
    while (!closed) {
      co_await trim_wake.WaitUntil(core::Clock::now() + opts.conn_trim_interval);
      if (closed) break;
      if (conns.OpenCount() <= opts.conn_high_water) continue;
      TrimConnections();
    }
  }

  void TrimConnections() {
    last_trim = core::Clock::now();
    auto open = conns.Open();
    std::vector<ConnState> states;
    for (const auto& e : open) states.push_back({e->uses > 0, e->conn->Outbound(), e->opened});
    const Watermarks marks{opts.conn_low_water, opts.conn_high_water, opts.conn_grace_period};
    for (std::size_t i : ConnectionsToTrim(states, marks, last_trim))
      open[i]->conn->Close(core::Error("connection manager: too many connections"));
  }

  asio::awaitable<void> ServeStreams(std::shared_ptr<MuxedConn> c) {
    auto self = shared_from_this();
    while (true) {
      auto s = co_await c->AcceptStream();
      if (!s) break;
      group->Spawn(HandleStream(c, std::move(*s)));
    }
    c->Close(core::Error("connection closed"));
    conns.Remove(c);
  }

  asio::awaitable<void> HandleStream(std::shared_ptr<MuxedConn> c, std::shared_ptr<MuxedStream> s) {
    auto self = shared_from_this();
    ConnSet::Use use(conns.EntryOf(c));
    s->SetDeadline(core::Clock::now() + kStreamNegotiationTimeout);
    mss::Listener l(router.Protocols());
    auto rest = co_await Negotiate(*s, core::Context::Background(), l);
    if (!rest) {
      s->Close();
      co_return;
    }
    const StreamHandler* h = router.Find(l.Selected());
    if (!h) {
      s->Close();
      co_return;
    }
    co_await (*h)(std::move(c), std::move(s), std::move(*rest));
  }

  // Our identify request on a new connection; marks the connection identified however
  // it ends.
  asio::awaitable<void> IdentifyPeer(std::shared_ptr<MuxedConn> c) {
    auto self = shared_from_this();
    struct Mark {
      ConnSet& conns;
      std::shared_ptr<MuxedConn> c;
      ~Mark() { conns.MarkIdentified(c); }
    } mark{conns, c};
    ConnSet::Use use(conns.EntryOf(c));
    co_await identify.Request(c);
    MaybeAskNat(c);
  }

  asio::awaitable<void> AcceptLoop(std::shared_ptr<Listener> l) {
    auto self = shared_from_this();
    while (!closed) {
      auto in = co_await l->Accept();
      if (closed || l->Closed()) break;
      if (!in) {
        asio::steady_timer t(strand);
        t.expires_after(kAcceptBackoff);
        co_await t.async_wait(kTuple);
        continue;
      }
      Admit(std::move(*in));
    }
  }

  // Takes an inbound connection (from a listener or a relay) when the limits allow.
  void Admit(std::unique_ptr<InboundConn> in) {
    if (closed || inbound_upgrading >= opts.max_inbound_upgrades || conns.OpenCount() >= opts.max_connections) {
      in->Close();
      return;
    }
    group->Spawn(HandleInbound(std::move(in)));
  }

  // The relay transport's way to a relay: an open direct connection, else a new one
  // (kept as a connection of the host).
  asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> RelayConn(core::Context ctx, PeerId relay,
                                                                   Multiaddr addr) {
    auto self = shared_from_this();
    if (closed) co_return core::Fail("host closed");
    auto e = conns.Find(relay);
    if (e && !IsRelayedAddr(e->conn->RemoteAddr())) co_return e->conn;
    core::Result<std::shared_ptr<MuxedConn>> c = core::Fail(std::string(kNoAddresses));
    if (!addr.Empty()) {
      c = co_await transports.Dial(ctx, addr, relay);
    } else {
      std::vector<Multiaddr> direct;
      for (const auto& a : peers.Addrs(relay, core::Clock::now()))
        if (!IsRelayedAddr(a)) direct.push_back(a);
      c = co_await dialer.Dial(ctx, relay, direct);
    }
    if (!c) co_return core::Fail(c.error());
    if (!AddConnection(*c)) co_return core::Fail("host closed");
    co_return *c;
  }

  asio::awaitable<void> HandleInbound(std::unique_ptr<InboundConn> in) {
    auto self = shared_from_this();
    ++inbound_upgrading;
    auto limited = core::WithTimeout(life, opts.dial_addr_timeout);
    core::CancelGuard guard(limited.second);
    auto c = co_await in->Upgrade(limited.first);
    --inbound_upgrading;
    if (c) AddConnection(*c);
  }

  // ---- requests ----

  asio::awaitable<core::Status> DoConnect(core::Context ctx, multiformats::AddrInfo info) {
    auto self = shared_from_this();
    auto hold = group->Enter();
    if (info.ID.Empty()) co_return core::Fail(core::Error::Wrap("failed to dial", core::Error("empty peer ID")));
    if (closed) co_return core::Fail(core::Error::Wrap("failed to dial", core::Error("host closed")));
    peers.AddAddrs(info, opts.addr_ttl, core::Clock::now(), [this](const PeerId& p) { return conns.Connected(p); });
    if (peers.NextExpiry() < addr_expiry.expiry()) addr_expiry.cancel();
    if (conns.Find(info.ID)) co_return core::Status{};

    auto limited = core::WithTimeout(ctx, opts.dial_peer_timeout);
    core::CancelGuard guard(limited.second);
    core::CancelFunc dcancel = limited.second;
    auto on_close = life.OnDone([dcancel] { dcancel(); });
    auto conn = co_await dialer.Dial(limited.first, info.ID, peers.Addrs(info.ID, core::Clock::now()));
    if (!conn) co_return core::Fail(core::Error::Wrap("failed to dial", conn.error()));
    // The host may have closed while the dial finished: it then refused the connection,
    // and the connect failed.
    auto entry = AddConnection(*conn);
    if (!entry) co_return core::Fail(core::Error::Wrap("failed to dial", core::Error("host closed")));
    ConnSet::Use use(entry);
    co_await conns.WaitIdentified(ctx, entry);
    if (!entry->identified && !entry->conn->Closed())
      if (auto err = ctx.Err()) co_return core::Fail(core::Error::Wrap("identify failed to complete", *err));
    co_return core::Status{};
  }

  asio::awaitable<core::Result<std::chrono::nanoseconds>> DoPing(core::Context ctx, PeerId peer) {
    auto self = shared_from_this();
    auto hold = group->Enter();
    auto e = conns.Find(peer);
    if (!e) co_return core::Fail("ping: not connected to " + peer.ToBase58());
    ConnSet::Use use(e);
    co_return co_await PingOnce(std::move(ctx), e->conn);
  }

  asio::awaitable<std::optional<IdentifyInfo>> DoPeerIdentify(PeerId peer) {
    auto self = shared_from_this();
    co_return peers.Identify(peer);
  }

  asio::awaitable<std::size_t> DoCount(bool tasks) {
    auto self = shared_from_this();
    co_return tasks ? group->Count() : conns.Size();
  }

  asio::awaitable<void> DoSetStreamHandler(std::string protocol, StreamHandler h) {
    auto self = shared_from_this();
    router.Handle(protocol, std::move(h));
    addr_wake.Notify();  // identify push tells peers
    co_return;
  }

  asio::awaitable<Reachability> DoNatStatus() {
    auto self = shared_from_this();
    co_return nat.Current();
  }

  asio::awaitable<std::size_t> DoAddrCount() {
    auto self = shared_from_this();
    co_return peers.AddrCount();
  }

  void Shutdown() {
    if (closed) return;
    closed = true;
    life_cancel();
    for (auto& l : listeners) l->Close();
    for (auto& t : transports.All()) t->Close();
    for (auto& c : conns.All()) c->Close(core::Error("host closed"));
    addr_expiry.cancel();
    trim_wake.Notify();
    addr_wake.Notify();
    push_pause.Notify();
  }

  asio::awaitable<core::Status> DoClose() {
    auto self = shared_from_this();
    Shutdown();
    co_await group->Wait();
    conns.Clear();
    peers.Clear();
    co_return core::Status{};
  }
};

asio::awaitable<void> Host::Prepare() { (void)co_await QuicTransport::PrepareTls(); }

core::Result<std::shared_ptr<Host>> Host::Create(asio::any_io_executor ex, HostOptions opts) {
  auto key = crypto::KeyPair::GenerateEd25519();
  if (!key) return core::Fail(key.error());
  return CreateWithKey(std::move(ex), std::move(*key), std::move(opts));
}

core::Result<std::shared_ptr<Host>> Host::CreateWithKey(asio::any_io_executor ex, crypto::KeyPair key,
                                                        HostOptions opts) {
  auto impl = std::make_shared<Impl>(std::move(ex), std::move(key), std::move(opts));
  if (!impl->setup) return core::Fail(impl->setup.error());
  if (auto st = impl->Listen(); !st) return core::Fail(st.error());
  for (auto& l : impl->listeners) {
    // Accept loops start on the strand; the caller may be on any thread.
    asio::post(impl->strand, [impl, l] { impl->group->Spawn(impl->AcceptLoop(l)); });
  }
  asio::post(impl->strand, [impl] {
    impl->group->Spawn(impl->AddrExpiryLoop());
    impl->group->Spawn(impl->TrimLoop());
    impl->told = impl->WhatWeTell();
    impl->group->Spawn(impl->AddrLoop());
  });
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

std::vector<Multiaddr> Host::ListenAddrs() const { return impl_->ListenAddrs(); }

asio::awaitable<std::optional<IdentifyInfo>> Host::PeerIdentify(PeerId peer) {
  co_return co_await asio::co_spawn(impl_->strand, impl_->DoPeerIdentify(std::move(peer)), asio::use_awaitable);
}

asio::awaitable<std::size_t> Host::ConnectionCount() {
  co_return co_await asio::co_spawn(impl_->strand, impl_->DoCount(false), asio::use_awaitable);
}

asio::awaitable<std::size_t> Host::TaskCount() {
  co_return co_await asio::co_spawn(impl_->strand, impl_->DoCount(true), asio::use_awaitable);
}

asio::awaitable<std::size_t> Host::StoredAddrCount() {
  co_return co_await asio::co_spawn(impl_->strand, impl_->DoAddrCount(), asio::use_awaitable);
}

asio::awaitable<void> Host::SetStreamHandler(std::string protocol, StreamHandler handler) {
  co_return co_await asio::co_spawn(impl_->strand, impl_->DoSetStreamHandler(std::move(protocol), std::move(handler)),
                                    asio::use_awaitable);
}

asio::awaitable<Reachability> Host::NatStatus() {
  co_return co_await asio::co_spawn(impl_->strand, impl_->DoNatStatus(), asio::use_awaitable);
}

}  // namespace p2p
