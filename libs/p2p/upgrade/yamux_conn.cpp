/*
 * Runs a yamux session over a secured byte stream and gives its streams awaitable reads and
 * writes. Bytes from the peer go into mux_, whose events wake the coroutines waiting on the
 * streams concerned. Calls made by the streams also go into mux_, and Flush then moves what the
 * session queued into pending_ for the writer to send. A wake-up carries no result: each waiting
 * loop looks again at the session, closed_ and the deadline before it acts. FeedInitial has to
 * come before Start, since nothing is read or written until Start spawns the loops.
 */
#include "p2p/upgrade/yamux_conn.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/asio.hpp"
#include "core/signal.hpp"
#include "core/tasks.hpp"
#include "p2p/yamux/session.hpp"

namespace p2p {
namespace asio = boost::asio;

namespace {

// Hands a timer's error back as a value instead of throwing it, so a wait cut short by a re-arm or
// by Close does not end ExpiryLoop with an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using TimePoint = asio::steady_timer::time_point;

class YamuxConn;

// A thin handle: the buffers and windows live in the session, under id. It shares ownership of the
// connection, so the connection outlives its streams and the destructor can still call it.
class YamuxStream : public MuxedStream {
 public:
  YamuxStream(std::shared_ptr<YamuxConn> conn, std::uint32_t id, asio::any_io_executor ex);
  ~YamuxStream() override;

  asio::awaitable<core::Result<Bytes>> Read(core::Context ctx, std::size_t max) override;
  asio::awaitable<core::Status> Write(core::Context ctx, ByteView data) override;
  void CloseWrite() override;
  void Close() override;
  void SetDeadline(TimePoint deadline) override;

  std::uint32_t id;
  core::Signal wake;  // notified when something about this stream changed
  // max() means no deadline.
  TimePoint deadline = TimePoint::max();
  bool Expired() const { return deadline <= asio::steady_timer::clock_type::now(); }

 private:
  std::shared_ptr<YamuxConn> conn_;
};

class YamuxConn : public MuxedConn, public std::enable_shared_from_this<YamuxConn> {
 public:
  YamuxConn(asio::any_io_executor ex, SecureConn sc, bool outbound, multiformats::Multiaddr local,
            multiformats::Multiaddr remote)
      : ex_(ex), secure_(std::move(sc.stream)), outbound_(outbound), peer_(std::move(sc.remote_peer)),
        local_(std::move(local)), remote_(std::move(remote)), mux_(outbound), accept_wake_(ex),
        write_signal_(ex), drained_(ex), expiry_(ex, TimePoint::max()) {}

  // Output and events caused by these bytes stay in the session for now: Start flushes the output,
  // and AcceptStream asks the session before it waits, so a stream opened in these bytes is still
  // found.
  core::Status FeedInitial(const Bytes& initial) {
    if (initial.empty()) return {};
    return mux_.Feed(initial);
  }

  void Start(const std::shared_ptr<core::TaskGroup>& group) override {
    group->Spawn(ReaderLoop());
    group->Spawn(WriterLoop());
    group->Spawn(ExpiryLoop());
    Flush();  // anything the session queued before
  }

  // Does not wait for the peer to accept: the stream is returned as soon as the session has given
  // it an id.
  asio::awaitable<core::Result<std::shared_ptr<MuxedStream>>> OpenStream(core::Context ctx) override {
    if (closed_) co_return core::Fail("connection closed");
    if (auto err = ctx.Err()) co_return core::Fail(*err);
    auto id = mux_.OpenStream();
    if (!id) co_return core::Fail(id.error());
    Flush();
    co_return MakeStream(*id);
  }

  asio::awaitable<core::Result<std::shared_ptr<MuxedStream>>> AcceptStream() override {
    auto self = shared_from_this();
    while (true) {
      if (closed_) co_return core::Fail(close_reason_ ? *close_reason_ : core::Error("connection closed"));
      if (auto id = mux_.AcceptStream()) {
        Flush();
        co_return MakeStream(*id);
      }
      if (mux_.Closed()) co_return core::Fail("connection closed");
      co_await accept_wake_.Wait();
    }
  }

  void Close(const core::Error& reason) override {
    if (closed_) return;
    // Set first, so that a second Close returns at once and the first reason is the one kept.
    closed_ = true;
    close_reason_ = reason;
    mux_.Abort(reason);
    (void)mux_.TakeEvents();
    secure_->Close();
    // Unsent output is dropped. The writer leaves its loop only when pending_ is empty and closed_
    // is set, so leftover bytes would send it back to the closed stream.
    pending_.clear();
    for (auto& kv : streams_) kv.second->wake.Notify();
    for (auto* s : {&accept_wake_, &write_signal_, &drained_}) s->Notify();
    expiry_.cancel();
  }
  bool Closed() const override { return closed_; }
  bool Outbound() const override { return outbound_; }
  const multiformats::PeerId& RemotePeer() const override { return peer_; }
  const multiformats::Multiaddr& LocalAddr() const override { return local_; }
  const multiformats::Multiaddr& RemoteAddr() const override { return remote_; }

