#pragma once
// The peer host: a libp2p node that answers identify, identify push, ping and the
// circuit relay stop protocol, and connects to peers on request. When the addresses it
// tells (listen addresses expanded to the preferred local addresses of the route lookup)
// or its protocols change, it pushes identify to the connected peers that take it, at
// most once a second. Its transports (TCP, QUIC, WebSocket behind the DNS wrapper,
// circuit relay; in-memory for tests) give muxed connections (Noise or TLS, and yamux;
// QUIC brings its own); the layers are described in libs/p2p/README.md.
//
// Contracts:
//  - Create opens the listeners and starts accepting; it fails only when the host cannot
//    be set up ("failed to listen on any addresses: [...]").
//  - All state lives on one strand of the executor given to Create; every public
//    operation may be called from any thread and any executor at once.
//  - Connect: the record's addresses are stored (with the TTL of HostOptions, and
//    dropped when it ends); a
//    trailing /p2p/ naming the record's peer is dropped, one naming another peer makes
//    the address ignored. An existing connection to the peer succeeds at once. Else the
//    addresses are dialled (staggered, in parallel; an address no transport can dial is
//    refused and listed in the dial report), the connection is secured,
//    multiplexed and checked to be that peer, and Connect returns once our identify
//    request on it has finished (well or not), or fails when the context ends first.
//    Errors: "failed to dial: %w" around "empty peer ID", the context's error or a dial
//    report (dial_report.hpp); "identify failed to complete: %w" with the context's
//    error.
//  - Connection manager: above HostOptions::conn_high_water open connections (inbound and
//    outbound), the least useful ones are closed until conn_low_water are left; never
//    one in use (a Connect waiting on it, a stream being served, a request of ours) nor
//    one younger than conn_grace_period (connmgr.hpp). Resource limits scale with the
//    machine (resources.hpp).
//  - AutoNAT: after identify, a connected peer that offers AutoNAT (v2, else
//    "/libp2p/autonat/1.0.0") is asked to dial us back (one exchange at a time, each peer once, until the answers
//    agree); never delays Connect; while public, the address dialled back is told
//    through identify (autonat.hpp).
//  - Close closes every connection and listener and returns once every task of the
//    host has ended; it always succeeds and may be called again. Dropping the last
//    reference without Close starts the same shutdown without waiting for it.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "multiformats/addrinfo.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/host/options.hpp"
#include "p2p/protocols/autonat.hpp"
#include "p2p/protocols/identify.hpp"
#include "p2p/protocols/router.hpp"

namespace p2p {

class Host {
 public:
  // Loads on the blocking pool what the transports otherwise load on first use (GnuTLS,
  // for QUIC and WebTransport), so that a Create on an I/O thread whose host listens on
  // them does not wait for the loader there. Returns at once when done before; a library
  // that cannot be loaded is reported by the listen or dial that needs it.
  static boost::asio::awaitable<void> Prepare();
  // A host with a new identity from the system's secure random source.
  static core::Result<std::shared_ptr<Host>> Create(boost::asio::any_io_executor ex, HostOptions opts = {});
  // A host with the given identity (tests, fixtures).
  static core::Result<std::shared_ptr<Host>> CreateWithKey(boost::asio::any_io_executor ex, crypto::KeyPair key,
                                                           HostOptions opts = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  boost::asio::awaitable<core::Status> Connect(core::Context ctx, multiformats::AddrInfo info);
  boost::asio::awaitable<core::Status> Close();

  // Round trip of one ping over an existing connection to `peer`.
  boost::asio::awaitable<core::Result<std::chrono::nanoseconds>> Ping(core::Context ctx, multiformats::PeerId peer);

  const multiformats::PeerId& ID() const;
  // The bound listen addresses (ports filled in), one per listener.
  std::vector<multiformats::Multiaddr> ListenAddrs() const;

  // What `peer` told us through identify, if it did.
  boost::asio::awaitable<std::optional<IdentifyInfo>> PeerIdentify(multiformats::PeerId peer);
  // Open connections in total.
  boost::asio::awaitable<std::size_t> ConnectionCount();
  // Tasks the host runs now (readers, writers, handlers, dials); 0 after Close.
  boost::asio::awaitable<std::size_t> TaskCount();
  // Serves inbound streams of `protocol` with `handler` from now on (replacing the handler
  // of that protocol, if any); identify tells peers the protocol.
  boost::asio::awaitable<void> SetStreamHandler(std::string protocol, StreamHandler handler);

  // What AutoNAT learned of this host's reachability so far (autonat.hpp).
  boost::asio::awaitable<Reachability> NatStatus();

  // Addresses the peer store holds; each is dropped once its time is up.
  boost::asio::awaitable<std::size_t> StoredAddrCount();

  struct Impl;

 private:
  explicit Host(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace p2p
