#pragma once
// HTTPS GET with the behaviour of a default HTTPS client, and the fetch of the relay
// list from the origin server.
//
// Client behaviour:
//  - server certificates verified against the system's trusted roots; SSL_CERT_FILE and
//    SSL_CERT_DIR, when set, name the roots instead (file / ':'-separated directories),
//    as most platforms' TLS stacks honour them; TLS otherwise at libcurl's secure
//    defaults; HTTP/2 when the server offers it in ALPN, else HTTP/1.1;
//  - proxy from HTTPS_PROXY / https_proxy, exceptions from NO_PROXY / no_proxy (no other
//    proxy variable is read);
//  - 30 s to resolve and connect, then 10 s for the TLS handshake (see fetch.cpp for how
//    closely); redirects followed within 10 requests in a row, to https locations only;
//  - the whole exchange, body included, ends after kFetchTotalLimit; a 200 answer's body
//    may hold at most kFetchMaxBody bytes. Neither is tied to any request context: a
//    fetch always ends on its own within kFetchTotalLimit.
//
// Errors (no answer): "Get \"URL\": cause", URL being the request that failed (after a
// redirect, the location it led to). Causes, worded like Go's net/http where possible:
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
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace networkdiagnostic {

// A TCP connect (with its name lookup) may take this long: the usual dialer budget.
inline constexpr std::chrono::milliseconds kFetchConnectTimeout{30'000};
// The TLS handshake may take this long after the TCP connection is up.
inline constexpr std::chrono::milliseconds kFetchTlsHandshakeTimeout{10'000};
// The whole exchange: connect budgets (40 s) plus 20 s for the answer, so a server or
// proxy that accepts and then stays silent cannot hold the probe for longer than a
// minute; a relay list is small enough to arrive well within it.
inline constexpr std::chrono::milliseconds kFetchTotalLimit{60'000};
// Largest body read from a 200 answer. A relay list of a few hundred relays is some
// tens of kilobytes; a megabyte leaves a wide margin and bounds the memory a broken or
// hostile server can make the process hold.
inline constexpr std::size_t kFetchMaxBody = 1 << 20;
// Requests in a row, the first included, before a redirect chain is given up.
inline constexpr int kFetchMaxRequests = 10;

// "https://" + OriginHost + "/debug/relays".
std::string RelayListUrl();

struct HttpResponse {
  long status = 0;
  // The body of a 200 answer. For any other status the body is not read and stays empty
  // (the caller only needs the status).
  std::string body;
};

// The limits of one GET; defaults are the ones above. Tests shorten them.
struct HttpGetLimits {
  std::chrono::milliseconds connect = kFetchConnectTimeout;
  std::chrono::milliseconds tls_handshake = kFetchTlsHandshakeTimeout;
  std::chrono::milliseconds total = kFetchTotalLimit;
  std::size_t max_body = kFetchMaxBody;
};

// One blocking GET of `url`. Call it from a thread that may block (see FetchRelayList),
// never on an I/O thread. Thread-safe.
core::Result<HttpResponse> HttpGet(const std::string& url, const HttpGetLimits& limits = {});

// GET of the relay list, run on the blocking pool (core::RunBlocking) so that it never
// blocks an I/O thread. Not tied to any context; it ends within kFetchTotalLimit.
boost::asio::awaitable<core::Result<HttpResponse>> FetchRelayList();

}  // namespace networkdiagnostic
