#include "p2p/transport/websocket.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "core/blocking.hpp"
#include "core/net.hpp"
#include "core/tls.hpp"
#include "p2p/transport/tcp.hpp"

namespace p2p {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using multiformats::Component;
using multiformats::Multiaddr;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Largest read from a connection at once (a WebSocket message may be longer; it is read
// in pieces).
constexpr std::size_t kChunk = 16 * 1024;
// Largest WebSocket message we accept: peers send the connection's bytes in messages of
// at most a few tens of KiB; one far larger is an attack on our memory.
constexpr std::uint64_t kMaxMessage = 1 << 20;

using PlainWs = websocket::stream<tcp::socket>;
using SecureWs = websocket::stream<ssl::stream<tcp::socket>>;

// Closes `sock` from the executor when `ctx` ends, while the guard lives: the waits of a
// WebSocket (and of TLS under it) end with the socket, whatever the operation.
class CloseOnDone {
 public:
  CloseOnDone(const core::Context& ctx, const asio::any_io_executor& ex, tcp::socket& sock)
      : alive_(std::make_shared<bool>(true)) {
    if (NeverEnds(ctx)) return;
    reg_ = ctx.OnDone([alive = alive_, ex, s = &sock] {
      asio::post(ex, [alive, s] {
        if (!*alive) return;
        boost::system::error_code ec;
        s->close(ec);
      });
    });
  }
  CloseOnDone(const CloseOnDone&) = delete;
  CloseOnDone& operator=(const CloseOnDone&) = delete;
  ~CloseOnDone() {
    reg_.Reset();
    *alive_ = false;
  }

 private:
  std::shared_ptr<bool> alive_;  // touched only on the executor
  core::Registration reg_;
};

std::string IoErrorText(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == websocket::error::closed) return "EOF";
  if (ec.category() == asio::error::get_system_category() || ec.category() == asio::error::get_misc_category())
    return core::ErrorText(ec);
  return ec.message();
}

Multiaddr WithWs(const tcp::endpoint& ep) { return TcpMultiaddr(ep).Encapsulate(*Component::New("ws")); }
Multiaddr WithTlsWs(const tcp::endpoint& ep) {
  return TcpMultiaddr(ep).Encapsulate(*Component::New("tls")).Encapsulate(*Component::New("ws"));
}

// The connection's bytes over binary WebSocket messages. Reads take messages in pieces;
// each write is one message. CloseWrite sends the close frame (the peer then reads the
// end), after a write still running.
template <class Ws>
class WsStream : public ByteStream {
 public:
  WsStream(asio::any_io_executor ex, std::shared_ptr<Ws> ws) : ex_(std::move(ex)), ws_(std::move(ws)) {}
  ~WsStream() override { Close(); }

