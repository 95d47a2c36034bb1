#pragma once
// A yamux session: many byte streams over one secured connection, sans-I/O.
//
// Driving it (one reader task, any number of stream tasks, all on one strand):
//   - the reader feeds every chunk read from the connection to Feed; a failed Feed means
//     the peer broke the protocol: a GoAway is already queued, write it and close;
//   - after every call, the owner writes TakeOutput() to the connection (it may be empty);
//   - TakeEvents() names the streams whose state changed (data arrived, window opened,
//     FIN, RST); id 0 stands for the session itself (an inbound stream is waiting in
//     AcceptStream, a ping was answered, a GoAway arrived, the session failed). Tasks
//     waiting on those streams are woken and retry Read/Write.
//   - when the connection ends, call Abort so that every stream reads as reset.
// Backpressure: every call that queues output is bounded by the peer's flow control
// except the answers to pings and refused streams, which grow with what the peer sends;
// the reader should stop feeding while PendingOutput() is large and the writer is stuck.
//
// Streams disappear once both sides closed them and their data was read, or once reset;
// for a few recently ended streams the session still remembers whether they were reset.
// Calls on an unknown stream id act as on a stream that ended normally.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "p2p/yamux/frame.hpp"

namespace p2p::yamux {

struct Config {
  // Receive window granted to the peer per stream. Above the initial 256 KiB the extra is
  // announced with the stream's SYN or ACK; it also bounds the data buffered per stream.
  uint32_t max_stream_window = kInitialWindow;
  // Inbound streams open at once; more SYNs are refused with RST.
  size_t max_inbound_streams = 256;
  // Outbound streams open at once; OpenStream fails beyond.
  size_t max_outbound_streams = 1024;
  // Largest payload of one Data frame this side sends (the peers we talk to accept 64 KiB
  // and more).
  uint32_t max_frame_data = 16 * 1024;
  // Pings sent and not yet answered that are remembered; older ones are forgotten.
  size_t max_pending_pings = 16;
  // Ended streams whose reset state is remembered for IsReset.
  size_t remembered_streams = 1024;
  // Clock for ping round trips; steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
};

struct PingResult {
  uint32_t id;
  std::chrono::nanoseconds rtt;
};

class Session {
 public:
  // The client (the side that dialled the connection) opens odd stream ids, the server even.
  explicit Session(bool is_client, Config cfg = {});

  // Processes bytes from the peer. A protocol violation (bad version or type, stream 0
  // misuse, window overrun, duplicate or misnumbered SYN, window overflow) queues a GoAway
  // with the protocol-error code, resets every stream and returns the error; so do all
  // later calls.
  core::Status Feed(std::span<const uint8_t> wire);
  // Bytes to send to the peer, in order.
  std::vector<uint8_t> TakeOutput();
  size_t PendingOutput() const { return out_.size(); }
  // Stream ids whose state changed since the last call, each once; 0 for the session.
  std::vector<uint32_t> TakeEvents();

  // Opens a stream (SYN sent at once; data may follow before the peer's ACK).
  core::Result<uint32_t> OpenStream();
  // The next inbound stream, already acknowledged to the peer.
  std::optional<uint32_t> AcceptStream();

  // Queues up to SendWindow(id) bytes of `data` and returns how many; 0 when the window
  // is closed (wait for an event on the stream). Fails on a reset stream, after
  // CloseWrite, and on a failed or unknown stream.
  core::Result<size_t> Write(uint32_t id, std::span<const uint8_t> data);
  size_t SendWindow(uint32_t id) const;
  // Takes up to `max` buffered bytes; grants the peer more window as data is consumed.
  std::vector<uint8_t> Read(uint32_t id, size_t max);
  size_t Readable(uint32_t id) const;
  // No more data will arrive: FIN (or RST) received and everything buffered was read.
  bool ReadClosed(uint32_t id) const;
  // Half-close: sends FIN; reading goes on.
  void CloseWrite(uint32_t id);
  // Aborts the stream both ways (RST) and drops its buffered data.
  void Reset(uint32_t id);
  // The owner has dropped the stream and reads no more. With its write side open it is
  // reset. Once closed for writing (FIN queued) it is not, so the peer still reads what
  // we sent: its buffered data is freed, and what the peer still sends is dropped on
  // arrival with its window granted back, until the peer's FIN or RST ends the stream.
  void Release(uint32_t id);
  bool IsReset(uint32_t id) const;

