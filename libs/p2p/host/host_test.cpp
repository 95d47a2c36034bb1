// The peer host between two of our own hosts on loopback, and its pure helpers. The
// interop tests against js-libp2p are in tests/p2p.
#include "p2p/host/host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "multiformats/multiaddr.hpp"
#include "multiformats/netaddr.hpp"
#include "multiformats/varint.hpp"
#include "p2p/conn/negotiate.hpp"
#include "p2p/conn/resources.hpp"
#include "p2p/conn/test_util.hpp"
#include "p2p/crypto/envelope.hpp"
#include "p2p/host/connmgr.hpp"
#include "p2p/host/dial_report.hpp"
#include "p2p/proto/autonat.pb.h"
#include "p2p/protocols/autonat.hpp"
#include "p2p/protocols/identify.hpp"
#include "p2p/protocols/peerstore.hpp"
#include "p2p/quic/connection.hpp"
#include "p2p/transport/dnsaddr_expand.hpp"
#include "p2p/transport/memory.hpp"
#include "p2p/transport/tcp.hpp"

namespace p2p {
namespace {

using multiformats::AddrInfo;
using multiformats::Multiaddr;
using testing::IoThreads;

Multiaddr MA(const std::string& s) { return *Multiaddr::Parse(s); }

HostOptions LoopbackOptions() {
  HostOptions o;
  o.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
  return o;
}

// QUIC's TLS library is loaded on first use. A host made before that (one that listens
// only on TCP) makes its QUIC certificate on its first dial; the listener made after it
// loads the library on its own thread, as Listen does. The first case of the binary, so
// that no earlier case has loaded the library.
TEST(Host, QuicDialFromAHostMadeBeforeTheTlsLibraryWasLoaded) {
  if (quic::TlsLoaded()) GTEST_SKIP() << "an earlier case of this process loaded QUIC's TLS library";
  IoThreads io;
  auto a = Host::Create(io.Executor(), LoopbackOptions());
  HostOptions lo;
  lo.listen_addrs = {"/ip4/127.0.0.1/udp/0/quic-v1"};
  auto b = Host::Create(io.Executor(), lo);
  ASSERT_TRUE(a && b);
  ASSERT_EQ((*b)->ListenAddrs().size(), 1u);
  auto st = io.Run((*a)->Connect(core::Context::Background(), AddrInfo{(*b)->ID(), (*b)->ListenAddrs()}));
  ASSERT_TRUE(st) << st.error().Text();
  auto rtt = io.Run((*a)->Ping(core::Context::Background(), (*b)->ID()));
  ASSERT_TRUE(rtt) << rtt.error().Text();
  // A second host after the load has its certificate from the start and dials as well.
  io.Run(Host::Prepare());
  auto c = Host::Create(io.Executor(), LoopbackOptions());
  ASSERT_TRUE(c);
  st = io.Run((*c)->Connect(core::Context::Background(), AddrInfo{(*b)->ID(), (*b)->ListenAddrs()}));
  ASSERT_TRUE(st) << st.error().Text();
  for (auto* h : {&*a, &*b, &*c}) {
    EXPECT_TRUE(io.Run((*h)->Close()));
    EXPECT_EQ(io.Run((*h)->TaskCount()), 0u);
  }
}

TEST(DialReport, Texts) {
  EXPECT_EQ(DialReport("12D3KooX", kNoAddresses, {}).Text(), "failed to dial 12D3KooX: no addresses");
  std::vector<AddrDialError> errs;
  for (int i = 0; i < 20; ++i) errs.push_back({"/ip4/127.0.0.1/tcp/" + std::to_string(i + 1), "boom"});
  auto text = DialReport("P", kAllDialsFailed, errs).Text();
  std::string want = "failed to dial P: all dials failed";
  for (int i = 0; i < 16; ++i) want += "\n  * [/ip4/127.0.0.1/tcp/" + std::to_string(i + 1) + "] boom";
  want += "\n    ... skipping 4 errors ...";
  EXPECT_EQ(text, want);
  errs.resize(16);
  EXPECT_EQ(DialReport("P", kAllDialsFailed, errs).Text().find("skipping"), std::string::npos);
}

TEST(Identify, MessageRoundTripAndLoopbackRule) {
  auto key = *crypto::KeyPair::GenerateEd25519();
  const auto peer = crypto::ToPeerId(key.Public());
  std::vector<Multiaddr> listen = {MA("/ip4/127.0.0.1/tcp/4001"), MA("/ip4/192.0.2.1/tcp/4001"),
                                   MA("/ip6/2001:db8::1/tcp/4002")};
  const Multiaddr observed = MA("/ip4/198.51.100.7/tcp/5555");
  const auto now = std::chrono::system_clock::now();
  PeerRecordSigner signer(key);
  for (bool loop : {false, true}) {
    auto msg = BuildIdentify(signer, listen, {}, loop, observed, {"/ipfs/id/1.0.0"}, now);
    ASSERT_TRUE(msg);
    auto info = ParseIdentify(*msg, peer);
    ASSERT_TRUE(info) << info.error().Text();
    std::vector<std::string> addrs;
    for (const auto& a : info->listen_addrs) addrs.push_back(Multiaddr::FromBytes(a)->String());
    std::vector<std::string> want = {"/ip4/192.0.2.1/tcp/4001", "/ip6/2001:db8::1/tcp/4002"};
    if (loop) want.insert(want.begin(), "/ip4/127.0.0.1/tcp/4001");
    EXPECT_EQ(addrs, want);
    EXPECT_EQ(Multiaddr::FromBytes(info->observed_addr)->String(), "/ip4/198.51.100.7/tcp/5555");
    EXPECT_EQ(info->agent_version, AgentVersion());
    EXPECT_EQ(info->protocol_version, "");
    EXPECT_TRUE(info->signed_record);
    EXPECT_EQ(info->record_addrs, info->listen_addrs);
    EXPECT_EQ(info->public_key, key.Public());
  }
  // A message whose key is not the sender's is refused; garbage is an error.
  auto other = *crypto::KeyPair::GenerateEd25519();
  PeerRecordSigner other_signer(other);
  auto msg = BuildIdentify(other_signer, listen, {}, false, observed, {}, now);
  EXPECT_FALSE(ParseIdentify(*msg, peer));
  std::vector<std::uint8_t> junk(100, 0xff);
  EXPECT_FALSE(ParseIdentify(junk, peer));
  // Length prefixes: complete, incomplete, oversized.
  std::vector<std::uint8_t> buf;
  multiformats::AppendUvarint(buf, 3);
  buf.insert(buf.end(), {1, 2, 3, 9});
  auto m = TakeDelimited(buf, 10);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ(**m, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{9}));
  m = TakeDelimited(buf, 10);
  ASSERT_TRUE(m);
  EXPECT_FALSE(*m);
  std::vector<std::uint8_t> big;
  multiformats::AppendUvarint(big, 11);
  EXPECT_FALSE(TakeDelimited(big, 10));
  // The build identity: "<package path>@<version>".
  EXPECT_NE(AgentVersion().find('@'), std::string::npos);
}

// Unspecified listen addresses of any transport (QUIC's too) are expanded to the given
// interfaces; loopback only when asked, IPv6 link-local never.

// The record is signed once per address set, and a new set always gets a later sequence
// number than any record handed out before, even when the clock stands still or steps
// back, and even when the set returns to an earlier one.
TEST(Identify, PeerRecordSignedAgainOnlyWhenAddressesChange) {
  auto key = *crypto::KeyPair::GenerateEd25519();
  PeerRecordSigner signer(key);
  const std::vector<std::vector<std::uint8_t>> a = {MA("/ip4/192.0.2.1/tcp/4001").ToBytes()};
  const std::vector<std::vector<std::uint8_t>> b = {MA("/ip4/127.0.0.1/tcp/4001").ToBytes(), a[0]};
  const auto t = std::chrono::system_clock::now();
  auto seq = [](const std::vector<std::uint8_t>& env) { return crypto::OpenPeerRecord(env)->seq; };
  auto r1 = signer.Record(a, t);
  auto r1_again = signer.Record(a, t + std::chrono::seconds(5));
  ASSERT_TRUE(r1 && r1_again);
  EXPECT_EQ(*r1_again, *r1);
  auto r2 = signer.Record(b, t - std::chrono::hours(1));  // the clock stepped back
  auto r3 = signer.Record(a, t);                           // the clock stood still
  ASSERT_TRUE(r2 && r3);
  EXPECT_GT(seq(*r2), seq(*r1));
  EXPECT_GT(seq(*r3), seq(*r2));
  EXPECT_EQ(crypto::OpenPeerRecord(*r3)->addrs, a);
}
TEST(Identify, ExpandsUnspecifiedAddressesOfAnyTransport) {
  auto ip = [](const char* s) { return boost::asio::ip::make_address(s); };
  const std::vector<boost::asio::ip::address> ifs = {ip("127.0.0.1"), ip("192.0.2.9"), ip("fe80::1"),
                                                     ip("2001:db8::2")};
  const std::vector<Multiaddr> listen = {MA("/ip4/0.0.0.0/tcp/4001"), MA("/ip6/::/udp/4001/quic-v1"),
                                         MA("/ip4/192.0.2.9/tcp/4001")};
  auto texts = [&](bool loopback) {
    std::vector<std::string> out;
    for (const auto& a : ExpandListenAddrs(listen, ifs, loopback)) out.push_back(a.String());
    return out;
  };
  EXPECT_EQ(texts(false), (std::vector<std::string>{"/ip4/192.0.2.9/tcp/4001", "/ip6/2001:db8::2/udp/4001/quic-v1"}));
  EXPECT_EQ(texts(true), (std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001", "/ip4/192.0.2.9/tcp/4001",
                                                   "/ip6/2001:db8::2/udp/4001/quic-v1"}));
}

