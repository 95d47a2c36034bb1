/*
 * Turns TCP multiaddrs into sockets and sockets into upgraded, muxed connections, in both
 * directions. Listen records the endpoint it really bound in bound_, and DialSocket consults that
 * list to leave from a listening port, so a listener must exist before the dials that are to share
 * its port. Both directions meet in MakeRaw, which wraps the socket with its two addresses for the
 * Upgrader. An accepted socket first waits in a TcpInbound until its Upgrade is called, so
 * accepting runs no handshake.
 */
#include "p2p/transport/tcp.hpp"

#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/asio.hpp"
#include "core/net.hpp"
#include "netroute/netroute.hpp"
#include "p2p/transport/ipaddr.hpp"

namespace p2p {
namespace asio = boost::asio;

namespace {

// Completes with the error code as a value instead of throwing it, which lets the coroutines below
// pass on errors as results.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Largest read from a socket at once.
constexpr std::size_t kSocketChunk = 16 * 1024;

core::Error StreamError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return core::Error("EOF");
  return core::Error(core::ErrorText(ec));
}

// "<op> <net> [<local>->]<remote>: <syscall>: <cause>", the socket layer's form of a
// failed dial.
std::string DialErrorText(std::string_view net, const tcp::endpoint* local, const tcp::endpoint& remote,
                          std::string_view syscall, const boost::system::error_code& ec) {
  return core::OpErrorText("dial", net, local ? core::EndpointText(*local) : std::string(), core::EndpointText(remote),
                           core::SyscallErrorText(syscall, ec));
}

// The socket options of a port shared between a listener and outgoing connections.
boost::system::error_code SetReuse(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return ec;
  // SO_REUSEPORT is set through the native handle and must be on before bind. Listen sets the same
  // two options on the acceptor, because the system shares a port only between sockets that all
  // ask for it.
  int one = 1;
  if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return {errno, boost::system::system_category()};
  return {};
}

// A connected socket as a byte stream. The end of the stream reads as empty; errors as
// the lower-case system message ("connection reset by peer").
class TcpStream : public ByteStream {
 public:
  TcpStream(asio::any_io_executor ex, tcp::socket s) : ex_(std::move(ex)), s_(std::move(s)) {}
  ~TcpStream() override { Close(); }

  // One Read at a time, since all share buf_. A call returns what has arrived, at most 16384 bytes
  // even for a larger `max`. Keep `max` above zero: an empty result means end of stream.
  asio::awaitable<core::Result<Bytes>> Read(core::Context ctx, std::size_t max) override {
    // One buffer per socket for the wait; the caller gets just the bytes read.
    if (buf_.empty()) buf_.resize(kSocketChunk);
    auto buf = asio::buffer(buf_.data(), std::min(max, buf_.size()));
    boost::system::error_code ec;
    std::size_t n = 0;
    if (NeverEnds(ctx)) {
      auto r = co_await s_.async_read_some(buf, kTuple);
      ec = std::get<0>(r);
      n = std::get<1>(r);
    } else {
      if (auto err = ctx.Err()) co_return core::Fail(*err);
      core::ContextCancellation cc(ctx, ex_);
      auto r = co_await s_.async_read_some(buf, cc.Bind(kTuple));
      ec = std::get<0>(r);
      n = std::get<1>(r);
      // Asked again after the wait, so that a cancelled read reports the context's error and not
      // "operation aborted". The context's end wins even over a read that succeeded.
      if (auto err = ctx.Err()) co_return core::Fail(*err);
    }
    if (ec == asio::error::eof) co_return Bytes{};
    if (ec) co_return core::Fail(StreamError(ec));
    co_return Bytes(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
  }

  // Sends the whole view or fails, so `data` must stay valid until the call ends. After an error
  // or an ended context part of the data may already be out, and the stream can't be continued at
  // a known position.
  asio::awaitable<core::Status> Write(core::Context ctx, ByteView data) override {
    if (data.empty()) co_return core::Status{};
    boost::system::error_code ec;
    if (NeverEnds(ctx)) {
      auto r = co_await asio::async_write(s_, asio::buffer(data.data(), data.size()), kTuple);
      ec = std::get<0>(r);
    } else {
      if (auto err = ctx.Err()) co_return core::Fail(*err);
      core::ContextCancellation cc(ctx, ex_);
      auto r = co_await asio::async_write(s_, asio::buffer(data.data(), data.size()), cc.Bind(kTuple));
      ec = std::get<0>(r);
      if (auto err = ctx.Err()) co_return core::Fail(*err);
    }
    if (ec) co_return core::Fail(StreamError(ec));
    co_return core::Status{};
  }

  // Tells the peer that no more data comes, while reading goes on. An error is ignored, because
  // the connection may already be gone.
  void CloseWrite() override {
    boost::system::error_code ec;
    s_.shutdown(tcp::socket::shutdown_send, ec);
  }

  void Close() override {
    boost::system::error_code ec;
    // Makes a second Close harmless, such as the destructor's after an explicit one, and covers a
    // socket that was moved away.
    if (!s_.is_open()) return;
    s_.shutdown(tcp::socket::shutdown_both, ec);
    s_.close(ec);
  }

 private:
  asio::any_io_executor ex_;
  tcp::socket s_;
  Bytes buf_;
};

RawConn MakeRaw(asio::any_io_executor ex, tcp::socket s) {
  boost::system::error_code ec;
  auto local = s.local_endpoint(ec);
  auto remote = s.remote_endpoint(ec);
  return RawConn{std::make_unique<TcpStream>(std::move(ex), std::move(s)), TcpMultiaddr(local), TcpMultiaddr(remote)};
}

// An accepted socket before its handshake. The remote address is stored at construction, so
// RemoteAddr still answers after the socket has been moved out or closed.
class TcpInbound : public InboundConn {
 public:
  TcpInbound(asio::any_io_executor ex, tcp::socket s, std::shared_ptr<const Upgrader> up)
      : ex_(std::move(ex)), s_(std::move(s)), up_(std::move(up)) {
    boost::system::error_code ec;
    remote_ = TcpMultiaddr(s_.remote_endpoint(ec));
    // As on dialled sockets: the handshakes' small writes leave at once instead of
    // waiting for the peer's (delayed) acknowledgement.
    s_.set_option(tcp::no_delay(true), ec);
  }
  const multiformats::Multiaddr& RemoteAddr() const override { return remote_; }
  asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> Upgrade(core::Context ctx) override {
    // Moves the socket out, so Upgrade works once, and Close afterwards no longer touches the
    // connection. We are the accepting side (false) and can't know beforehand who calls, hence no
    // expected peer; Dial passes true and a peer id.
    co_return co_await up_->Upgrade(std::move(ctx), MakeRaw(ex_, std::move(s_)), false, std::nullopt);
  }
  void Close() override {
    boost::system::error_code ec;
    s_.close(ec);
  }