  asio::awaitable<core::Result<Bytes>> Read(core::Context ctx, std::size_t max) override {
    if (closed_) co_return core::Fail("use of closed network connection");
    if (eof_) co_return Bytes{};
    if (buf_.empty()) buf_.resize(kChunk);
    const std::size_t want = std::min(max, buf_.size());
    if (auto err = ctx.Err()) co_return core::Fail(*err);
    CloseOnDone guard(ctx, ex_, beast::get_lowest_layer(*ws_));
    // Empty messages carry nothing: wait for the next one.
    while (true) {
      auto r = co_await ws_->async_read_some(asio::buffer(buf_.data(), want), kTuple);
      boost::system::error_code ec = std::get<0>(r);
      std::size_t n = std::get<1>(r);
      if (auto err = ctx.Err()) co_return core::Fail(*err);
      if (ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        eof_ = true;
        co_return Bytes{};
      }
      if (ec) co_return core::Fail(IoErrorText(ec));
      if (n > 0) co_return Bytes(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }

  asio::awaitable<core::Status> Write(core::Context ctx, ByteView data) override {
    if (closed_ || write_closed_) co_return core::Fail("use of closed network connection");
    if (data.empty()) co_return core::Status{};
    if (auto err = ctx.Err()) co_return core::Fail(*err);
    boost::system::error_code ec;
    {
      CloseOnDone guard(ctx, ex_, beast::get_lowest_layer(*ws_));
      writing_ = true;
      auto r = co_await ws_->async_write(asio::buffer(data.data(), data.size()), kTuple);
      writing_ = false;
      ec = std::get<0>(r);
    }
    if (close_pending_) SendClose();
    if (auto err = ctx.Err()) co_return core::Fail(*err);
    if (ec) co_return core::Fail(IoErrorText(ec));
    co_return core::Status{};
  }

  void CloseWrite() override {
    if (closed_ || write_closed_) return;
    write_closed_ = true;
    if (writing_) {
      close_pending_ = true;
      return;
    }
    SendClose();
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws_).close(ec);
  }

 private:
  void SendClose() {
    close_pending_ = false;
    if (closed_) return;
    asio::co_spawn(ex_, CloseFrame(ws_), asio::detached);
  }
  // Owns the WebSocket until the close frame is out (the stream may be gone by then).
  static asio::awaitable<void> CloseFrame(std::shared_ptr<Ws> ws) {
    co_await ws->async_close(websocket::close_code::normal, kTuple);
  }

  asio::any_io_executor ex_;
  std::shared_ptr<Ws> ws_;
  Bytes buf_;
  bool eof_ = false;
  bool closed_ = false;
  bool write_closed_ = false;
  bool writing_ = false;
  bool close_pending_ = false;
};

template <class Ws>
void Configure(Ws& ws) {
  // Time limits come from the caller's context, and yamux keeps the connection alive.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = websocket::stream_base::none();
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.binary(true);
  ws.auto_fragment(false);
  ws.read_message_max(kMaxMessage);
}

// The WebSocket opening handshake as the client. The server's reply is read into the
// stream's fixed buffer: headers beyond it fail the handshake.
template <class Ws>
asio::awaitable<core::Status> ClientHandshake(core::Context ctx, asio::any_io_executor ex, Ws& ws,
                                              std::string host) {
  if (auto err = ctx.Err()) co_return core::Fail("websocket handshake: " + err->Text());
  websocket::response_type res;
  boost::system::error_code ec;
  {
    CloseOnDone guard(ctx, ex, beast::get_lowest_layer(ws));
    auto r = co_await ws.async_handshake(res, host, "/", kTuple);
    ec = std::get<0>(r);
  }
  if (auto err = ctx.Err()) co_return core::Fail("websocket handshake: " + err->Text());
  if (!ec) co_return core::Status{};
  if (ec == websocket::error::upgrade_declined) {
    std::string reason(res.reason());
    if (reason.empty()) reason = std::string(beast::http::obsolete_reason(res.result()));
    co_return core::Fail(fmt::format("websocket handshake: HTTP {} {}", res.result_int(), reason));
  }
  if (ec.category() == beast::http::make_error_code(beast::http::error::bad_version).category())
    co_return core::Fail("websocket handshake: bad HTTP reply: " + ec.message());
  co_return core::Fail("websocket handshake: " + IoErrorText(ec));
}

// The words of a failed TLS handshake: a certificate that does not verify, an alert
// from the server, or the connection failing under TLS (the socket layer's form).
std::string TlsErrorText(SSL* ssl, const tcp::socket& sock, const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "tls: EOF during the handshake";
  if (ec.category() != asio::error::get_ssl_category()) {
    boost::system::error_code e2;
    auto local = sock.local_endpoint(e2);
    auto remote = sock.remote_endpoint(e2);
    if (e2) return "tls: " + core::ErrorText(ec);
    return core::OpErrorText("read", remote.address().is_v4() ? "tcp4" : "tcp6", local, remote,
                             core::ErrorText(ec));
  }
  return core::TlsFailureText(ssl, ec);
}

std::string HostHeader(const WsTarget& t) {
  const auto port = t.endpoint.port();
  if (!t.server_name.empty()) return core::JoinHostPort(t.server_name, port);
  return core::JoinHostPort(core::Unmap(t.endpoint.address()).to_string(), port);
}

asio::awaitable<core::Result<tcp::socket>> Connect(core::Context ctx, asio::any_io_executor ex, tcp::endpoint remote) {
  const char* net = remote.address().is_v4() ? "tcp4" : "tcp6";
  tcp::socket s(ex);
  boost::system::error_code ec;
  s.open(remote.protocol(), ec);
  if (ec)
    co_return core::Fail(
        core::OpErrorText("dial", net, "", core::EndpointText(remote), core::SyscallErrorText("socket", ec)));
  if (auto err = ctx.Err()) co_return core::Fail(*err);
  boost::system::error_code cec;
  {
    CloseOnDone guard(ctx, ex, s);
    auto r = co_await s.async_connect(remote, kTuple);
    cec = std::get<0>(r);
  }
  if (auto err = ctx.Err()) co_return core::Fail(*err);
  if (cec)
    co_return core::Fail(
        core::OpErrorText("dial", net, "", core::EndpointText(remote), core::SyscallErrorText("connect", cec)));
  s.set_option(tcp::no_delay(true), ec);
  co_return std::move(s);
}

// ---- listening ----

}  // namespace

// The server side of secure WebSocket: one OpenSSL context, shared by the listeners and
// their inbound connections (it lives as long as the last of them).
struct WsServerTls {
  ssl::context ctx{ssl::context::tls_server};
};

namespace {

class WsInbound : public InboundConn {
 public:
  // `tls` set: a secure WebSocket (TLS first).
  WsInbound(asio::any_io_executor ex, tcp::socket s, std::shared_ptr<const Upgrader> up,
            std::shared_ptr<WsServerTls> tls)
      : ex_(std::move(ex)), s_(std::move(s)), up_(std::move(up)), tls_(std::move(tls)) {
    boost::system::error_code ec;
    remote_ = tls_ ? WithTlsWs(s_.remote_endpoint(ec)) : WithWs(s_.remote_endpoint(ec));
    local_ = tls_ ? WithTlsWs(s_.local_endpoint(ec)) : WithWs(s_.local_endpoint(ec));
  }
  const multiformats::Multiaddr& RemoteAddr() const override { return remote_; }

