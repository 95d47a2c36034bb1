// The origin probe: the vendor's origin peer, published in DNS as dnsaddr records, must
// be reachable over the peer-to-peer network.
#include <boost/asio/this_coro.hpp>

#include "dnsaddr/query.hpp"
#include "networkdiagnostic/networkdiagnostic.hpp"
#include "networkdiagnostic/peerhost.hpp"
#include "networkdiagnostic/probe.hpp"
#include "p2p/host/host.hpp"
#include "vendor/endpoints.hpp"

namespace asio = boost::asio;

namespace networkdiagnostic {

asio::awaitable<core::Status> ByOrigin(core::Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  const std::string origin(vendor::OriginHost);
  std::string published = "/dnsaddr/";
  published += origin;
  auto records = co_await dnsaddr::QueryMultiAddress(ctx, published);
  if (!records) co_return core::Fail(records.error());
  if (records->empty()) {
    std::string text = "empty address info for ";
    text += origin;
    co_return core::Fail(std::move(text));
  }

  co_await p2p::Host::Prepare();
  auto turn = co_await PeerHostTurns().Wait(ctx);
  if (!turn) co_return core::Fail(turn.error());
  auto host = p2p::Host::Create(ex, PeerHostOptions());
  if (!host) co_return core::Fail(host.error());
  // Records come grouped by peer in no fixed order: the first one is the one tried.
  multiformats::AddrInfo first = records->front();
  core::Status connected = co_await (*host)->Connect(ctx, std::move(first));
  co_await (*host)->Close();
  co_return connected;
}

}  // namespace networkdiagnostic