// The preferred local addresses from the route lookup stand for unspecified listen
// addresses, with loopback; without a route every interface does.
TEST(Identify, PreferredInterfaceAddrsFromTheRouteLookup) {
  auto ip = [](const char* s) { return boost::asio::ip::make_address(s); };
  const std::vector<boost::asio::ip::address> ifs = {ip("127.0.0.1"), ip("10.1.2.3"), ip("192.168.7.2"), ip("::1"),
                                                     ip("fe80::1"), ip("2001:db8::5")};
  auto texts = [](const std::vector<boost::asio::ip::address>& v) {
    std::vector<std::string> out;
    for (const auto& a : v) out.push_back(a.to_string());
    return out;
  };
  struct Case {
    std::optional<boost::asio::ip::address> r4, r6;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {ip("192.168.7.2"), ip("2001:db8::5"), {"192.168.7.2", "2001:db8::5", "127.0.0.1", "::1"}},
      {ip("192.168.7.2"), std::nullopt, {"192.168.7.2", "127.0.0.1", "::1"}},
      // A route lookup that gives nothing usable: every interface.
      {std::nullopt, ip("fe80::1"), {"127.0.0.1", "10.1.2.3", "192.168.7.2", "::1", "fe80::1", "2001:db8::5"}},
      {ip("169.254.1.1"), ip("::1"), {"127.0.0.1", "10.1.2.3", "192.168.7.2", "::1", "fe80::1", "2001:db8::5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(PreferredInterfaceAddrs(c.r4, c.r6, ifs)), c.want);
  // Expanded for identify: one address per family instead of every interface's.
  const std::vector<Multiaddr> listen = {MA("/ip4/0.0.0.0/tcp/4001")};
  auto told = ExpandListenAddrs(listen, PreferredInterfaceAddrs(ip("192.168.7.2"), std::nullopt, ifs), false);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].String(), "/ip4/192.168.7.2/tcp/4001");
}

TEST(Host, ListenFailureText) {
  IoThreads io;
  HostOptions o;
  o.listen_addrs = {"/ip4/192.0.2.77/tcp/0"};
  auto h = Host::Create(io.Executor(), o);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(),
            "failed to listen on any addresses: [listen tcp4 192.0.2.77:0: bind: cannot assign requested address]");
}

class TwoHosts : public ::testing::TestWithParam<bool> {};

