#pragma once
// The layers of a peer connection, each its own type:
//
//   ByteStream   a reliable, ordered, two-way byte stream: a TCP socket, an in-memory
//                pipe, a secured channel, or one stream of a muxed connection
//   SecureConn   a ByteStream whose remote peer is authenticated (after "/noise")
//   MuxedConn    a connection that carries many streams: yamux over a SecureConn today,
//                QUIC (which brings its own security and streams) later. The host sees
//                nothing below this shape.
//   MuxedStream  one stream of a MuxedConn; itself a ByteStream, so that a relayed
//                connection can run security and yamux over it.
//
// Contracts shared by every implementation:
//  - All calls on one object run on one strand (the host's); objects are not thread-safe.
//  - One reader and one writer at a time per stream.
//  - Errors are values. An operation waiting when its context ends returns the
//    context's error; Close (or a reset) makes waiting operations return promptly.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "multiformats/multiaddr.hpp"
#include "multiformats/peer.hpp"
#include "p2p/crypto/keys.hpp"

namespace core {
class TaskGroup;
}  // namespace core

namespace p2p {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to `max` (> 0) bytes; empty once the peer closed its side (end of stream).
  virtual boost::asio::awaitable<core::Result<Bytes>> Read(core::Context ctx, std::size_t max) = 0;
  // All of `data`, or an error. `data` must stay valid until the call returns.
  virtual boost::asio::awaitable<core::Status> Write(core::Context ctx, ByteView data) = 0;
  // No more writes from this side; the peer reads the end of the stream.
  virtual void CloseWrite() = 0;
  // Ends both directions at once (a stream of a muxed connection is reset); waiting
  // operations end, later ones fail. Idempotent.
  virtual void Close() = 0;
};

// A byte stream with an authenticated remote peer, as a security protocol hands it over.
struct SecureConn {
  std::unique_ptr<ByteStream> stream;  // plaintext
  multiformats::PeerId remote_peer;
  std::optional<crypto::PublicKey> remote_key;
  // Multiplexers the peer named during the handshake (early negotiation); empty when it
  // named none and the multiplexer is negotiated with multistream-select.
  std::vector<std::string> remote_muxers;
};

class MuxedStream : public ByteStream {
 public:
  // Operations still waiting at `deadline`, and any started after it, fail with
  // "i/o deadline reached". The connection drives every deadline of its streams from
  // one timer. time_point::max() clears it.
  virtual void SetDeadline(std::chrono::steady_clock::time_point deadline) = 0;
};

class MuxedConn {
 public:
  virtual ~MuxedConn() = default;
  // Starts the tasks that run the connection (reading, writing, expiry), in `group`.
  virtual void Start(const std::shared_ptr<core::TaskGroup>& group) = 0;
  virtual boost::asio::awaitable<core::Result<std::shared_ptr<MuxedStream>>> OpenStream(core::Context ctx) = 0;
  // The next stream the peer opened; an error once the connection is closed.
  virtual boost::asio::awaitable<core::Result<std::shared_ptr<MuxedStream>>> AcceptStream() = 0;
  // Ends the connection: every stream reads as reset, waits end. Idempotent.
  virtual void Close(const core::Error& reason) = 0;
  virtual bool Closed() const = 0;

  virtual bool Outbound() const = 0;
  virtual const multiformats::PeerId& RemotePeer() const = 0;
  virtual const multiformats::Multiaddr& LocalAddr() const = 0;
  virtual const multiformats::Multiaddr& RemoteAddr() const = 0;
};

// True for a context that can never end (Background): waits on it need no cancellation
// hook.
bool NeverEnds(const core::Context& ctx);

}  // namespace p2p
