// The peer host against an independent libp2p implementation (js-libp2p, jspeer/) and
// against misbehaving peers, all on loopback.
#include <dirent.h>
#include <malloc.h>

#include <random>
#include <set>

#include <boost/json/src.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "hostile.hpp"
#include "jspeer.hpp"
#include "quicpeer.hpp"
#include "multiformats/addrinfo.hpp"
#include "p2p/conn/test_util.hpp"
#include "p2p/host/host.hpp"
#include "p2p/tls/testing.hpp"
#include "rawpeer.hpp"

namespace {

using multiformats::AddrInfo;
using multiformats::Multiaddr;
using multiformats::PeerId;
using p2p::Host;
using p2p::HostOptions;
using p2p::testing::IoThreads;
using p2ptest::HostileServer;
using p2ptest::JsPeer;

Multiaddr MA(const std::string& s) {
  auto m = Multiaddr::Parse(s);
  if (!m) throw std::runtime_error(m.error().Text());
  return *m;
}

AddrInfo JsInfo(const JsPeer& js) {
  AddrInfo info;
  info.ID = *PeerId::Decode(js.PeerIdText());
  for (const auto& a : js.Addrs()) info.Addrs.push_back(MA(a));
  return info;
}

std::string Hex(const std::vector<std::uint8_t>& b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(p2ptest::JsPeerInstalled())
        << "js peer not installed: run `npm ci` in " << p2ptest::JsPeerDir();
  }
  IoThreads io_;
};

// The port of our first listen address that starts with `prefix` and has `proto`, or 0.
std::uint16_t ListenPort(Host& h, const std::string& prefix, std::uint64_t proto) {
  for (const auto& a : h.ListenAddrs())
    if (a.String().starts_with(prefix) && a.ValueForProtocol(proto))
      return static_cast<std::uint16_t>(std::stoi(*a.ValueForProtocol(proto)));
  return 0;
}

TEST_F(Interop, WeDialJsPeer) {
  JsPeer js;
  auto h = Host::Create(io_.Executor());  // the defaults: 0.0.0.0 and :: with system ports
  ASSERT_TRUE(h) << h.error().Text();
  auto info = JsInfo(js);
  auto st = io_.Run((*h)->Connect(core::Context::Background(), info));
  ASSERT_TRUE(st) << st.error().Text();

  // Connect returned after our identify request finished.
  auto id = io_.Run((*h)->PeerIdentify(info.ID));
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->agent_version.starts_with("js-libp2p/")) << id->agent_version;
  EXPECT_TRUE(id->signed_record);
  EXPECT_NE(std::find(id->protocols.begin(), id->protocols.end(), "/ipfs/ping/1.0.0"), id->protocols.end());

  auto rtt = io_.Run((*h)->Ping(core::Context::Background(), info.ID));
  ASSERT_TRUE(rtt) << rtt.error().Text();

  // What the js peer learned of us.
  const std::string me = (*h)->ID().ToBase58();
  auto ev = js.WaitEvent("identify", std::chrono::seconds(20),
                         [&](const boost::json::object& o) { return o.at("peer").as_string() == me; });
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("agentVersion").as_string(), p2p::AgentVersion());
  EXPECT_EQ(ev->at("protocolVersion").as_string(), "");
  std::vector<std::string> protos;
  for (const auto& p : ev->at("protocols").as_array()) protos.push_back(p.as_string().c_str());
  std::sort(protos.begin(), protos.end());
  EXPECT_EQ(protos, (std::vector<std::string>{"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/ipfs/ping/1.0.0",
                                              "/libp2p/circuit/relay/0.2.0/stop"}));
  EXPECT_EQ(ev->at("publicKey").as_string(), Hex(*(*h)->ID().InlinedPublicKey()));
  ASSERT_FALSE(ev->at("signedPeerRecord").is_null());
  // The observed address we told it is its own address as we dialled it.
  auto [js_addr, js_id] = multiformats::SplitP2p(info.Addrs[0]);
  EXPECT_EQ(ev->at("observedAddr").as_string(), js_addr.String());
  // We left from our listening port (port reuse), so the js peer sees us at the loopback
  // form of our IPv4 listen address, which our listen addresses name too (the connection
  // runs over loopback, so loopback addresses are told).
  const std::uint16_t port4 = ListenPort(**h, "/ip4/", multiformats::P_TCP);
  ASSERT_NE(port4, 0);
  const std::string loop4 = fmt::format("/ip4/127.0.0.1/tcp/{}", port4);
  auto conn = js.WaitEvent("connection", std::chrono::seconds(5),
                           [&](const boost::json::object& o) { return o.at("peer").as_string() == me; });
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->at("remoteAddr").as_string(), loop4 + "/p2p/" + me);
  bool listed = false;
  for (const auto& a : ev->at("listenAddrs").as_array()) listed |= a.as_string() == loop4;
  EXPECT_TRUE(listed) << boost::json::serialize(ev->at("listenAddrs"));

  // A second Connect finds the connection.
  st = io_.Run((*h)->Connect(core::Context::Background(), AddrInfo{info.ID, {}}));
  EXPECT_TRUE(st);
  EXPECT_EQ(io_.Run((*h)->ConnectionCount()), 1u);
  EXPECT_TRUE(io_.Run((*h)->Close()));
  EXPECT_EQ(io_.Run((*h)->TaskCount()), 0u);
}

// A protocol added after the js peer identified us reaches it through identify push.
boost::asio::awaitable<void> CloseAtOnce(std::shared_ptr<p2p::MuxedConn>, std::shared_ptr<p2p::MuxedStream> s,
                                         p2p::Bytes) {
  s->Close();
  co_return;
}

TEST_F(Interop, IdentifyPushTellsTheJsPeerANewProtocol) {
  JsPeer js;
  auto h = Host::Create(io_.Executor());
  ASSERT_TRUE(h) << h.error().Text();
  auto info = JsInfo(js);
  ASSERT_TRUE(io_.Run((*h)->Connect(core::Context::Background(), info)));
  const std::string me = (*h)->ID().ToBase58();
  auto has = [](const boost::json::object& o, const char* proto) {
    for (const auto& p : o.at("protocols").as_array())
      if (p.as_string() == proto) return true;
    return false;
  };
  auto first = js.WaitEvent("identify", std::chrono::seconds(20),
                            [&](const boost::json::object& o) { return o.at("peer").as_string() == me; });
  ASSERT_TRUE(first);
  EXPECT_FALSE(has(*first, "/nd/test/1.0.0"));
  io_.Run((*h)->SetStreamHandler("/nd/test/1.0.0", CloseAtOnce));
  auto pushed = js.WaitEvent("identify", std::chrono::seconds(20), [&](const boost::json::object& o) {
    return o.at("peer").as_string() == me && has(o, "/nd/test/1.0.0");
  });
  ASSERT_TRUE(pushed);
  EXPECT_TRUE(has(*pushed, "/ipfs/ping/1.0.0"));
  EXPECT_FALSE(pushed->at("signedPeerRecord").is_null());
  EXPECT_TRUE(io_.Run((*h)->Close()));
  EXPECT_EQ(io_.Run((*h)->TaskCount()), 0u);
}