  // Sends a ping and returns its opaque id; the answer shows up in TakePingResults.
  uint32_t Ping();
  std::vector<PingResult> TakePingResults();
  // Sends GoAway (once): no new streams either way; open streams go on.
  void GoAway(GoAwayCode code = GoAwayCode::kNormal);
  // The underlying connection ended (or the owner gives up): every stream reads as
  // reset, no output is queued.
  void Abort(core::Error reason);

  // No new streams can be opened: GoAway sent or received, or the session failed.
  bool Closed() const;
  // The peer's GoAway code, once received.
  std::optional<GoAwayCode> RemoteGoAway() const { return remote_goaway_; }
  // Why the session failed, if it did.
  const std::optional<core::Error>& Failure() const { return failed_; }
  // Streams currently known (open or with unread data).
  size_t StreamCount() const { return streams_.size(); }

 private:
  struct Stream {
    bool inbound = false;
    bool local_closed = false;   // FIN sent
    bool remote_closed = false;  // FIN received
    uint32_t send_window = kInitialWindow;
    uint32_t recv_window = kInitialWindow;  // bytes the peer may still send
    std::vector<uint8_t> buf;
    size_t head = 0;  // read position in buf
    bool released = false;  // the owner dropped it: data that arrives is dropped
    size_t Buffered() const { return buf.size() - head; }
  };
  using StreamMap = std::map<uint32_t, Stream>;

  core::Status ProcessHeader(const Header& h);
  core::Status ProcessStreamFrame(const Header& h);
  void ProcessPing(const Header& h);
  void FinishData();
  // Grants the peer the window the stream's buffer has room for, in steps of at least
  // half a window so that small reads do not each cost a frame.
  void GrantWindow(uint32_t id, Stream& s);
  core::Status ProtocolError(std::string detail);
  void SendFrame(FrameType type, uint16_t flags, uint32_t id, uint32_t length);
  void Event(uint32_t id);
  void Remember(uint32_t id, bool reset);
  // Drops the stream when both sides closed it and its data was read.
  void MaybeRemove(StreamMap::iterator it);
  void Remove(StreamMap::iterator it, bool reset);
  void ResetAll();
  std::chrono::steady_clock::time_point Now() const;

  bool is_client_;
  Config cfg_;
  StreamMap streams_;
  size_t inbound_count_ = 0;
  size_t outbound_count_ = 0;
  uint64_t next_id_;
  std::deque<uint32_t> accept_queue_;

  // Reader state: a partial header, or the rest of a Data frame's payload.
  std::array<uint8_t, kHeaderSize> hdr_{};
  size_t hdr_have_ = 0;
  Header cur_;
  uint32_t data_left_ = 0;
  bool in_data_ = false;
  bool data_keep_ = false;  // payload goes to the stream cur_.stream_id (else dropped)

  std::vector<uint8_t> out_;
  std::vector<uint32_t> events_;
  std::unordered_set<uint32_t> event_set_;

  std::deque<uint32_t> remembered_order_;
  std::unordered_map<uint32_t, bool> remembered_;  // ended stream -> was reset

  uint32_t ping_counter_ = 0;
  std::deque<std::pair<uint32_t, std::chrono::steady_clock::time_point>> pings_;
  std::vector<PingResult> ping_results_;

  bool local_goaway_ = false;
  std::optional<GoAwayCode> remote_goaway_;
  std::optional<core::Error> failed_;
};

}  // namespace p2p::yamux
