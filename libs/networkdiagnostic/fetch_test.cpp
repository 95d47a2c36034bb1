// The HTTPS GET against loopback sockets: the error texts of refused connections,
// silent servers and proxies. Servers with certificates, redirects, limits on answers
// and a real proxy are covered in the lab (tests/lab/test_relays_fetch.py).
#include "networkdiagnostic/fetch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace networkdiagnostic {
namespace {

using namespace std::chrono_literals;

// A TCP socket on 127.0.0.1 with a port of the system's choice; listening or not.
struct LoopbackPort {
  int fd = -1;
  int port = 0;
  explicit LoopbackPort(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (listening) {
      EXPECT_EQ(::listen(fd, 16), 0);
    } else {
      // Nothing listens on the port once the socket is closed.
      ::close(fd);
      fd = -1;
    }
  }
  ~LoopbackPort() {
    if (fd >= 0) ::close(fd);
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port) + "/debug/relays"; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
};

// Sets or clears an environment variable for one test.
struct EnvVar {
  std::string name;
  explicit EnvVar(std::string n, const char* value) : name(std::move(n)) {
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvVar() { ::unsetenv(name.c_str()); }
};

struct NoProxyEnv {
  EnvVar a{"HTTPS_PROXY", nullptr}, b{"https_proxy", nullptr}, c{"NO_PROXY", nullptr}, d{"no_proxy", nullptr},
      e{"ALL_PROXY", nullptr}, f{"all_proxy", nullptr};
};

TEST(HttpGet, Errors) {
  NoProxyEnv clean;
  LoopbackPort closed(false);
  LoopbackPort silent(true);  // the kernel completes TCP handshakes; nobody ever answers
  HttpGetLimits short_limits;
  short_limits.tls_handshake = 300ms;
  short_limits.total = 2s;

  struct Case {
    std::string name;
    std::string url;
    HttpGetLimits limits;
    std::string want;
  } cases[] = {
      {"refused", closed.Url(), {}, "Get \"" + closed.Url() + "\": dial tcp " + closed.Addr() + ": connect: connection refused"},
      {"silent server: handshake limit", silent.Url(), short_limits, "Get \"" + silent.Url() + "\": net/http: TLS handshake timeout"},
      {"not https", "http://" + closed.Addr() + "/", {}, "Get \"http://" + closed.Addr() + "/\": unsupported protocol scheme \"http\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = HttpGet(c.url, c.limits);
    ASSERT_FALSE(r.has_value()) << "status " << r->status;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(HttpGet, ProxyFromEnvironment) {
  NoProxyEnv clean;
  LoopbackPort closed(false);
  LoopbackPort proxy(false);
  const std::string proxy_url = "http://" + proxy.Addr();

  {  // HTTPS_PROXY is used, and its failure is named as a proxy connect.
    EnvVar p("HTTPS_PROXY", proxy_url.c_str());
    auto r = HttpGet(closed.Url());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Get \"" + closed.Url() + "\": proxyconnect tcp: dial tcp " + proxy.Addr() +
                                    ": connect: connection refused");
  }
  {  // The lower-case name as well.
    EnvVar p("https_proxy", proxy_url.c_str());
    auto r = HttpGet(closed.Url());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("proxyconnect tcp: dial tcp " + proxy.Addr()), std::string::npos);
  }
  {  // NO_PROXY exempts the host: a direct connect.
    EnvVar p("HTTPS_PROXY", proxy_url.c_str());
    EnvVar n("NO_PROXY", "example.org, 127.0.0.1");
    auto r = HttpGet(closed.Url());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Get \"" + closed.Url() + "\": dial tcp " + closed.Addr() + ": connect: connection refused");
  }
  {  // ALL_PROXY is not a setting of this client.
    EnvVar p("ALL_PROXY", proxy_url.c_str());
    auto r = HttpGet(closed.Url());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Get \"" + closed.Url() + "\": dial tcp " + closed.Addr() + ": connect: connection refused");
  }
}

TEST(HttpGet, RelayListUrl) { EXPECT_EQ(RelayListUrl(), "https://origin.quorrel.example/debug/relays"); }

}  // namespace
}  // namespace networkdiagnostic
