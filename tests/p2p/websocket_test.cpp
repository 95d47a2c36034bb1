// The WebSocket transport against js-libp2p's (@libp2p/websockets), plain and secure, in
// both directions, and against servers that refuse or break the upgrade, all on loopback.
//
// Secure WebSocket trusts a test CA made here and handed over through SSL_CERT_FILE before
// any dial (the process reads its trusted roots once); js peers that dial our secure
// listener trust it through NODE_EXTRA_CA_CERTS.
#include <signal.h>
#include <stdlib.h>

#include <boost/json/src.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "hostile.hpp"
#include "jspeer.hpp"
#include "multiformats/addrinfo.hpp"
#include "p2p/conn/test_util.hpp"
#include "p2p/host/host.hpp"
#include "testca.hpp"

namespace {

using multiformats::AddrInfo;
using multiformats::Multiaddr;
using multiformats::PeerId;
using p2p::Host;
using p2p::HostOptions;
using p2p::testing::IoThreads;
using p2ptest::HostileServer;
using p2ptest::JsPeer;
using p2ptest::TestCa;

Multiaddr MA(const std::string& s) {
  auto m = Multiaddr::Parse(s);
  if (!m) throw std::runtime_error(m.error().Text());
  return *m;
}

// The CA our side trusts, for the whole process.
TestCa* g_ca = nullptr;

class TrustTestCa : public ::testing::Environment {
 public:
  void SetUp() override {
    g_ca = new TestCa("WebSocket test CA");
    ::setenv("SSL_CERT_FILE", g_ca->CaPath().c_str(), 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
    // Misbehaving servers write into connections we already closed.
    ::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    delete g_ca;
    g_ca = nullptr;
  }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new TrustTestCa);

// The listen address of `js` that ends in `suffix` (without its /p2p/ part), with the
// port.
std::string JsAddr(const JsPeer& js, const std::string& suffix) {
  for (const auto& a : js.Addrs()) {
    auto bare = a.substr(0, a.find("/p2p/"));
    if (bare.starts_with("/ip4/127.0.0.1/") && bare.ends_with(suffix)) return bare;
  }
  return {};
}

std::string PortOf(const std::string& addr) { return *MA(addr).ValueForProtocol(multiformats::P_TCP); }

std::string DialLine(const PeerId& peer, const std::string& addr, const std::string& error) {
  return "failed to dial: failed to dial " + peer.ToBase58() + ": all dials failed\n  * [" + addr + "] " + error;
}

class WebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(p2ptest::JsPeerInstalled()) << "js peer not installed: run `npm ci` in " << p2ptest::JsPeerDir();
  }
  std::shared_ptr<Host> NewHost(HostOptions o = {}) {
    o.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    auto h = Host::Create(io_.Executor(), o);
    EXPECT_TRUE(h) << h.error().Text();
    return *h;
  }
  // Connects `h` to `js` at `addr` and checks that identify and ping completed and that
  // the js peer saw us over the same connection.
  void ConnectIdentifyPing(Host& h, JsPeer& js, const std::string& addr) {
    AddrInfo info{*PeerId::Decode(js.PeerIdText()), {MA(addr)}};
    auto st = io_.Run(h.Connect(core::Context::Background(), info));
    ASSERT_TRUE(st) << st.error().Text();
    auto id = io_.Run(h.PeerIdentify(info.ID));
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->agent_version.starts_with("js-libp2p/")) << id->agent_version;
    EXPECT_TRUE(id->signed_record);
    auto rtt = io_.Run(h.Ping(core::Context::Background(), info.ID));
    ASSERT_TRUE(rtt) << rtt.error().Text();
    const std::string me = h.ID().ToBase58();
    auto ev = js.WaitEvent("identify", std::chrono::seconds(20),
                           [&](const boost::json::object& o) { return o.at("peer").as_string() == me; });
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->at("agentVersion").as_string(), p2p::AgentVersion());
    auto conn = js.WaitEvent("connection", std::chrono::seconds(5),
                             [&](const boost::json::object& o) { return o.at("peer").as_string() == me; });
    ASSERT_TRUE(conn);
    EXPECT_TRUE(std::string(conn->at("remoteAddr").as_string()).find("/ws/") != std::string::npos)
        << boost::json::serialize(*conn);
  }
  PeerId SomePeer() {
    auto h = NewHost();
    PeerId id = h->ID();
    io_.Run(h->Close());
    return id;
  }
  IoThreads io_;
};

