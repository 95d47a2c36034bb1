#include "punchhole/drivers/stun.hpp"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/net.hpp"
#include "core/stdlog.hpp"

namespace drivers {

namespace asio = boost::asio;
using asio::ip::tcp;

LogFunc Logger = &core::stdlog::Write;

// A STUN server answers a Binding request at once; 5 seconds leaves room for a slow path
// without letting a silent server hold the probe for long.
std::chrono::steady_clock::duration IODeadline = std::chrono::seconds(5);

namespace {

// One read of at most this many bytes is the whole response.
constexpr std::size_t kReadBufferSize = 1024;

#define DRIVERS_LOG(msg) Logger(__FILE__, __LINE__, (msg))

enum class Family { kAny, kV4, kV6 };

core::Result<Family> NetworkFamily(std::string_view network) {
  if (network == "tcp") return Family::kAny;
  if (network == "tcp4") return Family::kV4;
  if (network == "tcp6") return Family::kV6;
  return core::Fail(fmt::format("unknown network {}", network));
}

bool Suits(Family f, const asio::ip::address& ip) {
  return f == Family::kAny || (f == Family::kV4 ? ip.is_v4() : ip.is_v6());
}

// Resolves "host:port" to endpoints of the network's family. An address text needs no
// lookup; a name is looked up with getaddrinfo on the blocking pool. An empty host
// stands for the unspecified address (local) or the loopback address (remote).
asio::awaitable<core::Result<std::vector<tcp::endpoint>>> Resolve(Family family, std::string_view text,
                                                                   bool local) {
  auto hp = core::SplitHostPort(text);
  if (!hp) co_return std::unexpected(hp.error());
  auto port = core::ParsePort(hp->port);
  if (!port) co_return std::unexpected(port.error());
  std::vector<tcp::endpoint> out;
  if (hp->host.empty()) {
    asio::ip::address ip;
    if (family == Family::kV6) ip = local ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address_v6::loopback();
    else ip = local ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::address_v4::loopback();
    out.emplace_back(ip, *port);
    co_return out;
  }
  boost::system::error_code ec;
  asio::ip::address literal = asio::ip::make_address(hp->host, ec);
  if (!ec) {
    literal = Unmap(literal);
    if (!Suits(family, literal)) co_return core::Fail(fmt::format("address {}: no suitable address found", hp->host));
    out.emplace_back(literal, *port);
    co_return out;
  }
  int af = family == Family::kV4 ? AF_INET : family == Family::kV6 ? AF_INET6 : AF_UNSPEC;
  core::Context no_limit = core::Context::Background();
  std::string host = hp->host;
  auto looked = co_await core::LookupHost(no_limit, host, af);
  if (!looked) co_return std::unexpected(looked.error());
  for (const auto& ip : *looked)
    if (Suits(family, ip)) out.emplace_back(ip, *port);
  if (out.empty()) co_return core::Fail(fmt::format("address {}: no suitable address found", hp->host));
  co_return out;
}

// Opens a socket, sets both reuse options, binds `local` and connects to `remote`. The
// cause of a failure, as "<syscall>: <errno text>", in the error.
asio::awaitable<core::Result<tcp::socket>> Connect(const tcp::endpoint& local, const tcp::endpoint& remote) {
  tcp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  sock.open(remote.protocol(), ec);
  if (ec) co_return core::Fail(SyscallErrorText("socket", ec));
  int one = 1;
  if (::setsockopt(sock.native_handle(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    co_return core::Fail("setsockopt: " + ErrnoText(errno));
  sock.bind(local, ec);
  if (ec) co_return core::Fail(SyscallErrorText("bind", ec));
  auto [cec] = co_await sock.async_connect(remote, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return core::Fail(SyscallErrorText("connect", cec));
  co_return std::move(sock);
}

}  // namespace

asio::awaitable<core::Result<Message>> roundTrip(std::string network, std::string localAddr,
                                                 std::string stunServerAddr, Message& req) {
  using namespace asio::experimental::awaitable_operators;
  NewTransactionID(req);
  std::vector<std::uint8_t> wire = Encode(req);

  auto family = NetworkFamily(network);
  if (!family) co_return core::Fail(core::Error::Wrap("failed to resolve local addr", family.error()));
  auto locals = co_await Resolve(*family, localAddr, /*local=*/true);
  if (!locals) co_return core::Fail(core::Error::Wrap("failed to resolve local addr", locals.error()));
  const tcp::endpoint local = locals->front();

  auto remotes = co_await Resolve(*family, stunServerAddr, /*local=*/false);
  if (!remotes) co_return core::Fail(fmt::format("dial {}: {}", network, remotes.error().Text()));

  // Every address of the server in turn, as one dial; the first failure is the one
  // reported when none answers.
  std::optional<tcp::socket> conn;
  std::optional<core::Error> first_err;
  for (const tcp::endpoint& remote : *remotes) {
    auto c = co_await Connect(local, remote);
    if (c) {
      conn.emplace(std::move(*c));
      break;
    }
    if (!first_err) first_err = core::Error(core::OpErrorText("dial", network, local, remote, c.error().Text()));
  }
  if (!conn) co_return core::Fail(*first_err);
  // From here on `conn` closes when this frame ends, on every path.
  tcp::socket& sock = *conn;
  boost::system::error_code ec;
  tcp::endpoint here = sock.local_endpoint(ec), there = sock.remote_endpoint(ec);

  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(IODeadline);
  auto wr = co_await (asio::async_write(sock, asio::buffer(wire), asio::as_tuple(asio::use_awaitable)) ||
                      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  std::optional<std::string> write_err;
  if (wr.index() == 1) write_err = core::OpErrorText("write", network, here, there, core::kIOTimeout);
  else if (auto [wec, n] = std::get<0>(wr); wec)
    write_err = core::OpErrorText("write", network, here, there, SyscallErrorText("write", wec));
  if (write_err) {
    DRIVERS_LOG(*write_err);
    co_return core::Fail(*write_err);
  }

  std::array<std::uint8_t, kReadBufferSize> buf;
  timer.expires_after(IODeadline);
  auto rd = co_await (sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (rd.index() == 1) co_return core::Fail(core::OpErrorText("read", network, here, there, core::kIOTimeout));
  auto [rec, n] = std::get<0>(rd);
  if (rec == asio::error::eof) co_return core::Fail("EOF");
  if (rec) co_return core::Fail(core::OpErrorText("read", network, here, there, SyscallErrorText("read", rec)));

  co_return Decode(std::span<const std::uint8_t>(buf.data(), n));
}

ParsedResponse parse(const Message& res) {
  ParsedResponse out;
  auto first = [&](std::uint16_t type) -> const Attribute* {
    for (const Attribute& a : res.attributes)
      if (a.type == type) return &a;
    return nullptr;
  };
  if (const Attribute* a = first(kAttrXorMappedAddress)) out.xorAddr = DecodeXorMappedAddress(a->value, res.transaction_id);
  if (const Attribute* a = first(kAttrOtherAddress)) out.otherAddr = DecodeMappedAddress(a->value);
  if (const Attribute* a = first(kAttrResponseOrigin)) out.respOrigin = DecodeMappedAddress(a->value);
  if (const Attribute* a = first(kAttrMappedAddress)) out.mappedAddr = DecodeMappedAddress(a->value);
  if (const Attribute* a = first(kAttrSoftware)) out.software = std::string(a->value.begin(), a->value.end());
  for (const Attribute& a : res.attributes) {
    switch (a.type) {
      case kAttrMappedAddress:
      case kAttrXorMappedAddress:
      case kAttrSoftware:
      case kAttrResponseOrigin:
      case kAttrOtherAddress:
        break;
      default:
        DRIVERS_LOG(fmt::format("\t{} (l={})", AttrText(a), a.length));
    }
  }
  return out;
}

namespace {
asio::awaitable<core::Result<IPPort>> doStun(std::string network, std::string localAddr, std::string stunServerAddr) {
  Message req = NewBindingRequest();
  auto r1 = co_await roundTrip(network, localAddr, stunServerAddr, req);
  if (!r1) co_return std::unexpected(r1.error());
  ParsedResponse resp1 = parse(*r1);
  if (!resp1.xorAddr || !resp1.otherAddr) co_return core::Fail("xor-address or other-address not found");
  std::string addr1 = AddrText(*resp1.xorAddr);
  if (addr1 == localAddr) co_return IPPort{resp1.xorAddr->ip, resp1.xorAddr->port};

  auto r2 = co_await roundTrip(network, localAddr, AddrText(*resp1.otherAddr), req);
  if (!r2) co_return std::unexpected(r2.error());
  ParsedResponse resp2 = parse(*r2);
  // Only the first response's lack of a mapping has a defined text; a second response
  // without one is reported the same way.
  if (!resp2.xorAddr) co_return core::Fail("xor-address or other-address not found");
  std::string addr2 = AddrText(*resp2.xorAddr);
  if (addr2 == addr1) co_return IPPort{resp2.xorAddr->ip, resp2.xorAddr->port};
  if (Unmap(resp2.xorAddr->ip) == Unmap(resp1.xorAddr->ip)) co_return IPPort{resp2.xorAddr->ip, 0};
  co_return core::Fail(fmt::format("unknown nat type: resp1 addr: {}, resp2 addr: {}", addr1, addr2));
}
}  // namespace

asio::awaitable<core::Result<IPPort>> DoStun(std::string network, std::string localAddr, std::string stunServerAddr) {
  // A coroutine of its own whose completion carries no cancellation slot: a cancellation
  // of the caller's coroutine does not reach the connect, the write or the read.
  auto ex = co_await asio::this_coro::executor;
  auto work = doStun(std::move(network), std::move(localAddr), std::move(stunServerAddr));
  co_return co_await asio::co_spawn(ex, std::move(work),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace drivers