  // The TLS handshake (secure only), the opening handshake (the request is read into a
  // fixed buffer), then the upgrade; all bounded by `ctx`.
  asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> Upgrade(core::Context ctx) override {
    if (!tls_) co_return co_await Accept(std::move(ctx), std::make_shared<PlainWs>(std::move(s_)));
    auto ws = std::make_shared<SecureWs>(std::move(s_), tls_->ctx);
    if (auto err = ctx.Err()) co_return core::Fail("tls: " + err->Text());
    boost::system::error_code ec;
    {
      // No time limit of its own: the handshake is a part of the inbound upgrade, whose
      // context the host bounds as a whole (a healthy client needs a few round trips).
      // A client that stalls is cut off there at the latest; one that sends garbage
      // fails at its first bytes. Either way the socket closes with `ws`.
      CloseOnDone guard(ctx, ex_, beast::get_lowest_layer(*ws));
      auto r = co_await ws->next_layer().async_handshake(ssl::stream_base::server, kTuple);
      ec = std::get<0>(r);
    }
    if (auto err = ctx.Err()) co_return core::Fail("tls: " + err->Text());
    if (ec)
      co_return core::Fail(
          TlsErrorText(ws->next_layer().native_handle(), beast::get_lowest_layer(*ws), ec));
    co_return co_await Accept(std::move(ctx), std::move(ws));
  }
  void Close() override {
    boost::system::error_code ec;
    s_.close(ec);
  }

