#pragma once
// Name resolution with a fallback chain: the host's ordinary resolver first, then the same
// query over DNS over TLS and, where no DNS-over-TLS endpoint answers a TCP connection,
// over DNS over HTTPS, against built-in endpoints. Resolution therefore still works on a
// network whose own DNS is broken or filtered.
//
// Everything here is safe to call from any number of coroutines at once; nothing is
// cached between lookups.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "dnsaddr/conn.hpp"
#include "dnsaddr/resolvconf.hpp"

namespace dnsaddr {

// An IP address with an optional zone (IPv6 scope, e.g. "eth0").
struct IPAddr {
  boost::asio::ip::address ip;
  std::string zone;
  // "1.2.3.4", "2001:db8::1", "fe80::1%eth0".
  std::string String() const;
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

// The resolver contract that multiaddress resolution needs.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // IPv4 and IPv6 addresses of `host`, asked together.
  virtual boost::asio::awaitable<core::Result<std::vector<IPAddr>>> LookupIPAddr(core::Context ctx,
                                                                                 std::string host) = 0;
  // One text per TXT record, its character-strings joined with no separator.
  virtual boost::asio::awaitable<core::Result<std::vector<std::string>>> LookupTXT(core::Context ctx,
                                                                                   std::string name) = 0;
};

// The host's ordinary resolution: getaddrinfo for addresses, the C library's res_nsearch
// for TXT; both follow the system's configuration (hosts file for addresses, name
// servers, search rules: search or domain, else the domain of the host's own name). The
// blocking calls run in core::BlockingPool(); when `ctx` ends first the lookup returns
// the context's error at once and the blocking call's late result is dropped.
std::shared_ptr<Resolver> SystemResolver();

// SystemResolver() as the chain's system stage asks: the host's configuration, except
// that a query unanswered after 1 second is sent again (to the next configured name
// server, or the same one), two tries in all, whatever the configured timeout and
// attempts; one lost packet is then retried within the stage's 2 seconds. Only this
// lookup is changed, not the host's configuration or other lookups.
std::shared_ptr<Resolver> SystemStageResolver();

// Addresses of `host` from the host's ordinary resolver, as address texts in the order
// the resolver gives them (a scoped IPv6 address as "addr%zone"). Same contract as
// SystemResolver().
boost::asio::awaitable<core::Result<std::vector<std::string>>> LookupHostSystem(core::Context ctx,
                                                                                std::string host);

// A stub resolver that follows a resolv.conf-style configuration (hosts file, search
// rules, name servers in order, per-attempt timeout, attempts) and takes one stream
// connection from `dial` for every exchange, framed with a two-byte length. Errors read
// "lookup NAME on SERVER: cause", as Go's resolver writes them.
struct StubConfig {
  std::string resolv_conf_path = "/etc/resolv.conf";
  std::string hosts_path = "/etc/hosts";
};
std::shared_ptr<Resolver> StubResolver(DialFunc dial, StubConfig cfg = {});

// The endpoint lists of the fallback, in the order they are tried.
struct Endpoints {
  std::vector<std::string> dot;  // "ip:port" of DNS-over-TLS servers
  std::vector<std::string> doh;  // "host:port" (or a whole https:// URL) of DNS-over-HTTPS servers
};
// The built-in lists: four DNS-over-TLS endpoints; the same four addresses, four public
// DNS-over-HTTPS services and the vendor's own one over HTTPS.
const Endpoints& BuiltinEndpoints();

// The fallback dialler over `eps`: the first DNS-over-TLS endpoint that accepts a TCP
// connection within 2 seconds (bounded also by ctx) gives a TLS connection that verifies
// the endpoint's IP address against its certificate; failing all of them, the first
// DNS-over-HTTPS endpoint that accepts a TCP connection within 1 second (ctx not
// consulted) gives a one-exchange DNS-over-HTTPS connection. Fails with
// "dial dot & doh failed". Ignores `network` and `address`.
DialFunc FallbackDial(Endpoints eps);

// Limit on one DNS-over-HTTPS request (connect, TLS, request and the whole answer). The
// request is tied neither to the lookup's context nor to the exchange deadline, so this
// is what keeps a silent endpoint from holding a lookup: 10 seconds leaves a live but
// slow service (the HTTPS client's own TLS handshake budget is 10 seconds) time to answer.
inline constexpr auto kDohRequestLimit = std::chrono::seconds(10);

// sys, then doth: see the .cpp for the chain's rules.
std::shared_ptr<Resolver> ChainResolver(std::shared_ptr<Resolver> sys, std::shared_ptr<Resolver> doth);

// The process-wide chain (built at start-up): SystemStageResolver(), then StubResolver over
// FallbackDial(BuiltinEndpoints()).
Resolver& DefaultResolver();

}  // namespace dnsaddr
