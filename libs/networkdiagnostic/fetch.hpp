#pragma once
// The fetch of the relay list from the origin server: one GET through the HTTPS client
// (libs/https: its platform defaults, limits and error texts), the body read by the relay
// list reader as it arrives.
//
// Reading stops at the end of the first JSON value: bytes after it are never waited for,
// so a server that sends a complete list and then stalls does not hold the probe. A body
// that ends inside the value reads as "unexpected EOF", also when the connection closes
// before the announced length.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "https/client.hpp"
#include "networkdiagnostic/relays.hpp"

namespace networkdiagnostic {

// The whole exchange: connect budgets (40 s) plus 20 s for the answer, so a server or
// proxy that accepts and then stays silent cannot hold the probe for longer than a
// minute; a relay list is small enough to arrive well within it.
inline constexpr std::chrono::milliseconds kFetchTotalLimit{60'000};
// Largest body read from a 200 answer. A relay list of a few hundred relays is some
// tens of kilobytes; a megabyte leaves a wide margin and bounds the memory a broken or
// hostile server can make the process hold.
inline constexpr std::size_t kFetchMaxBody = 1 << 20;

// "https://" + OriginHost + "/debug/relays".
std::string RelayListUrl();

// The HTTPS client's limits with the two above.
https::Limits RelayListLimits();

struct RelayListResponse {
  long status = 0;
  // For a 200 answer: the body's bytes received, and the list read from them or the
  // reader's error. For any other status the body is not read.
  std::size_t body_bytes = 0;
  core::Result<std::vector<QrlRelay>> relays = std::vector<QrlRelay>{};
};

// One blocking GET of `req.url` with `req`'s limits and schemes (its method and body
// reader are set here). Call it from a thread that may block, never on an I/O thread.
// Nothing is kept between calls.
core::Result<RelayListResponse> GetRelayList(https::Request req);

// GET of RelayListUrl() on the blocking pool (core::RunBlocking), so that it never
// blocks an I/O thread. It ends within kFetchTotalLimit, or when `ctx` ends (the
// transfer is then stopped and the error is "Get \"URL\": " and the context's error);
// a fetch still queued when `ctx` ends never starts.
boost::asio::awaitable<core::Result<RelayListResponse>> FetchRelayList(core::Context ctx);

}  // namespace networkdiagnostic
