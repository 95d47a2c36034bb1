// The layers below the host: which addresses the transports take, how the DNS wrapper
// keeps the host name, and muxed connections over the in-memory transport (upgrade,
// stream deadlines driven by the connection's timer, refusals).
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/signal.hpp"
#include "core/tasks.hpp"
#include "multiformats/netaddr.hpp"
#include "p2p/conn/test_util.hpp"
#include "p2p/transport/dns.hpp"
#include "p2p/transport/memory.hpp"
#include "p2p/transport/tcp.hpp"
#include "p2p/upgrade/noise_security.hpp"
#include "p2p/upgrade/upgrader.hpp"
#include "p2p/upgrade/yamux_conn.hpp"

namespace p2p {
namespace {

namespace asio = boost::asio;
using multiformats::Multiaddr;
using testing::IoThreads;

// Takes the parse result without a check, so the text must be a valid address.
Multiaddr MA(const std::string& s) { return *Multiaddr::Parse(s); }

// An upgrader that offers just Noise and yamux, with `key` as the identity the other side sees.
std::shared_ptr<const Upgrader> NoiseYamux(asio::any_io_executor ex, const crypto::KeyPair& key) {
  return std::make_shared<const Upgrader>(
      ex, std::vector<std::shared_ptr<SecurityProtocol>>{std::make_shared<NoiseSecurity>(key)},
      std::vector<std::shared_ptr<Multiplexer>>{std::make_shared<YamuxMultiplexer>()}, true);
}

// With only the DNS and TCP transports added, an address is dialable when it is a host and a TCP
// port with nothing behind. The "/ws" and "/wss" forms have a further component, the bare IP and
// "/dnsaddr" have no port, and UDP and memory have no transport in the set.
TEST(Transports, WhichAddressesAreDialable) {
  IoThreads io(1);
  auto key = *crypto::KeyPair::GenerateEd25519();
  Transports ts;
  ts.Add(std::make_shared<DnsTransport>(io.Executor(), ts));
  ts.Add(std::make_shared<TcpTransport>(io.Executor(), NoiseYamux(io.Executor(), key)));
  struct Case {
    const char* addr;
    bool dialable;
  } cases[] = {
      {"/ip4/192.0.2.1/tcp/4001", true},          {"/ip6/2001:db8::1/tcp/1", true},
      {"/dns4/example.com/tcp/443", true},        {"/dns/example.com/tcp/443", true},
      {"/dns6/example.com/tcp/443", true},        {"/ip4/192.0.2.1/udp/4001/quic-v1", false},
      {"/ip4/192.0.2.1/tcp/443/ws", false},       {"/dns4/example.com/tcp/443/wss", false},
      {"/ip4/192.0.2.1", false},                  {"/dnsaddr/example.com", false},
      {"/memory/1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ts.CanDial(MA(c.addr)), c.dialable) << c.addr;
  auto ep = TcpEndpointOf(MA("/ip4/192.0.2.1/tcp/4001"));
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->address().to_string(), "192.0.2.1");
  EXPECT_EQ(ep->port(), 4001);
  EXPECT_EQ(TcpMultiaddr(tcp::endpoint(asio::ip::make_address("2001:db8::5"), 99)).String(), "/ip6/2001:db8::5/tcp/99");
  EXPECT_EQ(TcpMultiaddr(tcp::endpoint(asio::ip::make_address("::ffff:192.0.2.3"), 7)).String(), "/ip4/192.0.2.3/tcp/7");
  // Close addresses, which the dialer tries first and with the shorter limit.
  EXPECT_TRUE(multiformats::IsPrivateAddr(MA("/ip4/10.2.3.4/tcp/1")));
  EXPECT_TRUE(multiformats::IsPrivateAddr(MA("/ip6/fd00::1/tcp/1")));
  EXPECT_FALSE(multiformats::IsPrivateAddr(MA("/ip4/192.0.2.1/tcp/1")));
}

// No lookup happens here: the resolved IP is passed in. For plain TCP the name is no longer needed
// and goes away. With TLS it moves into "/sni", "/wss" is spelled out as "/tls/sni/.../ws", and a
// name already given in "/sni" stays.
TEST(Transports, DnsWrapperKeepsTheHostName) {
  const auto v4 = asio::ip::make_address("192.0.2.1");
  const auto v6 = asio::ip::make_address("2001:db8::1");
  struct Case {
    const char* addr;
    asio::ip::address ip;
    const char* want;
  } cases[] = {
      {"/dns4/example.com/tcp/4001", v4, "/ip4/192.0.2.1/tcp/4001"},
      {"/dns/example.com/tcp/4001", v6, "/ip6/2001:db8::1/tcp/4001"},
      {"/dns4/example.com/tcp/443/tls/ws", v4, "/ip4/192.0.2.1/tcp/443/tls/sni/example.com/ws"},
      {"/dns4/example.com/tcp/443/wss", v4, "/ip4/192.0.2.1/tcp/443/tls/sni/example.com/ws"},
      {"/dns4/example.com/tcp/443/tls/sni/other.example/ws", v4, "/ip4/192.0.2.1/tcp/443/tls/sni/other.example/ws"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvedAddr(MA(c.addr), c.ip, "example.com").String(), c.want) << c.addr;
}

// Two ends of muxed connections over the in-memory transport, each with its own task group.
struct Pair {
  // Null on a side whose dial, accept or upgrade failed; the scenarios check both before use.
  std::shared_ptr<MuxedConn> dialled, accepted;
  // group_a gets the tasks of `dialled`, group_b those of `accepted` and the AcceptOne coroutine.
  // Close the connections before waiting for the groups, so that their tasks have a reason to end.
  std::shared_ptr<core::TaskGroup> group_a, group_b;
};

// Runs as a task of its own, so it takes shared pointers by value that keep everything alive while
// it waits.
asio::awaitable<void> AcceptOne(std::shared_ptr<Listener> l, std::shared_ptr<Pair> p,
                                std::shared_ptr<core::Signal> done) {
  auto in = co_await l->Accept();
  if (in) {
    auto c = co_await (*in)->Upgrade(core::Context::Background());
    if (c) p->accepted = *c;
  }
  // Reached after a failure too, so that whoever waits for the accepting side wakes up either way.
  done->Notify();
}

// Makes a connected pair. `keep` receives the transports and the listener, which would otherwise
// be released when this returns, so the caller holds it for as long as the connections are used.
asio::awaitable<std::shared_ptr<Pair>> Connect(asio::any_io_executor ex, std::shared_ptr<MemoryNetwork> net,
                                               std::vector<std::shared_ptr<void>>& keep) {
  auto key_a = *crypto::KeyPair::GenerateEd25519();
  auto key_b = *crypto::KeyPair::GenerateEd25519();
  auto ta = std::make_shared<MemoryTransport>(ex, net, NoiseYamux(ex, key_a));
  auto tb = std::make_shared<MemoryTransport>(ex, net, NoiseYamux(ex, key_b));
  keep.push_back(ta);
  keep.push_back(tb);
  auto p = std::make_shared<Pair>();
  p->group_a = core::TaskGroup::Make(ex);
  p->group_b = core::TaskGroup::Make(ex);
  auto l = *tb->Listen(MA("/memory/0"));
  keep.push_back(l);
  auto done = std::make_shared<core::Signal>(ex);
  // Spawned before the dial, because the handshake needs both ends running at once: awaited in
  // turn, each side would wait for the other.
  p->group_b->Spawn(AcceptOne(l, p, done));
  auto c = co_await ta->Dial(core::Context::Background(), l->Addr(), crypto::ToPeerId(key_b.Public()));
  // The dial can finish before the accepting side has stored its end, hence the wait below. It
  // also looks at the group's count, so a failed accept ends it with `accepted` still null.
  if (c) p->dialled = *c;
  while (!p->accepted && p->group_b->Count() > 0) co_await done->Wait();
  if (p->dialled) p->dialled->Start(p->group_a);
  if (p->accepted) p->accepted->Start(p->group_b);
  co_return p;
}

// Stream deadlines come from the connection's one timer: the stream with the earlier
// deadline fails, the other one (later deadline) still gets its data afterwards.
asio::awaitable<std::vector<std::string>> DeadlineScenario(asio::any_io_executor ex) {
  std::vector<std::string> log;
  std::vector<std::shared_ptr<void>> keep;
  auto net = std::make_shared<MemoryNetwork>();
  auto p = co_await Connect(ex, net, keep);
  if (!p->dialled || !p->accepted) {
    log.push_back("no connection");
    co_return log;
  }
  const core::Context bg = core::Context::Background();
  auto o1 = co_await p->dialled->OpenStream(bg);
  auto o2 = co_await p->dialled->OpenStream(bg);
  if (!o1 || !o2) {
    log.push_back("no streams");
    co_return log;
  }
  std::shared_ptr<MuxedStream> s1 = *o1;
  std::shared_ptr<MuxedStream> s2 = *o2;
  // The later deadline is set first, so setting the second one must bring the timer forward from
  // 30 s to 50 ms.
  s1->SetDeadline(core::Clock::now() + std::chrono::seconds(30));
  s2->SetDeadline(core::Clock::now() + std::chrono::milliseconds(50));
  // The background context never ends and the peer sends nothing on s2, so only the deadline can
  // finish this read.
  auto r2 = co_await s2->Read(bg, 10);
  log.push_back(r2 ? "s2 read" : r2.error().Text());
  const std::vector<std::uint8_t> one = {1};
  // A deadline that has passed stays in force and covers writes too: this fails although there is
  // room to send.
  auto w2 = co_await s2->Write(bg, one);
  log.push_back(w2 ? "s2 wrote" : w2.error().Text());
  // The first stream accepted is the far end of s1, which was opened first. Its "hi" shows that
  // the expiry on s2 harmed neither s1 nor the connection.
  auto b1 = co_await p->accepted->AcceptStream();
  if (b1) {
    std::vector<std::uint8_t> hi = {'h', 'i'};
    auto w = co_await (*b1)->Write(bg, hi);
    log.push_back(w ? "b wrote" : w.error().Text());
  }
  auto r1 = co_await s1->Read(bg, 10);
  log.push_back(r1 ? std::string(r1->begin(), r1->end()) : r1.error().Text());
  p->dialled->Close(core::Error("done"));
  p->accepted->Close(core::Error("done"));
  // A stream of a closed connection reads as reset at once.
  auto r3 = co_await s1->Read(bg, 10);
  log.push_back(r3 ? "s1 read" : r3.error().Text());
  // Both groups must be finished before the scenario returns and releases what `keep` holds.
  co_await p->group_a->Wait();
  co_await p->group_b->Wait();
  co_return log;
}

TEST(MuxedConn, StreamDeadlinesFromOneTimer) {
  IoThreads io(1);
  auto log = io.Run(DeadlineScenario(io.Executor()));
  // In order: the read and the write on s2, the peer's write, the read on s1, and the read on s1
  // after the close.
  EXPECT_EQ(log, (std::vector<std::string>{"i/o deadline reached", "i/o deadline reached", "b wrote", "hi",
                                           "stream reset"}));
}

// A stream its owner drops unread holds none of the peer's data. Dropped with its write
// side open, it is reset: the peer's next read fails. Dropped after CloseWrite, the peer
// still reads our last bytes and end of stream, and what it sends after is taken and
// dropped: a megabyte, four times the stream's window, goes through.
asio::awaitable<std::vector<std::string>> DroppedStreamScenario(asio::any_io_executor ex) {
  std::vector<std::string> log;
  std::vector<std::shared_ptr<void>> keep;
  auto net = std::make_shared<MemoryNetwork>();
  auto p = co_await Connect(ex, net, keep);
  if (!p->dialled || !p->accepted) {
    log.push_back("no connection");
    co_return log;
  }
  const core::Context bg = core::Context::Background();
  // Waits that the old behaviour never ends are cut after 5 s.
  auto bounded = [] { return core::WithTimeout(core::Context::Background(), std::chrono::seconds(5)).first; };
  // 100 KiB fits in the 256 KiB window, so these writes complete although the other side never
  // reads.
  const std::vector<std::uint8_t> unread(100 * 1024, 7);

  auto a1 = co_await p->dialled->OpenStream(bg);
  if (!a1 || !(co_await (*a1)->Write(bg, unread))) {
    log.push_back("no stream");
    co_return log;
  }
  {
    // b1 is the only owner of the accepted stream, and the end of the block drops it without any
    // call to close.
    auto b1 = co_await p->accepted->AcceptStream();
    if (!b1) co_return std::vector<std::string>{b1.error().Text()};
  }  // dropped unread, write side open
  // The peer wrote nothing, so the reset is all this read can report. If the drop told the peer
  // nothing, the read would run into the 5 s limit.
  auto r1 = co_await (*a1)->Read(bounded(), 10);
  log.push_back(r1 ? "read " + std::to_string(r1->size()) : r1.error().Text());

  auto a2 = co_await p->dialled->OpenStream(bg);
  if (!a2 || !(co_await (*a2)->Write(bg, unread))) {
    log.push_back("no stream");
    co_return log;
  }
  {
    // Accepts the far end of a2; that of a1 was taken above.
    auto b2 = co_await p->accepted->AcceptStream();
    if (!b2) co_return std::vector<std::string>{b2.error().Text()};
    const std::vector<std::uint8_t> bye = {'b', 'y', 'e'};
    (void)co_await (*b2)->Write(bg, bye);
    (*b2)->CloseWrite();
  }  // dropped unread after CloseWrite
  const std::vector<std::uint8_t> more(1024 * 1024, 9);
  // The first 100 KiB leave 156 KiB of the window. A mebibyte gets through only if the side
  // without a reader keeps granting room for the data it drops.
  auto w2 = co_await (*a2)->Write(bounded(), more);
  log.push_back(w2 ? "wrote 1 MiB" : w2.error().Text());
  std::string got;
  // Read only after the large write, so "bye" must have outlived both the drop and the data that
  // followed. An empty read is the end of the stream; an error is added in angle brackets, which
  // makes the comparison with plain "bye" fail.
  while (true) {
    auto r = co_await (*a2)->Read(bounded(), 100);
    if (!r) {
      got += "<" + r.error().Text() + ">";
      break;
    }
    if (r->empty()) break;
    got.append(r->begin(), r->end());
  }
  log.push_back(got);
  p->dialled->Close(core::Error("done"));
  p->accepted->Close(core::Error("done"));
  co_await p->group_a->Wait();
  co_await p->group_b->Wait();
  co_return log;
}

TEST(MuxedConn, DroppedStreamKeepsNoUnreadData) {
  IoThreads io(1);
  auto log = io.Run(DroppedStreamScenario(io.Executor()));
  EXPECT_EQ(log, (std::vector<std::string>{"stream reset", "wrote 1 MiB", "bye"}));
}

// Two refusals at different depths: first no listener at the address, so no connection starts,
// then a listener with the wrong identity, where the handshake runs and fails.
asio::awaitable<std::vector<std::string>> RefusalScenario(asio::any_io_executor ex) {
  std::vector<std::string> log;
  auto net = std::make_shared<MemoryNetwork>();
  auto key = *crypto::KeyPair::GenerateEd25519();
  MemoryTransport t(ex, net, NoiseYamux(ex, key));
  const Multiaddr nobody = MA("/memory/77");
  auto c = co_await t.Dial(core::Context::Background(), nobody, crypto::ToPeerId(key.Public()));
  log.push_back(c ? "connected" : c.error().Text());
  // The wrong peer behind an address: the upgrade refuses it.
  std::vector<std::shared_ptr<void>> keep;
  // The listener proves the identity `other`, while the second dial expects the id of `key`, so
  // the two can't match.
  auto other = *crypto::KeyPair::GenerateEd25519();
  auto tb = std::make_shared<MemoryTransport>(ex, net, NoiseYamux(ex, other));
  auto l = *tb->Listen(MA("/memory/0"));
  auto p = std::make_shared<Pair>();
  p->group_b = core::TaskGroup::Make(ex);
  auto done = std::make_shared<core::Signal>(ex);
  p->group_b->Spawn(AcceptOne(l, p, done));
  c = co_await t.Dial(core::Context::Background(), l->Addr(), crypto::ToPeerId(key.Public()));
  log.push_back(c ? "connected" : c.error().Text());
  // Once the group is empty AcceptOne has finished, and `accepted` has its final value. Still
  // null, it shows that the listening side got no connection either.
  co_await p->group_b->Wait();
  log.push_back(p->accepted ? "accepted" : "refused");
  co_return log;
}

TEST(MuxedConn, MemoryTransportRefusals) {
  IoThreads io(1);
  auto log = io.Run(RefusalScenario(io.Executor()));
  // Stops the test here if an entry is missing, as the lines below index the log.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "dial memory /memory/77: connection refused");
  // Only the start is compared, because the keys, and with them the peer ids in the text, are new
  // on each run.
  EXPECT_TRUE(log[1].starts_with("failed to negotiate security protocol: noise: peer id mismatch: expected ")) << log[1];
  EXPECT_EQ(log[2], "refused");
}

}  // namespace
}  // namespace p2p
