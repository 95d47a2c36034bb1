#pragma once
// The transport seam: what the host needs of a way to reach peers.
//
// A transport answers whether it can dial a multiaddress, dials one (giving a muxed
// connection to the expected peer: secured, multiplexed, authenticated) and listens on
// one. TCP (tcp.hpp) hands its byte streams to an Upgrader (upgrader.hpp); a transport
// with its own security and streams, such as QUIC, builds the MuxedConn itself. The DNS
// wrapper (dns.hpp) resolves names for the transports it wraps.
//
// Contracts:
//  - Every call runs on the host's strand.
//  - Dial ends when its context ends (the error is the context's); a failure is one
//    error value whose text ends up in the dial report.
//  - Transports::Dial refuses an address no transport can dial with kNoTransport,
//    instead of dropping it.
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "multiformats/multiaddr.hpp"
#include "multiformats/peer.hpp"
#include "p2p/conn/stream.hpp"

namespace p2p {

// The refusal of an address that no transport of the host can dial.
inline constexpr std::string_view kNoTransport = "no transport for protocol";

// A byte stream as a transport opened it, before the upgrade.
struct RawConn {
  std::unique_ptr<ByteStream> stream;
  multiformats::Multiaddr local;
  multiformats::Multiaddr remote;
};

// A connection a listener accepted and did not upgrade yet: the host decides whether to
// take it (limits) and bounds the upgrade's time.
class InboundConn {
 public:
  virtual ~InboundConn() = default;
  virtual const multiformats::Multiaddr& RemoteAddr() const = 0;
  virtual boost::asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> Upgrade(core::Context ctx) = 0;
  // Refuses the connection.
  virtual void Close() = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection. An error once closed (Closed() is then true), or a transient
  // one (too many open files) after which accepting may go on.
  virtual boost::asio::awaitable<core::Result<std::unique_ptr<InboundConn>>> Accept() = 0;
  // The bound address (port filled in). Safe from any thread: a host's listen addresses
  // are read off its strand too.
  virtual multiformats::Multiaddr Addr() const = 0;
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool CanDial(const multiformats::Multiaddr& addr) const = 0;
  virtual bool CanListen(const multiformats::Multiaddr& addr) const = 0;
  virtual boost::asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> Dial(core::Context ctx,
                                                                             multiformats::Multiaddr addr,
                                                                             multiformats::PeerId expected) = 0;
  virtual core::Result<std::shared_ptr<Listener>> Listen(const multiformats::Multiaddr& addr) = 0;
  // Closes what the transport holds beyond its listeners (nothing for most).
  virtual void Close() {}
};

// The host's transports, in order of preference: the first that can dial an address
// dials it.
class Transports {
 public:
  void Add(std::shared_ptr<Transport> t) { list_.push_back(std::move(t)); }
  const std::vector<std::shared_ptr<Transport>>& All() const { return list_; }

  Transport* ForDial(const multiformats::Multiaddr& addr) const;
  Transport* ForListen(const multiformats::Multiaddr& addr) const;
  bool CanDial(const multiformats::Multiaddr& addr) const { return ForDial(addr) != nullptr; }

  // Dials with the transport that can; kNoTransport when none can.
  boost::asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> Dial(core::Context ctx, multiformats::Multiaddr addr,
                                                                     multiformats::PeerId expected) const;

 private:
  std::vector<std::shared_ptr<Transport>> list_;
};

}  // namespace p2p