 private:
  template <class Ws>
  asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> Accept(core::Context ctx, std::shared_ptr<Ws> ws) {
    Configure(*ws);
    if (auto err = ctx.Err()) co_return core::Fail(*err);
    boost::system::error_code ec;
    {
      CloseOnDone guard(ctx, ex_, beast::get_lowest_layer(*ws));
      auto r = co_await ws->async_accept(kTuple);
      ec = std::get<0>(r);
    }
    if (auto err = ctx.Err()) co_return core::Fail("websocket handshake: " + err->Text());
    if (ec) {
      boost::system::error_code e2;
      beast::get_lowest_layer(*ws).close(e2);
      co_return core::Fail("websocket handshake: " + IoErrorText(ec));
    }
    RawConn raw{std::make_unique<WsStream<Ws>>(ex_, std::move(ws)), local_, remote_};
    co_return co_await up_->Upgrade(std::move(ctx), std::move(raw), false, std::nullopt);
  }

  asio::any_io_executor ex_;
  tcp::socket s_;
  std::shared_ptr<const Upgrader> up_;
  std::shared_ptr<WsServerTls> tls_;
  Multiaddr remote_, local_;
};

class WsListener : public Listener {
 public:
  WsListener(asio::any_io_executor ex, std::unique_ptr<tcp::acceptor> acc, std::shared_ptr<const Upgrader> up,
             std::shared_ptr<WsServerTls> tls)
      : ex_(std::move(ex)), acc_(std::move(acc)), up_(std::move(up)), tls_(std::move(tls)) {
    boost::system::error_code ec;
    addr_ = tls_ ? WithTlsWs(acc_->local_endpoint(ec)) : WithWs(acc_->local_endpoint(ec));
  }
  ~WsListener() override { Close(); }

  asio::awaitable<core::Result<std::unique_ptr<InboundConn>>> Accept() override {
    auto r = co_await acc_->async_accept(kTuple);
    auto ec = std::get<0>(r);
    if (closed_ || ec == asio::error::operation_aborted || !acc_->is_open()) {
      closed_ = true;
      co_return core::Fail("listener closed");
    }
    if (ec) co_return core::Fail(core::ErrorText(ec));
    tcp::socket s = std::move(std::get<1>(r));
    s.set_option(tcp::no_delay(true), ec);
    co_return std::unique_ptr<InboundConn>(std::make_unique<WsInbound>(ex_, std::move(s), up_, tls_));
  }
  multiformats::Multiaddr Addr() const override { return addr_; }
  void Close() override {
    closed_ = true;
    boost::system::error_code ec;
    acc_->close(ec);
  }
  bool Closed() const override { return closed_; }

