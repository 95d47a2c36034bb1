/*
 * Dials multiaddresses that begin with a DNS name: the name is looked up, replaced by each IP in
 * turn, and the result handed to whichever inner transport takes it, until one connects. The
 * lookup blocks, so it runs on a pool thread while the coroutine sleeps on a timer. A
 * mutex-guarded gate shared by both sides carries the answer back; the waiter's own state is
 * changed only on its executor.
 */
#include "p2p/host/dns.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/asio.hpp"
#include "core/blocking.hpp"

// Coroutines here take no structured bindings and no co_await inside conditions: GCC 12
// miscompiles both in coroutine bodies.
namespace p2p {
namespace asio = boost::asio;
using multiformats::Component;
using multiformats::Multiaddr;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Longest DNS name.
constexpr std::size_t kMaxName = 253;

struct NameOf {
  std::string name;
  int family = AF_UNSPEC;
};

// Gives nothing for an address without components, one that starts with something other than a DNS
// name, or a name that is empty or over 253 bytes. AF_UNSPEC means either family will do.
std::optional<NameOf> LeadingName(const Multiaddr& addr) {
  const Component* c = addr.First();
  if (!c) return std::nullopt;
  int family = AF_UNSPEC;
  switch (c->Code()) {
    case multiformats::P_DNS: break;
    case multiformats::P_DNS4: family = AF_INET; break;
    case multiformats::P_DNS6: family = AF_INET6; break;
    default: return std::nullopt;
  }
  if (c->Value().empty() || c->Value().size() > kMaxName) return std::nullopt;
  return NameOf{c->Value(), family};
}

// One lookup on the blocking pool and its way back to the strand. The pool side holds
// only the gate: while the waiter waits, `deliver` posts the result to the strand; once
// the waiter left (its context ended, the host closed), `deliver` is empty and the late
// result is dropped without touching the strand or its io_context.
using Addrs = core::Result<std::vector<asio::ip::address>>;
struct LookupGate {
  std::mutex mu;
  std::function<void(Addrs)> deliver;
};
struct Lookup {
  explicit Lookup(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
  std::optional<Addrs> result;
  asio::steady_timer done;  // cancelled when the result is in
};
// Runs on every exit from Resolve. Taking the mutex waits for a delivery in progress, and the old
// callback is declared before the lock so that it is destroyed after the unlock.
struct CloseGate {
  std::shared_ptr<LookupGate> g;
  ~CloseGate() {
    std::function<void(Addrs)> old;
    std::lock_guard lk(g->mu);
    old.swap(g->deliver);
  }
};

}  // namespace

// Blocks the calling thread. Asking for SOCK_STREAM keeps an address from being repeated per
// socket type, and the list is cut at 16 addresses.
core::Result<std::vector<asio::ip::address>> SystemResolve(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* out = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &out);
  if (rc != 0) return core::Fail(std::string("lookup ") + host + ": " + ::gai_strerror(rc));
  std::vector<asio::ip::address> ips;
  for (auto* a = out; a && ips.size() < 16; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      ips.emplace_back(asio::ip::address_v4(b));
    } else if (a->ai_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
      ips.emplace_back(asio::ip::address_v6(b));
    }
  }
  ::freeaddrinfo(out);
  if (ips.empty()) return core::Fail(std::string("lookup ") + host + ": no such host");
  return ips;
}

// Swaps the leading name for the IP and keeps the name as SNI, which the IP alone could not
// supply: /dns4/NAME/tcp/443/wss becomes /ip4/IP/tcp/443/tls/sni/NAME/ws. When the address already
// has an sni, everything after the name is copied unchanged.
Multiaddr ResolvedAddr(const Multiaddr& addr, const asio::ip::address& ip, const std::string& name) {
  multiformats::Bytes raw;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    raw.assign(b.begin(), b.end());
  } else {
    auto b = ip.to_v6().to_bytes();
    raw.assign(b.begin(), b.end());
  }
  std::vector<Component> out = {*Component::FromRaw(ip.is_v4() ? multiformats::P_IP4 : multiformats::P_IP6, raw)};
  const auto& comps = addr.Components();
  const bool has_sni = addr.HasProtocol(multiformats::P_SNI);
  for (std::size_t i = 1; i < comps.size(); ++i) {
    const auto& c = comps[i];
    if (c.Code() == multiformats::P_WSS && !has_sni) {
      out.push_back(*Component::New("tls"));
      if (auto sni = Component::New("sni", name)) out.push_back(*sni);
      out.push_back(*Component::New("ws"));
      continue;
    }
    out.push_back(c);
    if (c.Code() == multiformats::P_TLS && !has_sni)
      if (auto sni = Component::New("sni", name)) out.push_back(*sni);
  }
  return Multiaddr::FromComponents(std::move(out));
}

