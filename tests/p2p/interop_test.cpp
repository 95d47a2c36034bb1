// The peer host against an independent libp2p implementation (js-libp2p, jspeer/) and
// against misbehaving peers, all on loopback.
#include <dirent.h>
#include <malloc.h>

#include <boost/json/src.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "hostile.hpp"
#include "jspeer.hpp"
#include "multiformats/addrinfo.hpp"
#include "p2p/host/host.hpp"
#include "p2p/host/test_util.hpp"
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
  EXPECT_EQ(protos, (std::vector<std::string>{"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/ipfs/ping/1.0.0"}));
  EXPECT_EQ(ev->at("publicKey").as_string(), Hex(*(*h)->ID().InlinedPublicKey()));
  ASSERT_FALSE(ev->at("signedPeerRecord").is_null());
  // The observed address we told it is its own address as we dialled it.
  auto [js_addr, js_id] = multiformats::SplitP2p(info.Addrs[0]);
  EXPECT_EQ(ev->at("observedAddr").as_string(), js_addr.String());
  // We left from our listening port (port reuse), so the js peer sees us at the loopback
  // form of our IPv4 listen address, which our listen addresses name too (the connection
  // runs over loopback, so loopback addresses are told).
  std::uint16_t port4 = 0;
  for (const auto& a : (*h)->ListenAddrs())
    if (a.String().starts_with("/ip4/"))
      port4 = static_cast<std::uint16_t>(std::stoi(*a.ValueForProtocol(multiformats::P_TCP)));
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
  js.Send({{"cmd", "dial"}, {"addr", addr}});
  auto ev = js.WaitEvent("dial", std::chrono::seconds(20));
  ASSERT_TRUE(ev);
  ASSERT_TRUE(ev->at("ok").as_bool()) << boost::json::serialize(*ev);
  js.Send({{"cmd", "ping"}, {"addr", addr}});
  ev = js.WaitEvent("ping", std::chrono::seconds(20));
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->at("ok").as_bool()) << boost::json::serialize(*ev);
  auto idev = js.WaitEvent("identify", std::chrono::seconds(20));
  ASSERT_TRUE(idev);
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
  std::vector<std::string> addrs;
  for (int i = 0; i < 20; ++i) {
    addrs.push_back(fmt::format("/ip4/127.0.0.1/tcp/{}", p2ptest::ClosedPort()));
    info.Addrs.push_back(MA(addrs.back()));
  }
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
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(io_.Run(h->TaskCount()), idle_tasks + 4 + 256 + 8);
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

}  // namespace
