// The WebTransport transport: certificates and their rotation, addresses, our host
// against our own listener both ways, and a table of hostile servers built from the same
// QUIC and HTTP/3 pieces.
#include <gnutls/x509.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "p2p/conn/test_util.hpp"
#include "p2p/h3/frame.hpp"
#include "p2p/h3/qpack.hpp"
#include "p2p/h3/webtransport.hpp"
#include "p2p/host/host.hpp"
#include "p2p/noise/handshake.hpp"
#include "p2p/quic/webtransport_cert.hpp"
#include "p2p/transport/quic_transport.hpp"
#include "p2p/transport/webtransport.hpp"

namespace p2p {
namespace {
namespace asio = boost::asio;
using multiformats::AddrInfo;
using multiformats::Multiaddr;
using multiformats::PeerId;
using std::chrono::hours;

Multiaddr MA(const std::string& s) { return *Multiaddr::Parse(s); }

// The validity of a DER certificate as GnuTLS reads it.
std::pair<std::time_t, std::time_t> Validity(const std::vector<std::uint8_t>& der) {
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  EXPECT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);
  std::pair<std::time_t, std::time_t> out{gnutls_x509_crt_get_activation_time(crt),
                                          gnutls_x509_crt_get_expiration_time(crt)};
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, nullptr), GNUTLS_PK_ECDSA);
  gnutls_x509_crt_deinit(crt);
  return out;
}

// Over two months of rotation, the certificate served is always valid with an hour to
// spare either side, never valid for more than 14 days, announced until it is replaced,
// and still known (Noise) for one period after.
TEST(WebTransportCerts, RotateBeforeExpiry) {
  const auto t0 = std::chrono::system_clock::now();
  auto certs = quic::ServerCerts::Make(t0);
  ASSERT_TRUE(certs) << certs.error().Text();
  std::vector<quic::Sha256> served;
  for (auto t = t0; t < t0 + hours(24 * 60); t += hours(5)) {
    auto cur = (*certs)->Current(t);
    auto v = Validity(cur->Der());
    const auto now = std::chrono::system_clock::to_time_t(t);
    EXPECT_LE(v.first, now - 3600);
    EXPECT_GE(v.second, now + 3600);
    EXPECT_LE(v.second - v.first, 14 * 24 * 3600);
    EXPECT_EQ(cur->Hash(), quic::Sha256Of(cur->Der()));
    auto announced = (*certs)->Announced(t);
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(announced[0], cur->Hash());
    if (served.empty() || served.back() != cur->Hash()) {
      // The certificate we switch to was announced before the switch.
      if (!served.empty()) {
        auto before = (*certs)->Known(t);
        EXPECT_NE(std::find(before.begin(), before.end(), served.back()), before.end())
            << "the previous certificate stays known";
      }
      served.push_back(cur->Hash());
    }
  }
  EXPECT_GE(served.size(), 4u);
}

TEST(WebTransportAddrs, WhichAreDialable) {
  const std::string h = "/certhash/uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g";
  struct Case {
    std::string addr;
    bool ok;
    std::string sni;
  } cases[] = {
      {"/ip4/127.0.0.1/udp/4001/quic-v1/webtransport" + h, true, ""},
      {"/ip6/::1/udp/4001/quic-v1/webtransport" + h + h + "/p2p/12D3KooWEyoppNCUx8Yx66oV9fJnriXwCcXwDDUA2kj6vnc6iDEp", true,
       ""},
      {"/ip4/127.0.0.1/udp/4001/quic-v1/sni/example.com/webtransport" + h, true, "example.com"},
      {"/ip4/127.0.0.1/udp/4001/quic-v1/webtransport", false, ""},  // no hash: we check no roots
      {"/ip4/127.0.0.1/udp/4001/quic-v1" + h, false, ""},
      {"/ip4/127.0.0.1/tcp/4001/quic-v1/webtransport" + h, false, ""},
      // A sha2-512 certhash cannot be checked.
      {"/ip4/127.0.0.1/udp/4001/quic-v1/webtransport/certhash/uE0AM" + std::string(84, 'A'), false, ""},
  };
  for (const auto& c : cases) {
    auto m = Multiaddr::Parse(c.addr);
    if (!m) {
      EXPECT_FALSE(c.ok) << c.addr << ": " << m.error().Text();
      continue;
    }
    auto a = WebTransportAddrOf(*m);
    EXPECT_EQ(a.has_value(), c.ok) << c.addr;
    if (a) {
      EXPECT_EQ(a->sni, c.sni);
    }
  }
}

HostOptions WtOptions() {
  HostOptions o;
  o.listen_addrs = {"/ip4/127.0.0.1/udp/0/quic-v1", "/ip4/127.0.0.1/udp/0/quic-v1/webtransport"};
  return o;
}

