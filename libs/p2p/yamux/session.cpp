/*
 * Turns bytes from the peer into per-stream state and turns calls from the owner into queued
 * frames. Feed assembles headers across calls, ProcessHeader routes them, and Data payloads are
 * copied into stream buffers or skipped. SendFrame appends each header to out_ and Event notes
 * which streams changed, so nothing here blocks or touches a socket. Streams leave the map through
 * Remove or ResetAll, which record how they ended for IsReset. Once failed_ is set, by a protocol
 * violation or by Abort, Feed, OpenStream and Write keep returning that same error.
 */
#include "p2p/yamux/session.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace p2p::yamux {

Session::Session(bool is_client, Config cfg)
    : is_client_(is_client), cfg_(std::move(cfg)), next_id_(is_client ? 1 : 2) {
  // Must not fall below kInitialWindow: OpenStream and the ACK of an inbound SYN announce
  // max_stream_window - kInitialWindow, an unsigned difference that would wrap around.
  cfg_.max_stream_window = std::max(cfg_.max_stream_window, kInitialWindow);
  // A zero here would make Write cut chunks of 0 bytes and loop forever.
  cfg_.max_frame_data = std::max<uint32_t>(cfg_.max_frame_data, 1);
}

std::chrono::steady_clock::time_point Session::Now() const {
  return cfg_.now ? cfg_.now() : std::chrono::steady_clock::now();
}

std::vector<uint8_t> Session::TakeOutput() { return std::exchange(out_, {}); }

std::vector<uint32_t> Session::TakeEvents() {
  // Cleared together with the list; an id left in the set would never be reported again.
  event_set_.clear();
  return std::exchange(events_, {});
}

void Session::Event(uint32_t id) {
  // The set filters duplicates while the vector keeps the order in which the ids first changed.
  if (event_set_.insert(id).second) events_.push_back(id);
}

void Session::SendFrame(FrameType type, uint16_t flags, uint32_t id, uint32_t length) {
  AppendHeader(out_, Header{kVersion, type, flags, id, length});
}

void Session::Remember(uint32_t id, bool reset) {
  // An id that is already remembered gets the new flag but keeps its old place in the eviction
  // order, so remembered_order_ holds each id once.
  auto [it, inserted] = remembered_.insert_or_assign(id, reset);
  if (!inserted) return;
  remembered_order_.push_back(id);
  while (remembered_order_.size() > cfg_.remembered_streams) {
    remembered_.erase(remembered_order_.front());
    remembered_order_.pop_front();
  }
}

void Session::Remove(StreamMap::iterator it, bool reset) {
  if (it->second.inbound)
    --inbound_count_;
  else
    --outbound_count_;
  // Must come before the erase, which invalidates the iterator that supplies the id.
  Remember(it->first, reset);
  streams_.erase(it);
}

void Session::MaybeRemove(StreamMap::iterator it) {
  const Stream& s = it->second;
  // Unread data keeps a fully closed stream alive; the Read that drains it calls this again and
  // removes it then.
  if (s.local_closed && s.remote_closed && s.Buffered() == 0) Remove(it, false);
}

void Session::ResetAll() {
  for (const auto& [id, s] : streams_) {
    // Touches the remembered containers and not streams_, so the loop's iteration stays valid.
    Remember(id, true);
    Event(id);
  }
  streams_.clear();
  inbound_count_ = outbound_count_ = 0;
  accept_queue_.clear();
  in_data_ = false;
}

core::Status Session::ProtocolError(std::string text) {
  core::Error e(std::move(text));
  if (!failed_) {
    // Appended behind whatever out_ already holds, so replies to earlier valid frames still go out
    // ahead of the GoAway.
    SendFrame(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(GoAwayCode::kProtocolError));
    failed_ = e;
    ResetAll();
    Event(0);
  }
  return core::Fail(std::move(e));
}

// ---- reading ---------------------------------------------------------------------------

