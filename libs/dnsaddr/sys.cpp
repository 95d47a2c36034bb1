// The host's ordinary resolution, through the C library.
#include <arpa/nameser.h>
#include <net/if.h>
#include <netdb.h>
#include <resolv.h>
#include <sys/socket.h>

#include <cstring>

#include "dnsaddr/dnsaddr.hpp"
#include "dnsaddr/internal.hpp"
#include "dnsaddr/message.hpp"

namespace asio = boost::asio;

namespace dnsaddr {

namespace {

// How often and how long the C library's resolver asks; 0 leaves the host's setting.
struct Tries {
  int timeout_seconds = 0;
  int attempts = 0;
};

void Apply(Tries t, struct __res_state& st) {
  if (t.timeout_seconds > 0) st.retrans = t.timeout_seconds;
  if (t.attempts > 0) st.retry = t.attempts;
}

struct AddrResult {
  int rc = 0;
  std::vector<IPAddr> addrs;
};

// getaddrinfo for both families; one entry per address, in the C library's order.
// getaddrinfo asks through the calling thread's resolver state (_res): with `tries` set,
// that state is read afresh from the configuration, changed for this one call and put
// back, so the thread's later lookups (other callers share the pool) are as configured.
// The C library keeps a state an application changed instead of reloading it.
AddrResult GetAddrInfo(const std::string& host, Tries tries) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* res = nullptr;
  AddrResult out;
  bool changed = (tries.timeout_seconds > 0 || tries.attempts > 0) && res_init() == 0;
  int retrans = _res.retrans, retry = _res.retry;
  if (changed) Apply(tries, _res);
  out.rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (changed) {
    _res.retrans = retrans;
    _res.retry = retry;
  }
  for (auto* ai = res; out.rc == 0 && ai; ai = ai->ai_next) {
    IPAddr a;
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      a.ip = asio::ip::address_v4(b);
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      a.ip = asio::ip::address_v6(b);
      if (sin6->sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {0};
        a.zone = if_indextoname(sin6->sin6_scope_id, name) ? name : std::to_string(sin6->sin6_scope_id);
      }
    } else {
      continue;
    }
    if (std::find(out.addrs.begin(), out.addrs.end(), a) == out.addrs.end()) out.addrs.push_back(a);
  }
  if (res) freeaddrinfo(res);
  return out;
}

core::Error GaiError(const std::string& host, int rc) {
  if (rc == EAI_NONAME || rc == EAI_NODATA) return core::Error("lookup " + host + ": no such host");
  if (rc == EAI_SYSTEM) return core::Error("lookup " + host + ": " + std::strerror(errno));
  return core::Error("lookup " + host + ": " + gai_strerror(rc));
}

struct TxtResult {
  int len = -1;
  int herr = 0;
  std::string answer;
  std::string qname;  // the name that answered: `name` itself or one with a search domain
};

TxtResult ResQuery(const std::string& name, Tries tries) {
  TxtResult out;
  struct __res_state st;
  std::memset(&st, 0, sizeof st);
  if (res_ninit(&st) != 0) {
    out.herr = NO_RECOVERY;
    return out;
  }
  Apply(tries, st);
  std::string buf(65535, '\0');
  // res_nsearch, not res_nquery: the candidate names of the host's search rules (search
  // or domain, else the domain of the host's own name; ndots), as getaddrinfo uses them.
  auto* ubuf = reinterpret_cast<unsigned char*>(buf.data());
  out.len = res_nsearch(&st, name.c_str(), ns_c_in, ns_t_txt, ubuf, static_cast<int>(buf.size()));
  out.herr = st.res_h_errno;
  res_nclose(&st);
  if (out.len > 0) {
    auto len = std::min<size_t>(static_cast<size_t>(out.len), buf.size());
    char qname[NS_MAXDNAME];
    if (len > HFIXEDSZ && dn_expand(ubuf, ubuf + len, ubuf + HFIXEDSZ, qname, sizeof qname) > 0) out.qname = qname;
    buf.resize(len);
    out.answer = std::move(buf);
  }
  return out;
}

class System : public Resolver {
 public:
  explicit System(Tries tries) : tries_(tries) {}

  asio::awaitable<core::Result<std::vector<IPAddr>>> LookupIPAddr(core::Context ctx, std::string host) override {
    std::function<AddrResult()> call = [host, tries = tries_] { return GetAddrInfo(host, tries); };
    auto r = co_await detail::RunBlockingUntil<AddrResult>(ctx, std::move(call));
    if (!r) co_return core::Fail(core::Error::Wrap("lookup " + host, r.error()));
    if (r->rc != 0) co_return std::unexpected(GaiError(host, r->rc));
    co_return std::move(r->addrs);
  }

  asio::awaitable<core::Result<std::vector<std::string>>> LookupTXT(core::Context ctx, std::string name) override {
    std::function<TxtResult()> call = [name, tries = tries_] { return ResQuery(name, tries); };
    auto r = co_await detail::RunBlockingUntil<TxtResult>(ctx, std::move(call));
    if (!r) co_return core::Fail(core::Error::Wrap("lookup " + name, r.error()));
    if (r->len < 0) {
      switch (r->herr) {
        case HOST_NOT_FOUND: co_return core::Fail("lookup " + name + ": no such host");
        case NO_DATA: co_return std::vector<std::string>{};
        case TRY_AGAIN: co_return core::Fail("lookup " + name + ": server misbehaving");
        default: co_return core::Fail("lookup " + name + ": " + hstrerror(r->herr));
      }
    }
    // The C library checked id and question; read the records with the same reader as
    // every other answer, for the candidate name that answered.
    std::string_view msg = r->answer;
    if (msg.size() < 2 || r->qname.empty()) co_return core::Fail("lookup " + name + ": cannot unmarshal DNS message");
    auto id = static_cast<std::uint16_t>(static_cast<std::uint8_t>(msg[0]) << 8 | static_cast<std::uint8_t>(msg[1]));
    auto resp = ParseResponse(msg, id, r->qname, kTypeTXT);
    if (!resp) co_return core::Fail("lookup " + name + ": cannot unmarshal DNS message: " + resp.error().Text());
    co_return std::move(resp->txts);
  }

 private:
  Tries tries_;
};

// The chain's system stage has 2 seconds. The C library waits 5 seconds by default
// before it asks again, so a single lost query would use up the stage; asking again
// after 1 second (the next configured name server, or the same one when there is one),
// twice in all, as `options timeout:1 attempts:2` would, retries it well within the 2
// seconds.
constexpr Tries kStageTries{.timeout_seconds = 1, .attempts = 2};

}  // namespace

std::shared_ptr<Resolver> SystemResolver() { return std::make_shared<System>(Tries{}); }

std::shared_ptr<Resolver> SystemStageResolver() { return std::make_shared<System>(kStageTries); }

asio::awaitable<core::Result<std::vector<std::string>>> LookupHostSystem(core::Context ctx, std::string host) {
  // The hosts file first, read the way the resolver of the C library documents it, but
  // keeping zone suffixes ("fe80::1%eth0") that the C library's parser drops.
  auto from_hosts = LookupHosts(ReadSmallFile("/etc/hosts"), host);
  if (!from_hosts.empty()) {
    std::vector<std::string> out;
    for (auto& h : from_hosts) out.push_back(IPAddr{h.ip, h.zone}.String());
    co_return out;
  }
  auto r = co_await SystemResolver()->LookupIPAddr(ctx, host);
  if (!r) co_return std::unexpected(r.error());
  std::vector<std::string> out;
  for (auto& a : *r) out.push_back(a.String());
  co_return out;
}

}  // namespace dnsaddr