std::optional<Multiaddr> WtAddrOf(Host& h) {
  for (const auto& a : h.ListenAddrs())
    if (a.HasProtocol(multiformats::P_WEBTRANSPORT)) return a;
  return std::nullopt;
}

std::uint16_t UdpPort(const Multiaddr& a) {
  const auto& v = a.Components()[1].RawValue();
  return static_cast<std::uint16_t>(v[0] << 8 | v[1]);
}

// Two hosts over WebTransport only: the listener shares its QUIC port and announces two
// certhashes; connect (with identify), ping, both directions.
TEST(WebTransportHost, ConnectIdentifyPingBothWays) {
  testing::IoThreads io(2);
  auto a = Host::Create(io.Executor(), WtOptions());
  auto b = Host::Create(io.Executor(), WtOptions());
  ASSERT_TRUE(a && b);
  auto wa = WtAddrOf(**a);
  ASSERT_TRUE(wa);
  std::size_t hashes = 0;
  for (const auto& c : wa->Components()) hashes += c.Code() == multiformats::P_CERTHASH;
  EXPECT_EQ(hashes, 2u) << wa->String();
  EXPECT_EQ(UdpPort(*wa), UdpPort((*a)->ListenAddrs()[0])) << "the QUIC socket is shared";

  auto st = io.Run((*b)->Connect(core::Context::Background(), AddrInfo{(*a)->ID(), {*wa}}));
  ASSERT_TRUE(st) << st.error().Text();
  auto rtt = io.Run((*b)->Ping(core::Context::Background(), (*a)->ID()));
  EXPECT_TRUE(rtt) << (rtt ? "" : rtt.error().Text());
  auto id = io.Run((*b)->PeerIdentify((*a)->ID()));
  ASSERT_TRUE(id);
  bool told = false;
  for (const auto& raw : id->listen_addrs) {
    auto m = Multiaddr::FromBytes(raw);
    if (m && m->HasProtocol(multiformats::P_CERTHASH)) told = true;
  }
  EXPECT_TRUE(told) << "identify tells the certhash address";

  auto wb = WtAddrOf(**b);
  ASSERT_TRUE(wb);
  st = io.Run((*a)->Connect(core::Context::Background(), AddrInfo{(*b)->ID(), {*wb}}));
  ASSERT_TRUE(st) << st.error().Text();
  rtt = io.Run((*a)->Ping(core::Context::Background(), (*b)->ID()));
  EXPECT_TRUE(rtt) << (rtt ? "" : rtt.error().Text());
  io.Run((*a)->Close());
  io.Run((*b)->Close());
}

// The listen addresses are read from any thread while the host's strand reads them too
// (for each identify it answers): the WebTransport address, made afresh with the current
// certificate hashes, is never torn.
TEST(WebTransportHost, ListenAddrsReadOffTheStrandWhileServing) {
  testing::IoThreads io(2);
  auto a = Host::Create(io.Executor(), WtOptions());
  ASSERT_TRUE(a);
  auto wa = WtAddrOf(**a);
  ASSERT_TRUE(wa);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto w = WtAddrOf(**a);
      if (!w || !(*w == *wa)) ++torn;
    }
  });
  for (int i = 0; i < 20; ++i) {  // each connect is answered with an identify message
    auto b = Host::Create(io.Executor(), WtOptions());
    ASSERT_TRUE(b);
    auto st = io.Run((*b)->Connect(core::Context::Background(), AddrInfo{(*a)->ID(), {*wa}}));
    EXPECT_TRUE(st) << st.error().Text();
    io.Run((*b)->Close());
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  io.Run((*a)->Close());
}

// ---- hostile servers ----

// A server made of the transport's own pieces that misbehaves in one way.
enum class Fault {
  kNone,             // behaves: CONNECT 200, Noise with our certhashes
  kStatus404,
  kStatus500,
  kNoExtension,      // Noise without the webtransport_certhashes extension
  kWrongHashes,      // Noise naming other hashes
  kGarbageControl,   // a DATA frame on the control stream
  kDynamicQpack,     // the answer's field section references the dynamic table
  kMalformedFrame,   // the answer's frame length runs past a FIN
  kStall,            // never answers the CONNECT
};

struct Server {
  std::shared_ptr<core::TaskGroup> group;
  std::shared_ptr<QuicTransport> quic;
  std::shared_ptr<quic::ServerCerts> certs;
  std::shared_ptr<H3Acceptor> acceptor;
  crypto::KeyPair key = *crypto::KeyPair::GenerateEd25519();
  Fault fault = Fault::kNone;
};

asio::awaitable<core::Status> Put(std::shared_ptr<QuicStreamHandle> s, Bytes b) {
  co_return co_await s->Write(core::Context::Background(), b);
}

