// TCP and TLS stream connections for the stub resolver.
#include <atomic>
#include <charconv>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/asio.hpp"
#include "core/net.hpp"
#include "core/tls.hpp"
#include "dnsaddr/internal.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace dnsaddr::detail {

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A connection's two addresses, as socket errors name them; both empty when either is
// unknown.
struct Ends {
  std::string local, remote;
  explicit Ends(const tcp::socket& s) {
    boost::system::error_code e1, e2;
    auto l = s.local_endpoint(e1);
    auto r = s.remote_endpoint(e2);
    if (e1 || e2) return;
    local = core::EndpointText(l);
    remote = core::EndpointText(r);
  }
  // "<op> tcp LOCAL->REMOTE: <cause>"
  std::string Error(std::string_view op, std::string_view cause) const {
    return core::OpErrorText(op, "tcp", local, remote, cause);
  }
};

}  // namespace

core::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view hp) {
  auto split = core::SplitHostPort(hp);
  if (!split) return std::unexpected(split.error());
  unsigned p = 0;
  const std::string& port = split->port;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || port.empty() || p > 65535)
    return core::Fail("address " + std::string(hp) + ": invalid port");
  return std::pair{std::move(split->host), static_cast<std::uint16_t>(p)};
}

asio::awaitable<core::Result<tcp::socket>> DialTCP(core::Context ctx, std::string hostport) {
  auto ex = co_await asio::this_coro::executor;
  auto fail = [&](std::string_view cause) { return core::Fail(core::OpErrorText("dial", "tcp", "", hostport, cause)); };
  auto hp = SplitHostPort(hostport);
  if (!hp) co_return core::Fail("dial tcp " + hp.error().Text());
  std::string host = hp->first;
  std::uint16_t port = hp->second;

  // A host name goes to the host's ordinary resolver, off the I/O threads.
  auto ips = co_await core::LookupHost(ctx, host);
  if (!ips) {
    if (ctx.Done()) co_return fail(core::ContextErrorText(ctx, asio::error::operation_aborted));
    co_return fail(ips.error().Text());
  }

  boost::system::error_code last;
  for (auto& ip : *ips) {
    if (ctx.Done()) break;
    tcp::socket sock(ex);
    core::ContextCancellation cc(ctx, ex);
    auto [ec] = co_await sock.async_connect(tcp::endpoint(ip, port), cc.Bind(kAwait));
    if (!ec) co_return sock;
    last = ec;
  }
  if (ctx.Done()) co_return fail(core::ContextErrorText(ctx, last));
  co_return fail(core::SyscallErrorText("connect", last));
}

namespace {

class TcpConn : public Conn {
 public:
  explicit TcpConn(tcp::socket s) : sock_(std::move(s)), ends_(sock_) {}
  asio::awaitable<core::Status> Write(core::Context ctx, std::string_view data) override {
    if (!sock_.is_open()) co_return core::Fail("use of closed network connection");
    core::ContextCancellation cc(ctx, co_await asio::this_coro::executor);
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(data), cc.Bind(kAwait));
    if (ec) co_return core::Fail(ends_.Error("write", core::ContextErrorText(ctx, ec)));
    co_return core::Status{};
  }
  asio::awaitable<core::Result<std::string>> ReadSome(core::Context ctx) override {
    if (!sock_.is_open()) co_return core::Fail("use of closed network connection");
    std::string buf(4096, '\0');
    core::ContextCancellation cc(ctx, co_await asio::this_coro::executor);
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf), cc.Bind(kAwait));
    if (ec == asio::error::eof) co_return std::string();
    if (ec) co_return core::Fail(ends_.Error("read", core::ContextErrorText(ctx, ec)));
    buf.resize(n);
    co_return buf;
  }
  void Close() override {
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  tcp::socket sock_;
  Ends ends_;
};

// The TCP socket under a TLS stream. It notes which operation the TLS layer started
// last, so that a handshake that fails on the socket names that operation; the TLS layer
// runs one socket operation at a time.
class TracedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit TracedSocket(tcp::socket s) : sock_(std::move(s)) {}
  executor_type get_executor() noexcept { return sock_.get_executor(); }
  lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return sock_.lowest_layer(); }

  // Operations on no bytes (the TLS layer uses them to post its completions) leave the
  // connection alone and are not noted.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    if (asio::buffer_size(b) > 0) last_op_ = "read";
    return sock_.async_read_some(b, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    if (asio::buffer_size(b) > 0) last_op_ = "write";
    return sock_.async_write_some(b, std::forward<Token>(token));
  }

  std::string_view LastOp() const { return last_op_; }

 private:
  tcp::socket sock_;
  std::string_view last_op_ = "read";
};

// TLS over TCP, with the process's DNS-over-TLS settings (kept alive while it lives).
class DotConn : public Conn {
 public:
  DotConn(std::shared_ptr<asio::ssl::context> tls, tcp::socket sock)
      : tls_(std::move(tls)), ends_(sock), stream_(std::move(sock), *tls_) {}

