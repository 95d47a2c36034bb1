#pragma once
// The upgrade of a byte stream to a muxed connection:
//
//   byte stream --security protocol--> SecureConn --multiplexer--> MuxedConn
//
// The security protocol is chosen from a list by multistream-select ("/noise" today;
// "/tls/1.0.0" goes in the same list), then the multiplexer from a list ("/yamux/1.0.0"):
// agreed early inside the security handshake when both sides named theirs, else by
// multistream-select over the secured stream.
//
// Wire shape (kept from the first version of the host, for fewer round trips): while a
// connection is upgraded, writes are held back until this side has to wait for the peer,
// so that messages travel together; a dialler with one security protocol sends its first
// handshake message right behind its proposal (it need not wait for the answer).
//
// Contracts:
//  - Upgrade is bounded by its context; on failure the byte stream is closed and the
//    error is "failed to negotiate security protocol: %w" or "failed to negotiate stream
//    multiplexer: %w".
//  - An outbound upgrade fails unless the remote is `expected`.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "multiformats/peer.hpp"
#include "p2p/conn/stream.hpp"
#include "p2p/conn/transport.hpp"
#include "p2p/crypto/keys.hpp"

namespace p2p {

inline constexpr std::string_view kSecurityNegotiationFailed = "failed to negotiate security protocol";
inline constexpr std::string_view kMuxerNegotiationFailed = "failed to negotiate stream multiplexer";

// A connection security protocol (Noise; TLS later).
class SecurityProtocol {
 public:
  virtual ~SecurityProtocol() = default;
  virtual std::string_view Id() const = 0;
  // Runs the handshake over `stream`; `muxers` are named to the peer for early
  // multiplexer negotiation (empty: none named). The secured stream owns `stream` (on
  // failure it is dropped, which closes it). Errors are the protocol's own (the upgrader
  // wraps them).
  virtual boost::asio::awaitable<core::Result<SecureConn>> Secure(core::Context ctx, std::unique_ptr<ByteStream> stream,
                                                                   bool outbound,
                                                                   std::optional<multiformats::PeerId> expected,
                                                                   std::vector<std::string> muxers) = 0;
};

// A stream multiplexer over a secured stream (yamux).
class Multiplexer {
 public:
  virtual ~Multiplexer() = default;
  virtual std::string_view Id() const = 0;
  // The muxed connection over `conn`; `initial` holds bytes already read past the
  // negotiation (the start of the multiplexer's traffic; an error when they break the
  // protocol).
  virtual core::Result<std::shared_ptr<MuxedConn>> NewConn(boost::asio::any_io_executor ex, SecureConn conn, bool outbound,
                                             Bytes initial, multiformats::Multiaddr local,
                                             multiformats::Multiaddr remote) = 0;
};

class Upgrader {
 public:
  Upgrader(boost::asio::any_io_executor ex, std::vector<std::shared_ptr<SecurityProtocol>> security,
           std::vector<std::shared_ptr<Multiplexer>> muxers, bool early_muxer_negotiation);

  boost::asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> Upgrade(
      core::Context ctx, RawConn raw, bool outbound, std::optional<multiformats::PeerId> expected) const;

 private:
  boost::asio::any_io_executor ex_;
  std::vector<std::shared_ptr<SecurityProtocol>> security_;
  std::vector<std::shared_ptr<Multiplexer>> muxers_;
  bool early_muxer_;
};

}  // namespace p2p