 private:
  asio::any_io_executor ex_;
  std::unique_ptr<tcp::acceptor> acc_;
  std::shared_ptr<const Upgrader> up_;
  std::shared_ptr<WsServerTls> tls_;
  Multiaddr addr_;
  bool closed_ = false;
};

}  // namespace

std::optional<WsTarget> WsTargetOf(const Multiaddr& addr) {
  const auto& comps = addr.Components();
  if (comps.size() < 3) return std::nullopt;
  auto ep = TcpEndpointOf(Multiaddr::FromComponents({comps[0], comps[1]}));
  if (!ep) return std::nullopt;
  WsTarget t{*ep, false, {}};
  const std::size_t rest = comps.size() - 2;
  auto code = [&](std::size_t i) { return comps[2 + i].Code(); };
  if (rest == 1 && code(0) == multiformats::P_WS) return t;
  t.secure = true;
  if (rest == 1 && code(0) == multiformats::P_WSS) return t;
  if (rest == 2 && code(0) == multiformats::P_TLS && code(1) == multiformats::P_WS) return t;
  if (rest == 3 && code(0) == multiformats::P_TLS && code(1) == multiformats::P_SNI && code(2) == multiformats::P_WS) {
    t.server_name = comps[3].Value();
    if (t.server_name.empty()) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

struct WebSocketTransport::Tls {
  ssl::context ctx{ssl::context::tls_client};
};

WebSocketTransport::WebSocketTransport(asio::any_io_executor ex, std::shared_ptr<const Upgrader> upgrader)
    : ex_(std::move(ex)), upgrader_(std::move(upgrader)) {}

WebSocketTransport::~WebSocketTransport() = default;

bool WebSocketTransport::CanDial(const Multiaddr& addr) const { return WsTargetOf(addr).has_value(); }

bool WebSocketTransport::CanListen(const Multiaddr& addr) const {
  auto t = WsTargetOf(addr);
  return t && t->server_name.empty();
}

core::Status WebSocketTransport::SetServerCert(const WsServerCert& cert) {
  auto t = std::make_shared<WsServerTls>();
  SSL_CTX* c = t->ctx.native_handle();
  // OpenSSL's server defaults (suites, groups, no client-initiated renegotiation), with
  // the oldest protocol versions cut off as on the dialling side.
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // The failing call's reason, and an empty error queue on this thread afterwards.
  auto fail = [](std::string what, const boost::system::error_code& ec) {
    std::string reason = ec ? ec.message() : std::string();
    if (reason.empty()) {
      char buf[256];
      ERR_error_string_n(ERR_peek_last_error(), buf, sizeof buf);
      reason = buf;
    }
    ERR_clear_error();
    return core::Fail("secure WebSocket certificate: " + what + ": " + reason);
  };
  boost::system::error_code ec;
  // No pass phrase: an encrypted key fails at once (OpenSSL would otherwise ask for one
  // on the terminal).
  t->ctx.set_password_callback([](std::size_t, ssl::context::password_purpose) { return std::string(); }, ec);
  t->ctx.use_certificate_chain(asio::buffer(cert.chain_pem), ec);
  if (ec) return fail("chain", ec);
  t->ctx.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem, ec);
  if (ec) return fail("key", ec);
  if (SSL_CTX_check_private_key(c) != 1) return fail("the key does not belong to the certificate", {});
  ERR_clear_error();
  server_tls_ = std::move(t);
  return {};
}

asio::awaitable<core::Result<WebSocketTransport::Tls*>> WebSocketTransport::TlsContext(core::Context ctx) {
  if (tls_) co_return tls_.get();
  // Reading the CA bundle is file I/O: off the I/O threads, once per process.
  // The pool's thread keeps no OpenSSL state (the error queue of the load) afterwards.
  auto roots = co_await core::RunBlocking(ctx, [] {
    X509_STORE* s = core::TrustedRoots();
    OPENSSL_thread_stop();
    return s;
  });
  if (!roots) co_return core::Fail(roots.error());
  if (!*roots) co_return core::Fail("tls: cannot load the system's trusted roots");
  if (tls_) co_return tls_.get();  // another dial made it meanwhile
  auto t = std::make_unique<Tls>();
  SSL_CTX_set1_cert_store(t->ctx.native_handle(), *roots);
  t->ctx.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(t->ctx.native_handle(), TLS1_2_VERSION);
  tls_ = std::move(t);
  co_return tls_.get();
}

asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> WebSocketTransport::Dial(core::Context ctx, Multiaddr addr,
                                                                               multiformats::PeerId expected) {
  auto target = WsTargetOf(addr);
  if (!target) co_return core::Fail(std::string(kNoTransport));
  Tls* tls = nullptr;
  if (target->secure) {
    auto t = co_await TlsContext(ctx);
    if (!t) co_return core::Fail(t.error());
    tls = *t;
  }
  auto sock = co_await Connect(ctx, ex_, target->endpoint);
  if (!sock) co_return core::Fail(sock.error());
  boost::system::error_code ec;
  Multiaddr local = WithWs(sock->local_endpoint(ec));
  const std::string host = HostHeader(*target);
  std::unique_ptr<ByteStream> stream;

  if (!tls) {
    auto ws = std::make_shared<PlainWs>(std::move(*sock));
    Configure(*ws);
    auto st = co_await ClientHandshake(ctx, ex_, *ws, host);
    if (!st) co_return core::Fail(st.error());
    stream = std::make_unique<WsStream<PlainWs>>(ex_, std::move(ws));
  } else {
    auto ws = std::make_shared<SecureWs>(std::move(*sock), tls->ctx);
    Configure(*ws);
    SSL* ssl_handle = ws->next_layer().native_handle();
    if (!target->server_name.empty()) {
      // The name goes out as SNI (unless it is an address literal, which SNI cannot
      // carry) and must be among the certificate's names.
      boost::system::error_code lit;
      asio::ip::make_address(target->server_name, lit);
      if (lit) SSL_set_tlsext_host_name(ssl_handle, target->server_name.c_str());
      SSL_set_hostflags(ssl_handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(ssl_handle, target->server_name.c_str()) != 1)
        co_return core::Fail("tls: bad server name " + target->server_name);
    } else {
      const std::string ip = core::Unmap(target->endpoint.address()).to_string();
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), ip.c_str()) != 1)
        co_return core::Fail("tls: bad server address " + ip);
    }
    if (auto err = ctx.Err()) co_return core::Fail("tls: " + err->Text());
    boost::system::error_code hec;
    {
      CloseOnDone guard(ctx, ex_, beast::get_lowest_layer(*ws));
      auto r = co_await ws->next_layer().async_handshake(ssl::stream_base::client, kTuple);
      hec = std::get<0>(r);
    }
    if (auto err = ctx.Err()) co_return core::Fail("tls: " + err->Text());
    if (hec) co_return core::Fail(TlsErrorText(ssl_handle, beast::get_lowest_layer(*ws), hec));
    auto st = co_await ClientHandshake(ctx, ex_, *ws, host);
    if (!st) co_return core::Fail(st.error());
    stream = std::make_unique<WsStream<SecureWs>>(ex_, std::move(ws));
  }
  RawConn raw{std::move(stream), std::move(local), addr};
  co_return co_await upgrader_->Upgrade(ctx, std::move(raw), true, std::move(expected));
}

