#pragma once
// Ping ("/ipfs/ping/1.0.0"): 32 random bytes echoed back, on one stream as often as the
// pinging side likes.
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "p2p/conn/stream.hpp"
#include "p2p/protocols/router.hpp"

namespace p2p {

inline constexpr std::size_t kPingSize = 32;

// Registers the ping handler: it echoes every 32 bytes; an idle stream is reset after
// kPingIdleTimeout.
void RegisterPing(Router& router);

// One round trip over a new stream of `conn`. Errors: "ping: %w".
boost::asio::awaitable<core::Result<std::chrono::nanoseconds>> PingOnce(core::Context ctx,
                                                                      std::shared_ptr<MuxedConn> conn);

}  // namespace p2p
