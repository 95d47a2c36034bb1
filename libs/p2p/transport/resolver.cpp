/*
 * Gives a host without a resolver of its own one shared fallback: address lookups go to the
 * system's resolver through core::LookupHost, and TXT lookups fail at once without a query.
 */
#include "p2p/transport/resolver.hpp"

#include "core/net.hpp"

namespace p2p {
namespace asio = boost::asio;

namespace {

class SystemAddrs : public NameResolver {
 public:
  asio::awaitable<core::Result<std::vector<asio::ip::address>>> LookupIP(core::Context ctx, std::string name,
                                                                       int family) override {
    co_return co_await core::LookupHost(std::move(ctx), std::move(name), family);
  }
  asio::awaitable<core::Result<std::vector<std::string>>> LookupTXT(core::Context, std::string name) override {
    co_return core::Fail("lookup " + name + ": no TXT resolver given to the host");
  }
};

}  // namespace

std::shared_ptr<NameResolver> SystemAddrResolver() {
  // Built on the first call, which the language makes thread-safe; it holds no state.
  static const std::shared_ptr<NameResolver> r = std::make_shared<SystemAddrs>();
  return r;
}

}  // namespace p2p