// One side offers its multiplexer in the Noise handshake and the other does not: they
// fall back to multistream. (Both offering is what the js-libp2p interop tests see.)
TEST_P(TwoHosts, ConnectIdentifyPing) {
  IoThreads io;
  auto opts = LoopbackOptions();
  opts.early_muxer_negotiation = GetParam();
  auto a = Host::Create(io.Executor(), opts);
  opts.early_muxer_negotiation = !GetParam();
  auto b = Host::Create(io.Executor(), opts);
  ASSERT_TRUE(a && b);
  AddrInfo info{(*b)->ID(), (*b)->ListenAddrs()};
  // A trailing /p2p/ of the same peer is dropped; one naming another peer is ignored.
  info.Addrs.push_back(info.Addrs[0].Encapsulate(multiformats::Component::P2p((*b)->ID())));
  auto st = io.Run((*a)->Connect(core::Context::Background(), info));
  ASSERT_TRUE(st) << st.error().Text();
  // Connect returned after identify: we know b's agent, protocols and key.
  auto id = io.Run((*a)->PeerIdentify((*b)->ID()));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->agent_version, AgentVersion());
  EXPECT_EQ(id->protocol_version, "");
  EXPECT_TRUE(id->signed_record);
  EXPECT_NE(std::find(id->protocols.begin(), id->protocols.end(), "/ipfs/ping/1.0.0"), id->protocols.end());
  ASSERT_EQ(id->listen_addrs.size(), 1u);  // over loopback the loopback listen address is told
  EXPECT_EQ(Multiaddr::FromBytes(id->listen_addrs[0])->String(), (*b)->ListenAddrs()[0].String());
  // A second connect reuses the connection.
  st = io.Run((*a)->Connect(core::Context::Background(), AddrInfo{(*b)->ID(), {}}));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(io.Run((*a)->ConnectionCount()), 1u);
  auto rtt = io.Run((*a)->Ping(core::Context::Background(), (*b)->ID()));
  ASSERT_TRUE(rtt) << rtt.error().Text();
  EXPECT_TRUE(io.Run((*a)->Close()));
  EXPECT_TRUE(io.Run((*a)->Close()));  // idempotent
  EXPECT_EQ(io.Run((*a)->TaskCount()), 0u);
  EXPECT_TRUE(io.Run((*b)->Close()));
  EXPECT_EQ(io.Run((*b)->TaskCount()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Host, TwoHosts, ::testing::Bool());

// Names resolve through the system resolver (localhost: from the hosts file, no traffic).
TEST(Host, DnsAddressesResolvedWithTheSystemResolver) {
  IoThreads io;
  auto a = Host::Create(io.Executor(), LoopbackOptions());
  auto b = Host::Create(io.Executor(), LoopbackOptions());
  ASSERT_TRUE(a && b);
  auto port = *(*b)->ListenAddrs()[0].ValueForProtocol(multiformats::P_TCP);
  auto st = io.Run((*a)->Connect(core::Context::Background(), AddrInfo{(*b)->ID(), {MA("/dns4/localhost/tcp/" + port)}}));
  ASSERT_TRUE(st) << st.error().Text();
  for (auto* h : {&a, &b}) EXPECT_TRUE(io.Run((**h)->Close()));
}

// As the relay probe uses a host: one Connect per peer at once, from several threads,
// under a shared context that the first success cancels. Every Connect ends with success
// or "context canceled", and closing leaves nothing running.
TEST(Host, ParallelConnectsUnderASharedContext) {
  IoThreads io(4);
  auto a = Host::Create(io.Executor(), LoopbackOptions());
  ASSERT_TRUE(a);
  std::vector<std::shared_ptr<Host>> peers;
  for (int i = 0; i < 8; ++i) peers.push_back(*Host::Create(io.Executor(), LoopbackOptions()));
  for (int round = 0; round < 2; ++round) {
    auto shared = core::WithCancel(core::Context::Background());
    std::vector<std::thread> threads;
    std::mutex mu;
    std::vector<std::string> errors;
    int ok = 0;
    for (auto& p : peers) {
      threads.emplace_back([&, p] {
        auto st = io.Run((*a)->Connect(shared.first, AddrInfo{p->ID(), p->ListenAddrs()}));
        std::lock_guard lk(mu);
        if (st) {
          ++ok;
          shared.second();
        } else {
          errors.push_back(st.error().Text());
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_GE(ok, 1);
    for (const auto& e : errors) EXPECT_TRUE(e == "failed to dial: context canceled" ||
                                             e == "identify failed to complete: context canceled") << e;
  }
  EXPECT_TRUE(io.Run((*a)->Close()));
  EXPECT_EQ(io.Run((*a)->TaskCount()), 0u);
  for (auto& p : peers) EXPECT_TRUE(io.Run(p->Close()));
}

TEST(Host, DialErrors) {
  IoThreads io;
  auto a = Host::Create(io.Executor(), LoopbackOptions());
  auto b = Host::Create(io.Executor(), LoopbackOptions());
  auto c = Host::Create(io.Executor(), LoopbackOptions());
  ASSERT_TRUE(a && b && c);
  auto bg = core::Context::Background();
  // No identity.
  auto st = io.Run((*a)->Connect(bg, AddrInfo{}));
  EXPECT_EQ(st.error().Text(), "failed to dial: empty peer ID");
  // No addresses; only addresses of other peers; only addresses we cannot dial (QUIC
  // draft-29, which libp2p hosts no longer speak).
  const auto bid = (*b)->ID().ToBase58();
  st = io.Run((*a)->Connect(bg, AddrInfo{(*b)->ID(), {}}));
  EXPECT_EQ(st.error().Text(), "failed to dial: failed to dial " + bid + ": no addresses");
  auto other = (*b)->ListenAddrs()[0].Encapsulate(multiformats::Component::P2p((*c)->ID()));
  st = io.Run((*a)->Connect(bg, AddrInfo{(*b)->ID(), {other}}));
  EXPECT_EQ(st.error().Text(), "failed to dial: failed to dial " + bid + ": no addresses");
  st = io.Run((*a)->Connect(bg, AddrInfo{(*b)->ID(), {MA("/ip4/127.0.0.1/udp/1/quic")}}));
  EXPECT_EQ(st.error().Text(), "failed to dial: failed to dial " + bid + ": no good addresses");
  // A dns6 name that is an IPv4 literal has no address of that family (no lookup is made).
  st = io.Run((*a)->Connect(bg, AddrInfo{(*c)->ID(), {MA("/dns6/127.0.0.1/tcp/1")}}));
  EXPECT_EQ(st.error().Text(), "failed to dial: failed to dial " + (*c)->ID().ToBase58() +
                                   ": all dials failed\n  * [/dns6/127.0.0.1/tcp/1] lookup 127.0.0.1: no such host");
  // c's address under b's identity: the remote is not who we dialled.
  st = io.Run((*a)->Connect(bg, AddrInfo{(*b)->ID(), {(*c)->ListenAddrs()[0]}}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("failed to dial: failed to dial " + bid + ": all dials failed\n  * [" +
                                            (*c)->ListenAddrs()[0].String() + "] failed to negotiate security protocol"))
      << st.error().Text();
  for (auto* h : {&a, &b, &c}) EXPECT_TRUE(io.Run((**h)->Close()));
}

// ---- the whole host over the in-memory transport (no sockets) ----

HostOptions MemoryOptions(const std::shared_ptr<MemoryNetwork>& net) {
  HostOptions o;
  o.listen_addrs = {"/memory/0"};
  o.memory_network = net;
  return o;
}

TEST(HostInMemory, ConnectIdentifyPingClose) {
  IoThreads io;
  auto net = std::make_shared<MemoryNetwork>();
  auto a = Host::Create(io.Executor(), MemoryOptions(net));
  auto b = Host::Create(io.Executor(), MemoryOptions(net));
  ASSERT_TRUE(a && b);
  ASSERT_EQ((*b)->ListenAddrs().size(), 1u);
  EXPECT_TRUE((*b)->ListenAddrs()[0].String().starts_with("/memory/")) << (*b)->ListenAddrs()[0].String();
  auto st = io.Run((*a)->Connect(core::Context::Background(), AddrInfo{(*b)->ID(), (*b)->ListenAddrs()}));
  ASSERT_TRUE(st) << st.error().Text();
  auto id = io.Run((*a)->PeerIdentify((*b)->ID()));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->agent_version, AgentVersion());
  ASSERT_EQ(id->listen_addrs.size(), 1u);  // identify tells addresses of any transport
  EXPECT_EQ(Multiaddr::FromBytes(id->listen_addrs[0])->String(), (*b)->ListenAddrs()[0].String());
  EXPECT_TRUE(Multiaddr::FromBytes(id->observed_addr)->String().starts_with("/memory/"));
  auto rtt = io.Run((*a)->Ping(core::Context::Background(), (*b)->ID()));
  ASSERT_TRUE(rtt) << rtt.error().Text();
  EXPECT_EQ(io.Run((*a)->ConnectionCount()), 1u);
  EXPECT_TRUE(io.Run((*a)->Close()));
  EXPECT_EQ(io.Run((*a)->TaskCount()), 0u);
  EXPECT_TRUE(io.Run((*b)->Close()));
  EXPECT_EQ(io.Run((*b)->TaskCount()), 0u);
}

// An address that no transport can dial is refused by the transport seam and listed in
// the dial report, after the addresses that were tried.
TEST(HostInMemory, RefusedAddressesAppearInTheDialReport) {
  IoThreads io;
  auto net = std::make_shared<MemoryNetwork>();
  auto a = Host::Create(io.Executor(), MemoryOptions(net));
  auto b = Host::Create(io.Executor(), MemoryOptions(net));
  ASSERT_TRUE(a && b);
  const auto bid = (*b)->ID().ToBase58();
  auto st = io.Run((*a)->Connect(core::Context::Background(),
                                 AddrInfo{(*b)->ID(), {MA("/ip4/127.0.0.1/udp/1/quic"), MA("/memory/999999")}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to dial: failed to dial " + bid +
                                   ": all dials failed\n  * [/memory/999999] dial memory /memory/999999: connection "
                                   "refused\n  * [/ip4/127.0.0.1/udp/1/quic] no transport for protocol");
  for (auto* h : {&a, &b}) EXPECT_TRUE(io.Run((**h)->Close()));
}


// ---- addresses: counting, dnsaddr, close-address limit, expiry ----

namespace addrs {

using multiformats::PeerId;

// Canned TXT answers by name; anything else is "no such host". Counts lookups.
class TxtTable : public NameResolver {
 public:
  std::map<std::string, std::vector<std::string>> txts;
  std::atomic<int> lookups{0};
  boost::asio::awaitable<core::Result<std::vector<boost::asio::ip::address>>> LookupIP(core::Context, std::string host,
                                                                                     int) override {
    co_return core::Fail("lookup " + host + ": no such host");
  }
  boost::asio::awaitable<core::Result<std::vector<std::string>>> LookupTXT(core::Context, std::string name) override {
    ++lookups;
    auto it = txts.find(name);
    if (it == txts.end()) co_return core::Fail("lookup " + name + ": no such host");
    co_return it->second;
  }
};

std::string Skipping(const std::string& text) {
  auto at = text.find("... skipping ");
  return at == std::string::npos ? std::string() : text.substr(at);
}

// Every address of a peer is counted in the report, however many it has: the first 64
// are attempted, the others listed as not dialled.
TEST(HostAddrs, DialReportCountsEveryAddress) {
  IoThreads io;
  auto net = std::make_shared<MemoryNetwork>();
  auto a = Host::Create(io.Executor(), MemoryOptions(net));
  auto b = Host::Create(io.Executor(), MemoryOptions(net));
  ASSERT_TRUE(a && b);
  for (int n : {20, 100, 300}) {
    AddrInfo info{(*b)->ID(), {}};
    for (int i = 0; i < n; ++i) info.Addrs.push_back(MA("/memory/" + std::to_string(900000 + i)));
    auto st = io.Run((*a)->Connect(core::Context::Background(), info));
    ASSERT_FALSE(st);
    const std::string text = st.error().Text();
    EXPECT_EQ(Skipping(text), "... skipping " + std::to_string(n - 16) + " errors ...") << n;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17) << text;
    if (n > 64) {
      // Nothing past the attempt limit was dialled (all lines shown were attempted).
      EXPECT_EQ(text.find("not dialled"), std::string::npos);
    }
  }
  // The lines past the limit, seen directly: with a limit of 2 the third address is one.
  HostOptions few = MemoryOptions(net);
  few.max_addrs_per_peer = 2;
  auto c = Host::Create(io.Executor(), few);
  ASSERT_TRUE(c);
  AddrInfo info{(*b)->ID(), {MA("/memory/900001"), MA("/memory/900002"), MA("/memory/900003")}};
  auto st = io.Run((*c)->Connect(core::Context::Background(), info));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("\n  * [/memory/900003] not dialled: more than 2 addresses"), std::string::npos)
      << st.error().Text();
  for (auto* h : {&a, &b, &c}) EXPECT_TRUE(io.Run((**h)->Close()));
}

// "/dnsaddr" names resolve through the host's resolver into the addresses they publish:
// records of other peers are left out, nested names followed to a bounded depth, and
// names that give nothing are lines of the report.
TEST(HostAddrs, DnsaddrResolvedBeforeTheDial) {
  IoThreads io;
  auto net = std::make_shared<MemoryNetwork>();
  auto table = std::make_shared<TxtTable>();
  auto opts = MemoryOptions(net);
  opts.resolver = table;
  auto a = Host::Create(io.Executor(), opts);
  auto b = Host::Create(io.Executor(), MemoryOptions(net));
  auto c = Host::Create(io.Executor(), MemoryOptions(net));
  ASSERT_TRUE(a && b && c);
  const std::string bid = (*b)->ID().ToBase58(), cid = (*c)->ID().ToBase58();
  const std::string baddr = (*b)->ListenAddrs()[0].String(), caddr = (*c)->ListenAddrs()[0].String();
  table->txts["_dnsaddr.peers.test"] = {"dnsaddr=" + caddr + "/p2p/" + cid, "dnsaddr=/dnsaddr/nested.peers.test",
                                        "other=" + baddr, "dnsaddr=not an address"};
  table->txts["_dnsaddr.nested.peers.test"] = {"dnsaddr=" + baddr + "/p2p/" + bid};
  table->txts["_dnsaddr.loop.test"] = {"dnsaddr=/dnsaddr/loop.test"};
  auto st = io.Run((*a)->Connect(core::Context::Background(), AddrInfo{(*b)->ID(), {MA("/dnsaddr/peers.test")}}));
  ASSERT_TRUE(st) << st.error().Text();

  // Failures: a name without records, one that only refers to itself (bounded), and one
  // whose records name another peer.
  table->lookups = 0;
  st = io.Run((*a)->Connect(core::Context::Background(),
                            AddrInfo{(*c)->ID(), {MA("/dnsaddr/missing.test"), MA("/dnsaddr/loop.test")}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to dial: failed to dial " + cid +
                                   ": all dials failed\n  * [/dnsaddr/missing.test] lookup _dnsaddr.missing.test: no "
                                   "such host\n  * [/dnsaddr/loop.test] no dnsaddr records for this peer");
  EXPECT_EQ(table->lookups.load(), 1 + static_cast<int>(kMaxDnsaddrDepth));
  table->txts["_dnsaddr.other.test"] = {"dnsaddr=" + baddr + "/p2p/" + bid};
  auto d = Host::Create(io.Executor(), MemoryOptions(net));
  ASSERT_TRUE(d);
  st = io.Run((*a)->Connect(core::Context::Background(), AddrInfo{(*d)->ID(), {MA("/dnsaddr/other.test")}}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().ends_with("[/dnsaddr/other.test] no dnsaddr records for this peer"))
      << st.error().Text();
  for (auto* h : {&a, &b, &c, &d}) EXPECT_TRUE(io.Run((**h)->Close()));
}

// The relay part of a circuit address is resolved for the relay, the rest kept; the
// number of addresses one expansion gives is bounded.
TEST(HostAddrs, DnsaddrExpansionOfCircuitAddressesAndBounds) {
  IoThreads io;
  TxtTable table;
  auto relay = crypto::ToPeerId(crypto::KeyPair::GenerateEd25519()->Public());
  auto other = crypto::ToPeerId(crypto::KeyPair::GenerateEd25519()->Public());
  auto target = crypto::ToPeerId(crypto::KeyPair::GenerateEd25519()->Public());
  const std::string r = relay.ToBase58(), o = other.ToBase58(), t = target.ToBase58();
  table.txts["_dnsaddr.relay.test"] = {"dnsaddr=/ip4/192.0.2.1/tcp/4001/p2p/" + r,
                                       "dnsaddr=/ip4/192.0.2.2/tcp/4001/p2p/" + o};
  for (int i = 0; i < 300; ++i) table.txts["_dnsaddr.many.test"].push_back("dnsaddr=/ip4/192.0.2.3/tcp/" +
                                                                            std::to_string(i + 1) + "/p2p/" + t);
  std::vector<Multiaddr> in = {MA("/dnsaddr/relay.test/p2p/" + r + "/p2p-circuit"), MA("/ip4/192.0.2.9/tcp/1"),
                               MA("/dnsaddr/many.test")};
  auto out = io.Run(ExpandDnsaddrs(table, core::Context::Background(), target, in, std::chrono::seconds(5)));
  ASSERT_EQ(out.addrs.size(), 2 + kMaxDnsaddrResults - 1);
  EXPECT_EQ(out.addrs[0].String(), "/ip4/192.0.2.1/tcp/4001/p2p/" + r + "/p2p-circuit");
  EXPECT_EQ(out.addrs[1].String(), "/ip4/192.0.2.9/tcp/1");
  EXPECT_EQ(out.addrs[2].String(), "/ip4/192.0.2.3/tcp/1");
  EXPECT_TRUE(out.errors.empty());
}

// A DNS name that resolves to a close address gets the close-address limit for the
// address dialled: a silent listener on loopback behind a name that is not "localhost".
// Without it the attempt would get the (here longer) limit of a public address and the
// dial would end with the whole dial's deadline instead of a report.
TEST(HostAddrs, CloseAddressLimitAppliesToTheResolvedAddress) {
  IoThreads io;
  boost::asio::io_context silent_io;
  tcp::acceptor silent(silent_io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));  // never accepts
  auto opts = LoopbackOptions();
  opts.dial_peer_timeout = std::chrono::seconds(60);
  opts.dial_addr_timeout = std::chrono::seconds(120);
  opts.dial_private_addr_timeout = std::chrono::milliseconds(300);
  auto a = Host::Create(io.Executor(), opts);
  auto b = Host::Create(io.Executor(), LoopbackOptions());
  ASSERT_TRUE(a && b);
  const std::string addr = "/dns4/127.0.0.1/tcp/" + std::to_string(silent.local_endpoint().port());
  auto st = io.Run((*a)->Connect(core::Context::Background(), AddrInfo{(*b)->ID(), {MA(addr)}}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("failed to dial: failed to dial " + (*b)->ID().ToBase58() +
                                            ": all dials failed\n  * [" + addr + "] "))
      << st.error().Text();
  for (auto* h : {&a, &b}) EXPECT_TRUE(io.Run((**h)->Close()));
}

// Addresses handed to Connect are dropped when their time is up, with no further call
// needed; the peer store forgets a peer once it has neither addresses nor a connection.
TEST(HostAddrs, StoredAddressesExpire) {
  PeerStore store;
  const auto t0 = core::Clock::now();
  auto p = crypto::ToPeerId(crypto::KeyPair::GenerateEd25519()->Public());
  auto never = [](const PeerId&) { return false; };
  store.AddAddrs(AddrInfo{p, {MA("/ip4/192.0.2.1/tcp/1"), MA("/ip4/192.0.2.1/tcp/2")}}, std::chrono::seconds(120), t0,
                 never);
  store.AddAddrs(AddrInfo{p, {MA("/ip4/192.0.2.1/tcp/2")}}, std::chrono::seconds(120), t0 + std::chrono::seconds(60),
                 never);
  EXPECT_EQ(store.AddrCount(), 2u);
  EXPECT_EQ(store.NextExpiry(), t0 + std::chrono::seconds(120));
  store.Prune(t0 + std::chrono::seconds(120), never);
  EXPECT_EQ(store.AddrCount(), 1u);
  EXPECT_EQ(store.Addrs(p, t0).size(), 1u);
  store.Prune(t0 + std::chrono::seconds(180), never);
  EXPECT_EQ(store.AddrCount(), 0u);
  EXPECT_FALSE(store.Contains(p));
  EXPECT_EQ(store.NextExpiry(), core::Clock::time_point::max());

  IoThreads io;
  auto net = std::make_shared<MemoryNetwork>();
  auto opts = MemoryOptions(net);
  opts.addr_ttl = std::chrono::milliseconds(200);
  auto a = Host::Create(io.Executor(), opts);
  auto b = Host::Create(io.Executor(), MemoryOptions(net));
  ASSERT_TRUE(a && b);
  auto st = io.Run((*a)->Connect(core::Context::Background(), AddrInfo{(*b)->ID(), (*b)->ListenAddrs()}));
  ASSERT_TRUE(st) << st.error().Text();
  // Waits for the drop (bounded), no timing asserted.
  std::size_t left = 1;
  for (int i = 0; i < 200 && left > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = io.Run((*a)->StoredAddrCount());
  }
  EXPECT_EQ(left, 0u);
  // What identify told is kept while the connection lives.
  EXPECT_TRUE(io.Run((*a)->PeerIdentify((*b)->ID())));
  for (auto* h : {&a, &b}) EXPECT_TRUE(io.Run((**h)->Close()));
}

}  // namespace addrs

// ---- connection manager and resource limits ----

namespace connmgr {

TEST(ConnManager, WhichConnectionsAreTrimmed) {
  const auto now = core::Clock::now();
  const auto old = now - std::chrono::minutes(5);
  const auto young = now - std::chrono::seconds(1);
  const Watermarks marks;  // 160 / 192, one minute of grace
  auto make = [&](std::size_t n, auto&& fill) {
    std::vector<ConnState> v(n);
    for (std::size_t i = 0; i < n; ++i) fill(i, v[i]);
    return v;
  };
  // At the high mark: nothing.
  EXPECT_TRUE(ConnectionsToTrim(make(192, [&](std::size_t, ConnState& c) { c.opened = old; }), marks, now).empty());
  // 300: back to 160; never the one in use, inbound before outbound, oldest first.
  auto conns = make(300, [&](std::size_t i, ConnState& c) {
    c.opened = old + std::chrono::milliseconds(i);
    c.outbound = i % 2 == 1;
    c.in_use = i == 0;
  });
  auto closed = ConnectionsToTrim(conns, marks, now);
  ASSERT_EQ(closed.size(), 140u);
  for (std::size_t k = 0; k < closed.size(); ++k) {
    EXPECT_NE(closed[k], 0u);
    EXPECT_FALSE(conns[closed[k]].outbound) << k;  // 149 inbound candidates cover 140
    if (k > 0) {
      EXPECT_LT(conns[closed[k - 1]].opened, conns[closed[k]].opened);
    }
  }
  // Too many still in their grace period to get back to 160: wait for them.
  conns = make(300, [&](std::size_t i, ConnState& c) { c.opened = i < 100 ? old : young; });
  EXPECT_TRUE(ConnectionsToTrim(conns, marks, now).empty());
  // Enough old ones: only they go, the young stay.
  conns = make(300, [&](std::size_t i, ConnState& c) { c.opened = i < 200 ? old : young; });
  closed = ConnectionsToTrim(conns, marks, now);
  ASSERT_EQ(closed.size(), 140u);
  for (auto i : closed) EXPECT_LT(i, 200u);
  // Nothing young left to wait for, but most in use: every other one goes.
  conns = make(300, [&](std::size_t i, ConnState& c) {
    c.opened = old;
    c.in_use = i < 250;
  });
  EXPECT_EQ(ConnectionsToTrim(conns, marks, now).size(), 50u);
}

TEST(ResourceLimits, ScaleWithMemoryAndDescriptors) {
  constexpr std::uint64_t GiB = 1ull << 30;
  struct Case {
    Machine m;
    std::size_t conns, upgrades, peers;
  };
  const Case cases[] = {
      {{GiB / 4, 100}, 64, 16, 1024},           // tiny: the floor
      {{1 * GiB, 1024}, 192, 48, 2048},         // memory bounds
      {{16 * GiB, 1024}, 512, 128, 17408},      // descriptors bound
      {{16 * GiB, 65536}, 1152, 256, 17408},    // memory bounds again
      {{1024 * GiB, 1 << 20}, 65664, 256, 65536},
  };
  for (const auto& c : cases) {
    auto l = ScaledLimits(c.m);
    EXPECT_EQ(l.connections, c.conns) << c.m.memory_bytes << " " << c.m.fd_limit;
    EXPECT_EQ(l.inbound_upgrades, c.upgrades);
    EXPECT_EQ(l.stored_peers, c.peers);
    EXPECT_EQ(l.stored_addrs, 16 * c.peers);
  }
  // This machine's limits leave room above the connection manager's high mark.
  EXPECT_GT(MachineLimits().connections, HostOptions{}.conn_high_water);
}

// Holds an inbound stream open without answering (until the connection ends).
boost::asio::awaitable<void> HoldStream(std::shared_ptr<MuxedConn>, std::shared_ptr<MuxedStream> s, Bytes) {
  s->SetDeadline(core::Clock::time_point::max());
  auto r = co_await s->Read(core::Context::Background(), 1);
  (void)r;
  s->Close();
}

// A flood of 300 inbound connections is trimmed back to the low mark once the flood's
// grace period is over, and the connection in use (our identify request waits on it: the
// peer never answers) survives, although it is the oldest inbound one and would be
// closed first otherwise.
TEST(ConnManager, FloodOfInboundConnectionsTrimmedToTheLowMark) {
  IoThreads io(2);
  auto net = std::make_shared<MemoryNetwork>();
  auto opts = MemoryOptions(net);
  opts.conn_grace_period = std::chrono::seconds(5);
  opts.conn_trim_interval = std::chrono::milliseconds(100);
  opts.max_connections = 1000;
  opts.max_inbound_upgrades = 1000;
  opts.identify_timeout = std::chrono::minutes(5);  // our request on the held connection waits
  auto a = Host::Create(io.Executor(), opts);
  auto held = Host::Create(io.Executor(), MemoryOptions(net));
  ASSERT_TRUE(a && held);
  io.Run((*held)->SetStreamHandler(kIdentifyProtocol, HoldStream));
  const AddrInfo ainfo{(*a)->ID(), (*a)->ListenAddrs()};
  ASSERT_TRUE(io.Run((*held)->Connect(core::Context::Background(), ainfo)));

  const auto start = core::Clock::now();
  std::vector<std::shared_ptr<Host>> flood(300);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < flood.size(); i += 6) {
        auto h = Host::Create(io.Executor(), MemoryOptions(net));
        if (!h) continue;
        flood[i] = *h;
        if (io.Run(flood[i]->Connect(core::Context::Background(), ainfo))) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  const bool within_grace = core::Clock::now() - start < opts.conn_grace_period;
  EXPECT_EQ(ok.load(), 300);

  std::size_t n = 0;
  for (int i = 0; i < 600; ++i) {  // bounded wait for the trim, nothing timed
    n = io.Run((*a)->ConnectionCount());
    if (n <= 160) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (within_grace) {
    EXPECT_EQ(n, 160u);
  } else {
    // The flood outlasted its grace period, so it was trimmed in rounds: below the high mark.
    EXPECT_GE(n, 160u);
    EXPECT_LE(n, 192u);
  }
  // The held connection is still there and works.
  EXPECT_EQ(io.Run((*held)->ConnectionCount()), 1u);
  auto rtt = io.Run((*a)->Ping(core::Context::Background(), (*held)->ID()));
  EXPECT_TRUE(rtt) << rtt.error().Text();

  EXPECT_TRUE(io.Run((*a)->Close()));
  EXPECT_EQ(io.Run((*a)->TaskCount()), 0u);
  EXPECT_TRUE(io.Run((*held)->Close()));
  for (auto& h : flood)
    if (h) io.Run(h->Close());
}

}  // namespace connmgr

// ---- AutoNAT client ----

namespace autonat {

using O = ReachabilityTracker::Outcome;

TEST(Autonat, ReachabilityFollowsTheAnswersWithConfidence) {
  struct Case {
    std::vector<O> outcomes;
    Reachability want;
    bool settled;
  };
  const Case cases[] = {
      {{}, Reachability::kUnknown, false},
      {{O::kPublic}, Reachability::kPublic, false},  // public at once
      {{O::kPrivate}, Reachability::kPrivate, false},
      {{O::kRefused, O::kRefused}, Reachability::kUnknown, false},  // refusals say nothing
      {{O::kPublic, O::kPublic, O::kPublic, O::kPublic}, Reachability::kPublic, true},
      // One failed dial-back after two agreeing ones only lowers the confidence.
      {{O::kPublic, O::kPublic, O::kPrivate}, Reachability::kPublic, false},
      {{O::kPublic, O::kPrivate}, Reachability::kPrivate, false},
      {{O::kPrivate, O::kPublic}, Reachability::kPublic, false},  // a dial-back wins at once
      {{O::kPrivate, O::kFailed}, Reachability::kUnknown, false},
      {{O::kPrivate, O::kPrivate, O::kFailed}, Reachability::kPrivate, false},
  };
  const auto dialled = MA("/ip4/198.51.100.7/tcp/4001");
  for (const auto& c : cases) {
    ReachabilityTracker t;
    for (auto o : c.outcomes) t.Record(o, dialled);
    EXPECT_EQ(t.Current(), c.want) << c.outcomes.size();
    EXPECT_EQ(t.Settled(), c.settled) << c.outcomes.size();
    EXPECT_EQ(t.Confirmed().Empty(), c.want != Reachability::kPublic);
  }
}

TEST(Autonat, Messages) {
  auto key = *crypto::KeyPair::GenerateEd25519();
  const auto self = crypto::ToPeerId(key.Public());
  const std::vector<Multiaddr> asked = {MA("/ip4/198.51.100.7/tcp/4001"), MA("/ip6/2001:db8::1/tcp/4001")};
  auto req = BuildAutonatDial(self, asked);
  auto body = TakeDelimited(req, kMaxAutonatMessage);
  ASSERT_TRUE(body && *body);
  pb::AutonatMessage m;
  ASSERT_TRUE(m.ParseFromArray((*body)->data(), static_cast<int>((*body)->size())));
  EXPECT_EQ(m.type(), pb::AutonatMessage::DIAL);
  const auto& id = m.dial().peer().id();
  EXPECT_EQ(std::vector<std::uint8_t>(id.begin(), id.end()), self.ToBytes());
  ASSERT_EQ(m.dial().peer().addrs_size(), 2);

  auto response = [](int status, std::optional<std::string> addr) {
    pb::AutonatMessage r;
    r.set_type(pb::AutonatMessage::DIAL_RESPONSE);
    r.mutable_dialresponse()->set_status(static_cast<pb::AutonatMessage::ResponseStatus>(status));
    r.mutable_dialresponse()->set_statustext("text");
    if (addr) {
      auto b = MA(*addr).ToBytes();
      r.mutable_dialresponse()->set_addr(b.data(), b.size());
    }
    std::string out;
    r.SerializeToString(&out);
    return std::vector<std::uint8_t>(out.begin(), out.end());
  };
  const std::string dial = m.SerializeAsString();
  struct Case {
    std::vector<std::uint8_t> msg;
    std::optional<O> outcome;  // nullopt: an error
  };
  const Case cases[] = {
      {response(0, "/ip4/198.51.100.7/tcp/4001"), O::kPublic},
      {response(0, "/ip6/2001:db8::1/tcp/4001"), O::kPublic},
      {response(0, std::nullopt), std::nullopt},  // OK must name the address
      // ... one of those asked about, not one of the peer's choosing.
      {response(0, "/ip4/203.0.113.66/tcp/4001"), std::nullopt},
      {response(0, "/ip4/198.51.100.7/tcp/4002"), std::nullopt},
      {response(100, std::nullopt), O::kPrivate},
      {response(101, std::nullopt), O::kRefused},
      {response(200, std::nullopt), O::kFailed},
      {std::vector<std::uint8_t>(dial.begin(), dial.end()), std::nullopt},  // a request, not a response
      {std::vector<std::uint8_t>(50, 0xff), std::nullopt},
      {std::vector<std::uint8_t>(kMaxAutonatMessage + 1, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseAutonatResponse(c.msg, asked);
    EXPECT_EQ(r.has_value(), c.outcome.has_value());
    if (c.outcome) EXPECT_EQ(OutcomeOf(r), *c.outcome);
    else EXPECT_EQ(OutcomeOf(r), O::kFailed);
  }
}

TEST(Autonat, DialBackAddressesUseTheObservedHostAndOurListeningPorts) {
  auto texts = [](const std::vector<Multiaddr>& v) {
    std::vector<std::string> out;
    for (const auto& a : v) out.push_back(a.String());
    return out;
  };
  const std::vector<Multiaddr> listen = {MA("/ip4/0.0.0.0/tcp/4001"), MA("/ip6/::/tcp/4002"),
                                         MA("/ip4/0.0.0.0/udp/4003/quic-v1")};
  const std::vector<Multiaddr> told = {MA("/ip4/10.0.0.2/tcp/4001"), MA("/ip4/11.1.0.2/tcp/4001")};
  EXPECT_EQ(texts(AutonatDialAddrs(MA("/ip4/11.1.0.2/tcp/53211"), listen, told)),
            (std::vector<std::string>{"/ip4/11.1.0.2/tcp/4001", "/ip4/10.0.0.2/tcp/4001"}));
  EXPECT_EQ(texts(AutonatDialAddrs(MA("/ip4/11.1.0.2/udp/6000/quic-v1"), listen, {})),
            (std::vector<std::string>{"/ip4/11.1.0.2/udp/4003/quic-v1"}));
  EXPECT_EQ(texts(AutonatDialAddrs(MA("/memory/7"), listen, {})), (std::vector<std::string>{"/memory/7"}));
  EXPECT_TRUE(AutonatDialAddrs(Multiaddr(), {}, {}).empty());
}

TEST(Autonat, VersionTwoMessages) {
  const std::vector<Multiaddr> asked = {MA("/ip4/11.1.0.2/tcp/4001"), MA("/ip4/11.1.0.2/tcp/4002")};
  auto req = BuildAutonatV2Request(asked, 0x0102030405060708ull);
  auto body = TakeDelimited(req, kMaxAutonatMessage);
  ASSERT_TRUE(body && *body);
  pb::AutonatV2Message m;
  ASSERT_TRUE(m.ParseFromArray((*body)->data(), static_cast<int>((*body)->size())));
  EXPECT_EQ(m.dialrequest().nonce(), 0x0102030405060708ull);
  EXPECT_EQ(m.dialrequest().addrs_size(), 2);
  auto response = [](std::uint32_t status, std::uint32_t idx, std::uint32_t dial) {
    pb::AutonatV2Message r;
    r.mutable_dialresponse()->set_status(status);
    r.mutable_dialresponse()->set_addridx(idx);
    r.mutable_dialresponse()->set_dialstatus(dial);
    auto s = r.SerializeAsString();
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  pb::AutonatV2Message data_req;
  data_req.mutable_dialdatarequest()->set_numbytes(50000);
  const std::string data_req_bytes = data_req.SerializeAsString();
  struct Case {
    std::vector<std::uint8_t> msg;
    bool nonce_seen;
    std::optional<O> outcome;  // nullopt: an error
  };
  const Case cases[] = {
      {response(200, 1, 200), true, O::kPublic},
      {response(200, 1, 200), false, std::nullopt},  // no dial-back with our nonce
      {response(200, 0, 100), false, O::kPrivate},
      {response(200, 0, 101), true, std::nullopt},  // the dial-back stream failed
      {response(200, 5, 200), true, std::nullopt},  // an address we did not ask for
      {response(101, 0, 0), false, O::kRefused},
      {response(100, 0, 0), false, O::kRefused},
      {response(0, 0, 0), false, O::kFailed},
      {std::vector<std::uint8_t>(data_req_bytes.begin(), data_req_bytes.end()), false, std::nullopt},
      {std::vector<std::uint8_t>(40, 0xff), true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseAutonatV2Response(c.msg, asked, c.nonce_seen);
    EXPECT_EQ(r.has_value(), c.outcome.has_value());
    EXPECT_EQ(OutcomeOf(r), c.outcome.value_or(O::kFailed));
  }
  auto r = ParseAutonatV2Response(response(200, 1, 200), asked, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->addr, asked[1]);
  pb::AutonatV2DialBack back;
  back.set_nonce(42);
  const std::string back_bytes = back.SerializeAsString();
  EXPECT_EQ(ParseAutonatV2DialBack(std::vector<std::uint8_t>(back_bytes.begin(), back_bytes.end())).value_or(0), 42u);
}

// A scripted AutoNAT server: answers every request with g_server_status, naming the first
// address asked for as the one dialled.
int g_server_status = 0;
boost::asio::awaitable<void> ScriptedAutonat(std::shared_ptr<MuxedConn>, std::shared_ptr<MuxedStream> s, Bytes early) {
  auto m = co_await ReadMessage(*s, core::Context::Background(), std::move(early), kMaxAutonatMessage);
  if (!m) {
    s->Close();
    co_return;
  }
  pb::AutonatMessage req;
  req.ParseFromArray(m->data(), static_cast<int>(m->size()));
  pb::AutonatMessage r;
  r.set_type(pb::AutonatMessage::DIAL_RESPONSE);
  r.mutable_dialresponse()->set_status(static_cast<pb::AutonatMessage::ResponseStatus>(g_server_status));
  if (g_server_status == 0 && req.dial().peer().addrs_size() > 0) r.mutable_dialresponse()->set_addr(req.dial().peer().addrs(0));
  std::string body;
  r.SerializeToString(&body);
  Bytes out;
  multiformats::AppendUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  auto st = co_await s->Write(core::Context::Background(), out);
  (void)st;
  s->CloseWrite();
}

// The host asks a connected peer that offers AutoNAT; a dial-back makes it public and the
// address dialled is told to peers through identify; a failed one makes it private.
TEST(Autonat, HostAsksConnectedPeersAndTellsTheConfirmedAddress) {
  for (int status : {0, 100}) {
    g_server_status = status;
    IoThreads io;
    auto net = std::make_shared<MemoryNetwork>();
    auto a = Host::Create(io.Executor(), MemoryOptions(net));
    auto server = Host::Create(io.Executor(), MemoryOptions(net));
    auto c = Host::Create(io.Executor(), MemoryOptions(net));
    ASSERT_TRUE(a && server && c);
    io.Run((*server)->SetStreamHandler(kAutonatProtocol, ScriptedAutonat));
    EXPECT_EQ(io.Run((*a)->NatStatus()), Reachability::kUnknown);
    ASSERT_TRUE(io.Run((*a)->Connect(core::Context::Background(), AddrInfo{(*server)->ID(), (*server)->ListenAddrs()})));
    const Reachability want = status == 0 ? Reachability::kPublic : Reachability::kPrivate;
    Reachability got = Reachability::kUnknown;
    for (int i = 0; i < 200 && got != want; ++i) {  // bounded wait, nothing timed
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      got = io.Run((*a)->NatStatus());
    }
    EXPECT_EQ(got, want) << status;
    // What a new peer learns: the observed address (the first asked for, which the
    // scripted server "dialled") only while public.
    ASSERT_TRUE(io.Run((*c)->Connect(core::Context::Background(), AddrInfo{(*a)->ID(), (*a)->ListenAddrs()})));
    auto id = io.Run((*c)->PeerIdentify((*a)->ID()));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->listen_addrs.size(), status == 0 ? 2u : 1u);
    for (auto* h : {&a, &server, &c}) {
      EXPECT_TRUE(io.Run((**h)->Close()));
      EXPECT_EQ(io.Run((**h)->TaskCount()), 0u);
    }
  }
}

}  // namespace autonat

}  // namespace
}  // namespace p2p
