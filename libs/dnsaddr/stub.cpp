// The stub resolver behind the fallback: the host's resolver configuration for
// everything but the transport, which comes from a dialler, one connection per exchange.
#include <atomic>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "dnsaddr/dnsaddr.hpp"
#include "dnsaddr/internal.hpp"
#include "dnsaddr/message.hpp"

namespace asio = boost::asio;

namespace dnsaddr {

namespace {

std::uint16_t NewId() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint16_t>(rng());
}

// Go-style resolver error: "lookup NAME on SERVER: cause" ("lookup NAME: cause" without
// a server).
struct DnsError {
  std::string cause;
  std::string server;
  bool not_found = false;
  core::Error ToError(const std::string& name) const {
    if (server.empty()) return core::Error("lookup " + name + ": " + cause);
    return core::Error("lookup " + name + " on " + server + ": " + cause);
  }
};

constexpr const char* kNoSuchHost = "no such host";

// The candidate names for `name`, as the C library's search rules give them.
std::vector<std::string> NameList(const ResolvConf& conf, const std::string& name) {
  if (name.ends_with('.')) return {name};
  size_t dots = std::count(name.begin(), name.end(), '.');
  bool has_ndots = static_cast<int>(dots) >= conf.ndots;
  std::vector<std::string> out;
  if (has_ndots) out.push_back(name + ".");
  for (auto& s : conf.search) out.push_back(name + "." + s + ".");
  if (!has_ndots) out.push_back(name + ".");
  return out;
}

class Stub : public Resolver {
 public:
  Stub(DialFunc dial, StubConfig cfg) : dial_(std::move(dial)), cfg_(std::move(cfg)) {}

  asio::awaitable<core::Result<std::vector<IPAddr>>> LookupIPAddr(core::Context ctx, std::string host) override {
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) co_return std::vector<IPAddr>{{literal, ""}};
    auto from_hosts = LookupHosts(ReadSmallFile(cfg_.hosts_path), host);
    if (!from_hosts.empty()) {
      std::vector<IPAddr> out;
      for (auto& h : from_hosts) out.push_back({h.ip, h.zone});
      co_return out;
    }
    auto conf = LoadResolvConf(cfg_.resolv_conf_path);
    std::optional<DnsError> last;
    for (auto& fqdn : NameList(conf, host)) {
      using namespace asio::experimental::awaitable_operators;
      auto [a, aaaa] = co_await (TryOneName(ctx, conf, fqdn, kTypeA) && TryOneName(ctx, conf, fqdn, kTypeAAAA));
      std::vector<IPAddr> out;
      for (auto* r : {&a, &aaaa}) {
        if (!*r) {
          if (!last || fqdn == host + ".") last = r->error();
          continue;
        }
        for (auto& ip : (*r)->addrs) out.push_back({ip, ""});
      }
      if (!out.empty()) co_return out;
      if (ctx.Done()) break;
    }
    if (last) co_return std::unexpected(last->ToError(host));
    co_return std::unexpected(DnsError{kNoSuchHost, ""}.ToError(host));
  }

  asio::awaitable<core::Result<std::vector<std::string>>> LookupTXT(core::Context ctx, std::string name) override {
    auto conf = LoadResolvConf(cfg_.resolv_conf_path);
    std::optional<DnsError> last;
    for (auto& fqdn : NameList(conf, name)) {
      auto r = co_await TryOneName(ctx, conf, fqdn, kTypeTXT);
      if (r) co_return std::move(r->txts);
      if (!last || fqdn == name + ".") last = r.error();
      if (ctx.Done()) break;
    }
    if (last) co_return std::unexpected(last->ToError(name));
    co_return std::unexpected(DnsError{kNoSuchHost, ""}.ToError(name));
  }

 private:
  // Asks the configured servers in order, `attempts` rounds, until one gives an answer
  // or says the name does not exist.
  asio::awaitable<std::expected<Response, DnsError>> TryOneName(core::Context ctx, const ResolvConf& conf,
                                                                std::string fqdn, std::uint16_t qtype) {
    std::optional<DnsError> last;
    const size_t n = conf.servers.size();
    // "options rotate" spreads lookups over the servers; otherwise the first comes first.
    const size_t offset = conf.rotate && n > 0 ? rotate_.fetch_add(1, std::memory_order_relaxed) % n : 0;
    for (int attempt = 0; attempt < conf.attempts; ++attempt) {
      for (size_t k = 0; k < n; ++k) {
        const std::string& server = conf.servers[(offset + k) % n];
        if (ctx.Done()) {
          if (!last) last = DnsError{"operation was canceled", server};
          co_return std::unexpected(*last);
        }
        auto r = co_await Exchange(ctx, server, fqdn, qtype, std::chrono::seconds(conf.timeout_seconds));
        if (!r) {
          last = DnsError{r.error().Text(), server};
          continue;
        }
        if (r->rcode == kRcodeNXDomain) co_return std::unexpected(DnsError{kNoSuchHost, server, true});
        if (r->rcode != kRcodeNoError) {
          last = DnsError{"server misbehaving", server};
          continue;
        }
        bool empty = qtype == kTypeTXT ? r->txts.empty() : r->addrs.empty();
        if (empty) {
          if (!r->authoritative && !r->recursion_available) {
            last = DnsError{"lame referral", server};
            continue;
          }
          co_return std::unexpected(DnsError{kNoSuchHost, server, true});
        }
        co_return std::move(*r);
      }
    }
    if (!last) last = DnsError{"no name servers", ""};
    co_return std::unexpected(*last);
  }

  // One exchange: a fresh connection from the dialler, the query framed for a stream,
  // one framed answer, under the attempt's deadline.
  asio::awaitable<core::Result<Response>> Exchange(core::Context ctx, std::string server, std::string fqdn,
                                                   std::uint16_t qtype, std::chrono::seconds timeout) {
    auto id = NewId();
    auto q = BuildQuery(id, fqdn, qtype);
    if (!q) co_return core::Fail("cannot marshal DNS message");
    auto framed = Frame(*q);
    if (!framed) co_return std::unexpected(framed.error());
    auto [actx, cancel] = core::WithTimeout(ctx, timeout);
    core::CancelGuard guard(cancel);
    // Connections word their own failures ("i/o timeout" when the deadline cut them);
    // a DNS-over-HTTPS connection ignores the deadline and reports its request's error.
    auto timed = [](const core::Error& e) { return e; };
    auto conn = co_await dial_(actx, "tcp", server);
    if (!conn) co_return std::unexpected(timed(conn.error()));
    auto& c = **conn;
    struct Closer {
      Conn& c;
      ~Closer() { c.Close(); }
    } closer{c};
    if (auto st = co_await c.Write(actx, *framed); !st) co_return std::unexpected(timed(st.error()));
    Deframer d;
    while (!d.Done()) {
      auto chunk = co_await c.ReadSome(actx);
      if (!chunk) co_return std::unexpected(timed(chunk.error()));
      if (chunk->empty()) co_return core::Fail("unexpected EOF");
      d.Feed(*chunk);
    }
    auto resp = ParseResponse(d.Message(), id, fqdn, qtype);
    if (!resp) co_return core::Fail("cannot unmarshal DNS message: " + resp.error().Text());
    co_return std::move(*resp);
  }

  DialFunc dial_;
  StubConfig cfg_;
  std::atomic<size_t> rotate_{0};
};

}  // namespace

std::shared_ptr<Resolver> StubResolver(DialFunc dial, StubConfig cfg) {
  return std::make_shared<Stub>(std::move(dial), std::move(cfg));
}

}  // namespace dnsaddr
