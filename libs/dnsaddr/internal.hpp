#pragma once
// Pieces shared by the files of this library; not for other users.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "dnsaddr/conn.hpp"

namespace logging {
class Logger;
}

namespace dnsaddr::detail {

// The logger "dnsaddr".
logging::Logger& Log();

template <class T>
struct BlockingWaitState {
  explicit BlockingWaitState(boost::asio::any_io_executor ex) : chan(std::move(ex), 2) {}
  std::mutex mu;
  std::optional<T> value;
  // One message from each side (the call, the context's end); buffered, so no wake-up is
  // lost whichever comes first.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> chan;
};

template <class T>
boost::asio::awaitable<core::Result<T>> WaitBlocking(core::Context ctx, std::shared_ptr<BlockingWaitState<T>> st) {
  namespace asio = boost::asio;
  auto reg = ctx.OnDone([st] { st->chan.try_send(boost::system::error_code{}); });
  co_await st->chan.async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lk(st->mu);
  if (st->value) co_return std::move(*st->value);
  co_return std::unexpected(ctx.Err().value_or(core::ErrCanceled()));
}

// Runs `fn` in core::BlockingPool() and waits for it or for the end of `ctx`, whichever
// comes first. A blocking call cannot be cancelled: when the context ends first, the
// call runs on and its result is dropped. Not a coroutine itself (GCC 12 mishandles
// moving a coroutine's by-value callable into a capture); pass a named callable.
template <class T>
boost::asio::awaitable<core::Result<T>> RunBlockingUntil(core::Context ctx, std::function<T()> fn) {
  auto st = std::make_shared<BlockingWaitState<T>>(core::BlockingPool().get_executor());
  if (!ctx.Done()) {
    boost::asio::post(core::BlockingPool(), [st, fn = std::move(fn)] {
      T v = fn();
      {
        std::lock_guard lk(st->mu);
        st->value = std::move(v);
      }
      st->chan.try_send(boost::system::error_code{});
    });
  }
  return WaitBlocking<T>(std::move(ctx), std::move(st));
}

// Splits "host:port" / "[v6]:port"; fails on a missing or bad port.
core::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view hostport);

// Opens a TCP connection to `hostport` under `ctx` (deadline and cancellation). A host
// name is resolved by the host's ordinary resolver. Errors read like
// "dial tcp 1.2.3.4:853: connect: connection refused" or "dial tcp ...: i/o timeout".
boost::asio::awaitable<core::Result<boost::asio::ip::tcp::socket>> DialTCP(core::Context ctx,
                                                                           std::string hostport);

// A TLS client connection over `sock` that verifies the certificate against the system's
// trusted roots (SSL_CERT_FILE / SSL_CERT_DIR honoured) and requires it to name the IP
// address `verify_ip`. The handshake runs at first use, under that call's context.
core::Result<std::unique_ptr<Conn>> NewDotConn(boost::asio::ip::tcp::socket sock, const std::string& verify_ip);

// A DNS-over-HTTPS connection for `entry` ("host:port" or a whole http(s) URL): writes are
// collected; the first read posts them (without the two-byte length prefix) to
// "https://ENTRY/dns-query" and then yields the framed answer.
std::unique_ptr<Conn> NewDohConn(std::string entry);

// A plain TCP connection (used to reach name servers directly in tests).
std::unique_ptr<Conn> NewTcpConn(boost::asio::ip::tcp::socket sock);

// Text of a failed socket operation, "i/o timeout" when `ctx` ran out.
std::string SocketErrorText(const core::Context& ctx, const boost::system::error_code& ec);

}  // namespace dnsaddr::detail