  core::Status Init(const std::string& ip) {
    X509_VERIFY_PARAM* param = SSL_get0_param(stream_.native_handle());
    if (X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str()) != 1) return core::Fail("tls: bad server address " + ip);
    return {};
  }

  asio::awaitable<core::Status> Write(core::Context ctx, std::string_view data) override {
    if (auto st = co_await Handshake(ctx); !st) co_return st;
    core::ContextCancellation cc(ctx, co_await asio::this_coro::executor);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data), cc.Bind(kAwait));
    if (ec) co_return core::Fail(ends_.Error("write", core::ContextErrorText(ctx, ec)));
    co_return core::Status{};
  }

  asio::awaitable<core::Result<std::string>> ReadSome(core::Context ctx) override {
    if (auto st = co_await Handshake(ctx); !st) co_return std::unexpected(st.error());
    std::string buf(4096, '\0');
    core::ContextCancellation cc(ctx, co_await asio::this_coro::executor);
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf), cc.Bind(kAwait));
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return std::string();
    if (ec) co_return core::Fail(ends_.Error("read", core::ContextErrorText(ctx, ec)));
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
      handshake_err_ = core::Error(HandshakeError(ctx, ec));
      co_return std::unexpected(*handshake_err_);
    }
    handshaken_ = true;
    co_return core::Status{};
  }

  // The words of a failed handshake. Failures of the connection under TLS keep the
  // socket layer's form, naming the operation that failed ("read tcp L->R: connection
  // reset by peer", "write tcp L->R: broken pipe"); a peer that closes reads "EOF". A
  // handshake cut by the context's end was waiting for the server ("read tcp L->R: i/o
  // timeout"): its writes are a few hundred bytes on a fresh connection and never wait,
  // though the deadline may fall between a write's completion and the next read.
  // TLS failures read "tls: failed to verify certificate: <reason>", "remote error:
  // tls: <alert>" for an alert from the server, or "tls: <reason>".
  std::string HandshakeError(const core::Context& ctx, const boost::system::error_code& ec) {
    if (ctx.Done()) return ends_.Error("read", core::ContextErrorText(ctx, ec));
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
    if (ec.category() != asio::error::get_ssl_category())
      return ends_.Error(stream_.next_layer().LastOp(), core::ErrorText(ec));
    return core::TlsFailureText(stream_.native_handle(), ec);
  }

  std::shared_ptr<asio::ssl::context> tls_;
  Ends ends_;
  asio::ssl::stream<TracedSocket> stream_;
  bool handshaken_ = false;
  bool closed_ = false;
  std::optional<core::Error> handshake_err_;
};

}  // namespace

std::unique_ptr<Conn> NewTcpConn(tcp::socket sock) { return std::make_unique<TcpConn>(std::move(sock)); }

namespace {

// The settings once made; read without the lock once set.
std::mutex g_tls_mu;
std::shared_ptr<asio::ssl::context> g_tls;
std::atomic<bool> g_tls_ready{false};

asio::awaitable<core::Result<std::shared_ptr<asio::ssl::context>>> Ready(
    core::Result<std::shared_ptr<asio::ssl::context>> r) {
  co_return r;
}

}  // namespace

core::Result<std::shared_ptr<asio::ssl::context>> DotTls() {
  if (g_tls_ready.load(std::memory_order_acquire)) return g_tls;
  std::lock_guard lock(g_tls_mu);
  if (g_tls) return g_tls;
  // The roots first: loading them is the process's first use of the TLS library (see
  // core::InitOpenSsl), which the context below then finds done.
  X509_STORE* roots = core::TrustedRoots();
  if (!roots) return core::Fail("tls: cannot load the system's trusted roots");
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set1_cert_store(tls->native_handle(), roots);
  tls->set_verify_mode(asio::ssl::verify_peer);
  // A connection never resumes a session: it could only resume one of its own, and each
  // connection carries one exchange. So no session is kept.
  SSL_CTX_set_session_cache_mode(tls->native_handle(), SSL_SESS_CACHE_OFF);
  g_tls = std::move(tls);
  g_tls_ready.store(true, std::memory_order_release);
  return g_tls;
}

// Not a coroutine: the work starts when this is called, not when the result is awaited.
asio::awaitable<core::Result<std::shared_ptr<asio::ssl::context>>> PrepareDotTls() {
  if (g_tls_ready.load(std::memory_order_acquire)) return Ready(g_tls);
  return core::RunBlocking(&DotTls);
}

core::Result<std::unique_ptr<Conn>> NewDotConn(std::shared_ptr<asio::ssl::context> tls, tcp::socket sock,
                                               const std::string& verify_ip) {
  auto c = std::make_unique<DotConn>(std::move(tls), std::move(sock));
  if (auto st = c->Init(verify_ip); !st) return std::unexpected(st.error());
  return std::unique_ptr<Conn>(std::move(c));
}

}  // namespace dnsaddr::detail
