// BySTUNTCP: can the vendor's STUN server be reached over TCP from a port that is also
// listening (as TCP hole punching sets its sockets up), and does it report a usable
// public mapping?
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/context.hpp"
#include "core/error.hpp"
#include "nettype/nettype.hpp"
#include "networkdiagnostic/probe.hpp"
#include "punchhole/drivers/stun.hpp"
#include "vendor/endpoints.hpp"

namespace networkdiagnostic {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace detail {

// The probe's work against `stunServerAddr`: listen on the preferred local IPv4 address
// and a port the system picks, and run DoStun from that very address and port while the
// listener holds it. Gives the mapping DoStun reports. The listener never accepts; it is
// closed when this returns, on every path. Declared for tests only.
asio::awaitable<core::Result<drivers::IPPort>> STUNTCPMapping(std::string stunServerAddr);

asio::awaitable<core::Result<drivers::IPPort>> STUNTCPMapping(std::string stunServerAddr) {
  constexpr std::string_view kNetwork = "tcp4";
  std::string ip = nettype::PreferLocalV4IP();
  std::string listenAddr = ip.find(':') != std::string::npos ? fmt::format("[{}]:0", ip) : fmt::format("{}:0", ip);
  auto listenErr = [&](std::string cause) {
    return core::Fail(fmt::format("listen {} {}: {}", kNetwork, listenAddr, cause));
  };

  boost::system::error_code ec;
  asio::ip::address bindIP = asio::ip::make_address(ip, ec);
  if (ec || !bindIP.is_v4()) co_return listenErr("invalid address");
  tcp::acceptor listener(co_await asio::this_coro::executor);
  listener.open(tcp::v4(), ec);
  if (ec) co_return listenErr(drivers::SyscallErrorText("socket", ec));
  int one = 1;
  if (::setsockopt(listener.native_handle(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(listener.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    co_return listenErr("setsockopt: " + drivers::ErrnoText(errno));
  listener.bind(tcp::endpoint(bindIP, 0), ec);
  if (ec) co_return listenErr(drivers::SyscallErrorText("bind", ec));
  listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return listenErr(drivers::SyscallErrorText("listen", ec));
  tcp::endpoint bound = listener.local_endpoint(ec);
  if (ec) co_return listenErr(drivers::SyscallErrorText("getsockname", ec));

  std::string localAddr = drivers::AddrText(drivers::Addr{bound.address(), bound.port()});
  auto mapping = co_await drivers::DoStun(std::string(kNetwork), localAddr, std::move(stunServerAddr));
  listener.close(ec);  // after the exchanges, whatever their outcome
  co_return mapping;
}

}  // namespace detail

// The context is not consulted: the probe runs to its end even when the client has gone
// away; its duration is bounded by DoStun's (system connect limits, 5 s per write and
// per read, at most two exchanges).
asio::awaitable<core::Status> BySTUNTCP(core::Context /*ctx*/) {
  auto mapping = co_await detail::STUNTCPMapping(fmt::format("{}:{}", vendor::StunServerHost, 3478));
  if (!mapping) co_return std::unexpected(mapping.error());
  co_return core::Status{};  // every mapping DoStun accepts passes
}

}  // namespace networkdiagnostic