asio::awaitable<void> Serve(std::shared_ptr<Server> srv) {
  auto c = co_await srv->acceptor->Accept();
  if (!c) co_return;
  std::shared_ptr<H3Conn> raw = *c;
  auto ctl = co_await raw->OpenUni(core::Context::Background());
  if (!ctl) co_return;
  Bytes settings = h3::ServerSettings();
  if (srv->fault == Fault::kGarbageControl) {
    auto junk = h3::EncodeFrame(h3::frame_type::kData, Bytes{1, 2, 3});
    settings.insert(settings.end(), junk.begin(), junk.end());
  }
  (void)co_await Put(*ctl, settings);
  auto req = co_await raw->AcceptBidi();
  if (!req) co_return;
  std::shared_ptr<QuicStreamHandle> connect = *req;
  // The request itself is not looked at: the client is ours.
  auto got = co_await connect->Read(core::Context::Background(), 4096);
  if (!got || srv->fault == Fault::kStall) {
    co_await raw->AcceptBidi();  // holds the connection until the client gives up
    co_return;
  }
  Bytes answer;
  if (srv->fault == Fault::kStatus404) answer = h3::ConnectResponse(404);
  else if (srv->fault == Fault::kStatus500) answer = h3::ConnectResponse(500);
  else if (srv->fault == Fault::kDynamicQpack) answer = h3::EncodeFrame(h3::frame_type::kHeaders, Bytes{0x02, 0x00, 0x80});
  else if (srv->fault == Fault::kMalformedFrame) answer = Bytes{0x01, 0x20, 0x00, 0x00};
  else answer = h3::ConnectResponse(200);
  (void)co_await Put(connect, answer);
  if (srv->fault == Fault::kMalformedFrame) connect->CloseWrite();
  if (srv->fault != Fault::kNone && srv->fault != Fault::kNoExtension && srv->fault != Fault::kWrongHashes) {
    co_await raw->AcceptBidi();
    co_return;
  }
  auto ns = co_await raw->AcceptBidi();
  if (!ns) co_return;
  std::shared_ptr<QuicStreamHandle> s = *ns;
  (void)co_await s->Read(core::Context::Background(), 3);  // 0x41 + session id 0
  noise::HandshakeOptions opts;
  if (srv->fault == Fault::kNone) {
    for (const auto& h : srv->certs->Known(std::chrono::system_clock::now()))
      opts.webtransport_certhashes.push_back(quic::CerthashMultihash(h));
  } else if (srv->fault == Fault::kWrongHashes) {
    opts.webtransport_certhashes.push_back(quic::CerthashMultihash(quic::Sha256Of(Bytes{1})));
  }
  auto hs = noise::Handshake::Responder(srv->key, std::move(opts));
  while (!hs.Done()) {
    auto in = co_await s->Read(core::Context::Background(), 65536);
    if (!in || in->empty()) co_return;
    if (!hs.Feed(*in)) co_return;
    auto out = hs.TakeOutput();
    if (!out.empty()) (void)co_await Put(s, out);
  }
  co_await raw->AcceptBidi();
}

TEST(WebTransportDial, HostileServers) {
  struct Case {
    Fault fault;
    bool wrong_hash;  // dial with a hash that is not the server's
    std::string want;
  } cases[] = {
      {Fault::kNone, false, ""},
      {Fault::kNone, true, "certificate hash is not one of the address's certhashes"},
      {Fault::kStatus404, false, "HTTP 404"},
      {Fault::kStatus500, false, "HTTP 500"},
      {Fault::kNoExtension, false, "no webtransport certhashes extension"},
      {Fault::kWrongHashes, false, "lack a certhash of the dialled address"},
      {Fault::kGarbageControl, false, "http3:"},
      {Fault::kDynamicQpack, false, "qpack:"},
      {Fault::kMalformedFrame, false, "http3:"},
      {Fault::kStall, false, "in time"},
  };
  testing::IoThreads io(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.empty() ? "good server" : c.want);
    auto srv = std::make_shared<Server>();
    srv->fault = c.fault;
    srv->group = core::TaskGroup::Make(io.Executor());
    auto cli_group = core::TaskGroup::Make(io.Executor());
    quic::Limits ql;
    auto sq = QuicTransport::Make(io.Executor(), srv->group, srv->key, ql);
    auto cq = QuicTransport::Make(io.Executor(), cli_group, *crypto::KeyPair::GenerateEd25519(), ql);
    srv->quic = sq;
    srv->certs = *quic::ServerCerts::Make(std::chrono::system_clock::now());
    auto acc = srv->quic->ListenH3(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), srv->certs);
    ASSERT_TRUE(acc);
    srv->acceptor = *acc;
    srv->group->Spawn(Serve(srv));
    WebTransportTransport::Limits lim;
    lim.setup_timeout = std::chrono::milliseconds(1500);  // the stalling server's bound
    auto wt = std::make_shared<WebTransportTransport>(io.Executor(), cli_group, *crypto::KeyPair::GenerateEd25519(),
                                                      cq, lim);
    auto hashes = srv->certs->Announced(std::chrono::system_clock::now());
    if (c.wrong_hash) hashes = {quic::Sha256Of(Bytes{7})};
    auto target = MA("/ip4/127.0.0.1/udp/" + std::to_string(srv->acceptor->Bound().port()) + "/quic-v1/webtransport");
    for (const auto& h : hashes)
      target = target.Encapsulate(*multiformats::Component::FromRaw(multiformats::P_CERTHASH, quic::CerthashMultihash(h)));
    auto conn = io.Run(wt->Dial(core::Context::Background(), target, crypto::ToPeerId(srv->key.Public())));
    if (c.want.empty()) {
      ASSERT_TRUE(conn) << conn.error().Text();
      EXPECT_EQ((*conn)->RemotePeer(), crypto::ToPeerId(srv->key.Public()));
      (*conn)->Close(core::Error("done"));
    } else {
      ASSERT_FALSE(conn);
      EXPECT_NE(conn.error().Text().find(c.want), std::string::npos) << conn.error().Text();
      EXPECT_EQ(conn.error().Text().rfind("webtransport", 0), 0u) << conn.error().Text();
    }
    conn = core::Fail("released");
    io.Run([](std::shared_ptr<Server> s, std::shared_ptr<QuicTransport> q) -> asio::awaitable<void> {
      s->acceptor->Close();
      s->quic->Close();
      q->Close();
      co_await s->group->Wait();
    }(srv, cq));
    io.Run(cli_group->Wait());
  }
}