DnsTransport::DnsTransport(asio::any_io_executor ex, const Transports& inner, NameResolver resolve)
    : ex_(std::move(ex)), inner_(inner), resolve_(std::move(resolve)) {}

// Does no lookup: the unspecified address of each family stands in for the result. A dns4 name
// tries just the IPv4 one, dns6 just the IPv6 one, and dns both until one is accepted.
bool DnsTransport::CanDial(const Multiaddr& addr) const {
  auto n = LeadingName(addr);
  if (!n) return false;
  // Some transport must take the address once resolved, to an address of either family
  // that the name may give.
  for (const char* ip : {"0.0.0.0", "::"}) {
    auto a = asio::ip::make_address(ip);
    if ((n->family == AF_INET && !a.is_v4()) || (n->family == AF_INET6 && !a.is_v6())) continue;
    if (inner_.CanDial(ResolvedAddr(addr, a, n->name))) return true;
  }
  return false;
}

core::Result<std::shared_ptr<Listener>> DnsTransport::Listen(const Multiaddr& addr) {
  return core::Fail("no transport for listen address " + addr.String());
}

// Tries the IPs one after another in the resolver's order, all under the same context, so a slow
// one uses up time of those behind it. On failure the caller sees the last error, not a list.
asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> DnsTransport::Dial(core::Context ctx, Multiaddr addr,
                                                                         multiformats::PeerId expected) {
  auto n = LeadingName(addr);
  if (!n) co_return core::Fail(std::string(kNoTransport));
  auto ips = co_await Resolve(ctx, n->name, n->family);
  if (!ips) co_return core::Fail(ips.error());
  if (auto err = ctx.Err()) co_return core::Fail(*err);
  std::optional<core::Error> last;
  for (const auto& ip : *ips) {
    Multiaddr resolved = ResolvedAddr(addr, ip, n->name);
    Transport* t = inner_.ForDial(resolved);
    if (!t) {
      last = core::Error(std::string(kNoTransport));
      continue;
    }
    auto c = co_await t->Dial(ctx, std::move(resolved), expected);
    if (c) co_return std::move(*c);
    last = c.error();
    if (ctx.Err()) break;
  }
  // `last` is unset here only when the resolver succeeded with an empty list.
  co_return core::Fail(last ? *last : core::Error("no addresses"));
}

asio::awaitable<core::Result<std::vector<asio::ip::address>>> DnsTransport::Resolve(core::Context ctx,
                                                                                std::string name, int family) {
  auto lookup = std::make_shared<Lookup>(ex_);
  auto gate = std::make_shared<LookupGate>();
  // The callback holds the lookup weakly, so a result posted just before the waiter left finds
  // nothing to write to.
  gate->deliver = [weak = std::weak_ptr<Lookup>(lookup), ex = ex_](Addrs r) {
    asio::post(ex, [weak, r = std::move(r)]() mutable {
      if (auto l = weak.lock()) {
        l->result = std::move(r);
        l->done.cancel();
      }
    });
  };
  CloseGate close_gate{gate};
  // The resolver is copied into the job, which therefore needs nothing of this transport. It runs
  // outside the lock, so a slow lookup cannot hold up a waiter that leaves.
  asio::post(core::BlockingPool(), [gate, name, family, resolve = resolve_] {
    auto r = resolve(name, family);
    std::lock_guard lk(gate->mu);
    if (gate->deliver) gate->deliver(std::move(r));
  });
  core::ContextCancellation cc(ctx, ex_);
  // The result is tested before the context, so an answer already in is returned even if the
  // context ended meanwhile; a wake without either goes back to waiting.
  while (!lookup->result) {
    if (auto err = ctx.Err()) co_return core::Fail(*err);
    co_await lookup->done.async_wait(cc.Bind(kTuple));
  }
  co_return std::move(*lookup->result);
}

}  // namespace p2p
