// The HTTPS client against loopback sockets: the error texts of refused connections,
// silent servers and proxies; and, against a small plain-HTTP server on loopback (the
// client allows "http" only where a request says so), bodies read as they arrive, bodies
// cut short, POSTs and connection reuse. Servers with certificates, redirects, limits on
// answers and a real proxy are covered in the lab (tests/lab/test_relays_fetch.py).
#include "https/client.hpp"
#include "https/testserver.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/tls.hpp"
#include "testca.hpp"

namespace https {
namespace {

using testserver::Answer;
using testserver::EnvVar;
using testserver::HttpServer;
using testserver::LoopbackPort;
using testserver::NoProxyEnv;

using namespace std::chrono_literals;

Limits Relaxed() {
  Limits l;
  l.total = 60s;
  l.max_body = 1 << 20;
  return l;
}

Request Get(std::string url, Limits limits = Relaxed()) {
  Request r;
  r.url = std::move(url);
  r.limits = limits;
  return r;
}

TEST(Client, Errors) {
  NoProxyEnv clean;
  LoopbackPort closed(false);
  LoopbackPort silent(true);  // the kernel completes TCP handshakes; nobody ever answers
  Limits short_limits = Relaxed();
  short_limits.tls_handshake = 300ms;
  short_limits.total = 2s;

  struct Case {
    std::string name;
    Request req;
    std::string want;
  } cases[] = {
      {"refused", Get(closed.Url()), "Get \"" + closed.Url() + "\": dial tcp " + closed.Addr() + ": connect: connection refused"},
      {"silent server: handshake limit", Get(silent.Url(), short_limits), "Get \"" + silent.Url() + "\": net/http: TLS handshake timeout"},
      {"not https", Get("http://" + closed.Addr() + "/"), "Get \"http://" + closed.Addr() + "/\": unsupported protocol scheme \"http\""},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.Do(c.req);
    ASSERT_FALSE(r.has_value()) << "status " << r->status;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // A POST names its method.
  Request post = Get(closed.Url());
  post.method = "POST";
  post.body = "x";
  auto r = client.Do(post);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Post \"" + closed.Url() + "\": dial tcp " + closed.Addr() + ": connect: connection refused");
}

TEST(Client, ProxyFromEnvironment) {
  NoProxyEnv clean;
  LoopbackPort closed(false);
  LoopbackPort proxy(false);
  const std::string proxy_url = "http://" + proxy.Addr();
  Client client;

  {  // HTTPS_PROXY is used, and its failure is named as a proxy connect.
    EnvVar p("HTTPS_PROXY", proxy_url.c_str());
    auto r = client.Do(Get(closed.Url()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Get \"" + closed.Url() + "\": proxyconnect tcp: dial tcp " + proxy.Addr() +
                                    ": connect: connection refused");
  }
  {  // The lower-case name as well.
    EnvVar p("https_proxy", proxy_url.c_str());
    auto r = client.Do(Get(closed.Url()));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("proxyconnect tcp: dial tcp " + proxy.Addr()), std::string::npos);
  }
  {  // NO_PROXY exempts the host: a direct connect.
    EnvVar p("HTTPS_PROXY", proxy_url.c_str());
    EnvVar n("NO_PROXY", "example.org, 127.0.0.1");
    auto r = client.Do(Get(closed.Url()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Get \"" + closed.Url() + "\": dial tcp " + closed.Addr() + ": connect: connection refused");
  }
  {  // ALL_PROXY is not a setting of this client.
    EnvVar p("ALL_PROXY", proxy_url.c_str());
    auto r = client.Do(Get(closed.Url()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Get \"" + closed.Url() + "\": dial tcp " + closed.Addr() + ": connect: connection refused");
  }
}

Request PlainGet(const std::string& url) {
  Request r = Get(url);
  r.protocols = "http";
  return r;
}

// A reader that stops as soon as it has seen `want`: the transfer ends without waiting
// for the rest of the body, which here never comes (the server holds the connection).
TEST(Client, BodyReaderStopsTheTransfer) {
  NoProxyEnv clean;
  HttpServer server([](int fd, const std::string&, const std::string&) {
    HttpServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n[]");
    return HttpServer::Then::kHold;
  });
  std::string seen;
  Request req = PlainGet(server.Url());
  req.on_body = [&](std::string_view piece) {
    seen += piece;
    return seen.find("[]") == std::string::npos;
  };
  Client client;
  auto r = client.Do(req);  // bounded by the 60 s total limit, which would be an error
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->stopped);
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(seen, "[]");
  EXPECT_EQ(r->body_bytes, 2u);
}

// A request whose context ends is stopped there, whatever it is waiting for, with the
// context's error as the cause; the server here would hold it until the total limit.
TEST(Client, ContextEndsTheTransfer) {
  NoProxyEnv clean;
  HttpServer server([](int fd, const std::string& head, const std::string&) {
    if (head.starts_with("GET /body ")) HttpServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n[");
    return HttpServer::Then::kHold;
  });
  struct Case {
    std::string path;
    bool deadline;  // else cancelled from another thread
    std::string cause;
  };
  const Case cases[] = {
      {"/head", true, "context deadline exceeded"},
      {"/body", false, "context canceled"},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Limits limits = Relaxed();
    limits.total = 10s;  // far beyond the context's end
    Request req = PlainGet(server.Url(c.path));
    req.limits = limits;
    std::thread canceller;
    if (c.deadline) {
      req.ctx = core::WithTimeout(core::Context::Background(), 300ms).first;
    } else {
      auto [ctx, cancel] = core::WithCancel(core::Context::Background());
      req.ctx = ctx;
      canceller = std::thread([cancel] {
        std::this_thread::sleep_for(300ms);
        cancel();
      });
    }
    auto r = client.Do(req);
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r) << "status " << r->status;
    EXPECT_EQ(r.error().Text(), "Get \"" + server.Url(c.path) + "\": " + c.cause);
  }
}

// Bodies that end before their announced length, with and without a reader.
TEST(Client, BodyCutShort) {
  NoProxyEnv clean;
  HttpServer server([](int fd, const std::string&, const std::string&) {
    HttpServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n[{\"a\"");
    return HttpServer::Then::kClose;
  });
  Client client;
  auto whole = client.Do(PlainGet(server.Url()));
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_TRUE(whole->truncated);
  EXPECT_EQ(whole->body, "[{\"a\"");

  std::string seen;
  Request req = PlainGet(server.Url());
  req.on_body = [&](std::string_view piece) {
    seen += piece;
    return true;
  };
  auto streamed = client.Do(req);
  ASSERT_TRUE(streamed) << streamed.error().Text();
  EXPECT_TRUE(streamed->truncated);
  EXPECT_FALSE(streamed->stopped);
  EXPECT_EQ(seen, "[{\"a\"");
  EXPECT_EQ(streamed->body_bytes, seen.size());
}

TEST(Client, AnswersAndLimits) {
  NoProxyEnv clean;
  HttpServer server([](int fd, const std::string& head, const std::string&) {
    if (head.starts_with("GET /big ")) HttpServer::Send(fd, Answer(200, std::string(2000, ' ')));
    else if (head.starts_with("GET /chunked-big ")) {
      HttpServer::Send(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, ' ') +
                               "\r\n0\r\n\r\n");
    } else if (head.starts_with("GET /missing ")) HttpServer::Send(fd, Answer(404, "not here"));
    else HttpServer::Send(fd, Answer(200, "hello"));
    return HttpServer::Then::kClose;
  });
  Client client;
  Limits small = Relaxed();
  small.max_body = 1000;

  auto ok = client.Do(PlainGet(server.Url("/ok")));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello");

  auto missing = client.Do(PlainGet(server.Url("/missing")));
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "");  // not read

  for (const char* path : {"/big", "/chunked-big"}) {
    SCOPED_TRACE(path);
    Request req = PlainGet(server.Url(path));
    req.limits = small;
    auto big = client.Do(req);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().Text(), "Get \"" + server.Url(path) + "\": response body larger than 1000 bytes");
  }
}

TEST(Client, PostSendsBodyAndHeaders) {
  NoProxyEnv clean;
  HttpServer server([](int fd, const std::string&, const std::string& body) {
    HttpServer::Send(fd, Answer(200, "got " + body));
    return HttpServer::Then::kClose;
  });
  Request req = PlainGet(server.Url("/dns-query"));
  req.method = "POST";
  req.body = std::string("\x00\x01 binary", 9);
  req.headers = {"Content-Type: application/dns-message", "Accept: application/dns-message"};
  Client client;
  auto r = client.Do(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "got " + req.body);
  ASSERT_EQ(server.Heads().size(), 1u);
  const std::string head = server.Heads()[0];
  EXPECT_TRUE(head.starts_with("POST /dns-query HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: application/dns-message\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Accept: application/dns-message\r\n"), std::string::npos) << head;
  EXPECT_EQ(server.Bodies()[0], req.body);
}

// A pooling client reuses its connection for the next request to the same server; a
// client without a pool opens a new one each time.
TEST(Client, PoolReusesConnections) {
  NoProxyEnv clean;
  HttpServer server([](int fd, const std::string&, const std::string&) {
    HttpServer::Send(fd, Answer(200, "ok"));
    return HttpServer::Then::kKeepAlive;
  });
  {
    Client pooled(2);
    for (int i = 0; i < 3; ++i) {
      auto r = pooled.Do(PlainGet(server.Url()));
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->body, "ok");
    }
    EXPECT_EQ(server.Connections(), 1);
  }
  const int before = server.Connections();
  Client fresh;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(fresh.Do(PlainGet(server.Url())));
  EXPECT_EQ(server.Connections() - before, 2);
}