TEST_F(Interop, JsPeerDialsUs) {
  JsPeer js;
  HostOptions o;
  o.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
  auto h = Host::Create(io_.Executor(), o);
  ASSERT_TRUE(h);
  const std::string addr = (*h)->ListenAddrs()[0].String() + "/p2p/" + (*h)->ID().ToBase58();
  std::string why;
  auto idev = js.DialPingIdentify(addr, &why);
  ASSERT_TRUE(idev) << why;
  EXPECT_EQ(idev->at("agentVersion").as_string(), p2p::AgentVersion());
  EXPECT_EQ(io_.Run((*h)->ConnectionCount()), 1u);
  // Our own identify request on the inbound connection reached the js peer too.
  std::optional<p2p::IdentifyInfo> learned;
  for (int i = 0; i < 100 && !learned; ++i) {
    learned = io_.Run((*h)->PeerIdentify(*PeerId::Decode(js.PeerIdText())));
    if (!learned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(learned);
  EXPECT_TRUE(learned->agent_version.starts_with("js-libp2p/"));
  EXPECT_TRUE(io_.Run((*h)->Close()));
}

TEST_F(Interop, WrongPeerIdAtItsAddress) {
  JsPeer js;
  auto h = Host::Create(io_.Executor());
  ASSERT_TRUE(h);
  auto other = Host::Create(io_.Executor());  // an identity that is not the js peer's
  ASSERT_TRUE(other);
  auto info = JsInfo(js);
  info.ID = (*other)->ID();
  // Its address ends with the js peer's /p2p/, which names another peer: ignored.
  auto st = io_.Run((*h)->Connect(core::Context::Background(), info));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to dial: failed to dial " + info.ID.ToBase58() + ": no addresses");
  // Without the /p2p/ part the address is dialled and the remote identity refused.
  auto [bare, _] = multiformats::SplitP2p(info.Addrs[0]);
  info.Addrs = {bare};
  st = io_.Run((*h)->Connect(core::Context::Background(), info));
  ASSERT_FALSE(st);
  const std::string head = "failed to dial: failed to dial " + info.ID.ToBase58() + ": all dials failed\n  * [" +
                           bare.String() + "] failed to negotiate security protocol: ";
  EXPECT_TRUE(st.error().Text().starts_with(head)) << st.error().Text();
  EXPECT_NE(st.error().Text().find(js.PeerIdText()), std::string::npos) << st.error().Text();
  EXPECT_EQ(io_.Run((*h)->ConnectionCount()), 0u);
  EXPECT_TRUE(io_.Run((*h)->Close()));
  EXPECT_TRUE(io_.Run((*other)->Close()));
}

// ---- QUIC v1 against @chainsafe/libp2p-quic ----

std::vector<std::string> QuicJsArgs() {
  return {"--transports", "tcp,quic", "--listen", "/ip4/127.0.0.1/tcp/0,/ip4/127.0.0.1/udp/0/quic-v1"};
}

// The js peer's addresses of one kind ("/quic-v1" or "/tcp/"), /p2p/ dropped.
std::vector<Multiaddr> JsAddrs(const JsPeer& js, const std::string& kind) {
  std::vector<Multiaddr> out;
  for (const auto& a : js.Addrs())
    if (a.find(kind) != std::string::npos) out.push_back(multiformats::SplitP2p(MA(a)).first);
  return out;
}

TEST_F(Interop, WeDialJsPeerOverQuic) {
  JsPeer js(QuicJsArgs());
  auto h = Host::Create(io_.Executor());  // the defaults: TCP and QUIC on 0.0.0.0 and ::
  ASSERT_TRUE(h) << h.error().Text();
  AddrInfo info{*PeerId::Decode(js.PeerIdText()), JsAddrs(js, "/quic-v1")};
  ASSERT_EQ(info.Addrs.size(), 1u);
  auto st = io_.Run((*h)->Connect(core::Context::Background(), info));
  ASSERT_TRUE(st) << st.error().Text();
  auto id = io_.Run((*h)->PeerIdentify(info.ID));
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->agent_version.starts_with("js-libp2p/")) << id->agent_version;
  EXPECT_TRUE(id->signed_record);
  auto rtt = io_.Run((*h)->Ping(core::Context::Background(), info.ID));
  ASSERT_TRUE(rtt) << rtt.error().Text();

  const std::string me = (*h)->ID().ToBase58();
  auto ev = js.WaitEvent("identify", std::chrono::seconds(20),
                         [&](const boost::json::object& o) { return o.at("peer").as_string() == me; });
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("agentVersion").as_string(), p2p::AgentVersion());
  EXPECT_EQ(ev->at("publicKey").as_string(), Hex(*(*h)->ID().InlinedPublicKey()));
  // We left from our QUIC listening port; the js peer sees that port and our identify
  // (over loopback) lists it, with the TCP one, also in the signed peer record.
  const auto quic4 = ListenPort(**h, "/ip4/", multiformats::P_UDP);
  const auto tcp4 = ListenPort(**h, "/ip4/", multiformats::P_TCP);
  ASSERT_NE(quic4, 0);
  ASSERT_NE(tcp4, 0);
  const std::string loopq = fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", quic4);
  const std::string loopt = fmt::format("/ip4/127.0.0.1/tcp/{}", tcp4);
  auto conn = js.WaitEvent("connection", std::chrono::seconds(5),
                           [&](const boost::json::object& o) { return o.at("peer").as_string() == me; });
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->at("remoteAddr").as_string(), loopq + "/p2p/" + me);
  auto has = [](const boost::json::value& arr, const std::string& a) {
    for (const auto& x : arr.as_array())
      if (x.as_string() == a) return true;
    return false;
  };
  EXPECT_TRUE(has(ev->at("listenAddrs"), loopq)) << boost::json::serialize(ev->at("listenAddrs"));
  EXPECT_TRUE(has(ev->at("listenAddrs"), loopt)) << boost::json::serialize(ev->at("listenAddrs"));
  ASSERT_FALSE(ev->at("signedPeerRecord").is_null());
  EXPECT_TRUE(has(ev->at("signedPeerRecord").at("addrs"), loopq)) << boost::json::serialize(ev->at("signedPeerRecord"));
  EXPECT_TRUE(has(ev->at("signedPeerRecord").at("addrs"), loopt));
  EXPECT_TRUE(io_.Run((*h)->Close()));
  EXPECT_EQ(io_.Run((*h)->TaskCount()), 0u);
}

