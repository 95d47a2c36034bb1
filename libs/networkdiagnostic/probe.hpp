#pragma once
// The shape of a probe: a coroutine that takes the request's context and gives nothing
// (pass) or one error whose text is shown to the user as it is.
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"

namespace networkdiagnostic {

using ProbeFn = std::function<boost::asio::awaitable<core::Status>(core::Context)>;

// A probe and its fully qualified name ("networkdiagnostic.ByDNS"); the public name is
// what follows the last ".".
struct TestFunction {
  std::string_view qualified_name;
  ProbeFn fn;
};

// The probes, each defined in its own source file of this folder.
boost::asio::awaitable<core::Status> ByIPv4Routing(core::Context ctx);
boost::asio::awaitable<core::Status> ByIPv6Routing(core::Context ctx);
boost::asio::awaitable<core::Status> BySTUNTCP(core::Context ctx);
boost::asio::awaitable<core::Status> ByQrlRelays(core::Context ctx);
boost::asio::awaitable<core::Status> ByOrigin(core::Context ctx);
boost::asio::awaitable<core::Status> ByDNS(core::Context ctx);

}  // namespace networkdiagnostic
