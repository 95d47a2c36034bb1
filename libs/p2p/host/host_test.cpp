// The peer host between two of our own hosts on loopback, and its pure helpers. The
// interop tests against js-libp2p are in tests/p2p.
#include "p2p/host/host.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "multiformats/multiaddr.hpp"
#include "multiformats/netaddr.hpp"
#include "multiformats/varint.hpp"
#include "p2p/host/dial_report.hpp"
#include "p2p/host/identify.hpp"
#include "p2p/host/memory.hpp"
#include "p2p/host/tcp.hpp"
#include "p2p/host/test_util.hpp"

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
  for (bool loop : {false, true}) {
    auto msg = BuildIdentify(key, listen, {}, loop, observed, {"/ipfs/id/1.0.0"}, now);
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
  auto msg = BuildIdentify(other, listen, {}, false, observed, {}, now);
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

}  // namespace
}  // namespace p2p