core::Result<std::shared_ptr<Listener>> WebSocketTransport::Listen(const Multiaddr& addr) {
  auto t = WsTargetOf(addr);
  if (!t || !t->server_name.empty()) return core::Fail("no transport for listen address " + addr.String());
  if (t->secure && !server_tls_) return core::Fail("no certificate for secure WebSocket listen address " + addr.String());
  const tcp::endpoint ep = t->endpoint;
  auto acc = std::make_unique<tcp::acceptor>(ex_);
  boost::system::error_code ec;
  const char* net = ep.address().is_v4() ? "tcp4" : "tcp6";
  std::string_view step = "socket";
  acc->open(ep.protocol(), ec);
  if (!ec) {
    step = "setsockopt";
    acc->set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec && ep.address().is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
  if (!ec) {
    step = "bind";
    acc->bind(ep, ec);
  }
  if (!ec) {
    step = "listen";
    acc->listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec)
    return core::Fail(core::OpErrorText("listen", net, core::EndpointText(ep), {}, core::SyscallErrorText(step, ec)));
  return std::shared_ptr<Listener>(
      std::make_shared<WsListener>(ex_, std::move(acc), upgrader_, t->secure ? server_tls_ : nullptr));
}

core::Result<WsServerCert> WsServerCert::FromFiles(const std::string& chain_file, const std::string& key_file) {
  WsServerCert out;
  for (auto [path, dst] : {std::pair{&chain_file, &out.chain_pem}, std::pair{&key_file, &out.key_pem}}) {
    std::FILE* f = std::fopen(path->c_str(), "rb");
    if (!f) return core::Fail(fmt::format("open {}: {}", *path, std::strerror(errno)));
    char buf[4096];
    std::size_t n = 0;
    // A PEM chain is a few KiB; anything near this bound is not one.
    constexpr std::size_t kMaxPem = 1 << 20;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && dst->size() <= kMaxPem) dst->append(buf, n);
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) return core::Fail(fmt::format("read {}: I/O error", *path));
    if (dst->size() > kMaxPem) return core::Fail(fmt::format("read {}: larger than 1 MiB", *path));
  }
  return out;
}

}  // namespace p2p