core::Status Session::Feed(std::span<const uint8_t> wire) {
  if (failed_) return core::Fail(*failed_);
  size_t i = 0;
  while (i < wire.size()) {
    if (in_data_) {
      // A payload may span several calls: with 20 bytes due and 8 at hand, 8 are taken and
      // data_left_ stays at 12 for the next Feed.
      size_t n = std::min<size_t>(data_left_, wire.size() - i);
      if (data_keep_) {
        // Looked up again for each piece, because Reset can remove the stream between two Feed
        // calls. The remaining payload is then just counted off, and the next header is still
        // found where it begins.
        if (auto it = streams_.find(cur_.stream_id); it != streams_.end()) {
          it->second.buf.insert(it->second.buf.end(), wire.begin() + i, wire.begin() + i + n);
          Event(cur_.stream_id);
        }
      }
      i += n;
      data_left_ -= static_cast<uint32_t>(n);
      if (data_left_ == 0) {
        in_data_ = false;
        // A FIN on a Data frame takes effect here, after its last payload byte, so the reader
        // can't see the end of the stream before the data.
        FinishData();
      }
      continue;
    }
    // Tops up a partial header: if 5 of the 12 bytes came last time, at most 7 are copied now.
    size_t n = std::min(kHeaderSize - hdr_have_, wire.size() - i);
    std::memcpy(hdr_.data() + hdr_have_, wire.data() + i, n);
    hdr_have_ += n;
    i += n;
    if (hdr_have_ < kHeaderSize) break;
    hdr_have_ = 0;
    auto h = DecodeHeader(hdr_);
    if (!h) return ProtocolError(h.error().Text());
    // Bytes after the offending frame are left unprocessed.
    if (auto st = ProcessHeader(*h); !st) return st;
  }
  return {};
}

core::Status Session::ProcessHeader(const Header& h) {
  switch (h.type) {
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      return ProcessStreamFrame(h);
    case FrameType::kPing:
      ProcessPing(h);
      return {};
    case FrameType::kGoAway:
      remote_goaway_ = static_cast<GoAwayCode>(h.length);
      Event(0);
      return {};
  }
  return {};
}

void Session::ProcessPing(const Header& h) {
  if (h.flags & flags::kSyn) {
    SendFrame(FrameType::kPing, flags::kAck, 0, h.length);
    return;
  }
  if (!(h.flags & flags::kAck)) return;
  // The answer carries the id in its length field, as the request did.
  auto it = std::ranges::find_if(pings_, [&](const auto& p) { return p.first == h.length; });
  if (it == pings_.end()) return;  // unknown or forgotten ping
  ping_results_.push_back(
      {it->first, std::chrono::duration_cast<std::chrono::nanoseconds>(Now() - it->second)});
  // Erased once matched, so a repeated answer finds nothing and yields no second result.
  pings_.erase(it);
  Event(0);
}

core::Status Session::ProcessStreamFrame(const Header& h) {
  const bool is_data = h.type == FrameType::kData;
  const uint32_t id = h.stream_id;
  if (id == 0)
    return ProtocolError(
        fmt::format("yamux: {} frame on stream 0", is_data ? "data" : "window update"));
  // No stream ever grants more than this, so a longer frame is an overrun whatever the
  // stream; checked before any of its payload is read.
  if (is_data && h.length > cfg_.max_stream_window)
    return ProtocolError(fmt::format("yamux: data frame of {} bytes on stream {} exceeds the window",
                                     h.length, id));
  auto start_data = [&](bool keep) {
    cur_ = h;
    data_keep_ = keep;
    // An empty frame is finished at once. Waiting in in_data_ with nothing left would hold back
    // its FIN until another byte arrived.
    if (h.length == 0) {
      FinishData();
    } else {
      in_data_ = true;
      data_left_ = h.length;
    }
  };

  auto it = streams_.find(id);
  if (h.flags & flags::kSyn) {
    if (it != streams_.end()) return ProtocolError(fmt::format("yamux: duplicate stream {}", id));
    // A server session accepts ids such as 1 and 3 from its peer and rejects 2; a client session
    // does the reverse.
    const bool peer_uses_odd = !is_client_;
    if ((id % 2 == 1) != peer_uses_odd)
      return ProtocolError(fmt::format("yamux: invalid stream id {} opened by the peer", id));
    // A refused stream is not a protocol error: the session goes on, and any payload on the SYN is
    // skipped to stay aligned with the next header.
    if (local_goaway_ || inbound_count_ >= cfg_.max_inbound_streams) {
      SendFrame(FrameType::kWindowUpdate, flags::kRst, id, 0);
      if (is_data) start_data(false);
      return {};
    }
    Stream s;
    s.inbound = true;
    s.recv_window = cfg_.max_stream_window;
    it = streams_.emplace(id, std::move(s)).first;
    ++inbound_count_;
    // The peer assumes kInitialWindow already, so the ACK carries just the surplus: for a 1 MiB
    // window, 1048576 - 262144 = 786432. Processing then falls through, as the SYN frame may
    // itself carry window or data.
    SendFrame(FrameType::kWindowUpdate, flags::kAck, id, cfg_.max_stream_window - kInitialWindow);
    accept_queue_.push_back(id);
    Event(0);
  }
  if (it == streams_.end()) {
    // A stream that ended here (the peer may not have seen our RST or FIN yet) or that
    // never existed: its data is dropped, the rest ignored.
    if (is_data) start_data(false);
    return {};
  }
  Stream& s = it->second;
  if (h.flags & flags::kRst) {
    // Removed before the payload is skipped: skipping an empty frame finishes it at once,
    // and a FIN riding with the RST must not see (or remove) the stream again.
    Remove(it, true);
    Event(id);
    if (is_data) start_data(false);
    return {};
  }
  if (!is_data) {
    // Summed in 64 bits so that an overflow can be detected instead of wrapping to a small window.
    uint64_t w = uint64_t{s.send_window} + h.length;
    if (w > std::numeric_limits<uint32_t>::max())
      return ProtocolError(fmt::format("yamux: window update overflows the window of stream {}", id));
    s.send_window = static_cast<uint32_t>(w);
    if (h.length > 0) Event(id);
    if ((h.flags & flags::kFin) && !s.remote_closed) {
      s.remote_closed = true;
      Event(id);
      MaybeRemove(it);
    }
    return {};
  }
  if (h.length > s.recv_window)
    return ProtocolError(fmt::format(
        "yamux: receive window of stream {} exceeded ({} bytes sent, {} allowed)", id, h.length,
        s.recv_window));
  // The whole frame is charged when its header arrives, before its payload has been read.
  s.recv_window -= h.length;
  if (s.released) GrantWindow(id, s);  // no one reads it: dropped, and its window given back
  // The stream must not be used after this call: an empty frame with FIN finishes inside it and
  // may erase the stream.
  start_data(!s.remote_closed && !s.released);  // data after the peer's FIN is dropped
  return {};
}

