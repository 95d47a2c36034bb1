#pragma once
// The HTTPS client (libcurl) with the behaviour of a default HTTPS client, shared by the
// relay list download and DNS over HTTPS.
//
// Behaviour of every request:
//  - server certificates verified against the system's trusted roots; SSL_CERT_FILE and
//    SSL_CERT_DIR, when set, name the roots instead (file / ':'-separated directories),
//    as most platforms' TLS stacks honour them; TLS otherwise at libcurl's secure
//    defaults (peer and host name verified); HTTP/2 when the server offers it in ALPN,
//    else HTTP/1.1;
//  - proxy from HTTPS_PROXY / https_proxy, exceptions from NO_PROXY / no_proxy (upper
//    case first; no other proxy variable is read);
//  - 30 s to resolve and connect, then 10 s for the TLS handshake (see client.cpp for how
//    closely); redirects followed within 10 requests in a row, only to the schemes the
//    request allows ("https" unless told otherwise); a POST answered with 301, 302 or 303
//    goes on as a GET, with 307 or 308 as the same POST;
//  - the whole exchange, body included, ends after Limits::total; a 200 answer's body may
//    hold at most Limits::max_body bytes. It also ends, within 100 ms, when Request::ctx
//    ends (the caller has gone).
//
// Errors (no answer): "Get \"URL\": cause" ("Post" for a POST), URL being the request
// that failed (after a redirect, the location it led to). Causes, worded like Go's
// net/http where possible:
//   "dial tcp: lookup HOST: no such host"
//   "dial tcp 192.0.2.1:443: connect: connection refused"
//   "dial tcp 192.0.2.1:443: i/o timeout"                     (30 s connect limit)
//   "dial tcp: lookup HOST: i/o timeout"                      (the same, still looking up)
//   "net/http: TLS handshake timeout"                         (10 s handshake limit)
//   "tls: failed to verify certificate: x509: certificate signed by unknown authority"
//   "proxyconnect tcp: dial tcp 192.0.2.9:3128: connect: connection refused"
//   "stopped after 10 redirects"                              (URL: the 10th location)
//   "request timed out after 60s awaiting response headers"   (total limit)
//   "request timed out after 60s reading the response body"   (total limit)
//   "response body larger than 1048576 bytes"                 (size limit)
//   "context canceled", "context deadline exceeded"           (Request::ctx ended)
// A 200 answer whose body ends before its announced length is not an error of the
// request: Response::truncated says so, and the reader of the body reports it (as
// "unexpected EOF").
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"

namespace https {

// A TCP connect (with its name lookup) may take this long: the usual dialer budget.
inline constexpr std::chrono::milliseconds kConnectTimeout{30'000};
// The TLS handshake may take this long after the TCP connection is up.
inline constexpr std::chrono::milliseconds kTlsHandshakeTimeout{10'000};
// Requests in a row, the first included, before a redirect chain is given up.
inline constexpr int kMaxRequests = 10;

// The limits of one request. `total` and `max_body` have no default: each user bounds
// its exchange by what it expects to receive.
struct Limits {
  std::chrono::milliseconds connect = kConnectTimeout;
  std::chrono::milliseconds tls_handshake = kTlsHandshakeTimeout;
  std::chrono::milliseconds total{0};
  std::size_t max_body = 0;
};

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent with a POST
  // Schemes the URL and every redirect may use, comma-separated. Plain "http" is for
  // tests against loopback servers.
  std::string protocols = "https";
  Limits limits;
  // When set, receives a 200 answer's body piece by piece as it arrives (instead of
  // Response::body) and returns whether it wants more: false ends the transfer at once,
  // without waiting for the rest, and the request succeeds (Response::stopped).
  // Called on the thread that runs Do.
  std::function<bool(std::string_view)> on_body;
  // The transfer ends when this context does, with the context's error as the cause.
  core::Context ctx = core::Context::Background();
};

struct Response {
  long status = 0;
  // The body of a 200 answer when the request has no on_body. For any other status the
  // body is not read and stays empty (callers only need the status).
  std::string body;
  std::size_t body_bytes = 0;  // bytes of a 200 answer's body received
  bool stopped = false;        // on_body asked for no more
  bool truncated = false;      // the connection ended before the announced end of the body
};

// Runs requests. Thread-safe: requests may run on several threads at once.
//
// With `max_idle` 0, every request opens its own connections and closes them before Do
// returns: nothing is kept between requests. Otherwise up to `max_idle` idle transfer
// slots, each with its connections (libcurl's connection cache), are kept for later
// requests, so that a request to a server asked before reuses the TCP+TLS connection
// (HTTP/2 or HTTP/1.1 keep-alive); DNS answers and TLS sessions are shared between the
// slots. A slot serves one request at a time; more requests at once open more slots,
// and those beyond `max_idle` are closed when their request ends.
class Client {
 public:
  explicit Client(std::size_t max_idle = 0);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One blocking request. Call it from a thread that may block (see Run), never on an
  // I/O thread.
  core::Result<Response> Do(const Request& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Do on the blocking pool (core::RunBlocking), so that the request never blocks an I/O
// thread. `client` must outlive the call. It ends within req.limits.total, or soon after
// req.ctx ends.
boost::asio::awaitable<core::Result<Response>> Run(Client& client, Request req);

}  // namespace https