 private:
  asio::any_io_executor ex_;
  tcp::socket s_;
  std::shared_ptr<const Upgrader> up_;
  multiformats::Multiaddr remote_;
};

class TcpListener : public Listener {
 public:
  TcpListener(asio::any_io_executor ex, std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<const Upgrader> up)
      : ex_(std::move(ex)), acc_(std::move(acc)), up_(std::move(up)) {
    boost::system::error_code ec;
    // Asked of the acceptor, so a listener opened on port 0 reports the port the system chose, and
    // keeps reporting it once closed.
    addr_ = TcpMultiaddr(acc_->local_endpoint(ec));
  }
  ~TcpListener() override { Close(); }

  asio::awaitable<core::Result<std::unique_ptr<InboundConn>>> Accept() override {
    auto r = co_await acc_->async_accept(kTuple);
    auto ec = std::get<0>(r);
    // Close makes a waiting accept end with operation_aborted, and all forms of closing give the
    // one error "listener closed". Other errors leave closed_ false, so the caller can tell a
    // failed accept from a finished listener.
    if (closed_ || ec == asio::error::operation_aborted || !acc_->is_open()) {
      closed_ = true;
      co_return core::Fail("listener closed");
    }
    if (ec) co_return core::Fail(core::ErrorText(ec));
    co_return std::unique_ptr<InboundConn>(std::make_unique<TcpInbound>(ex_, std::move(std::get<1>(r)), up_));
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
  std::shared_ptr<tcp::acceptor> acc_;
  std::shared_ptr<const Upgrader> up_;
  multiformats::Multiaddr addr_;
  bool closed_ = false;
};

}  // namespace

std::optional<tcp::endpoint> TcpEndpointOf(const multiformats::Multiaddr& addr) {
  if (addr.Components().size() != 2) return std::nullopt;
  auto ip = IpPortOf(addr, multiformats::P_TCP);
  if (!ip) return std::nullopt;
  return tcp::endpoint(ip->first, ip->second);
}

multiformats::Multiaddr TcpMultiaddr(const tcp::endpoint& ep) {
  return multiformats::Multiaddr::FromComponents(IpPortComponents(ep.address(), ep.port(), multiformats::P_TCP));
}

TcpTransport::TcpTransport(asio::any_io_executor ex, std::shared_ptr<const Upgrader> upgrader)
    : ex_(std::move(ex)), upgrader_(std::move(upgrader)) {}

bool TcpTransport::CanDial(const multiformats::Multiaddr& addr) const { return TcpEndpointOf(addr).has_value(); }

bool TcpTransport::CanListen(const multiformats::Multiaddr& addr) const { return TcpEndpointOf(addr).has_value(); }

core::Result<std::shared_ptr<Listener>> TcpTransport::Listen(const multiformats::Multiaddr& addr) {
  auto ep = TcpEndpointOf(addr);
  if (!ep) return core::Fail(fmt::format("no transport for listen address {}", addr.String()));
  auto acc = std::make_shared<tcp::acceptor>(ex_);
  boost::system::error_code ec;
  const char* net = ep->address().is_v4() ? "tcp4" : "tcp6";
  // Names the system call for the error text. Each step below runs only while `ec` is clear, so
  // the first failure keeps its own name: a port in use gives "bind".
  std::string_view step = "socket";
  acc->open(ep->protocol(), ec);
  if (!ec) {
    step = "setsockopt";
    acc->set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    int one = 1;
    if (::setsockopt(acc->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      ec = {errno, boost::system::system_category()};
  }
  if (!ec && ep->address().is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
  if (!ec) {
    step = "bind";
    acc->bind(*ep, ec);
  }
  if (!ec) {
    step = "listen";
    acc->listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec)
    return core::Fail(core::OpErrorText("listen", net, core::EndpointText(*ep), {}, core::SyscallErrorText(step, ec)));
  // The bound endpoint and not *ep: with port 0 requested, only the acceptor knows the port that
  // later dials can leave from.
  bound_.push_back(acc->local_endpoint(ec));
  return std::shared_ptr<Listener>(std::make_shared<TcpListener>(ex_, std::move(acc), upgrader_));
}

asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> TcpTransport::Dial(core::Context ctx,
                                                                         multiformats::Multiaddr addr,
                                                                         multiformats::PeerId expected) {
  auto ep = TcpEndpointOf(addr);
  if (!ep) co_return core::Fail(std::string(kNoTransport));
  auto sock = co_await DialSocket(ctx, *ep);
  if (!sock) co_return core::Fail(sock.error());
  // The expected peer id goes into the handshake, and the one context bounds both the connect and
  // the upgrade.
  co_return co_await upgrader_->Upgrade(ctx, MakeRaw(ex_, std::move(*sock)), true, std::move(expected));
}

asio::awaitable<core::Result<tcp::socket>> TcpTransport::DialSocket(core::Context ctx, tcp::endpoint remote) {
  remote = tcp::endpoint(core::Unmap(remote.address()), remote.port());
  // A listener of the destination's family lends its port.
  std::optional<tcp::endpoint> local;
  for (const auto& b : bound_) {
    if (b.address().is_v4() != remote.address().is_v4()) continue;
    auto route = netroute::udpNetroute().PreferredSrc(remote.address());
    if (!route) break;
    auto src = core::Unmap(*route);
    if (!b.address().is_unspecified() && b.address() != src) break;
    if (src.is_v4() != remote.address().is_v4()) break;
    local = tcp::endpoint(src, b.port());
    break;
  }
  if (local) {
    // Stays clear when the options or the bind fail before connect, so those cases also go on to
    // the ordinary dial.
    boost::system::error_code why;
    auto r = co_await DialFrom(ctx, &*local, remote, &why);
    // The peer itself refused or the time is up: an ordinary dial would fare no better.
    // Anything else (the port pair is taken, the address is gone) is worth one more try.
    if (r || ctx.Err() || why == asio::error::connection_refused || why == asio::error::timed_out) co_return r;
  }
  co_return co_await DialFrom(ctx, nullptr, remote, nullptr);
}

// One connect attempt, from `local` if given, else from an address and port the system picks. The
// socket is a local variable, so every failed return closes it.
asio::awaitable<core::Result<tcp::socket>> TcpTransport::DialFrom(core::Context ctx, const tcp::endpoint* local,
                                                                  tcp::endpoint remote, boost::system::error_code* why) {
  const char* net = remote.address().is_v4() ? "tcp4" : "tcp6";
  tcp::socket s(ex_);
  boost::system::error_code ec;
  s.open(remote.protocol(), ec);
  if (ec) co_return core::Fail(DialErrorText(net, local, remote, "socket", ec));
  if (local) {
    // Must come before bind, or the port held by the listener is refused. A failure of the options
    // is reported under "bind" too.
    ec = SetReuse(s);
    if (!ec) s.bind(*local, ec);
    if (ec) co_return core::Fail(DialErrorText(net, local, remote, "bind", ec));
  }
  if (auto err = ctx.Err()) co_return core::Fail(*err);
  core::ContextCancellation cc(ctx, ex_);
  auto cec_res = co_await s.async_connect(remote, cc.Bind(asio::as_tuple(asio::use_awaitable)));
  auto cec = std::move(std::get<0>(cec_res));
  // The context's error goes before the connect's, and a connection made just as the context ended
  // is dropped. `why` stays clear then, which is why DialSocket asks the context as well.
  if (auto err = ctx.Err()) co_return core::Fail(*err);
  if (cec) {
    if (why) *why = cec;
    co_return core::Fail(DialErrorText(net, local, remote, "connect", cec));
  }
  s.set_option(tcp::no_delay(true), ec);
  co_return std::move(s);
}

}  // namespace p2p