  // ---- for the streams ----

  asio::awaitable<core::Result<Bytes>> StreamRead(YamuxStream& s, core::Context ctx, std::size_t max) {
    // The order of the checks matters: bytes already buffered are handed out before a reset, the
    // end of the stream or a passed deadline is reported. An empty result stands for the end of
    // the peer's data.
    while (true) {
      if (mux_.Readable(s.id) > 0) {
        auto d = mux_.Read(s.id, max);
        Flush();
        co_return d;
      }
      if (mux_.IsReset(s.id)) co_return core::Fail("stream reset");
      if (mux_.ReadClosed(s.id)) co_return Bytes{};
      if (closed_) co_return core::Fail("stream reset");
      if (s.Expired()) co_return core::Fail("i/o deadline reached");
      bool live = co_await Wait(s, ctx);
      if (!live) co_return core::Fail(*ctx.Err());
    }
  }

  // Returns success once the session has accepted all of data, which may be before any of it is
  // sent. After an error a first part may already have been accepted, and the caller is not told
  // how much. Empty data succeeds without any check.
  asio::awaitable<core::Status> StreamWrite(YamuxStream& s, core::Context ctx, ByteView data) {
    std::size_t off = 0;
    while (off < data.size()) {
      if (closed_) co_return core::Fail("stream reset");
      if (s.Expired()) co_return core::Fail("i/o deadline reached");
      // Checked before each piece, so pending_ can pass the limit by what one piece adds, but no
      // stream adds more data until the writer has drained it.
      if (pending_.size() > kMaxPendingWrite) {
        // Woken by the writer once the output drained.
        blocked_.push_back(s.id);
        bool live = co_await Wait(s, ctx);
        if (!live) co_return core::Fail(*ctx.Err());
        continue;
      }
      // May take only part of the data. A partial count loops again at once, and only a count of 0
      // waits.
      auto n = mux_.Write(s.id, data.subspan(off));
      if (!n) co_return core::Fail(n.error());
      off += *n;
      Flush();
      if (*n == 0) {
        // The send window is closed: woken by the peer's window update.
        bool live = co_await Wait(s, ctx);
        if (!live) co_return core::Fail(*ctx.Err());
      }
    }
    co_return core::Status{};
  }

  void StreamCloseWrite(std::uint32_t id) {
    if (closed_) return;
    mux_.CloseWrite(id);
    Flush();
  }

  void StreamReset(std::uint32_t id) {
    if (closed_) return;
    mux_.Reset(id);
    Flush();
  }

  // The stream's owner dropped it: reset when its write side is open, else drained
  // (yamux::Session::Release); its unread data is freed either way.
  void Release(std::uint32_t id) {
    // Must happen even on a closed connection, because streams_ holds raw pointers and this one is
    // about to dangle.
    streams_.erase(id);
    if (closed_) return;
    mux_.Release(id);
    Flush();
  }

  // Only ever moves the timer earlier. If a deadline goes from 10 s to 30 s, the timer still fires
  // at 10 s, finds nothing due and ExpiryLoop re-arms it for 30 s.
  void Arm(TimePoint deadline) {
    if (!closed_ && deadline < expiry_.expiry()) expiry_.expires_at(deadline);
  }

 private:
  std::shared_ptr<MuxedStream> MakeStream(std::uint32_t id) {
    auto s = std::make_shared<YamuxStream>(shared_from_this(), id, ex_);
    // A raw pointer on purpose: a shared one would form a cycle with the stream's conn_, and the
    // stream would never be dropped or released.
    streams_[id] = s.get();
    return s;
  }

  // Waits for an event on `s` (or the connection's end, or s's deadline). False when
  // ctx ended.
  asio::awaitable<bool> Wait(YamuxStream& s, core::Context& ctx) { co_return co_await s.wake.Wait(ctx); }

  // Moves the session's output to the write queue.
  void Flush() {
    if (closed_) return;
    auto out = mux_.TakeOutput();
    if (out.empty()) return;
    if (pending_.empty()) pending_ = std::move(out);
    else pending_.insert(pending_.end(), out.begin(), out.end());
    write_signal_.Notify();
  }

  // Wakes the coroutines of the streams the session's events name.
  void Dispatch() {
    for (std::uint32_t id : mux_.TakeEvents()) {
      if (id == 0) {
        accept_wake_.Notify();
        continue;
      }
      auto it = streams_.find(id);
      if (it != streams_.end()) it->second->wake.Notify();
    }
  }

