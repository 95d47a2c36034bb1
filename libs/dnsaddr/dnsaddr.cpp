// The endpoint lists, the fallback dialler, the resolver chain and their start-up.
#include "dnsaddr/dnsaddr.hpp"

#include <boost/asio/ssl/context.hpp>

#include "dnsaddr/internal.hpp"
#include "logging/logging.hpp"
#include "vendor/endpoints.hpp"

namespace asio = boost::asio;

namespace dnsaddr {

std::string IPAddr::String() const { return zone.empty() ? ip.to_string() : ip.to_string() + "%" + zone; }

namespace detail {
logging::Logger& Log() {
  static logging::Logger& l = logging::Named("dnsaddr");
  return l;
}
}  // namespace detail

using detail::Log;

const Endpoints& BuiltinEndpoints() {
  static const Endpoints eps{
      .dot = {"1.12.12.12:853", "223.5.5.5:853", "120.53.53.53:853", "223.6.6.6:853"},
      .doh =
          {
              "1.12.12.12:443",
              "223.5.5.5:443",
              "120.53.53.53:443",
              "223.6.6.6:443",
              "dns.alidns.com:443",
              "doh.pub:443",
              "dns.google:443",
              "cloudflare-dns.com:443",
              std::string(vendor::VendorDohHost) + ":443",
          },
  };
  return eps;
}

// Time limits of the fallback's reachability tests. A DNS-over-TLS endpoint gets 2
// seconds to accept TCP (a reachable one answers well within that even across
// continents); a DNS-over-HTTPS endpoint 1 second, since up to nine are probed in turn
// and the probe ignores the lookup's context.
constexpr auto kDotDialLimit = std::chrono::seconds(2);
constexpr auto kDohProbeLimit = std::chrono::seconds(1);

DialFunc FallbackDial(Endpoints eps) {
  auto shared = std::make_shared<const Endpoints>(std::move(eps));
  return [shared](core::Context ctx, std::string, std::string) -> asio::awaitable<core::Result<std::unique_ptr<Conn>>> {
    for (const auto& entry : shared->dot) {
      auto hp = detail::SplitHostPort(entry);
      if (!hp) {
        LOG_WARN(Log(), "dial dot {} failed:{}", entry, hp.error().Text());
        continue;
      }
      // The connection's TLS settings come first, so that its handshake can start as soon
      // as the TCP connection is up; the first ones of a process (which read files) are
      // made on the blocking pool while the connection is being opened. They are awaited
      // on every path, so that no work of this call outlives it.
      auto tls = detail::PrepareDotTls();
      auto [dctx, cancel] = core::WithTimeout(ctx, kDotDialLimit);
      core::CancelGuard guard(cancel);
      auto sock = co_await detail::DialTCP(dctx, entry);
      auto settings = co_await std::move(tls);
      if (!sock) {
        LOG_WARN(Log(), "dial dot {} failed:{}", entry, sock.error().Text());
        continue;
      }
      LOG_INFO(Log(), "fallback to dot {}", entry);
      if (!settings) co_return std::unexpected(settings.error());
      co_return detail::NewDotConn(std::move(*settings), std::move(*sock), hp->first);
    }
    for (const auto& entry : shared->doh) {
      std::string target = entry;
      // A whole URL: probe its authority (port 443 unless given).
      if (entry.starts_with("https://") || entry.starts_with("http://")) {
        auto rest = entry.substr(entry.find("//") + 2);
        rest = rest.substr(0, rest.find('/'));
        bool has_port = rest.starts_with('[') ? rest.find("]:") != std::string::npos : rest.find(':') != std::string::npos;
        target = has_port ? rest : rest + (entry.starts_with("https") ? ":443" : ":80");
      }
      auto [pctx, cancel] = core::WithTimeout(core::Context::Background(), kDohProbeLimit);
      core::CancelGuard guard(cancel);
      auto sock = co_await detail::DialTCP(pctx, target);
      if (!sock) {
        LOG_WARN(Log(), "dial doh {} failed:{}", entry, sock.error().Text());
        continue;
      }
      boost::system::error_code ec;
      sock->close(ec);
      LOG_INFO(Log(), "fallback to doh {}", entry);
      co_return detail::NewDohConn(entry);
    }
    co_return core::Fail("dial dot & doh failed");
  };
}

namespace {

// The system resolver's budget inside the chain: a healthy local resolver answers in
// milliseconds, and a broken one must not keep the fallback waiting for the C library's
// full timeout × attempts.
constexpr auto kSysLimit = std::chrono::seconds(2);

class Chain : public Resolver {
 public:
  Chain(std::shared_ptr<Resolver> sys, std::shared_ptr<Resolver> doth) : sys_(std::move(sys)), doth_(std::move(doth)) {}

  asio::awaitable<core::Result<std::vector<IPAddr>>> LookupIPAddr(core::Context ctx, std::string host) override {
    {
      auto [sctx, cancel] = core::WithTimeout(ctx, kSysLimit);
      core::CancelGuard guard(cancel);
      auto r = co_await sys_->LookupIPAddr(sctx, host);
      if (r && !r->empty()) co_return r;
      LOG_WARN(Log(), "query ip by sys failed:{} fallback to dot&h", r ? std::string("<nil>") : r.error().Text());
    }
    co_return co_await doth_->LookupIPAddr(ctx, host);
  }

  asio::awaitable<core::Result<std::vector<std::string>>> LookupTXT(core::Context ctx, std::string name) override {
    {
      auto [sctx, cancel] = core::WithTimeout(ctx, kSysLimit);
      core::CancelGuard guard(cancel);
      auto r = co_await sys_->LookupTXT(sctx, name);
      if (r && !r->empty()) co_return r;
      LOG_WARN(Log(), "query txt by sys failed:{} fallback to dot&h", r ? std::string("<nil>") : r.error().Text());
    }
    co_return co_await doth_->LookupTXT(ctx, name);
  }

 private:
  std::shared_ptr<Resolver> sys_;
  std::shared_ptr<Resolver> doth_;
};

}  // namespace

std::shared_ptr<Resolver> ChainResolver(std::shared_ptr<Resolver> sys, std::shared_ptr<Resolver> doth) {
  return std::make_shared<Chain>(std::move(sys), std::move(doth));
}

Resolver& DefaultResolver() {
  static const std::shared_ptr<Resolver> r = [] {
    Log();  // the logger exists before the chain
    return ChainResolver(SystemStageResolver(), StubResolver(FallbackDial(BuiltinEndpoints())));
  }();
  return *r;
}

namespace {
// Built at start-up; only read afterwards.
[[maybe_unused]] Resolver& g_default = DefaultResolver();
}  // namespace

}  // namespace dnsaddr
