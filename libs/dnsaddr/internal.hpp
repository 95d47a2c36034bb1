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

namespace boost::asio::ssl {
class context;
}

namespace dnsaddr::detail {

// The logger "dnsaddr".
logging::Logger& Log();

// Runs `fn` in core::BlockingPool() and waits for it or for the end of `ctx`, whichever
// comes first (core::RunBlocking, under the name this library's files use).
template <class T>
boost::asio::awaitable<core::Result<T>> RunBlockingUntil(core::Context ctx, std::function<T()> fn) {
  return core::RunBlocking(std::move(ctx), std::move(fn));
}

// Splits "host:port" / "[v6]:port" (core::SplitHostPort); fails on a missing or bad port
// ("address HOSTPORT: invalid port").
core::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view hostport);

// Opens a TCP connection to `hostport` under `ctx` (deadline and cancellation). A host
// name is resolved by the host's ordinary resolver. Errors read like
// "dial tcp 1.2.3.4:853: connect: connection refused" or "dial tcp ...: i/o timeout".
boost::asio::awaitable<core::Result<boost::asio::ip::tcp::socket>> DialTCP(core::Context ctx,
                                                                           std::string hostport);

// A TLS client connection over `sock` that verifies the certificate against the system's
// trusted roots (SSL_CERT_FILE / SSL_CERT_DIR honoured) and requires it to name the IP
// address `verify_ip`. The handshake runs at first use, under that call's context. Its
// failures: "read tcp LOCAL->REMOTE: <cause>" (or "write ...") when the connection fails
// under it, "i/o timeout" as the cause when the context's deadline passed, "EOF" when
// the server closes, "remote error: tls: <alert>" for an alert from the server,
// "tls: failed to verify certificate: <reason>", else "tls: <reason>".
//
// `tls` is the process's DNS-over-TLS settings (PrepareDotTls), made before the TCP
// connection so that the handshake can start as soon as the connection is up.
core::Result<std::unique_ptr<Conn>> NewDotConn(std::shared_ptr<boost::asio::ssl::context> tls,
                                               boost::asio::ip::tcp::socket sock, const std::string& verify_ip);

// The TLS settings of every DNS-over-TLS connection, made by the first call and shared
// after: the system's trusted roots, peer verification, and no session kept from one
// connection for another (each starts with an empty session cache of its own). Fails with
// "tls: cannot load the system's trusted roots" (and tries again at the next call). The
// first call reads files (the roots, OpenSSL's configuration): PrepareDotTls keeps that
// off the I/O threads.
core::Result<std::shared_ptr<boost::asio::ssl::context>> DotTls();

// The settings for one connection: made on the blocking pool by the first connections of
// the process (they read files), at hand afterwards. The work is under way when this
// returns, so that a caller can open its TCP connection meanwhile.
boost::asio::awaitable<core::Result<std::shared_ptr<boost::asio::ssl::context>>> PrepareDotTls();

// A DNS-over-HTTPS connection for `entry` ("host:port" or a whole http(s) URL): writes are
// collected; the first read posts them (without the two-byte length prefix) to
// "https://ENTRY/dns-query" and then yields the framed answer.
std::unique_ptr<Conn> NewDohConn(std::string entry);

// A plain TCP connection (used to reach name servers directly in tests).
std::unique_ptr<Conn> NewTcpConn(boost::asio::ip::tcp::socket sock);

}  // namespace dnsaddr::detail