  asio::awaitable<void> ReaderLoop() {
    auto self = shared_from_this();
    const core::Context bg = core::Context::Background();
    while (!closed_) {
      // Not reading passes the pressure back to the peer through the secured stream. Close
      // notifies drained_ too, so the loop cannot stay parked here after the connection ends.
      if (pending_.size() > kMaxPendingWrite) {
        co_await drained_.Wait();
        continue;
      }
      auto in = co_await secure_->Read(bg, kReadChunk);
      if (closed_) break;
      if (!in) {
        Close(in.error());
        break;
      }
      if (in->empty()) {
        Close(core::Error("EOF"));
        break;
      }
      auto st = mux_.Feed(*in);
      Flush();
      if (!st) {
        Close(st.error());
        break;
      }
      Dispatch();
    }
  }

  asio::awaitable<void> WriterLoop() {
    auto self = shared_from_this();
    const core::Context bg = core::Context::Background();
    while (true) {
      if (pending_.empty()) {
        if (closed_) break;
        co_await write_signal_.Wait();
        continue;
      }
      // Taking the whole queue leaves pending_ free to collect new output during the write, which
      // then goes out as one batch in the next round. The bytes being written no longer count
      // towards kMaxPendingWrite.
      Bytes data = std::move(pending_);
      pending_.clear();
      auto st = co_await secure_->Write(bg, data);
      if (!st) {
        Close(st.error());
        break;
      }
      drained_.Notify();
      // The list is swapped out first because a woken writer may find the queue full again and add
      // itself anew. An id can appear twice, which costs a spare wake-up, and ids of dropped
      // streams are skipped.
      for (std::uint32_t id : std::exchange(blocked_, {})) {
        auto it = streams_.find(id);
        if (it != streams_.end()) it->second->wake.Notify();
      }
    }
  }

  // The connection's one timer: fires at the earliest stream deadline, wakes the streams
  // whose deadline passed, and re-arms for the next one.
  asio::awaitable<void> ExpiryLoop() {
    auto self = shared_from_this();
    while (!closed_) {
      // Also returns when Arm changes the expiry, since expires_at cancels the pending wait. The
      // result is ignored and the expiry is compared with the clock instead.
      co_await expiry_.async_wait(kTuple);
      if (closed_) break;
      auto now = asio::steady_timer::clock_type::now();
      if (expiry_.expiry() > now) continue;  // re-armed meanwhile
      TimePoint next = TimePoint::max();
      for (auto& kv : streams_) {
        YamuxStream* s = kv.second;
        // Streams already past their deadline are left out of next; counting them would make the
        // timer fire again immediately, in a busy loop.
        if (s->deadline <= now) s->wake.Notify();
        else next = std::min(next, s->deadline);
      }
      expiry_.expires_at(next);
    }
  }

  asio::any_io_executor ex_;
  std::unique_ptr<ByteStream> secure_;
  bool outbound_;
  multiformats::PeerId peer_;
  multiformats::Multiaddr local_, remote_;
  yamux::Session mux_;
  std::unordered_map<std::uint32_t, YamuxStream*> streams_;  // streams unregister when dropped
  std::vector<std::uint32_t> blocked_;                       // streams waiting for the output to drain
  core::Signal accept_wake_;
  core::Signal write_signal_;
  core::Signal drained_;
  asio::steady_timer expiry_;  // the earliest stream deadline
  Bytes pending_;
  bool closed_ = false;
  std::optional<core::Error> close_reason_;
};

YamuxStream::YamuxStream(std::shared_ptr<YamuxConn> conn, std::uint32_t i, asio::any_io_executor ex)
    : id(i), wake(ex), conn_(std::move(conn)) {}

YamuxStream::~YamuxStream() { conn_->Release(id); }

asio::awaitable<core::Result<Bytes>> YamuxStream::Read(core::Context ctx, std::size_t max) {
  co_return co_await conn_->StreamRead(*this, std::move(ctx), max);
}

asio::awaitable<core::Status> YamuxStream::Write(core::Context ctx, ByteView data) {
  co_return co_await conn_->StreamWrite(*this, std::move(ctx), data);
}

void YamuxStream::CloseWrite() { conn_->StreamCloseWrite(id); }
void YamuxStream::Close() { conn_->StreamReset(id); }

// A deadline that has already passed wakes a waiting read or write at once, without the timer. A
// later one takes effect through Arm.
void YamuxStream::SetDeadline(TimePoint d) {
  deadline = d;
  if (Expired()) wake.Notify();
  else conn_->Arm(d);
}

}  // namespace

core::Result<std::shared_ptr<MuxedConn>> YamuxMultiplexer::NewConn(asio::any_io_executor ex, SecureConn conn,
                                                                   bool outbound, Bytes initial,
                                                                   multiformats::Multiaddr local,
                                                                   multiformats::Multiaddr remote) {
  auto c = std::make_shared<YamuxConn>(ex, std::move(conn), outbound, std::move(local), std::move(remote));
  // On failure the connection is closed here, which also closes the secured stream it took over.
  // On success it stays idle until the caller runs Start.
  auto st = c->FeedInitial(initial);
  if (!st) {
    c->Close(st.error());
    return core::Fail(st.error());
  }
  return std::shared_ptr<MuxedConn>(std::move(c));
}

}  // namespace p2p