void Session::FinishData() {
  if (!(cur_.flags & flags::kFin)) return;
  auto it = streams_.find(cur_.stream_id);
  if (it == streams_.end() || it->second.remote_closed) return;
  it->second.remote_closed = true;
  Event(cur_.stream_id);
  MaybeRemove(it);
}

// ---- streams ---------------------------------------------------------------------------

core::Result<uint32_t> Session::OpenStream() {
  if (failed_) return core::Fail(*failed_);
  if (local_goaway_) return core::Fail("yamux: session shutdown");
  if (remote_goaway_) return core::Fail("yamux: remote end is not accepting connections");
  if (outbound_count_ >= cfg_.max_outbound_streams) return core::Fail("yamux: too many open streams");
  // next_id_ is 64 bits wide so it can step past the last id: after 4294967295 a client's counter
  // holds 4294967297 and this check fails the call instead of reusing id 1.
  if (next_id_ > std::numeric_limits<uint32_t>::max()) return core::Fail("yamux: stream ids exhausted");
  auto id = static_cast<uint32_t>(next_id_);
  next_id_ += 2;
  Stream s;
  // Already the full window, since the SYN below announces the surplus over the initial one.
  s.recv_window = cfg_.max_stream_window;
  streams_.emplace(id, std::move(s));
  ++outbound_count_;
  SendFrame(FrameType::kWindowUpdate, flags::kSyn, id, cfg_.max_stream_window - kInitialWindow);
  return id;
}

std::optional<uint32_t> Session::AcceptStream() {
  while (!accept_queue_.empty()) {
    uint32_t id = accept_queue_.front();
    accept_queue_.pop_front();
    if (streams_.contains(id)) return id;  // streams reset before being accepted are skipped
  }
  return std::nullopt;
}

core::Result<size_t> Session::Write(uint32_t id, std::span<const uint8_t> data) {
  if (failed_) return core::Fail(*failed_);
  auto it = streams_.find(id);
  if (it == streams_.end())
    return core::Fail(IsReset(id) ? "yamux: stream reset" : "yamux: stream closed");
  Stream& s = it->second;
  if (s.local_closed) return core::Fail("yamux: stream closed for writing");
  // Bytes beyond the window are not queued here; the caller keeps them and retries after a window
  // update.
  size_t n = std::min<size_t>(data.size(), s.send_window);
  for (size_t off = 0; off < n;) {
    // With 40000 writable bytes and the default 16 KiB limit this gives frames of 16384, 16384 and
    // 7232 bytes.
    auto chunk = static_cast<uint32_t>(std::min<size_t>(n - off, cfg_.max_frame_data));
    SendFrame(FrameType::kData, 0, id, chunk);
    out_.insert(out_.end(), data.begin() + off, data.begin() + off + chunk);
    off += chunk;
  }
  s.send_window -= static_cast<uint32_t>(n);
  return n;
}

