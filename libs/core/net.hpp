#pragma once
// Network errors and addresses: the one place that words socket-layer errors, writes and
// splits address texts, and asks the system's resolver for a host's addresses.
//
// Error texts take the socket layer's form, which users see unchanged:
//   "<op> <net> <local>-><remote>: <cause>"  e.g. "read tcp 10.0.0.2:4000->1.2.3.4:853: i/o timeout"
//   "<op> <net> <remote>: <cause>"           e.g. "dial tcp 1.2.3.4:853: connect: connection refused"
//   "<op> <net>: <cause>"                    e.g. "dial tcp4: lookup stun.example: no such host"
// A cause is a system error's text with a lower-case first letter ("connection refused"),
// optionally behind the system call that failed ("connect: connection refused"); a time
// limit that ran out reads "i/o timeout", a cancellation "operation was canceled".
//
// Address texts: "ip:port", an IPv6 address in square brackets ("[2001:db8::1]:3478").
// IPv6 is written in the RFC 5952 form, an IPv4-mapped IPv6 address as dotted IPv4 (it
// is unmapped first), and no zone is written.
//
// Everything here is thread-safe; LookupHost runs getaddrinfo on core::BlockingPool().
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/context.hpp"
#include "core/iptext.hpp"
#include "core/error.hpp"

namespace core {

// ---- causes ----

// The cause of a time limit that ran out.
inline constexpr std::string_view kIOTimeout = "i/o timeout";
// The cause of a cancelled operation.
inline constexpr std::string_view kCanceled = "operation was canceled";

// `s` with its first letter in lower case (system messages begin with a capital).
std::string LowerFirst(std::string s);
// strerror's text in lower case: "connection refused", "address already in use".
std::string ErrnoText(int err);
// An error code's message in lower case ("connection refused").
std::string ErrorText(const boost::system::error_code& ec);
// "<syscall>: <cause>", e.g. "connect: connection refused".
std::string SyscallErrorText(std::string_view syscall, const boost::system::error_code& ec);
// The cause of an operation that ran under `ctx`: kIOTimeout when the context's deadline
// passed, kCanceled when it was cancelled, else the text of `ec`.
std::string ContextErrorText(const Context& ctx, const boost::system::error_code& ec);

// The description of TLS alert `alert` (RFC 8446 section 6) as error texts name it:
// "handshake failure", "unknown certificate authority"; "alert(<number>)" for one
// without a name. Errors put it behind "tls: " ("remote error: tls: handshake failure"
// for an alert the peer sent).
std::string TlsAlertText(int alert);

// ---- addresses ----

// An IPv4-mapped IPv6 address as the IPv4 address it holds; any other address as it is.
boost::asio::ip::address Unmap(const boost::asio::ip::address& ip);
// The address's text: dotted IPv4, or IPv6 in the RFC 5952 form (lower-case hex without
// leading zeros; the longest run of two or more zero groups, the first of equal ones,
// as "::"). Unmapped first; no zone.
std::string IPText(const boost::asio::ip::address& ip);
// JoinHostPort ("host:port", "[host]:port" when the host holds a colon) is in
// core/iptext.hpp, included here.
// The address text of an IP address and port.
std::string AddrText(const boost::asio::ip::address& ip, std::uint16_t port);
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

struct HostPort {
  std::string host;
  std::string port;
};
// Splits "host:port", "[host]:port" or "[host%zone]:port" without looking at either
// part. Errors: "address <text>: missing port in address", "... too many colons in
// address", "... missing ']' in address", "... unexpected '[' in address",
// "... unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view text);
// A decimal port; empty is 0. Errors: "address <port>: unknown port" (not a number),
// "address <port>: invalid port" (above 65535).
Result<std::uint16_t> ParsePort(std::string_view port);

// ---- operation errors ----

// The socket layer's text of a failed operation: "<op>", then " <net>" when `net` is not
// empty, then " <local>-><remote>" when both are given, " <remote>" or " <local>" when
// only one is, then ": <cause>".
std::string OpErrorText(std::string_view op, std::string_view net, std::string_view local, std::string_view remote,
                        std::string_view cause);
// The same for a connection's endpoints (address texts as EndpointText writes them).
std::string OpErrorText(std::string_view op, std::string_view net, const boost::asio::ip::tcp::endpoint& local,
                        const boost::asio::ip::tcp::endpoint& remote, std::string_view cause);

// ---- name lookup ----

// The addresses of `host` from the system's resolver (getaddrinfo: hosts file, name
// servers, search rules), of `family` (AF_INET, AF_INET6 or AF_UNSPEC for both), in the
// resolver's order, unmapped and without repeats. A literal address is returned as it
// is, without a lookup.
//
// The call runs on core::BlockingPool(); the wait ends early with ctx.Err() when `ctx`
// ends first (the call itself runs on). Errors: "lookup <host>: <cause>", the cause
// "no such host" when the name has no address of the family, the system error's text
// when the resolver failed for a system reason, else the resolver's own text in lower
// case ("temporary failure in name resolution").
boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> LookupHost(Context ctx, std::string host,
                                                                                 int family = AF_UNSPEC);

}  // namespace core
