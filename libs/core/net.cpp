/*
 * Turns network failures and addresses into readable text, splits and checks host:port strings,
 * and resolves host names for coroutines. The texts are built in layers: addresses are unmapped,
 * formatted and joined with a port, and an operation's error line then puts its endpoints before
 * the cause. Parsing and lookup report failure through Result, with the offending input in the
 * message. Lookup answers a literal address directly and hands other names to the blocking
 * resolver call on another thread.
 */
#include "core/net.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/blocking.hpp"
#include "core/iptext.hpp"

namespace asio = boost::asio;

namespace core {

std::string LowerFirst(std::string s) {
  // The cast matters: tolower is undefined for negative char values, which bytes above 127 can be.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string ErrnoText(int err) { return LowerFirst(std::strerror(err)); }

std::string ErrorText(const boost::system::error_code& ec) { return LowerFirst(ec.message()); }

std::string SyscallErrorText(std::string_view syscall, const boost::system::error_code& ec) {
  return fmt::format("{}: {}", syscall, ErrorText(ec));
}

std::string ContextErrorText(const Context& ctx, const boost::system::error_code& ec) {
  // An ended context wins over ec, which after a cancellation usually says only that the operation
  // was aborted. A deadline reads as a timeout, any other end as canceled.
  if (auto e = ctx.Err()) return std::string(e->Is(ErrDeadlineExceeded()) ? kIOTimeout : kCanceled);
  return ErrorText(ec);
}

std::string TlsAlertText(int alert) {
  switch (alert) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 21: return "decryption failed";
    case 22: return "record overflow";
    case 30: return "decompression failure";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "revoked certificate";
    case 45: return "expired certificate";
    case 46: return "unknown certificate";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 49: return "access denied";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 60: return "export restriction";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 100: return "no renegotiation";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 111: return "certificate unobtainable";
    case 112: return "unrecognized name";
    case 113: return "bad certificate status response";
    case 114: return "bad certificate hash value";
    case 115: return "unknown PSK identity";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    case 121: return "encrypted client hello required";
    // A code without a text keeps its number, so 41 gives "alert(41)".
    default: return fmt::format("alert({})", alert);
  }
}

asio::ip::address Unmap(const asio::ip::address& ip) {
  // The conversion throws for an address that is not v4-mapped, so both tests must come first.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

std::string IPText(const asio::ip::address& in) {
  // Unmapping first gives a peer the same text whether it came in over an IPv4 or a dual-stack
  // socket.
  asio::ip::address ip = Unmap(in);
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  }
  // The bytes leave out the scope id, so no "%zone" appears in the text.
  const auto b = ip.to_v6().to_bytes();
  return IPv6Text(b);
}

std::string AddrText(const asio::ip::address& ip, std::uint16_t port) { return JoinHostPort(IPText(ip), port); }

std::string EndpointText(const asio::ip::tcp::endpoint& ep) { return AddrText(ep.address(), ep.port()); }

// Here i is the colon before the port, while j and k are where the searches for stray '[' and ']'
// begin. For "[::1]:80", end is 4, the host is "::1", i and k are 5, j is 1 and the port is "80".
// Host and port may each come back empty: ":80" has an empty host.
Result<HostPort> SplitHostPort(std::string_view hp) {
  auto err = [&](std::string_view why) { return Fail(fmt::format("address {}: {}", hp, why)); };
  std::string_view host;
  std::size_t j = 0, k = 0, i = 0;
  if (!hp.empty() && hp.front() == '[') {
    std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return err("missing ']' in address");
    if (end + 1 == hp.size()) return err("missing port in address");
    // Reading end + 1 is in range because the line above returned when ']' was the last character.
    if (hp[end + 1] != ':') return err(hp[end + 1] == ']' ? "unexpected ']' in address" : "missing port in address");
    i = end + 1;
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    // Splitting at the last colon leaves any earlier one in the host, so a bare "::1" is refused
    // for too many colons.
    i = hp.rfind(':');
    if (i == std::string_view::npos) return err("missing port in address");
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return err("too many colons in address");
  }
  // With brackets, the searches start past the accepted pair; without them, they cover the whole
  // string.
  if (hp.find('[', j) != std::string_view::npos) return err("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return err("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

// Digits only, so signs and spaces fail. An empty string gives 0.
Result<std::uint16_t> ParsePort(std::string_view port) {
  unsigned long v = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return Fail(fmt::format("address {}: unknown port", port));
    v = v * 10 + static_cast<unsigned long>(c - '0');
    // Checking after each digit keeps v from overflowing on long input: it is at most 65535 before
    // the next multiplication.
    if (v > 65535) return Fail(fmt::format("address {}: invalid port", port));
  }
  return static_cast<std::uint16_t>(v);
}

// Empty parts are left out together with their separators: "dial", "tcp", no local, remote "h:80"
// and cause "refused" give "dial tcp h:80: refused".
std::string OpErrorText(std::string_view op, std::string_view net, std::string_view local, std::string_view remote,
                        std::string_view cause) {
  std::string s(op);
  if (!net.empty()) s += fmt::format(" {}", net);
  if (!local.empty() && !remote.empty()) s += fmt::format(" {}->{}", local, remote);
  else if (!remote.empty()) s += fmt::format(" {}", remote);
  else if (!local.empty()) s += fmt::format(" {}", local);
  return fmt::format("{}: {}", s, cause);
}

std::string OpErrorText(std::string_view op, std::string_view net, const asio::ip::tcp::endpoint& local,
                        const asio::ip::tcp::endpoint& remote, std::string_view cause) {
  // Endpoint texts are never empty, so this form always prints "local->remote", even for a
  // default-constructed endpoint.
  return OpErrorText(op, net, EndpointText(local), EndpointText(remote), cause);
}

namespace {

Result<std::vector<asio::ip::address>> GetAddrInfo(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  // Without a socket type, the resolver may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why;
    // These codes share one text, so callers see the same message however the resolver reports an
    // unknown name.
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL || rc == EAI_ADDRFAMILY) why = "no such host";
    else if (rc == EAI_SYSTEM) why = ErrnoText(errno);
    else why = LowerFirst(::gai_strerror(rc));
    return Fail(fmt::format("lookup {}: {}", host, why));
  }
  std::vector<asio::ip::address> ips;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    asio::ip::address ip;
    if (ai->ai_family == AF_INET) {
      asio::ip::address_v4::bytes_type b;
      // sin_addr is already in network byte order, the order bytes_type expects, so the bytes are
      // copied unswapped.
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      ip = asio::ip::address_v4(b);
    } else if (ai->ai_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      // Unmapped before the duplicate check, so an address listed in both plain and mapped form is
      // kept once.
      ip = Unmap(asio::ip::address_v6(b));
    } else {
      continue;
    }
    // Keeps the resolver's order of preference; the linear search suits short lists.
    if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
  }
  ::freeaddrinfo(res);
  // Entries of other families are skipped, so the list can be empty here; a successful result
  // holds at least one address.
  if (ips.empty()) return Fail(fmt::format("lookup {}: no such host", host));
  return ips;
}

}  // namespace

// Parameters are taken by value because a coroutine can outlive its caller's arguments. The lambda
// copies host again, since the lookup may still run after this coroutine has finished.
asio::awaitable<Result<std::vector<asio::ip::address>>> LookupHost(Context ctx, std::string host, int family) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  // A literal needs no resolver, so it returns at once without using the pool or ctx.
  if (!ec) co_return std::vector<asio::ip::address>{literal};
  // getaddrinfo blocks: it runs on the blocking pool, and the wait ends with `ctx` (the
  // lookup itself runs on and its answer is dropped).
  auto call = [host, family] { return GetAddrInfo(host, family); };
  auto r = co_await RunBlocking(std::move(ctx), std::move(call));
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(*r);
}

}  // namespace core
