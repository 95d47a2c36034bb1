#pragma once
// The circuit relay v2 client transport: dials "<relay address>/p2p/RELAY/p2p-circuit"
// (with or without a trailing "/p2p/TARGET") by reaching the relay through the host,
// asking it on "/libp2p/circuit/relay/0.2.0/hop" to CONNECT us to the target, and
// upgrading the relayed stream like a TCP connection (security, yamux) through the
// host's Upgrader. The host listens on no relay addresses and makes no reservations;
// inbound relayed connections arrive through the stop handler (relay_stop.hpp).
//
// Contracts:
//  - Every call runs on the host's strand. Dial is bounded by its context (the host's
//    limit for one address attempt): reaching the relay, the hop exchange and the
//    upgrade all end when it ends.
//  - The relay is reached through an open direct connection of the host, or dialled at
//    the relay address with the host's transports and then kept by the host like any
//    other connection. A relay reached only through another relay is not used (no
//    nested circuits).
//  - Errors, one line each (they become dial-report lines): "failed to dial relay %s:
//    %w", "failed to open hop stream: %w", "error opening relay circuit: %s" with the
//    relay's refusal ("NO_RESERVATION (204)") or what was wrong with its answer, and the
//    upgrader's errors.
//  - A relayed connection honours the limits the relay announced: it is closed once the
//    duration passed or the data limit was relayed in either direction.
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "multiformats/multiaddr.hpp"
#include "multiformats/peer.hpp"
#include "p2p/conn/transport.hpp"
#include "p2p/transport/relay_message.hpp"
#include "p2p/upgrade/upgrader.hpp"

namespace p2p {

// A circuit address taken apart.
struct CircuitAddr {
  multiformats::Multiaddr relay_addr;  // the relay's transport address; empty: not given
  multiformats::PeerId relay;
  std::optional<multiformats::PeerId> target;  // the trailing /p2p/, if any
};

// "[<transport address>]/p2p/RELAY/p2p-circuit[/p2p/TARGET]"; an error for anything
// else, nested circuits included.
core::Result<CircuitAddr> ParseCircuitAddr(const multiformats::Multiaddr& addr);

// True for an address that runs through a relay.
bool IsRelayedAddr(const multiformats::Multiaddr& addr);

// A muxed connection to `relay`: an open direct one, or a new one at `addr` (empty: the
// addresses the host knows of it). Bounded by `ctx`.
using RelayConnector = std::function<boost::asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>>(
    core::Context ctx, multiformats::PeerId relay, multiformats::Multiaddr addr)>;

// The relayed byte stream: a stream of the relay connection (bytes that already arrived
// behind the relay's answer are read first), closed once `limit` is reached. The
// duration runs from construction.
std::unique_ptr<ByteStream> MakeRelayedStream(std::shared_ptr<MuxedStream> s, Bytes early, RelayLimit limit);

class RelayTransport : public Transport {
 public:
  RelayTransport(boost::asio::any_io_executor ex, std::shared_ptr<const Upgrader> upgrader, RelayConnector connect)
      : ex_(std::move(ex)), upgrader_(std::move(upgrader)), connect_(std::move(connect)) {}

  bool CanDial(const multiformats::Multiaddr& addr) const override;
  bool CanListen(const multiformats::Multiaddr&) const override { return false; }
  boost::asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> Dial(core::Context ctx,
                                                                     multiformats::Multiaddr addr,
                                                                     multiformats::PeerId expected) override;
  core::Result<std::shared_ptr<Listener>> Listen(const multiformats::Multiaddr& addr) override;

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<const Upgrader> upgrader_;
  RelayConnector connect_;
};

}  // namespace p2p