TEST_F(Interop, JsPeerDialsUsOverQuic) {
  JsPeer js(QuicJsArgs());
  HostOptions o;
  o.listen_addrs = {"/ip4/127.0.0.1/udp/0/quic-v1", "/ip4/127.0.0.1/tcp/0"};
  auto h = Host::Create(io_.Executor(), o);
  ASSERT_TRUE(h);
  const std::string addr = (*h)->ListenAddrs()[0].String() + "/p2p/" + (*h)->ID().ToBase58();
  ASSERT_NE(addr.find("/quic-v1/"), std::string::npos);
  js.Send({{"cmd", "dial"}, {"addr", addr}});
  auto ev = js.WaitEvent("dial", std::chrono::seconds(20));
  ASSERT_TRUE(ev);
  ASSERT_TRUE(ev->at("ok").as_bool()) << boost::json::serialize(*ev);
  js.Send({{"cmd", "ping"}, {"addr", addr}});
  ev = js.WaitEvent("ping", std::chrono::seconds(20));
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->at("ok").as_bool()) << boost::json::serialize(*ev);
  auto idev = js.WaitEvent("identify", std::chrono::seconds(20));
  ASSERT_TRUE(idev) << [&] {
    std::string all;
    for (const auto& e : js.Seen()) all += boost::json::serialize(e) + "\n";
    return all;
  }();
  EXPECT_EQ(idev->at("agentVersion").as_string(), p2p::AgentVersion());
  EXPECT_FALSE(idev->at("signedPeerRecord").is_null());
  EXPECT_EQ(io_.Run((*h)->ConnectionCount()), 1u);
  std::optional<p2p::IdentifyInfo> learned;
  for (int i = 0; i < 100 && !learned; ++i) {
    learned = io_.Run((*h)->PeerIdentify(*PeerId::Decode(js.PeerIdText())));
    if (!learned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(learned);
  EXPECT_TRUE(learned->agent_version.starts_with("js-libp2p/"));
  EXPECT_TRUE(io_.Run((*h)->Close()));
}

// With TCP and QUIC addresses of one peer, QUIC is dialled first and wins.
TEST_F(Interop, QuicRanksBeforeTcp) {
  JsPeer js(QuicJsArgs());
  auto h = Host::Create(io_.Executor());
  ASSERT_TRUE(h);
  auto info = JsInfo(js);  // TCP listed first by the js peer
  auto st = io_.Run((*h)->Connect(core::Context::Background(), info));
  ASSERT_TRUE(st) << st.error().Text();
  const std::string me = (*h)->ID().ToBase58();
  auto conn = js.WaitEvent("connection", std::chrono::seconds(5),
                           [&](const boost::json::object& o) { return o.at("peer").as_string() == me; });
  ASSERT_TRUE(conn);
  EXPECT_NE(std::string(conn->at("remoteAddr").as_string()).find("/quic-v1/"), std::string::npos)
      << conn->at("remoteAddr").as_string();
  EXPECT_EQ(io_.Run((*h)->ConnectionCount()), 1u);
  EXPECT_TRUE(io_.Run((*h)->Close()));
}

TEST_F(Interop, WrongPeerIdOverQuic) {
  JsPeer js(QuicJsArgs());
  auto h = Host::Create(io_.Executor());
  ASSERT_TRUE(h);
  auto other = Host::Create(io_.Executor());
  ASSERT_TRUE(other);
  AddrInfo info{(*other)->ID(), JsAddrs(js, "/quic-v1")};
  auto st = io_.Run((*h)->Connect(core::Context::Background(), info));
  ASSERT_FALSE(st);
  const std::string head = "failed to dial: failed to dial " + info.ID.ToBase58() + ": all dials failed\n  * [" +
                           info.Addrs[0].String() + "] quic handshake with 127.0.0.1:";
  EXPECT_TRUE(st.error().Text().starts_with(head)) << st.error().Text();
  EXPECT_NE(st.error().Text().find("peer id mismatch: expected " + info.ID.ToBase58() +
                                   ", but remote key matches " + js.PeerIdText()),
            std::string::npos)
      << st.error().Text();
  EXPECT_EQ(io_.Run((*h)->ConnectionCount()), 0u);
  EXPECT_TRUE(io_.Run((*h)->Close()));
  EXPECT_TRUE(io_.Run((*other)->Close()));
}

// ---- the dialer's bounds, with peers that misbehave ----

class Dialer : public ::testing::Test {
 protected:
  std::shared_ptr<Host> NewHost(HostOptions o = {}) {
    o.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    auto h = Host::Create(io_.Executor(), o);
    EXPECT_TRUE(h);
    return *h;
  }
  PeerId SomePeer() {
    auto h = NewHost();
    PeerId id = h->ID();
    io_.Run(h->Close());
    return id;
  }
  IoThreads io_;
};

TEST_F(Dialer, PeerThatNeverFinishesTheHandshake) {
  HostileServer silent;
  HostOptions o;
  o.dial_private_addr_timeout = std::chrono::milliseconds(300);
  auto h = NewHost(o);
  auto peer = SomePeer();
  auto st = io_.Run(h->Connect(core::Context::Background(), AddrInfo{peer, {MA(silent.Addr())}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to dial: failed to dial " + peer.ToBase58() + ": all dials failed\n  * [" +
                                   silent.Addr() + "] failed to negotiate security protocol: context deadline exceeded");
  io_.Run(h->Close());
}

TEST_F(Dialer, WholeDialBoundAndCancellation) {
  HostileServer silent;
  auto peer = SomePeer();
  {
    HostOptions o;
    o.dial_peer_timeout = std::chrono::milliseconds(300);
    auto h = NewHost(o);
    auto st = io_.Run(h->Connect(core::Context::Background(), AddrInfo{peer, {MA(silent.Addr())}}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "failed to dial: context deadline exceeded");
    io_.Run(h->Close());
  }
  {
    auto h = NewHost();
    auto pair = core::WithCancel(core::Context::Background());
    std::thread canceller([c = pair.second] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      c();
    });
    auto st = io_.Run(h->Connect(pair.first, AddrInfo{peer, {MA(silent.Addr())}}));
    canceller.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "failed to dial: context canceled");
    EXPECT_EQ(io_.Run(h->ConnectionCount()), 0u);
    io_.Run(h->Close());
    EXPECT_EQ(io_.Run(h->TaskCount()), 0u);
  }
}

TEST_F(Dialer, TwentyUnreachableAddresses) {
  auto h = NewHost();
  auto peer = SomePeer();
  AddrInfo info{peer, {}};
  // Twenty different ports: a port given back can be handed out again, and the dialer
  // dials each address once.
  std::set<std::uint16_t> ports;
  while (ports.size() < 20) ports.insert(p2ptest::ClosedPort());
  for (auto port : ports) info.Addrs.push_back(MA(fmt::format("/ip4/127.0.0.1/tcp/{}", port)));
  auto st = io_.Run(h->Connect(core::Context::Background(), info));
  ASSERT_FALSE(st);
  const auto& text = st.error().Text();
  const std::string head = "failed to dial: failed to dial " + peer.ToBase58() + ": all dials failed";
  ASSERT_TRUE(text.starts_with(head)) << text;
  // 16 address lines, then the count of the others.
  std::vector<std::string> lines;
  std::size_t pos = head.size();
  while (pos < text.size()) {
    ASSERT_EQ(text[pos], '\n');
    auto next = text.find('\n', pos + 1);
    lines.push_back(text.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
    pos = next == std::string::npos ? text.size() : next;
  }
  ASSERT_EQ(lines.size(), 17u) << text;
  for (int i = 0; i < 16; ++i) {
    EXPECT_TRUE(lines[i].starts_with("  * [/ip4/127.0.0.1/tcp/")) << lines[i];
    EXPECT_TRUE(lines[i].ends_with("connect: connection refused")) << lines[i];
  }
  EXPECT_EQ(lines[16], "    ... skipping 4 errors ...");
  io_.Run(h->Close());
}

TEST_F(Dialer, GarbageAndOversizedAnswers) {
  // Not multistream at all (a length prefix, then bytes that do not end in a line feed); a
  // multistream header followed by a message length far beyond any protocol name; a
  // correct multistream exchange followed by a Noise frame of junk.
  std::string oversized = std::string("\x13/multistream/1.0.0\n", 20) + "\xff\xff\xff\x0f";
  std::string noise_junk = std::string("\x13/multistream/1.0.0\n", 20) + std::string("\x07/noise\n", 8) +
                           std::string("\x00\x40", 2) + std::string(64, 'x');
  for (const std::string& greeting : {std::string(1000, 'H'), oversized, noise_junk}) {
    HostileServer bad(greeting);
    auto h = NewHost();
    auto peer = SomePeer();
    auto st = io_.Run(h->Connect(core::Context::Background(), AddrInfo{peer, {MA(bad.Addr())}}));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("failed to dial: failed to dial " + peer.ToBase58() +
                                              ": all dials failed\n  * [" + bad.Addr() +
                                              "] failed to negotiate security protocol: "))
        << st.error().Text();
    EXPECT_EQ(st.error().Text().find("deadline"), std::string::npos) << st.error().Text();
    io_.Run(h->Close());
    EXPECT_EQ(io_.Run(h->TaskCount()), 0u);
  }
}

TEST_F(Dialer, HostileInboundConnections) {
  // Garbage and silence towards our listener: the host drops the connection within its
  // upgrade bound and stays usable.
  HostOptions o;
  o.dial_addr_timeout = std::chrono::milliseconds(500);
  auto h = NewHost(o);
  auto port = static_cast<std::uint16_t>(std::stoi(*h->ListenAddrs()[0].ValueForProtocol(multiformats::P_TCP)));
  auto connect = [&](const std::string& send) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (!send.empty()) (void)!::write(fd, send.data(), send.size());
    // The host closes its side: read ends (EOF or reset) within the bound.
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
      if (::poll(&p, 1, 100) > 0) {
        auto n = ::read(fd, buf, sizeof buf);
        closed = n <= 0;
      }
    }
    ::close(fd);
    return closed;
  };
  EXPECT_TRUE(connect(std::string(1000, '\xff')));
  EXPECT_TRUE(connect(""));
  EXPECT_TRUE(connect(std::string("\x13/multistream/1.0.0\n", 20) + std::string(100000, '\x7f')));
  // Still serving: another host connects.
  auto other = NewHost();
  auto st = io_.Run(other->Connect(core::Context::Background(), AddrInfo{h->ID(), h->ListenAddrs()}));
  EXPECT_TRUE(st) << st.error().Text();
  io_.Run(other->Close());
  io_.Run(h->Close());
  EXPECT_EQ(io_.Run(h->TaskCount()), 0u);
}

TEST_F(Dialer, HostileYamuxPeers) {
  auto h = NewHost();
  auto port = static_cast<std::uint16_t>(std::stoi(*h->ListenAddrs()[0].ValueForProtocol(multiformats::P_TCP)));
  auto me = *p2p::crypto::KeyPair::GenerateEd25519();
  const auto host_id = h->ID().ToBytes();
  std::size_t idle_tasks = io_.Run(h->TaskCount());
  using p2p::yamux::FrameType;
  namespace fl = p2p::yamux::flags;
  {
    // A flood of streams: far more SYNs than the host takes; the connection stays bounded
    // and everything it started ends once the peer goes away.
    p2ptest::RawPeer flood(port, me, host_id);
    for (std::uint32_t i = 0; i < 2000; ++i) flood.SendFrame(FrameType::kWindowUpdate, fl::kSyn, 2 * i + 1, 0);
    // Once the ping after the flood is answered, the host has seen every SYN. Each stream
    // it took holds a task while it waits for the stream's protocol (10 s): wait until the
    // 256 are there and the count stands, at most 5 s, then bound what was seen.
    ASSERT_TRUE(flood.PingRoundTrip(0x5eed, std::chrono::seconds(30)));
    std::size_t most = 0, last = 0;
    for (int i = 0; i < 100; ++i) {
      std::size_t now = io_.Run(h->TaskCount());
      most = std::max(most, now);
      if (now >= idle_tasks + 256 && now == last) break;
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(most, idle_tasks + 256) << "the streams the host took do not show as tasks";
    EXPECT_LE(most, idle_tasks + 4 + 256 + 8);
  }
  {
    // Data beyond the stream's receive window: a protocol error, the host hangs up.
    p2ptest::RawPeer overrun(port, me, host_id);
    overrun.SendFrame(FrameType::kWindowUpdate, fl::kSyn, 1, 0);
    const std::uint32_t len = p2p::yamux::kInitialWindow + 4096;
    overrun.SendFrame(FrameType::kData, 0, 1, len, std::vector<std::uint8_t>(len, 'x'));
    EXPECT_TRUE(overrun.WaitClosed(std::chrono::seconds(10)));
  }
  {
    // Frames of an unknown version.
    p2ptest::RawPeer junk(port, me, host_id);
    std::vector<std::uint8_t> bad(12, 0xee);
    junk.SendFrame(FrameType::kData, 0, 1, 0, bad);
    EXPECT_TRUE(junk.WaitClosed(std::chrono::seconds(10)));
  }
  // Every task the peers caused ends; the host serves on.
  std::size_t tasks = 0;
  for (int i = 0; i < 200; ++i) {
    tasks = io_.Run(h->TaskCount());
    if (tasks == idle_tasks) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(tasks, idle_tasks);
  auto other = NewHost();
  auto st = io_.Run(other->Connect(core::Context::Background(), AddrInfo{h->ID(), h->ListenAddrs()}));
  EXPECT_TRUE(st) << st.error().Text();
  io_.Run(other->Close());
  io_.Run(h->Close());
}

// ---- resources ----

// A QUIC peer that swallows every packet: the attempt ends on the per-address limit.
TEST_F(Dialer, QuicPeerThatDropsEveryPacket) {
  p2ptest::UdpSocket hole;
  HostOptions o;
  o.dial_private_addr_timeout = std::chrono::milliseconds(500);
  auto h = NewHost(o);
  auto peer = SomePeer();
  auto t0 = std::chrono::steady_clock::now();
  auto st = io_.Run(h->Connect(core::Context::Background(), AddrInfo{peer, {MA(hole.QuicAddr())}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to dial: failed to dial " + peer.ToBase58() + ": all dials failed\n  * [" +
                                   hole.QuicAddr() + "] quic handshake with 127.0.0.1:" + std::to_string(hole.Port()) +
                                   ": context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(hole.Recv(100).empty());  // it did send its Initial packets there
  EXPECT_TRUE(io_.Run(h->Close()));
  EXPECT_EQ(io_.Run(h->TaskCount()), 0u);
}

// Garbage datagrams, handshakes that stall after the first packet, and a peer that
// opens every stream it may and fills them: the host stays up, bounded, and still
// serves an honest peer; closing it ends every task.
TEST_F(Dialer, HostileQuicPeers) {
  HostOptions o;
  o.listen_addrs = {"/ip4/127.0.0.1/udp/0/quic-v1"};
  o.dial_addr_timeout = std::chrono::milliseconds(2000);  // also the stalled handshakes' limit
  auto hr = Host::Create(io_.Executor(), o);
  ASSERT_TRUE(hr) << hr.error().Text();
  auto h = *hr;
  const auto port = static_cast<std::uint16_t>(std::stoi(*h->ListenAddrs()[0].ValueForProtocol(multiformats::P_UDP)));

  p2ptest::UdpSocket junk;
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::vector<std::uint8_t> d(1 + rng() % 1500);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    if (i % 4 == 0) {  // a long header of QUIC v1 with random connection IDs and junk after
      d.resize(1200);
      d[0] = 0xc0;
      d[1] = d[2] = d[3] = 0;
      d[4] = 1;
      d[5] = 8;
    }
    junk.SendTo(d, port);
  }
  // Stalled handshakes: many clients' first packets, then silence.
  std::vector<std::unique_ptr<p2p::quic::Connection>> stalled;
  auto key = *p2p::crypto::KeyPair::GenerateEd25519();
  auto cred = *p2p::quic::Credentials::Make(key);
  for (int i = 0; i < 200; ++i) {
    auto c = p2p::quic::Connection::Client(cred, {}, junk.Endpoint(), {boost::asio::ip::make_address("127.0.0.1"), port},
                                           h->ID(), p2p::quic::Clock::now());
    ASSERT_TRUE(c);
    (void)(*c)->Flush(p2p::quic::Clock::now(), [&](p2p::quic::ByteView d, const auto&) { junk.SendTo(d, port); }, 1);
    stalled.push_back(std::move(*c));
  }
  // A stream flood: every stream the host allows, each with a protocol proposal it
  // never finishes.
  p2ptest::RawQuicClient flood(port, h->ID());
  // The host works through the stalled handshakes first (each costs it a signature).
  for (int i = 0; i < 200 && !flood.Conn().HandshakeDone() && !flood.Conn().Closed(); ++i) flood.Pump(100);
  ASSERT_TRUE(flood.Conn().HandshakeDone());
  int opened = 0;
  for (int i = 0; i < 5000; ++i) {
    auto s = flood.Conn().OpenStream();
    if (!s) break;
    ++opened;
    std::vector<std::uint8_t> junkdata(200, 'x');
    (void)flood.Conn().Write(*s, junkdata);
  }
  EXPECT_EQ(opened, 256);  // the host's limit on streams a peer opens at once
  flood.Pump(500);

  // An honest peer is still served.
  JsPeer js(QuicJsArgs());
  const std::string addr = h->ListenAddrs()[0].String() + "/p2p/" + h->ID().ToBase58();
  js.Send({{"cmd", "ping"}, {"addr", addr}});
  auto ev = js.WaitEvent("ping", std::chrono::seconds(20));
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->at("ok").as_bool()) << boost::json::serialize(*ev);
  EXPECT_LE(io_.Run(h->ConnectionCount()), 2u);
  EXPECT_TRUE(io_.Run(h->Close()));
  EXPECT_EQ(io_.Run(h->TaskCount()), 0u);
}

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

TEST(HostLifecycle, AThousandHostsLeaveNothingBehind) {
  IoThreads io;
  // Warm up process-wide pools (context deadlines, blocking pool) before counting.
  {
    auto h = Host::Create(io.Executor());
    ASSERT_TRUE(h);
    io.Run((*h)->Close());
  }
  int fds = CountEntries("/proc/self/fd");
  int threads = CountEntries("/proc/self/task");
  // Heap in use (zero under AddressSanitizer, whose leak check covers this there).
  std::size_t heap = mallinfo2().uordblks;
  for (int i = 0; i < 1000; ++i) {
    auto h = Host::Create(io.Executor());
    ASSERT_TRUE(h) << h.error().Text();
    ASSERT_TRUE(io.Run((*h)->Close()));
    ASSERT_EQ(io.Run((*h)->TaskCount()), 0u);
  }
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  // A thousand hosts that each kept even a few hundred bytes would show here; allocator
  // caches and the test's own bookkeeping stay far below this.
  std::size_t heap_after = mallinfo2().uordblks;
  EXPECT_LT(heap_after, heap + 256 * 1024) << "heap grew from " << heap << " to " << heap_after;
}

// ---- libp2p TLS ("/tls/1.0.0") ----

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(p2ptest::JsPeerInstalled())
        << "js peer not installed: run `npm ci` in " << p2ptest::JsPeerDir();
  }
  std::shared_ptr<Host> NewHost(std::vector<std::string> security = {"/noise", "/tls/1.0.0"}) {
    HostOptions o;
    o.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    o.security = std::move(security);
    auto h = Host::Create(io_.Executor(), o);
    EXPECT_TRUE(h) << h.error().Text();
    return *h;
  }
  // A host that presents a certificate with `fault` and speaks TLS only.
  std::shared_ptr<Host> FaultyHost(p2p::tls::testing::Fault fault) {
    auto key = p2p::crypto::KeyPair::GenerateEd25519();
    auto cert = p2p::tls::testing::Make(*key, std::chrono::system_clock::now(), fault);
    EXPECT_TRUE(cert);
    HostOptions o;
    o.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    o.security = {"/tls/1.0.0"};
    o.tls_certificate = std::make_shared<const p2p::tls::Certificate>(*cert);
    auto h = Host::CreateWithKey(io_.Executor(), *key, o);
    EXPECT_TRUE(h) << h.error().Text();
    return *h;
  }
  IoThreads io_;
};

// Both directions against js-libp2p's TLS: a js peer with TLS only (we fall back from
// "/noise" to it), and a js peer preferring Noise while we offer TLS only (it falls
// back). Identify and ping complete, and the js side reports TLS and yamux.
TEST_F(Tls, BothDirectionsWithJsPeer) {
  struct Case {
    const char* js_security;
    std::vector<std::string> ours;
  };
  const Case cases[] = {{"tls", {"/noise", "/tls/1.0.0"}}, {"noise,tls", {"/tls/1.0.0"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.js_security);
    JsPeer js({"--security", c.js_security});
    const auto js_id = *PeerId::Decode(js.PeerIdText());
    {
      // We dial.
      auto h = NewHost(c.ours);
      const std::string me = h->ID().ToBase58();
      auto st = io_.Run(h->Connect(core::Context::Background(), JsInfo(js)));
      ASSERT_TRUE(st) << st.error().Text();
      auto id = io_.Run(h->PeerIdentify(js_id));
      ASSERT_TRUE(id);
      EXPECT_TRUE(id->agent_version.starts_with("js-libp2p/")) << id->agent_version;
      EXPECT_TRUE(id->signed_record);
      auto rtt = io_.Run(h->Ping(core::Context::Background(), js_id));
      EXPECT_TRUE(rtt) << rtt.error().Text();
      auto conn = js.WaitEvent("connection", std::chrono::seconds(5),
                               [&](const boost::json::object& o) { return o.at("peer").as_string() == me; });
      ASSERT_TRUE(conn);
      EXPECT_EQ(conn->at("encryption").as_string(), "/tls/1.0.0");
      EXPECT_EQ(conn->at("multiplexer").as_string(), "/yamux/1.0.0");
      auto ev = js.WaitEvent("identify", std::chrono::seconds(20),
                             [&](const boost::json::object& o) { return o.at("peer").as_string() == me; });
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->at("agentVersion").as_string(), p2p::AgentVersion());
      EXPECT_FALSE(ev->at("signedPeerRecord").is_null());
      EXPECT_TRUE(io_.Run(h->Close()));
    }
    {
      // The js peer dials us.
      auto h = NewHost(c.ours);
      const std::string me = h->ID().ToBase58();
      const std::string addr = h->ListenAddrs()[0].String() + "/p2p/" + me;
      js.Send({{"cmd", "dial"}, {"addr", addr}});
      auto ev = js.WaitEvent("dial", std::chrono::seconds(20));
      ASSERT_TRUE(ev);
      ASSERT_TRUE(ev->at("ok").as_bool()) << boost::json::serialize(*ev);
      js.Send({{"cmd", "ping"}, {"addr", addr}});
      ev = js.WaitEvent("ping", std::chrono::seconds(20));
      ASSERT_TRUE(ev);
      EXPECT_TRUE(ev->at("ok").as_bool()) << boost::json::serialize(*ev);
      auto conn = js.WaitEvent("connection", std::chrono::seconds(5),
                               [&](const boost::json::object& o) { return o.at("peer").as_string() == me; });
      ASSERT_TRUE(conn);
      EXPECT_EQ(conn->at("encryption").as_string(), "/tls/1.0.0");
      auto idev = js.WaitEvent("identify", std::chrono::seconds(20),
                               [&](const boost::json::object& o) { return o.at("peer").as_string() == me; });
      ASSERT_TRUE(idev);
      EXPECT_EQ(idev->at("agentVersion").as_string(), p2p::AgentVersion());
      std::optional<p2p::IdentifyInfo> learned;
      for (int i = 0; i < 100 && !learned; ++i) {
        learned = io_.Run(h->PeerIdentify(js_id));
        if (!learned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_TRUE(learned);
      EXPECT_TRUE(learned->agent_version.starts_with("js-libp2p/"));
      EXPECT_EQ(io_.Run(h->ConnectionCount()), 1u);
      EXPECT_TRUE(io_.Run(h->Close()));
    }
  }
}

TEST_F(Tls, JsPeerOtherThanDialled) {
  JsPeer js({"--security", "tls"});
  auto h = NewHost();
  auto other = NewHost();
  auto info = JsInfo(js);
  info.ID = other->ID();
  auto [bare, _] = multiformats::SplitP2p(info.Addrs[0]);
  info.Addrs = {bare};
  auto st = io_.Run(h->Connect(core::Context::Background(), info));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to dial: failed to dial " + info.ID.ToBase58() + ": all dials failed\n  * [" +
                                   bare.String() + "] failed to negotiate security protocol: tls: peer id mismatch: " +
                                   "expected " + info.ID.ToBase58() + ", but remote key matches " + js.PeerIdText());
  EXPECT_EQ(io_.Run(h->ConnectionCount()), 0u);
  EXPECT_TRUE(io_.Run(h->Close()));
  EXPECT_TRUE(io_.Run(other->Close()));
}

// Peers whose certificate is faulty: we refuse them when we dial them (the dial report
// names the fault) and when they dial us (no connection stays); js-libp2p refuses them
// too, which shows the certificates are faulty by an independent judge.
TEST_F(Tls, HostilePeersWithFaultyCertificates) {
  using p2p::tls::testing::Fault;
  struct Case {
    Fault fault;
    const char* error;
    bool js_refuses;  // js-libp2p checks this fault when it dials
  };
  const Case cases[] = {
      {Fault::kNoExtension, "certificate: missing libp2p extension", true},
      {Fault::kTwoExtensions, "certificate: more than one libp2p extension", false},
      {Fault::kGarbageExtension, "certificate: malformed libp2p extension", true},
      {Fault::kForeignKeySignature, "certificate: libp2p extension signature: invalid Ed25519 signature", true},
      {Fault::kWrongPrefix, "certificate: libp2p extension signature: invalid Ed25519 signature", true},
      {Fault::kClaimedKeyType, "certificate: libp2p extension key: invalid EC public key encoding", true},
      {Fault::kBadSelfSignature, "certificate: invalid self-signature", true},
      {Fault::kExpired, "certificate: expired", true},
      {Fault::kNotYetValid, "certificate: not yet valid", true},
      {Fault::kUnknownCriticalExtension, "certificate: unknown critical extension 1.3.6.1.4.1.99999.1", false},
  };
  JsPeer js({"--security", "tls"});
  auto victim = NewHost();
  const std::size_t idle_tasks = io_.Run(victim->TaskCount());
  for (const auto& c : cases) {
    SCOPED_TRACE(p2p::tls::testing::FaultName(c.fault));
    auto bad = FaultyHost(c.fault);
    const std::string bad_addr = bad->ListenAddrs()[0].String();
    // We dial it.
    auto st = io_.Run(victim->Connect(core::Context::Background(), AddrInfo{bad->ID(), bad->ListenAddrs()}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "failed to dial: failed to dial " + bad->ID().ToBase58() +
                                     ": all dials failed\n  * [" + bad_addr +
                                     "] failed to negotiate security protocol: " + c.error);
    // It dials us: whatever it makes of the attempt, we keep no connection.
    auto limit = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    (void)io_.Run(bad->Connect(limit.first, AddrInfo{victim->ID(), victim->ListenAddrs()}));
    limit.second();
    EXPECT_EQ(io_.Run(victim->ConnectionCount()), 0u);
    // js-libp2p dials it.
    if (c.js_refuses) {
      js.Send({{"cmd", "dial"}, {"addr", bad_addr + "/p2p/" + bad->ID().ToBase58()}});
      auto ev = js.WaitEvent("dial", std::chrono::seconds(20));
      ASSERT_TRUE(ev);
      EXPECT_FALSE(ev->at("ok").as_bool()) << boost::json::serialize(*ev);
    }
    EXPECT_TRUE(io_.Run(bad->Close()));
  }
  // Everything the hostile peers caused has ended; the victim still serves.
  std::size_t tasks = 0;
  for (int i = 0; i < 200; ++i) {
    tasks = io_.Run(victim->TaskCount());
    if (tasks == idle_tasks) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(tasks, idle_tasks);
  auto st = io_.Run(victim->Connect(core::Context::Background(), JsInfo(js)));
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(io_.Run(victim->Close()));
}

// ---- circuit relay v2: js-libp2p relays, js peers behind them ----

class Relay : public Interop {
 protected:
  std::shared_ptr<Host> NewHost() {
    HostOptions o;
    o.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    auto h = Host::Create(io_.Executor(), o);
    EXPECT_TRUE(h) << h.error().Text();
    return *h;
  }
  // A js peer behind `relay`: it listens on the relay's circuit address, so it holds a
  // reservation there.
  static std::unique_ptr<JsPeer> Behind(const JsPeer& relay) {
    return std::make_unique<JsPeer>(std::vector<std::string>{
        "--random", "--transports", "tcp,relay", "--listen", "/ip4/127.0.0.1/tcp/0," + relay.Addrs()[0] + "/p2p-circuit"});
  }
  static std::string CircuitAddr(const JsPeer& target) {
    for (const auto& a : target.Addrs())
      if (a.find("/p2p-circuit/") != std::string::npos) return a;
    return {};
  }
  // Waits for the connection count the host should reach (a close is seen a moment after
  // the peer closed); at most 200 looks.
  std::size_t AwaitConnections(const std::shared_ptr<Host>& h, std::size_t want) {
    std::size_t n = 0;
    for (int i = 0; i < 200; ++i) {
      n = io_.Run(h->ConnectionCount());
      if (n == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return n;
  }
};

bool Has(const boost::json::array& a, const std::string& s) {
  for (const auto& v : a)
    if (v.as_string() == s) return true;
  return false;
}

TEST_F(Relay, WeDialJsTargetThroughJsRelay) {
  JsPeer relay({"--random", "--relay-service"});
  auto target = Behind(relay);
  const std::string circuit = CircuitAddr(*target);
  ASSERT_FALSE(circuit.empty()) << "the target made no reservation";
  auto h = NewHost();
  const PeerId tid = *PeerId::Decode(target->PeerIdText());
  auto st = io_.Run(h->Connect(core::Context::Background(), AddrInfo{tid, {MA(circuit)}}));
  ASSERT_TRUE(st) << st.error().Text();
  // The relay connection and the relayed one.
  EXPECT_EQ(io_.Run(h->ConnectionCount()), 2u);

  auto id = io_.Run(h->PeerIdentify(tid));
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->agent_version.starts_with("js-libp2p/")) << id->agent_version;
  auto rtt = io_.Run(h->Ping(core::Context::Background(), tid));
  ASSERT_TRUE(rtt) << rtt.error().Text();

  const std::string me = h->ID().ToBase58();
  auto conn = target->WaitEvent("connection", std::chrono::seconds(10),
                                [&](const boost::json::object& o) { return o.at("peer").as_string() == me; });
  ASSERT_TRUE(conn);
  EXPECT_NE(std::string(conn->at("remoteAddr").as_string()).find("/p2p-circuit"), std::string::npos)
      << boost::json::serialize(*conn);
  auto ev = target->WaitEvent("identify", std::chrono::seconds(20),
                              [&](const boost::json::object& o) { return o.at("peer").as_string() == me; });
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("agentVersion").as_string(), p2p::AgentVersion());
  EXPECT_TRUE(Has(ev->at("protocols").as_array(), "/libp2p/circuit/relay/0.2.0/stop"));
  // We advertise no relay addresses of our own.
  for (const auto& a : ev->at("listenAddrs").as_array())
    EXPECT_EQ(std::string(a.as_string()).find("p2p-circuit"), std::string::npos) << a.as_string();

  EXPECT_TRUE(io_.Run(h->Close()));
  EXPECT_EQ(io_.Run(h->TaskCount()), 0u);
}

TEST_F(Relay, JsPeerDialsUsThroughJsRelay) {
  // The relay gives every connecting peer a reservation: we make none of our own.
  JsPeer relay({"--random", "--relay-service", "--relay-reserve-all"});
  auto h = NewHost();
  auto st = io_.Run(h->Connect(core::Context::Background(), JsInfo(relay)));
  ASSERT_TRUE(st) << st.error().Text();
  const std::string me = h->ID().ToBase58();
  ASSERT_TRUE(relay.WaitEvent("connection", std::chrono::seconds(10),
                              [&](const boost::json::object& o) { return o.at("peer").as_string() == me; }));

  JsPeer js({"--random", "--transports", "tcp,relay"});
  const std::string addr = relay.Addrs()[0] + "/p2p-circuit/p2p/" + me;
  js.Send({{"cmd", "dial"}, {"addr", addr}});
  auto ev = js.WaitEvent("dial", std::chrono::seconds(20));
  ASSERT_TRUE(ev);
  ASSERT_TRUE(ev->at("ok").as_bool()) << boost::json::serialize(*ev);
  js.Send({{"cmd", "ping"}, {"addr", addr}});
  ev = js.WaitEvent("ping", std::chrono::seconds(20));
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->at("ok").as_bool()) << boost::json::serialize(*ev);
  auto idev = js.WaitEvent("identify", std::chrono::seconds(20),
                           [&](const boost::json::object& o) { return o.at("peer").as_string() == me; });
  ASSERT_TRUE(idev);
  EXPECT_EQ(idev->at("agentVersion").as_string(), p2p::AgentVersion());

  EXPECT_EQ(AwaitConnections(h, 2), 2u);
  const PeerId jid = *PeerId::Decode(js.PeerIdText());
  std::optional<p2p::IdentifyInfo> learned;
  for (int i = 0; i < 100 && !learned; ++i) {
    learned = io_.Run(h->PeerIdentify(jid));
    if (!learned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(learned);
  EXPECT_TRUE(learned->agent_version.starts_with("js-libp2p/"));
  // The relayed connection carries our streams too.
  auto rtt = io_.Run(h->Ping(core::Context::Background(), jid));
  EXPECT_TRUE(rtt) << rtt.error().Text();
  EXPECT_TRUE(io_.Run(h->Close()));
  EXPECT_EQ(io_.Run(h->TaskCount()), 0u);
}

TEST_F(Relay, RefusalsBecomeDialReportLines) {
  JsPeer relay({"--random", "--relay-service", "--relay-reserve-all"});
  // A relay whose connection gater refuses every relayed connection.
  JsPeer denying({"--random", "--relay-service", "--relay-reserve-all", "--relay-deny-connect"});
  JsPeer plain({"--random"});  // no relay service, no stop protocol
  // The plain peer gets a reservation by connecting; the relay cannot reach it on stop.
  plain.Send({{"cmd", "dial"}, {"addr", relay.Addrs()[0]}});
  auto ev = plain.WaitEvent("dial", std::chrono::seconds(20));
  ASSERT_TRUE(ev && ev->at("ok").as_bool());
  // A target with a reservation at the denying relay (a peer of its own: the host keeps
  // the addresses of each case's target for a while).
  JsPeer reserved({"--random"});
  reserved.Send({{"cmd", "dial"}, {"addr", denying.Addrs()[0]}});
  ev = reserved.WaitEvent("dial", std::chrono::seconds(20));
  ASSERT_TRUE(ev && ev->at("ok").as_bool());
  auto h = NewHost();
  // A new identity nobody serves: each case its own, as the host keeps the addresses it
  // was given for a while.
  auto nobody = [this] {
    auto gone = NewHost();
    PeerId id = gone->ID();
    io_.Run(gone->Close());
    return id;
  };
  const PeerId relay_gone = nobody();
  std::string closed_port;
  {
    auto tmp = NewHost();
    closed_port = tmp->ListenAddrs()[0].String();
    io_.Run(tmp->Close());
  }
  struct Case {
    std::string name;
    std::string relay_addr;  // ends with /p2p/RELAY
    PeerId target;
    std::string line;        // the start of the address's report line
  };
  const PeerId plain_id = *PeerId::Decode(plain.PeerIdText());
  const std::vector<Case> cases = {
      {"target without reservation", relay.Addrs()[0], nobody(), "error opening relay circuit: NO_RESERVATION (204)"},
      // js-libp2p answers a failed stop with MALFORMED_MESSAGE and resets the stream right
      // behind it; the reset may overtake the answer.
      {"target the relay cannot reach", relay.Addrs()[0], plain_id,
       "error opening relay circuit: MALFORMED_MESSAGE (400)|error opening relay circuit: stream reset"},
      // The target holds a reservation there: only the gater stands in the way.
      {"relay that denies the circuit", denying.Addrs()[0], *PeerId::Decode(reserved.PeerIdText()),
       "error opening relay circuit: PERMISSION_DENIED (202)"},
      {"peer that is no relay", plain.Addrs()[0], nobody(), "failed to open hop stream: "},
      {"relay not there", closed_port + "/p2p/" + relay_gone.ToBase58(), nobody(),
       "failed to dial relay " + relay_gone.ToBase58() + ": dial tcp"},
  };
  for (const auto& c : cases) {
    const std::string addr = c.relay_addr + "/p2p-circuit";
    auto st = io_.Run(h->Connect(core::Context::Background(),
                                 AddrInfo{c.target, {MA(addr + "/p2p/" + c.target.ToBase58())}}));
    ASSERT_FALSE(st) << c.name;
    // `line` may list alternatives, separated by "|".
    bool matched = false;
    for (std::size_t from = 0; from <= c.line.size();) {
      std::size_t bar = c.line.find('|', from);
      if (bar == std::string::npos) bar = c.line.size();
      const std::string head = "failed to dial: failed to dial " + c.target.ToBase58() + ": all dials failed\n  * [" +
                               addr + "] " + c.line.substr(from, bar - from);
      if (st.error().Text().starts_with(head)) {
        matched = true;
        EXPECT_EQ(st.error().Text().find('\n', head.size()), std::string::npos) << c.name << ": one line";
      }
      from = bar + 1;
    }
    EXPECT_TRUE(matched) << c.name << ": " << st.error().Text();
  }
  EXPECT_TRUE(io_.Run(h->Close()));
  EXPECT_EQ(io_.Run(h->TaskCount()), 0u);
}

TEST_F(Relay, DataLimitEndsTheRelayedConnection) {
  // 8 KiB in each direction: identify fits, a few dozen pings later the circuit is spent.
  JsPeer relay({"--random", "--relay-service", "--relay-limit", "3600,8192"});
  auto target = Behind(relay);
  const std::string circuit = CircuitAddr(*target);
  ASSERT_FALSE(circuit.empty());
  auto h = NewHost();
  const PeerId tid = *PeerId::Decode(target->PeerIdText());
  auto st = io_.Run(h->Connect(core::Context::Background(), AddrInfo{tid, {MA(circuit)}}));
  ASSERT_TRUE(st) << st.error().Text();
  int pings = 0;
  for (; pings < 500; ++pings) {
    auto limited = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    core::CancelGuard guard(limited.second);
    if (!io_.Run(h->Ping(limited.first, tid))) break;
  }
  EXPECT_GT(pings, 0);
  EXPECT_LT(pings, 500) << "the data limit never ended the circuit";
  // The relayed connection is gone, the one to the relay stays.
  EXPECT_EQ(AwaitConnections(h, 1), 1u);
  EXPECT_TRUE(io_.Run(h->Close()));
}

}  // namespace