// A client that gets its CONNECT answered and then never finishes Noise: the listener
// closes the connection once the setup bound has passed, and the host keeps no
// connection of it.
asio::awaitable<core::Result<std::string>> StallingClient(std::shared_ptr<QuicTransport> q, udp::endpoint to,
                                                           std::vector<quic::Sha256> hashes) {
  quic::H3Dial h3{std::move(hashes), ""};
  auto c = co_await q->DialH3(core::Context::Background(), to, std::move(h3));
  if (!c) co_return core::Fail(c.error());
  std::shared_ptr<H3Conn> raw = *c;
  auto ctl = co_await raw->OpenUni(core::Context::Background());
  if (!ctl) co_return core::Fail(ctl.error());
  (void)co_await Put(*ctl, h3::ClientSettings());
  auto req = co_await raw->OpenBidi(core::Context::Background());
  if (!req) co_return core::Fail(req.error());
  std::shared_ptr<QuicStreamHandle> connect = *req;
  (void)co_await Put(connect, h3::ConnectRequest("127.0.0.1"));
  auto answer = co_await connect->Read(core::Context::Background(), 4096);
  if (!answer || answer->empty()) co_return core::Fail("no answer to the CONNECT");
  // The Noise stream is opened and left silent; the listener must give up on us.
  auto ns = co_await raw->OpenBidi(core::Context::Background());
  if (!ns) co_return core::Fail(ns.error());
  (void)co_await Put(*ns, h3::BidiStreamPrefix(0));
  auto end = co_await connect->Read(core::Context::Background(), 4096);
  while (end && !end->empty()) end = co_await connect->Read(core::Context::Background(), 4096);
  co_return raw->Closed() ? raw->Why().Text() : std::string("still open");
}

TEST(WebTransportListen, ClosesASessionThatStallsItsNoise) {
  testing::IoThreads io(1);
  HostOptions o = WtOptions();
  auto a = Host::Create(io.Executor(), o);
  ASSERT_TRUE(a);
  auto wa = WtAddrOf(**a);
  ASSERT_TRUE(wa);
  auto group = core::TaskGroup::Make(io.Executor());
  auto q = QuicTransport::Make(io.Executor(), group, *crypto::KeyPair::GenerateEd25519(), quic::Limits{});
  auto target = WebTransportAddrOf(*wa);
  ASSERT_TRUE(target);
  auto why = io.Run(StallingClient(q, target->endpoint, target->certhashes));
  ASSERT_TRUE(why) << why.error().Text();
  // The listener closed it (our keep-alives rule out an idle timeout; without the bound
  // the read above would wait for ever).
  EXPECT_EQ(*why, "connection closed by peer");
  EXPECT_EQ(io.Run((*a)->ConnectionCount()), 0u);
  io.Run([](std::shared_ptr<QuicTransport> t, std::shared_ptr<core::TaskGroup> g) -> asio::awaitable<void> {
    t->Close();
    co_await g->Wait();
  }(q, group));
  io.Run((*a)->Close());
}

}  // namespace
}  // namespace p2p
