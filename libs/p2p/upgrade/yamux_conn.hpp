#pragma once
// "/yamux/1.0.0" as a multiplexer of the upgrader: a MuxedConn that drives the sans-I/O
// yamux session (p2p/yamux) over a secured byte stream.
//
// Contracts:
//  - Every call runs on the connection's executor (the host's strand).
//  - After Start, three tasks run in the given group until Close or until the peer
//    breaks the connection: the reader, the writer and the expiry task; all end promptly
//    on Close.
//  - Wake-ups are per stream: the session's events name the streams they concern, and
//    only the coroutines waiting on those streams resume (id 0, the session itself,
//    wakes AcceptStream).
//  - Stream deadlines (MuxedStream::SetDeadline) are driven by one timer per
//    connection, armed at the earliest deadline of its streams.
//  - Buffers are bounded: reads from the secured stream are at most kReadChunk at a time,
//    the reader stops while more than kMaxPendingWrite bytes wait to be written, and
//    yamux bounds the data buffered per stream by its receive window.
#include <cstddef>
#include <string_view>

#include "p2p/upgrade/upgrader.hpp"

namespace p2p {

inline constexpr char kYamuxProtocol[] = "/yamux/1.0.0";
// Largest read from the secured stream at once.
inline constexpr std::size_t kReadChunk = 64 * 1024;
// Output waiting to be written beyond which the reader stops feeding the session (a
// peer that sends but never reads cannot make us buffer without end).
inline constexpr std::size_t kMaxPendingWrite = 4 * 1024 * 1024;

class YamuxMultiplexer : public Multiplexer {
 public:
  std::string_view Id() const override { return kYamuxProtocol; }
  core::Result<std::shared_ptr<MuxedConn>> NewConn(boost::asio::any_io_executor ex, SecureConn conn, bool outbound,
                                                   Bytes initial, multiformats::Multiaddr local,
                                                   multiformats::Multiaddr remote) override;
};

}  // namespace p2p