// Requests from several threads at once on one pooling client.
TEST(Client, PoolAcrossThreads) {
  NoProxyEnv clean;
  HttpServer server([](int fd, const std::string&, const std::string& body) {
    HttpServer::Send(fd, Answer(200, body));
    return HttpServer::Then::kKeepAlive;
  });
  // As many idle slots as threads: a connection given back is always kept, so the four
  // threads never need more than four. (With fewer, a slot given back to a full pool is
  // closed and a later request opens another, a count that depends on the scheduling.)
  Client pooled(4);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        Request req = PlainGet(server.Url());
        req.method = "POST";
        req.body = std::to_string(t) + "/" + std::to_string(i);
        auto r = pooled.Do(req);
        if (r && r->body == req.body) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 20);
  EXPECT_LE(server.Connections(), 4);
}

// Whether a shared object whose file name contains `name` is mapped into this process.
bool Mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

// Seen before main, before any test made a client.
const bool g_curl_at_start = Mapped("libcurl");

// libcurl is not part of a process's start-up: making a client loads nothing, the first
// request loads the library, and it works like any other request.
TEST(Client, LibcurlLoadsWithTheFirstRequest) {
  EXPECT_FALSE(g_curl_at_start);
  NoProxyEnv clean;
  HttpServer server([](int fd, const std::string&, const std::string&) {
    HttpServer::Send(fd, Answer(200, "hello"));
    return HttpServer::Then::kClose;
  });
  Client client(2);
  auto r = client.Do(PlainGet(server.Url("/")));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "hello");
  EXPECT_TRUE(Mapped("libcurl"));
}

