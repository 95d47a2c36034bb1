#pragma once
// A stream connection as the stub resolver uses it: write a framed query, read the framed
// answer, close. Implementations: plain TCP (tests), TLS (DNS over TLS) and one HTTPS
// exchange (DNS over HTTPS).
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"

namespace dnsaddr {

class Conn {
 public:
  virtual ~Conn() = default;
  // Writes all of `data`. `ctx` carries the exchange's deadline and cancellation; an
  // implementation that cannot honour them says so in its own contract.
  virtual boost::asio::awaitable<core::Status> Write(core::Context ctx, std::string_view data) = 0;
  // Reads the next bytes; an empty string means the end of the stream.
  virtual boost::asio::awaitable<core::Result<std::string>> ReadSome(core::Context ctx) = 0;
  // Releases the connection; further calls fail. Idempotent.
  virtual void Close() = 0;
};

// Gives one stream connection for one exchange with the name server `address`
// ("ip:port") over `network` ("tcp").
using DialFunc = std::function<boost::asio::awaitable<core::Result<std::unique_ptr<Conn>>>(
    core::Context ctx, std::string network, std::string address)>;

}  // namespace dnsaddr
