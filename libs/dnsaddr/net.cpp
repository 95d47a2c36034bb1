// TCP and TLS stream connections for the stub resolver.
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/asio.hpp"
#include "dnsaddr/internal.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace dnsaddr::detail {

namespace {

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

// "tcp LOCAL->REMOTE", the way socket errors name a connection.
std::string ConnName(const tcp::socket& s) {
  boost::system::error_code e1, e2;
  auto l = s.local_endpoint(e1);
  auto r = s.remote_endpoint(e2);
  if (e1 || e2) return "tcp";
  return "tcp " + EndpointText(l) + "->" + EndpointText(r);
}

}  // namespace

std::string SocketErrorText(const core::Context& ctx, const boost::system::error_code& ec) {
  if (auto e = ctx.Err()) {
    if (*e == core::ErrDeadlineExceeded()) return "i/o timeout";
    return "operation was canceled";
  }
  return LowerFirst(ec.message());
}

core::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view hp) {
  std::string_view host, port;
  if (hp.starts_with('[')) {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':')
      return core::Fail("address " + std::string(hp) + ": missing port in address");
    host = hp.substr(1, close - 1);
    port = hp.substr(close + 2);
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return core::Fail("address " + std::string(hp) + ": missing port in address");
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos)
      return core::Fail("address " + std::string(hp) + ": too many colons in address");
    port = hp.substr(colon + 1);
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || port.empty() || p > 65535)
    return core::Fail("address " + std::string(hp) + ": invalid port");
  return std::pair{std::string(host), static_cast<std::uint16_t>(p)};
}

asio::awaitable<core::Result<tcp::socket>> DialTCP(core::Context ctx, std::string hostport) {
  auto ex = co_await asio::this_coro::executor;
  auto fail = [&](std::string cause) { return core::Fail("dial tcp " + hostport + ": " + cause); };
  auto hp = SplitHostPort(hostport);
  if (!hp) co_return core::Fail("dial tcp " + hp.error().Text());
  auto [host, port] = *hp;

  std::vector<tcp::endpoint> eps;
  boost::system::error_code pec;
  auto literal = asio::ip::make_address(host, pec);
  if (!pec) {
    eps.emplace_back(literal, port);
  } else {
    // Host names go to the host's ordinary resolver, off the I/O threads.
    std::function<std::pair<int, std::vector<tcp::endpoint>>()> call = [host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
      std::vector<tcp::endpoint> out;
      for (auto* ai = res; rc == 0 && ai; ai = ai->ai_next) {
        tcp::endpoint ep;
        if (ai->ai_addrlen > ep.capacity()) continue;
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        ep.resize(ai->ai_addrlen);
        ep.port(port);
        out.push_back(ep);
      }
      if (res) freeaddrinfo(res);
      return std::pair{rc, out};
    };
    auto r = co_await RunBlockingUntil<std::pair<int, std::vector<tcp::endpoint>>>(ctx, std::move(call));
    if (!r) co_return fail(SocketErrorText(ctx, asio::error::operation_aborted));
    if (r->first != 0 || r->second.empty())
      co_return fail("lookup " + host + ": " + (r->first == EAI_NONAME || r->first == 0 ? "no such host" : gai_strerror(r->first)));
    eps = std::move(r->second);
  }

  boost::system::error_code last;
  for (auto& ep : eps) {
    if (ctx.Done()) break;
    tcp::socket sock(ex);
    core::ContextCancellation cc(ctx, ex);
    auto [ec] = co_await sock.async_connect(ep, cc.Bind(kAwait));
    if (!ec) co_return sock;
    last = ec;
  }
  if (ctx.Done()) co_return fail(SocketErrorText(ctx, last));
  co_return fail("connect: " + SocketErrorText(ctx, last));
}

namespace {

class TcpConn : public Conn {
 public:
  explicit TcpConn(tcp::socket s) : sock_(std::move(s)), name_(ConnName(sock_)) {}
  asio::awaitable<core::Status> Write(core::Context ctx, std::string_view data) override {
    if (!sock_.is_open()) co_return core::Fail("use of closed network connection");
    core::ContextCancellation cc(ctx, co_await asio::this_coro::executor);
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(data), cc.Bind(kAwait));
    if (ec) co_return core::Fail("write " + name_ + ": " + SocketErrorText(ctx, ec));
    co_return core::Status{};
  }
  asio::awaitable<core::Result<std::string>> ReadSome(core::Context ctx) override {
    if (!sock_.is_open()) co_return core::Fail("use of closed network connection");
    std::string buf(4096, '\0');
    core::ContextCancellation cc(ctx, co_await asio::this_coro::executor);
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf), cc.Bind(kAwait));
    if (ec == asio::error::eof) co_return std::string();
    if (ec) co_return core::Fail("read " + name_ + ": " + SocketErrorText(ctx, ec));
    buf.resize(n);
    co_return buf;
  }
  void Close() override {
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  tcp::socket sock_;
  std::string name_;
};

