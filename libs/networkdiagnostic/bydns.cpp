// ByDNS: the host's ordinary DNS must resolve the device domain into the vendor's virtual
// network; any other answer means something on the way answers for the domain.
#include <boost/asio/ip/address.hpp>

#include "dnsaddr/dnsaddr.hpp"
#include "networkdiagnostic/probe.hpp"
#include "vendor/endpoints.hpp"
#include "vnic/tunip.hpp"

namespace networkdiagnostic {

namespace {
// A healthy resolver answers in well under a second; 10 seconds also covers one retry of
// a slow upstream without letting a silent resolver keep the page waiting.
constexpr auto kByDNSLimit = std::chrono::seconds(10);
}  // namespace

boost::asio::awaitable<core::Status> ByDNS(core::Context ctx) {
  auto [lctx, cancel] = core::WithTimeout(ctx, kByDNSLimit);
  core::CancelGuard guard(cancel);
  // A failed lookup and an empty answer mean the same here.
  auto addrs = co_await dnsaddr::LookupHostSystem(lctx, std::string(vendor::DnsProbeHost));
  if (!addrs || addrs->empty()) co_return core::Fail("no address for *." + std::string(vendor::DeviceDomain));
  for (const auto& text : *addrs) {
    boost::system::error_code ec;
    // A zone ("fe80::1%eth0") is not part of an IP address.
    auto ip = boost::asio::ip::make_address(text, ec);
    if (ec || text.find('%') != std::string::npos) co_return core::Fail("invalid ip: " + text);
    if (!vnic::TunIPNet().Contains(ip))
      co_return core::Fail(std::string(vendor::DeviceDomain) + " is hijacked to: " + text);
  }
  co_return core::Status{};
}

}  // namespace networkdiagnostic