// An HTTPS server on loopback with a certificate of `ca`: answers every request with
// "ok" and closes, so that each request is a new connection and a new handshake.
class TlsServer {
 public:
  explicit TlsServer(p2ptest::TestCa& ca) : port_(true), leaf_(ca.Issue("server", {"IP:127.0.0.1"})) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_, leaf_.cert.c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, leaf_.key.c_str(), SSL_FILETYPE_PEM), 1);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TlsServer() {
    stop_ = true;
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_.port) + "/"; }
  int Handshakes() const { return handshakes_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{port_.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int c = ::accept4(port_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{2, 0};  // a client that stops half-way must not hold the server
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        std::string req;
        char buf[1024];
        int n;
        while (req.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0)
          req.append(buf, static_cast<std::size_t>(n));
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  LoopbackPort port_;
  p2ptest::TestCa::Leaf leaf_;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

// Servers are verified against the process's one root store, the store every other TLS
// client of the process uses, and every new connection uses it as it is then, without
// reading the bundle again: a CA that is not in it is refused, and once added to it, the
// next connections are trusted.
TEST(Client, VerifiesAgainstTheProcessRootStore) {
  NoProxyEnv clean;
  p2ptest::TestCa ca("Root Store Test CA");
  TlsServer server(ca);
  Client client;

  auto refused = client.Do(Get(server.Url()));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("x509: certificate signed by unknown authority"), std::string::npos)
      << refused.error().Text();

  FILE* f = std::fopen(ca.CaPath().c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* ca_cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(ca_cert, nullptr);
  ASSERT_NE(core::TrustedRoots(), nullptr);
  EXPECT_EQ(X509_STORE_add_cert(core::TrustedRoots(), ca_cert), 1);
  X509_free(ca_cert);

  for (int i = 0; i < 2; ++i) {
    auto r = client.Do(Get(server.Url()));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(server.Handshakes(), 2);
}

}  // namespace
}  // namespace https