TEST_F(WebSocket, WeDialJsPeerOverWs) {
  JsPeer js({"--transports", "ws", "--listen", "/ip4/127.0.0.1/tcp/0/ws"});
  const std::string addr = JsAddr(js, "/ws");
  ASSERT_FALSE(addr.empty());
  auto h = NewHost();
  ConnectIdentifyPing(*h, js, addr);
  EXPECT_TRUE(io_.Run(h->Close()));
  EXPECT_EQ(io_.Run(h->TaskCount()), 0u);
}

// The js peer dials our listener over plain and secure WebSocket (the secure ones with a
// certificate of the test CA for 127.0.0.1, which the js peer trusts through
// NODE_EXTRA_CA_CERTS with its verification on); identify and ping complete both ways,
// and "/wss" listens as the ".../tls/ws" that js dials.
TEST_F(WebSocket, JsPeerDialsUs) {
  const auto leaf = g_ca->Issue("listener", {"IP:127.0.0.1", "DNS:localhost"});
  auto cert = p2p::WsServerCert::FromFiles(leaf.cert, leaf.key);
  ASSERT_TRUE(cert) << cert.error().Text();
  struct Case {
    std::string listen;
    std::string announced_suffix;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/0/ws", "/ws"},
      {"/ip4/127.0.0.1/tcp/0/tls/ws", "/tls/ws"},
      {"/ip4/127.0.0.1/tcp/0/wss", "/tls/ws"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    const bool secure = c.announced_suffix != "/ws";
    JsPeer js({"--transports", "ws", "--listen", ""},
              secure ? std::vector<std::string>{"NODE_EXTRA_CA_CERTS=" + g_ca->CaPath()} : std::vector<std::string>{});
    HostOptions o;
    o.listen_addrs = {c.listen};
    if (secure) o.ws_server_cert = *cert;
    auto hr = Host::Create(io_.Executor(), o);
    ASSERT_TRUE(hr) << hr.error().Text();
    auto h = *hr;
    ASSERT_EQ(h->ListenAddrs().size(), 1u);
    const std::string listen = h->ListenAddrs()[0].String();
    ASSERT_TRUE(listen.starts_with("/ip4/127.0.0.1/tcp/") && listen.ends_with(c.announced_suffix) &&
                PortOf(listen) != "0")
        << listen;
    if (!secure) ASSERT_FALSE(listen.ends_with("/tls/ws")) << listen;
    const std::string addr = listen + "/p2p/" + h->ID().ToBase58();
    std::string why;
    auto idev = js.DialPingIdentify(addr, &why);
    ASSERT_TRUE(idev) << why;
    EXPECT_EQ(idev->at("agentVersion").as_string(), p2p::AgentVersion());
    // We told the js peer our WebSocket listen address.
    bool listed = false;
    for (const auto& a : idev->at("listenAddrs").as_array()) listed |= a.as_string() == listen;
    EXPECT_TRUE(listed) << boost::json::serialize(idev->at("listenAddrs"));
    // Our identify request on the inbound connection completed too.
    std::optional<p2p::IdentifyInfo> learned;
    for (int i = 0; i < 100 && !learned; ++i) {
      learned = io_.Run(h->PeerIdentify(*PeerId::Decode(js.PeerIdText())));
      if (!learned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(learned);
    EXPECT_TRUE(learned->agent_version.starts_with("js-libp2p/"));
    // The js peer's idea of what it reached: the connection is over our listener.
    auto conn = js.WaitEvent("connection", std::chrono::seconds(5));
    ASSERT_TRUE(conn);
    EXPECT_TRUE(std::string(conn->at("remoteAddr").as_string()).starts_with(listen))
        << boost::json::serialize(*conn);
    EXPECT_EQ(io_.Run(h->ConnectionCount()), 1u);
    EXPECT_TRUE(io_.Run(h->Close()));
    EXPECT_EQ(io_.Run(h->TaskCount()), 0u);
  }
}

// The js peer refuses our secure listener when its certificate does not verify, with
// verification as Node does it; our side keeps no connection. The same js peer accepts a
// good certificate (the refusals are the certificates' doing).
TEST_F(WebSocket, JsPeerRefusesBadListenerCertificates) {
  TestCa stranger("Some other CA");
  struct Case {
    const char* name;
    TestCa::Leaf leaf;
    bool accepted = false;
  } cases[] = {
      {"good", g_ca->Issue("js-good", {"IP:127.0.0.1"}), true},
      {"untrusted CA", stranger.Issue("js-untrusted", {"IP:127.0.0.1", "DNS:localhost"})},
      {"other address", g_ca->Issue("js-otherip", {"IP:127.0.0.2", "DNS:localhost"})},
      {"expired", g_ca->Issue("js-expired", {"IP:127.0.0.1"}, -3 * 86400, -86400)},
  };
  JsPeer js({"--transports", "ws", "--listen", ""}, {"NODE_EXTRA_CA_CERTS=" + g_ca->CaPath()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = p2p::WsServerCert::FromFiles(c.leaf.cert, c.leaf.key);
    ASSERT_TRUE(cert) << cert.error().Text();
    HostOptions o;
    o.listen_addrs = {"/ip4/127.0.0.1/tcp/0/tls/ws"};
    o.ws_server_cert = *cert;
    auto hr = Host::Create(io_.Executor(), o);
    ASSERT_TRUE(hr) << hr.error().Text();
    auto h = *hr;
    const std::string addr = h->ListenAddrs()[0].String() + "/p2p/" + h->ID().ToBase58();
    js.Send({{"cmd", "dial"}, {"addr", addr}, {"timeoutMs", 10000}});
    auto ev = js.WaitEvent("dial", std::chrono::seconds(20));
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->at("ok").as_bool(), c.accepted) << boost::json::serialize(*ev);
    if (!c.accepted) EXPECT_EQ(io_.Run(h->ConnectionCount()), 0u);
    EXPECT_TRUE(io_.Run(h->Close()));
    EXPECT_EQ(io_.Run(h->TaskCount()), 0u);
  }
}

// A secure WebSocket listen address the host cannot serve fails its creation with a
// clear error: no certificate at all, a chain or key that is not PEM, a key of another
// certificate, files that are not there.
TEST(SecureWebSocketListener, ConfigurationErrors) {
  TestCa ca("Listener CA");
  const auto a = ca.Issue("a", {"IP:127.0.0.1"});
  const auto b = ca.Issue("b", {"IP:127.0.0.1"});
  auto good = p2p::WsServerCert::FromFiles(a.cert, a.key);
  ASSERT_TRUE(good) << good.error().Text();
  auto other = p2p::WsServerCert::FromFiles(b.cert, b.key);
  ASSERT_TRUE(other);
  // The good key, encrypted with a pass phrase (which the host has no way to ask for).
  std::string encrypted_key;
  {
    BIO* in = BIO_new_mem_buf(good->key_pem.data(), static_cast<int>(good->key_pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    ASSERT_TRUE(k);
    BIO* out = BIO_new(BIO_s_mem());
    static const char kPass[] = "secret";
    ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(out, k, EVP_aes_128_cbc(), kPass, sizeof kPass - 1, nullptr, nullptr), 1);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    encrypted_key.assign(data, static_cast<std::size_t>(n));
    BIO_free(out);
    EVP_PKEY_free(k);
  }
  ASSERT_TRUE(encrypted_key.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----")) << encrypted_key;
  struct Case {
    const char* name;
    std::string listen;
    std::optional<p2p::WsServerCert> cert;
    std::string error;  // the start of the host's error
  } cases[] = {
      {"no certificate, tls/ws", "/ip4/127.0.0.1/tcp/0/tls/ws", std::nullopt,
       "no certificate for secure WebSocket listen address /ip4/127.0.0.1/tcp/0/tls/ws"},
      {"no certificate, wss", "/ip6/::1/tcp/0/wss", std::nullopt,
       "no certificate for secure WebSocket listen address /ip6/::1/tcp/0/wss"},
      {"chain not PEM", "/ip4/127.0.0.1/tcp/0/tls/ws", p2p::WsServerCert{"not a certificate", good->key_pem},
       "secure WebSocket certificate: chain: "},
      {"key not PEM", "/ip4/127.0.0.1/tcp/0/tls/ws", p2p::WsServerCert{good->chain_pem, "not a key"},
       "secure WebSocket certificate: key: "},
      {"key with a pass phrase", "/ip4/127.0.0.1/tcp/0/tls/ws", p2p::WsServerCert{good->chain_pem, encrypted_key},
       "secure WebSocket certificate: key: "},
      {"key of another certificate", "/ip4/127.0.0.1/tcp/0/tls/ws",
       p2p::WsServerCert{good->chain_pem, other->key_pem},
       "secure WebSocket certificate: key: key values mismatch"},
  };
  IoThreads io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostOptions o;
    // Another address opens: the secure one is still not dropped silently.
    o.listen_addrs = {"/ip4/127.0.0.1/tcp/0", c.listen};
    o.ws_server_cert = c.cert;
    auto h = Host::Create(io.Executor(), o);
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().Text().starts_with(c.error)) << h.error().Text();
  }
  // Missing files name the file.
  auto missing = p2p::WsServerCert::FromFiles("/nonexistent/chain.pem", a.key);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open /nonexistent/chain.pem: No such file or directory");
  missing = p2p::WsServerCert::FromFiles(a.cert, "/nonexistent/key.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open /nonexistent/key.pem: No such file or directory");
  // A certificate changes nothing for plain listeners and for the default addresses.
  HostOptions o;
  o.listen_addrs = {"/ip4/127.0.0.1/tcp/0/ws", "/ip4/127.0.0.1/tcp/0/tls/ws"};
  o.ws_server_cert = *good;
  auto h = Host::Create(io.Executor(), o);
  ASSERT_TRUE(h) << h.error().Text();
  ASSERT_EQ((*h)->ListenAddrs().size(), 2u);
  EXPECT_TRUE((*h)->ListenAddrs()[0].String().ends_with("/ws"));
  EXPECT_FALSE((*h)->ListenAddrs()[0].String().ends_with("/tls/ws"));
  EXPECT_TRUE((*h)->ListenAddrs()[1].String().ends_with("/tls/ws"));
  io.Run((*h)->Close());
}

// Secure WebSocket to a js peer whose certificate the test CA signed for "ws.test" and
// 127.0.0.1: by name (sent as SNI), by the IP address alone, and in the /wss form.
TEST_F(WebSocket, WeDialJsPeerOverSecureWs) {
  auto leaf = g_ca->Issue("good", {"DNS:ws.test", "IP:127.0.0.1"});
  JsPeer js({"--transports", "ws", "--ws-tls", leaf.cert + "," + leaf.key, "--listen", "/ip4/127.0.0.1/tcp/0/tls/ws"});
  const std::string tls_ws = JsAddr(js, "/tls/ws");
  ASSERT_FALSE(tls_ws.empty()) << js.Addrs().size();
  const std::string port = PortOf(tls_ws);
  for (const std::string& addr : {"/ip4/127.0.0.1/tcp/" + port + "/tls/sni/ws.test/ws", tls_ws,
                                  "/ip4/127.0.0.1/tcp/" + port + "/wss"}) {
    SCOPED_TRACE(addr);
    auto h = NewHost();
    ConnectIdentifyPing(*h, js, addr);
    EXPECT_TRUE(io_.Run(h->Close()));
    EXPECT_EQ(io_.Run(h->TaskCount()), 0u);
  }
}

// Certificates that must be refused, each with its own dial-report line.
TEST_F(WebSocket, BadCertificatesAreRefused) {
  TestCa stranger("Some other CA");
  struct Case {
    const char* name;
    TestCa::Leaf leaf;
    std::string path;  // after /ip4/127.0.0.1/tcp/<port>
    std::string error;
  } cases[] = {
      {"untrusted", stranger.Issue("untrusted", {"DNS:ws.test", "IP:127.0.0.1"}), "/tls/sni/ws.test/ws",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"other host", g_ca->Issue("other", {"DNS:other.test"}), "/tls/sni/ws.test/ws",
       "tls: failed to verify certificate: hostname mismatch"},
      {"other address", g_ca->Issue("otherip", {"DNS:ws.test", "IP:127.0.0.2"}), "/tls/ws",
       "tls: failed to verify certificate: IP address mismatch"},
      {"expired", g_ca->Issue("expired", {"DNS:ws.test", "IP:127.0.0.1"}, -3 * 86400, -86400),
       "/tls/sni/ws.test/ws", "tls: failed to verify certificate: certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsPeer js({"--transports", "ws", "--ws-tls", c.leaf.cert + "," + c.leaf.key, "--listen",
               "/ip4/127.0.0.1/tcp/0/tls/ws"});
    const std::string addr = "/ip4/127.0.0.1/tcp/" + PortOf(JsAddr(js, "/tls/ws")) + c.path;
    auto h = NewHost();
    auto peer = *PeerId::Decode(js.PeerIdText());
    auto st = io_.Run(h->Connect(core::Context::Background(), AddrInfo{peer, {MA(addr)}}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), DialLine(peer, addr, c.error));
    EXPECT_EQ(io_.Run(h->ConnectionCount()), 0u);
    io_.Run(h->Close());
    EXPECT_EQ(io_.Run(h->TaskCount()), 0u);
  }
}

// Servers that refuse the upgrade, answer garbage, send endless headers or never answer:
// a clear line each, in bounded time.
TEST_F(WebSocket, HostileUpgradeReplies) {
  const std::string upgrade_ok =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  struct Case {
    const char* name;
    std::string reply;
    std::string error;  // the whole line; empty: only its start is checked
    std::string starts;
  } cases[] = {
      {"refused", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "websocket handshake: HTTP 404 Not Found", ""},
      {"refused, body", "HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope!", "websocket handshake: HTTP 403 Forbidden", ""},
      {"not http", std::string(1000, 'H'), "websocket handshake: bad HTTP reply: bad version", ""},
      {"wrong accept key", upgrade_ok + "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n", "",
       "websocket handshake: The WebSocket handshake Sec-WebSocket-Accept field is invalid"},
      {"endless headers", upgrade_ok + "X-Filler: " + std::string(200 * 1024, 'a'),
       "websocket handshake: bad HTTP reply: header limit exceeded", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileServer bad(c.reply);
    const std::string addr = bad.Addr() + "/ws";
    auto h = NewHost();
    auto peer = SomePeer();
    auto st = io_.Run(h->Connect(core::Context::Background(), AddrInfo{peer, {MA(addr)}}));
    ASSERT_FALSE(st);
    const auto& text = st.error().Text();
    if (!c.error.empty()) {
      EXPECT_EQ(text, DialLine(peer, addr, c.error));
    } else {
      EXPECT_TRUE(text.starts_with(DialLine(peer, addr, c.starts))) << text;
    }
    // Not the deadline: the reply itself told us.
    EXPECT_EQ(text.find("deadline"), std::string::npos) << text;
    io_.Run(h->Close());
    EXPECT_EQ(io_.Run(h->TaskCount()), 0u);
  }
  // A server that accepts and never answers (plain and TLS): the address's time limit.
  HostileServer silent;
  for (const std::string& path : {std::string("/ws"), std::string("/tls/sni/ws.test/ws")}) {
    SCOPED_TRACE(path);
    HostOptions o;
    o.dial_private_addr_timeout = std::chrono::milliseconds(300);
    auto h = NewHost(o);
    auto peer = SomePeer();
    const std::string addr = silent.Addr() + path;
    auto st = io_.Run(h->Connect(core::Context::Background(), AddrInfo{peer, {MA(addr)}}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), DialLine(peer, addr,
                                          std::string(path == "/ws" ? "websocket handshake" : "tls") +
                                              ": context deadline exceeded"));
    io_.Run(h->Close());
    EXPECT_EQ(io_.Run(h->TaskCount()), 0u);
  }
}

// Garbage and silence towards our WebSocket listeners, plain and secure: dropped within
// the upgrade bound, nothing left running, the host stays usable for a real peer.
TEST_F(WebSocket, HostileClientsOfOurListener) {
  const auto leaf = g_ca->Issue("hostile-listener", {"IP:127.0.0.1"});
  auto cert = p2p::WsServerCert::FromFiles(leaf.cert, leaf.key);
  ASSERT_TRUE(cert) << cert.error().Text();
  const std::string http_get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // A TLS record header announcing a ClientHello of 512 bytes, and only its first bytes.
  const std::string hello_start("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  // A record header claiming the largest record, then junk.
  const std::string huge_record = std::string("\x16\x03\x03\xff\xff", 5) + std::string(3000, '\x5a');
  struct Case {
    std::string listen;
    std::vector<std::string> sends;  // one connection each; empty: connect and stay silent
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/0/ws",
       {std::string(), std::string(5000, 'G'), "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(100 * 1024, 'a'),
        http_get}},
      {"/ip4/127.0.0.1/tcp/0/tls/ws", {std::string(), std::string(5000, 'G'), http_get, hello_start, huge_record}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    HostOptions o;
    o.listen_addrs = {c.listen};
    o.ws_server_cert = *cert;
    o.dial_addr_timeout = std::chrono::milliseconds(500);
    auto hr = Host::Create(io_.Executor(), o);
    ASSERT_TRUE(hr) << hr.error().Text();
    auto h = *hr;
    const auto port = static_cast<std::uint16_t>(std::stoi(PortOf(h->ListenAddrs()[0].String())));
    std::vector<int> fds;
    for (const std::string& send : c.sends) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      if (!send.empty()) (void)!::send(fd, send.data(), send.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    // Each connection is closed by the host: reading reaches the end (after any reply).
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      bool ended = false;
      char buf[4096];
      for (int i = 0; i < 100 && !ended; ++i) {
        if (::poll(&p, 1, 100) <= 0) continue;
        ended = ::recv(fd, buf, sizeof buf, 0) <= 0;
      }
      EXPECT_TRUE(ended);
      ::close(fd);
    }
    EXPECT_EQ(io_.Run(h->ConnectionCount()), 0u);
    JsPeer js({"--transports", "ws", "--listen", ""}, {"NODE_EXTRA_CA_CERTS=" + g_ca->CaPath()});
    const std::string addr = h->ListenAddrs()[0].String() + "/p2p/" + h->ID().ToBase58();
    js.Send({{"cmd", "ping"}, {"addr", addr}});
    auto ev = js.WaitEvent("ping", std::chrono::seconds(20));
    ASSERT_TRUE(ev);
    EXPECT_TRUE(ev->at("ok").as_bool()) << boost::json::serialize(*ev);
    EXPECT_TRUE(io_.Run(h->Close()));
    EXPECT_EQ(io_.Run(h->TaskCount()), 0u);
  }
}

}  // namespace