// TLS over TCP. Owns its TLS settings, including a client session cache of at most 32
// sessions, made for this one connection.
class DotConn : public Conn {
 public:
  DotConn(std::unique_ptr<asio::ssl::context> tls, tcp::socket sock)
      : tls_(std::move(tls)), name_(ConnName(sock)), stream_(std::move(sock), *tls_) {}

  core::Status Init(const std::string& ip) {
    X509_VERIFY_PARAM* param = SSL_get0_param(stream_.native_handle());
    if (X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str()) != 1) return core::Fail("tls: bad server address " + ip);
    return {};
  }

  asio::awaitable<core::Status> Write(core::Context ctx, std::string_view data) override {
    if (auto st = co_await Handshake(ctx); !st) co_return st;
    core::ContextCancellation cc(ctx, co_await asio::this_coro::executor);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data), cc.Bind(kAwait));
    if (ec) co_return core::Fail("write " + name_ + ": " + SocketErrorText(ctx, ec));
    co_return core::Status{};
  }

  asio::awaitable<core::Result<std::string>> ReadSome(core::Context ctx) override {
    if (auto st = co_await Handshake(ctx); !st) co_return std::unexpected(st.error());
    std::string buf(4096, '\0');
    core::ContextCancellation cc(ctx, co_await asio::this_coro::executor);
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf), cc.Bind(kAwait));
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return std::string();
    if (ec) co_return core::Fail("read " + name_ + ": " + SocketErrorText(ctx, ec));
    buf.resize(n);
    co_return buf;
  }

  void Close() override {
    closed_ = true;
    boost::system::error_code ec;
    stream_.lowest_layer().close(ec);
  }

 private:
  asio::awaitable<core::Status> Handshake(const core::Context& ctx) {
    if (closed_) co_return core::Fail("use of closed network connection");
    if (handshake_err_) co_return std::unexpected(*handshake_err_);
    if (handshaken_) co_return core::Status{};
    core::ContextCancellation cc(ctx, co_await asio::this_coro::executor);
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, cc.Bind(kAwait));
    if (ec) {
      std::string cause = ctx.Done() ? SocketErrorText(ctx, ec) : "tls: " + ec.message();
      if (ec.category() == asio::error::get_ssl_category()) {
        long vr = SSL_get_verify_result(stream_.native_handle());
        if (vr != X509_V_OK) cause = std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(vr);
      }
      handshake_err_ = core::Error(cause);
      co_return std::unexpected(*handshake_err_);
    }
    handshaken_ = true;
    co_return core::Status{};
  }

  std::unique_ptr<asio::ssl::context> tls_;
  std::string name_;
  asio::ssl::stream<tcp::socket> stream_;
  bool handshaken_ = false;
  bool closed_ = false;
  std::optional<core::Error> handshake_err_;
};

}  // namespace

std::unique_ptr<Conn> NewTcpConn(tcp::socket sock) { return std::make_unique<TcpConn>(std::move(sock)); }

namespace {
// The platform's trusted roots (OpenSSL's default paths, which honour SSL_CERT_FILE and
// SSL_CERT_DIR), loaded once for the process: reading a CA bundle per connection would
// cost more than the exchange itself. Only the store is shared; every connection keeps
// its own TLS settings and session cache.
X509_STORE* TrustedRoots() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s && X509_STORE_set_default_paths(s) != 1) {
      X509_STORE_free(s);
      s = nullptr;
    }
    return s;
  }();
  return store;
}
}  // namespace

core::Result<std::unique_ptr<Conn>> NewDotConn(tcp::socket sock, const std::string& verify_ip) {
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  X509_STORE* roots = TrustedRoots();
  if (!roots) return core::Fail("tls: cannot load the system's trusted roots");
  SSL_CTX_set1_cert_store(tls->native_handle(), roots);
  tls->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_session_cache_mode(tls->native_handle(), SSL_SESS_CACHE_CLIENT);
  SSL_CTX_sess_set_cache_size(tls->native_handle(), 32);
  auto c = std::make_unique<DotConn>(std::move(tls), std::move(sock));
  if (auto st = c->Init(verify_ip); !st) return std::unexpected(st.error());
  return std::unique_ptr<Conn>(std::move(c));
}

}  // namespace dnsaddr::detail
