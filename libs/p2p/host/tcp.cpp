/*
 * Turns listen texts into open acceptors, multiaddrs into dial targets and back, and connects
 * outgoing sockets from a listening port where it can. Listen records what it opened in bound_,
 * and Dial reads bound_ to pick a local endpoint, so a dial made before Listen leaves from a port
 * the system picks. DialFrom makes one connection attempt; Dial calls it once or twice depending
 * on how the first attempt ended. Failures travel as returned values, with socket errors worded by
 * SocketOpError.
 */
#include "p2p/host/tcp.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/asio.hpp"
#include "netroute/netroute.hpp"

namespace p2p {
namespace asio = boost::asio;

namespace {

// An IPv4-mapped IPv6 address as IPv4; anything else unchanged.
asio::ip::address Unmap(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

std::string EndpointText(const tcp::endpoint& ep) { return netroute::JoinHostPort(Unmap(ep.address()), ep.port()); }

// The errno text in lower case ("connection refused").
std::string Cause(const boost::system::error_code& ec) {
  std::string s = ec.message();
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values. Only the first letter changes.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The socket options of a port shared between a listener and outgoing connections.
boost::system::error_code SetReuse(tcp::socket& s) {
  // Call between open and bind: the options have to be in place when bind checks whether the port
  // is taken. Listen sets the same pair on its acceptors, since both sockets must agree to share.
  boost::system::error_code ec;
  s.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return ec;
  int one = 1;
  if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return {errno, boost::system::system_category()};
  return {};
}

}  // namespace

std::optional<TcpTarget> TcpTargetOf(const multiformats::Multiaddr& addr) {
  const auto& comps = addr.Components();
  // Exactly two components are accepted, so an address with anything after the port gives nullopt.
  if (comps.size() != 2 || comps[1].Code() != multiformats::P_TCP) return std::nullopt;
  const auto& host = comps[0];
  TcpTarget t;
  const auto& pv = comps[1].RawValue();
  // The port is stored high byte first: bytes 15 and 161 give 15 * 256 + 161 = 4001.
  t.port = static_cast<std::uint16_t>(pv[0] << 8 | pv[1]);
  switch (host.Code()) {
    case multiformats::P_IP4: {
      asio::ip::address_v4::bytes_type a;
      std::copy(host.RawValue().begin(), host.RawValue().end(), a.begin());
      t.ip = asio::ip::address_v4(a);
      break;
    }
    case multiformats::P_IP6: {
      asio::ip::address_v6::bytes_type a;
      std::copy(host.RawValue().begin(), host.RawValue().end(), a.begin());
      t.ip = asio::ip::address_v6(a);
      break;
    }
    case multiformats::P_DNS:
    case multiformats::P_DNS4:
    case multiformats::P_DNS6:
      t.kind = host.Code() == multiformats::P_DNS    ? TcpTarget::Kind::kDns
               : host.Code() == multiformats::P_DNS4 ? TcpTarget::Kind::kDns4
                                                     : TcpTarget::Kind::kDns6;
      t.host = host.Value();
      // 253 characters is the longest a DNS name can be in text form.
      if (t.host.empty() || t.host.size() > 253) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  return t;
}

multiformats::Multiaddr TcpMultiaddr(const tcp::endpoint& ep) {
  auto ip = Unmap(ep.address());
  multiformats::Bytes raw;
  if (ip.is_v4()) {
    auto a = ip.to_v4().to_bytes();
    raw.assign(a.begin(), a.end());
  } else {
    auto a = ip.to_v6().to_bytes();
    raw.assign(a.begin(), a.end());
  }
  // High byte first, the reverse of TcpTargetOf: 4001 becomes 15, 161. The second cast keeps just
  // the low byte.
  const multiformats::Bytes port = {static_cast<std::uint8_t>(ep.port() >> 8), static_cast<std::uint8_t>(ep.port())};
  return multiformats::Multiaddr::FromComponents(
      {*multiformats::Component::FromRaw(ip.is_v4() ? multiformats::P_IP4 : multiformats::P_IP6, raw),
       *multiformats::Component::FromRaw(multiformats::P_TCP, port)});
}

std::string SocketOpError(std::string_view op, std::string_view net, const tcp::endpoint* local,
                          const tcp::endpoint& remote, std::string_view syscall, const boost::system::error_code& ec) {
  std::string s = fmt::format("{} {} ", op, net);
  if (local) s += EndpointText(*local) + "->";
  s += EndpointText(remote);
  s += ": ";
  if (!syscall.empty()) s += fmt::format("{}: ", syscall);
  return s + Cause(ec);
}

core::Result<tcp::endpoint> ParseTcpListenAddr(const std::string& text) {
  // "/ip4/<ip>/tcp/<port>"
  std::vector<std::string> parts;
  std::size_t pos = 0;
  if (text.empty() || text[0] != '/') return core::Fail(fmt::format("unsupported listen address {}", text));
  while (pos < text.size()) {
    auto next = text.find('/', pos + 1);
    parts.push_back(text.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
    if (next == std::string::npos) break;
    pos = next;
  }
  if (parts.size() != 4 || (parts[0] != "ip4" && parts[0] != "ip6") || parts[2] != "tcp")
    return core::Fail(fmt::format("no transport for listen address {}", text));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(parts[1], ec);
  // The address must be of the family its prefix names, so "/ip4/::1/tcp/80" fails here.
  if (ec || ip.is_v4() != (parts[0] == "ip4")) return core::Fail(fmt::format("invalid listen address {}", text));
  unsigned long port = 0;
  // The length and digit checks come first so that std::stoul can neither throw nor overflow; five
  // digits still reach 99999, hence the range check. Port 0 passes and lets the system choose.
  if (parts[3].empty() || parts[3].size() > 5 || parts[3].find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoul(parts[3])) > 65535)
    return core::Fail(fmt::format("invalid listen address {}", text));
  return tcp::endpoint(ip, static_cast<std::uint16_t>(port));
}

TcpTransport::TcpTransport(asio::any_io_executor ex) : ex_(std::move(ex)) {}

core::Status TcpTransport::Listen(const std::vector<std::string>& addrs) {
  std::vector<std::string> errs;
  for (const auto& text : addrs) {
    auto ep = ParseTcpListenAddr(text);
    if (!ep) {
      errs.push_back(ep.error().Text());
      continue;
    }
    auto acc = std::make_shared<tcp::acceptor>(ex_);
    boost::system::error_code ec;
    const char* net = ep->address().is_v4() ? "tcp4" : "tcp6";
    // Names the call in progress, so that the error text tells which one failed. Once `ec` is set,
    // the remaining stages are skipped.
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
    // Without this an IPv6 wildcard listener could also claim the IPv4 side of its port and
    // collide with an IPv4 listener there.
    if (!ec && ep->address().is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
    if (!ec) {
      step = "bind";
      acc->bind(*ep, ec);
    }
    if (!ec) {
      step = "listen";
      acc->listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      errs.push_back(SocketOpError("listen", net, nullptr, *ep, step, ec));
      continue;
    }
    // Asked of the socket rather than copied from `ep`, because a requested port 0 has become a
    // real one by now.
    bound_.push_back(acc->local_endpoint(ec));
    acceptors_.push_back(std::move(acc));
  }
  // An empty `addrs` also ends here, with an empty list in the brackets.
  if (acceptors_.empty()) {
    std::string list;
    for (const auto& e : errs) list += (list.empty() ? "" : " ") + e;
    return core::Fail("failed to listen on any addresses: [" + list + "]");
  }
  return {};
}

std::vector<tcp::endpoint> TcpTransport::ListenEndpoints() const { return bound_; }

void TcpTransport::Close() {
  for (auto& a : acceptors_) {
    boost::system::error_code ec;
    // The error_code overload does not throw, so one failed close does not keep the remaining
    // acceptors open.
    a->close(ec);
  }
}

asio::awaitable<core::Result<tcp::socket>> TcpTransport::Dial(core::Context ctx, tcp::endpoint remote) {
  remote = tcp::endpoint(Unmap(remote.address()), remote.port());
  // A listener of the destination's family lends its port.
  std::optional<tcp::endpoint> local;
  for (const auto& b : bound_) {
    if (b.address().is_v4() != remote.address().is_v4()) continue;
    auto route = netroute::udpNetroute().Route(remote.address());
    if (!route) break;
    auto src = Unmap(route->preferred_src);
    // A listener on a specific address lends its port only if the route would leave from that same
    // address.
    if (!b.address().is_unspecified() && b.address() != src) break;
    if (src.is_v4() != remote.address().is_v4()) break;
    local = tcp::endpoint(src, b.port());
    break;
  }
  if (local) {
    // Stays clear when opening, setting options or binding fails, so those failures lead to the
    // second dial.
    boost::system::error_code why;
    auto r = co_await DialFrom(ctx, &*local, remote, &why);
    // The peer itself refused or the time is up: an ordinary dial would fare no better.
    // Anything else (the port pair is taken, the address is gone) is worth one more try.
    if (r || ctx.Err() || why == asio::error::connection_refused || why == asio::error::timed_out) co_return r;
  }
  co_return co_await DialFrom(ctx, nullptr, remote, nullptr);
}

asio::awaitable<core::Result<tcp::socket>> TcpTransport::DialFrom(core::Context ctx, const tcp::endpoint* local,
                                                                  tcp::endpoint remote, boost::system::error_code* why) {
  const char* net = remote.address().is_v4() ? "tcp4" : "tcp6";
  tcp::socket s(ex_);
  boost::system::error_code ec;
  s.open(remote.protocol(), ec);
  if (ec) co_return core::Fail(SocketOpError("dial", net, local, remote, "socket", ec));
  if (local) {
    ec = SetReuse(s);
    if (!ec) s.bind(*local, ec);
    if (ec) co_return core::Fail(SocketOpError("dial", net, local, remote, "bind", ec));
  }
  // An already ended context must not start a connect.
  if (auto err = ctx.Err()) co_return core::Fail(*err);
  core::ContextCancellation cc(ctx, ex_);
  // as_tuple hands the connect error back as a value instead of throwing it through the coroutine.
  auto cec_res = co_await s.async_connect(remote, cc.Bind(asio::as_tuple(asio::use_awaitable)));
  auto cec = std::move(std::get<0>(cec_res));
  // Checked before `cec` so that a cancelled connect reports the context's error, not an aborted
  // operation. A connect that succeeded just as the context ended is dropped too: `s` closes when
  // it goes out of scope.
  if (auto err = ctx.Err()) co_return core::Fail(*err);
  if (cec) {
    if (why) *why = cec;
    co_return core::Fail(SocketOpError("dial", net, local, remote, "connect", cec));
  }
  // Turns off Nagle's delay for small writes. The connection is returned even if the option could
  // not be set.
  s.set_option(tcp::no_delay(true), ec);
  co_return std::move(s);
}

}  // namespace p2p
