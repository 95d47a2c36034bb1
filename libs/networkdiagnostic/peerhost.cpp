/*
 * Builds the options for a probe's peer host, replacing the default name resolver with one that
 * forwards address lookups to core::LookupHost and TXT lookups to the dnsaddr system resolver.
 */
#include "networkdiagnostic/peerhost.hpp"

#include <memory>
#include <string>
#include <vector>

#include "core/net.hpp"
#include "dnsaddr/dnsaddr.hpp"
#include "p2p/transport/resolver.hpp"

namespace networkdiagnostic {
namespace asio = boost::asio;

namespace {

class OrdinaryResolver : public p2p::NameResolver {
 public:
  asio::awaitable<core::Result<std::vector<asio::ip::address>>> LookupIP(core::Context ctx, std::string name,
                                                                       int family) override {
    co_return co_await core::LookupHost(std::move(ctx), std::move(name), family);
  }
  asio::awaitable<core::Result<std::vector<std::string>>> LookupTXT(core::Context ctx, std::string name) override {
    auto system = dnsaddr::SystemResolver();
    // `system` stays in the coroutine frame, so the resolver lives until the awaited lookup has
    // finished.
    co_return co_await system->LookupTXT(std::move(ctx), std::move(name));
  }
};

}  // namespace

p2p::HostOptions PeerHostOptions() {
  // One resolver is shared by all hosts; it has no members, so concurrent lookups share no state
  // in it.
  static const std::shared_ptr<p2p::NameResolver> resolver = std::make_shared<OrdinaryResolver>();
  p2p::HostOptions opts;
  opts.resolver = resolver;
  return opts;
}

}  // namespace networkdiagnostic