size_t Session::SendWindow(uint32_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.local_closed) return 0;
  return it->second.send_window;
}

std::vector<uint8_t> Session::Read(uint32_t id, size_t max) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return {};
  Stream& s = it->second;
  size_t n = std::min(max, s.Buffered());
  std::vector<uint8_t> data(s.buf.begin() + s.head, s.buf.begin() + s.head + n);
  s.head += n;
  if (s.head == s.buf.size()) {
    s.buf.clear();
    s.head = 0;
  } else if (s.head >= s.buf.size() / 2) {
    // Compacts once at least half the buffer has been read, so an erase moves about as many bytes
    // as were consumed, or fewer. With 100 bytes buffered, reading 30 only advances head; reading
    // 20 more drops the first 50.
    s.buf.erase(s.buf.begin(), s.buf.begin() + s.head);
    s.head = 0;
  }
  // Runs before MaybeRemove, which may erase the stream that s refers to.
  GrantWindow(id, s);
  MaybeRemove(it);
  return data;
}

size_t Session::Readable(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.Buffered();
}

bool Session::ReadClosed(uint32_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end()) return true;
  return it->second.remote_closed && it->second.Buffered() == 0;
}

void Session::CloseWrite(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.local_closed) return;
  // Makes a second call a no-op, so FIN is queued once; it follows the data that earlier Writes
  // put in out_.
  it->second.local_closed = true;
  SendFrame(FrameType::kWindowUpdate, flags::kFin, id, 0);
  MaybeRemove(it);
}

void Session::Reset(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  SendFrame(FrameType::kWindowUpdate, flags::kRst, id, 0);
  // Drops the stream without raising an event, unlike an RST received from the peer.
  Remove(it, true);
}

void Session::Release(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  if (!s.local_closed) {
    Reset(id);
    return;
  }
  s.released = true;
  // The swap gives the memory back, where clear() would keep the capacity. The emptied buffer also
  // lets GrantWindow reopen the window.
  std::vector<uint8_t>().swap(s.buf);
  s.head = 0;
  GrantWindow(id, s);
  MaybeRemove(it);
}

void Session::GrantWindow(uint32_t id, Stream& s) {
  if (s.remote_closed) return;
  size_t room = cfg_.max_stream_window - s.Buffered();
  if (room > s.recv_window) {
    auto delta = static_cast<uint32_t>(room - s.recv_window);
    // With a 256 KiB window fully used, reading 100 KiB gives a delta of 102400, below 131072, and
    // sends nothing; reading the rest raises it to 262144 and sends one update.
    if (delta >= cfg_.max_stream_window / 2) {
      SendFrame(FrameType::kWindowUpdate, 0, id, delta);
      s.recv_window += delta;
    }
  }
}

// False also for an id that was evicted from remembered_ or never existed.
bool Session::IsReset(uint32_t id) const {
  if (streams_.contains(id)) return false;
  auto it = remembered_.find(id);
  return it != remembered_.end() && it->second;
}

// ---- session ---------------------------------------------------------------------------

uint32_t Session::Ping() {
  uint32_t id = ++ping_counter_;
  // A failed session still hands out an id, but queues no frame and records no ping.
  if (failed_) return id;
  SendFrame(FrameType::kPing, flags::kSyn, 0, id);
  // The clock starts when the frame is queued, so time spent waiting in the output counts towards
  // the round trip.
  pings_.emplace_back(id, Now());
  while (pings_.size() > cfg_.max_pending_pings) pings_.pop_front();
  return id;
}

std::vector<PingResult> Session::TakePingResults() { return std::exchange(ping_results_, {}); }

void Session::GoAway(GoAwayCode code) {
  if (local_goaway_ || failed_) return;
  // From here on OpenStream fails and ProcessStreamFrame answers inbound SYNs with RST.
  local_goaway_ = true;
  SendFrame(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(code));
  Event(0);
}

void Session::Abort(core::Error reason) {
  if (failed_) return;
  // Set before any later call can run, so Feed, OpenStream and Write report this reason. Output
  // queued earlier stays in out_.
  failed_ = std::move(reason);
  ResetAll();
  Event(0);
}

// A received GoAway counts by its presence, whatever code it holds.
bool Session::Closed() const { return failed_ || local_goaway_ || remote_goaway_; }

}  // namespace p2p::yamux
