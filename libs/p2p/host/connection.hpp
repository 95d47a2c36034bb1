#pragma once
// One libp2p connection over TCP: the upgrade (multistream-select "/noise", Noise,
// multistream-select "/yamux/1.0.0", yamux) and, after it, yamux streams with
// coroutine reads and writes.
//
// Contracts:
//  - Every method runs on the connection's executor (the host's strand).
//  - Upgrade is bounded by its context; on failure the socket is closed.
//  - After Start, one reader task and one writer task run (spawned on the given group)
//    until Close or until the peer breaks the connection; both end promptly on Close.
//  - Buffers are bounded: socket reads are at most kReadChunk at a time, the reader stops
//    while more than kMaxPendingWrite bytes wait to be written, and yamux bounds the
//    data buffered per stream by its receive window.
//  - Stream operations return errors (never throw) when the stream is reset or the
//    connection closed; a wait ends when its context ends.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "multiformats/peer.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/host/tasks.hpp"
#include "p2p/noise/handshake.hpp"
#include "p2p/yamux/session.hpp"

namespace p2p {

inline constexpr char kYamuxProtocol[] = "/yamux/1.0.0";
// Largest read from the socket at once.
inline constexpr std::size_t kReadChunk = 16 * 1024;
// Output waiting for the socket beyond which the reader stops feeding the session (a
// peer that sends but never reads cannot make us buffer without end).
inline constexpr std::size_t kMaxPendingWrite = 4 * 1024 * 1024;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using tcp = boost::asio::ip::tcp;

  Connection(boost::asio::any_io_executor ex, tcp::socket socket, bool outbound);
  ~Connection();

  // Secures and multiplexes the socket. `expected`: the identity the dialler wants.
  // `early_muxer`: offer the multiplexer in the Noise handshake.
  boost::asio::awaitable<core::Status> Upgrade(core::Context ctx, const crypto::KeyPair& identity,
                                               std::optional<multiformats::PeerId> expected, bool early_muxer = true);
  // Starts the reader and writer tasks.
  void Start(const std::shared_ptr<TaskGroup>& group);
  // Ends the connection: every stream reads as reset, waits end, the socket closes.
  void Close(const core::Error& reason);
  bool Closed() const { return closed_; }

  bool Outbound() const { return outbound_; }
  const multiformats::PeerId& RemotePeer() const { return remote_peer_; }
  const std::optional<crypto::PublicKey>& RemoteKey() const { return remote_key_; }
  const tcp::endpoint& LocalEndpoint() const { return local_; }
  const tcp::endpoint& RemoteEndpoint() const { return remote_; }

  // Streams.
  boost::asio::awaitable<core::Result<std::uint32_t>> OpenStream(core::Context ctx);
  // The next inbound stream; an error once the connection is closed.
  boost::asio::awaitable<core::Result<std::uint32_t>> AcceptStream();
  // Up to `max` bytes; empty at the end of the stream. Error when reset or closed.
  boost::asio::awaitable<core::Result<std::vector<std::uint8_t>>> Read(core::Context ctx, std::uint32_t id,
                                                                       std::size_t max);
  boost::asio::awaitable<core::Status> Write(core::Context ctx, std::uint32_t id, std::span<const std::uint8_t> data);
  void CloseWrite(std::uint32_t id);
  void Reset(std::uint32_t id);

  // Identify on this connection (our request to the peer): finished, with or without
  // success. WaitIdentified returns when it did, the connection closed, or ctx ended.
  void MarkIdentified();
  bool Identified() const { return identified_; }
  boost::asio::awaitable<void> WaitIdentified(core::Context ctx);

  // Wakes every task waiting on this connection.
  void Notify();

 private:
  boost::asio::awaitable<void> ReaderLoop();
  boost::asio::awaitable<void> WriterLoop();
  // Moves yamux output into the write queue.
  void Flush();
  // Waits until Notify (or ctx end). False when ctx ended.
  boost::asio::awaitable<bool> Wait(core::Context* ctx);

  // Upgrade helpers.
  boost::asio::awaitable<core::Status> WriteRaw(core::Context& ctx, std::vector<std::uint8_t> bytes);
  boost::asio::awaitable<core::Result<std::vector<std::uint8_t>>> ReadRaw(core::Context& ctx);

  boost::asio::any_io_executor ex_;
  tcp::socket socket_;
  bool outbound_;
  tcp::endpoint local_, remote_;
  std::optional<noise::Session> noise_;
  std::optional<yamux::Session> mux_;
  multiformats::PeerId remote_peer_;
  std::optional<crypto::PublicKey> remote_key_;

  boost::asio::steady_timer changed_;  // broadcast: cancelled on every change
  boost::asio::steady_timer write_signal_;
  std::vector<std::uint8_t> pending_write_;
  bool closed_ = false;
  bool identified_ = false;
  std::optional<core::Error> close_reason_;
};

}  // namespace p2p
