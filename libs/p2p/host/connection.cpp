/*
 * Carries many streams over one TCP socket. Upgrade runs once and leaves a Noise session and a
 * yamux session behind; Start then launches the two loops that use them. Incoming bytes go from
 * ReaderLoop through Noise into yamux, while output goes from yamux through Flush, which encrypts
 * it into pending_write_, to WriterLoop. Stream calls work on the yamux state directly, call Flush
 * after changing it and sleep in Wait until something changes. There are no locks, so everything
 * relies on running on one executor.
 */
#include "p2p/host/connection.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/asio.hpp"
#include "p2p/mss/mss.hpp"

namespace p2p {
namespace asio = boost::asio;

namespace {

// Makes awaited operations return their error code in a tuple and not throw it. Cancelling a timer
// is the normal way to wake a waiter here, and it would otherwise raise an exception each time.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Lowercases the first letter so that the text can follow a prefix: "Connection reset" becomes
// "connection reset". The cast to unsigned char is needed because tolower is undefined for
// negative values.
core::Error SocketError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return core::Error("EOF");
  std::string s = ec.message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return core::Error(s);
}

}  // namespace

Connection::Connection(asio::any_io_executor ex, tcp::socket socket, bool outbound)
    : ex_(ex), socket_(std::move(socket)), outbound_(outbound), changed_(ex), write_signal_(ex) {
  // The timers are used as signals and not as clocks. With the latest possible expiry, a wait on
  // them ends only by cancellation.
  changed_.expires_at(asio::steady_timer::time_point::max());
  write_signal_.expires_at(asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  // Read now because a closed socket can no longer report its endpoints. The error is ignored, and
  // an endpoint that cannot be read stays at its default value.
  local_ = socket_.local_endpoint(ec);
  remote_ = socket_.remote_endpoint(ec);
}

Connection::~Connection() {
  boost::system::error_code ec;
  socket_.close(ec);
}

// Wakes only the tasks waiting at this moment; nothing is remembered for later ones. Callers
// therefore test their condition right before Wait, with no suspension in between, and test it
// again afterwards.
void Connection::Notify() { changed_.cancel(); }

// True means only that something changed, not that the caller's condition holds, so each use sits
// in a loop. A null ctx waits with no limit except Notify.
asio::awaitable<bool> Connection::Wait(core::Context* ctx) {
  if (ctx) {
    if (ctx->Err()) co_return false;
    core::ContextCancellation cc(*ctx, ex_);
    co_await changed_.async_wait(cc.Bind(kTuple));
    // Notify and the end of the context both finish the wait as a cancellation, so the context
    // itself has to be asked which it was.
    co_return !ctx->Err();
  }
  co_await changed_.async_wait(kTuple);
  co_return true;
}

// Takes the bytes by value so that the coroutine owns them until the write ends. Empty input
// succeeds at once, which lets Upgrade pass on whatever output a step produced, even none.
asio::awaitable<core::Status> Connection::WriteRaw(core::Context& ctx, std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) co_return core::Status{};
  if (auto err = ctx.Err()) co_return core::Fail(*err);
  core::ContextCancellation cc(ctx, ex_);
  auto ec_n_res = co_await asio::async_write(socket_, asio::buffer(bytes), cc.Bind(kTuple));
  auto ec = std::move(std::get<0>(ec_n_res));
  // Checked before ec, because a write cancelled by the context also reports a socket error, and
  // the context's reason is the useful one.
  if (auto err = ctx.Err()) co_return core::Fail(*err);
  if (ec) co_return core::Fail(SocketError(ec));
  co_return core::Status{};
}

// Returns whatever one read delivers, up to kReadChunk. That may be part of a message or several,
// so callers loop and keep what is left over.
asio::awaitable<core::Result<std::vector<std::uint8_t>>> Connection::ReadRaw(core::Context& ctx) {
  if (auto err = ctx.Err()) co_return core::Fail(*err);
  std::vector<std::uint8_t> buf(kReadChunk);
  core::ContextCancellation cc(ctx, ex_);
  auto ec_n_res = co_await socket_.async_read_some(asio::buffer(buf), cc.Bind(kTuple));
  auto ec = std::move(std::get<0>(ec_n_res));
  auto n = std::move(std::get<1>(ec_n_res));
  if (auto err = ctx.Err()) co_return core::Fail(*err);
  if (ec) co_return core::Fail(SocketError(ec));
  buf.resize(n);
  co_return buf;
}

asio::awaitable<core::Status> Connection::Upgrade(core::Context ctx, const crypto::KeyPair& identity,
                                                  std::optional<multiformats::PeerId> expected, bool early_muxer) {
  // Sets closed_ but no close_reason_, so a later Close still runs in full and records its reason.
  auto fail = [&](std::string_view stage, const core::Error& e) {
    boost::system::error_code ec;
    socket_.close(ec);
    closed_ = true;
    return core::Fail(core::Error::Wrap(stage, e));
  };
  constexpr std::string_view kSec = "failed to negotiate security protocol";
  constexpr std::string_view kMux = "failed to negotiate stream multiplexer";

  noise::HandshakeOptions opts;
  opts.expected = expected;
  // Early multiplexer negotiation: both sides name their multiplexers in the Noise
  // payload; when the peer does, the multistream round for the multiplexer is skipped.
  if (early_muxer) opts.stream_muxers = {kYamuxProtocol};
  auto hs = outbound_ ? noise::Handshake::Initiator(identity, opts) : noise::Handshake::Responder(identity, opts);

  // 1. Security protocol, over the bare socket. The dialer sends its first Noise message
  // right behind its proposal (we offer nothing else), saving the peer a round.
  std::vector<std::uint8_t> rest;
  {
    std::optional<mss::Dialer> d;
    std::optional<mss::Listener> l;
    if (outbound_) d.emplace(std::vector<std::string>{noise::kProtocolId});
    else l.emplace(std::vector<std::string>{noise::kProtocolId});
    auto done = [&] { return d ? d->Done() : l->Done(); };
    if (d) {
      std::vector<std::uint8_t> out = d->TakeOutput();
      // The handshake message is appended unencrypted behind the proposal, and both leave in one
      // write.
      std::vector<std::uint8_t> first = hs.TakeOutput();
      out.insert(out.end(), first.begin(), first.end());
      core::Status w = co_await WriteRaw(ctx, std::move(out));
      if (!w) co_return fail(kSec, w.error());
    }
    while (!done()) {
      core::Result<std::vector<std::uint8_t>> in = co_await ReadRaw(ctx);
      if (!in) co_return fail(kSec, in.error());
      core::Status st;
      std::vector<std::uint8_t> out;
      if (d) {
        st = d->Feed(*in);
        out = d->TakeOutput();
      } else {
        st = l->Feed(*in);
        out = l->TakeOutput();
      }
      // Sent before st is checked, so an answer that Feed produced reaches the peer even when the
      // negotiation failed.
      core::Status w = co_await WriteRaw(ctx, std::move(out));
      if (!w) co_return fail(kSec, w.error());
      if (!st) co_return fail(kSec, st.error());
    }
    // A read can run past the end of the negotiation. These bytes already belong to Noise and
    // would be lost if the next step only read from the socket.
    rest = d ? d->TakeRemainder() : l->TakeRemainder();
  }

  // 2. Noise. The dialer's last handshake message goes out together with its multiplexer
  // proposal (carry).
  std::vector<std::uint8_t> plaintext;
  std::vector<std::uint8_t> carry;
  {
    {
      std::vector<std::uint8_t> out = hs.TakeOutput();
      core::Status w = co_await WriteRaw(ctx, std::move(out));
      if (!w) co_return fail(kSec, w.error());
    }
    bool first = true;
    while (!hs.Done()) {
      std::vector<std::uint8_t> in;
      // Leftover bytes are used before the socket is read; waiting for more first could hang,
      // since the peer may have sent all it has to send.
      if (first && !rest.empty()) {
        in = std::move(rest);
      } else {
        core::Result<std::vector<std::uint8_t>> r = co_await ReadRaw(ctx);
        if (!r) co_return fail(kSec, r.error());
        in = std::move(*r);
      }
      first = false;
      core::Status st = hs.Feed(in);
      if (!st) co_return fail(kSec, st.error());
      std::vector<std::uint8_t> out = hs.TakeOutput();
      // Holds the dialer's last message back so that it can share a write with what follows. The
      // listener's carry stays empty.
      if (outbound_ && hs.Done()) {
        carry = std::move(out);
        break;
      }
      core::Status w = co_await WriteRaw(ctx, std::move(out));
      if (!w) co_return fail(kSec, w.error());
    }
    remote_peer_ = hs.RemotePeer();
    remote_key_ = hs.RemoteKey();
    noise_.emplace(hs.TakeSession());
    // The session may have failed already on bytes that arrived behind the handshake, so this is
    // checked before its plaintext is used.
    if (noise_->Err()) co_return fail(kSec, *noise_->Err());
    plaintext = noise_->TakePlaintext();
  }

  // 3. Stream multiplexer: agreed in the handshake, else negotiated inside the secured
  // channel.
  const auto& offered = hs.RemoteStreamMuxers();
  const bool early = early_muxer && !offered.empty();  // only when both sides named theirs
  if (early) {
    // The peer named multiplexers but not yamux. That is final; there is no fall back to
    // multistream.
    if (std::find(offered.begin(), offered.end(), kYamuxProtocol) == offered.end())
      co_return fail(kMux, core::Error("no common stream multiplexer"));
    // The dialer's last handshake message still has to go out, as there is no proposal for it to
    // travel with. For the listener this writes nothing.
    core::Status w = co_await WriteRaw(ctx, std::move(carry));
    if (!w) co_return fail(kMux, w.error());
    rest = std::move(plaintext);
  } else {
    std::optional<mss::Dialer> d;
    std::optional<mss::Listener> l;
    if (outbound_) d.emplace(std::vector<std::string>{kYamuxProtocol});
    else l.emplace(std::vector<std::string>{kYamuxProtocol});
    auto done = [&] { return d ? d->Done() : l->Done(); };
    if (d) {
      std::vector<std::uint8_t> out = d->TakeOutput();
      // The handshake message must come first and goes as it is; only the proposal behind it is
      // sealed, as the peer can open it only after finishing the handshake.
      std::vector<std::uint8_t> wire = std::move(carry);
      std::vector<std::uint8_t> sealed = noise_->Seal(out);
      wire.insert(wire.end(), sealed.begin(), sealed.end());
      core::Status w = co_await WriteRaw(ctx, std::move(wire));
      if (!w) co_return fail(kMux, w.error());
    }
    bool first = true;
    while (!done()) {
      // The first pass uses plaintext that came along with the handshake, if there is any. Every
      // later pass reads the socket.
      if (!first || plaintext.empty()) {
        core::Result<std::vector<std::uint8_t>> r = co_await ReadRaw(ctx);
        if (!r) co_return fail(kMux, r.error());
        if (auto st = noise_->Feed(*r); !st) co_return fail(kMux, st.error());
        plaintext = noise_->TakePlaintext();
      }
      first = false;
      // A read may end inside a Noise message and give no plaintext yet.
      if (plaintext.empty()) continue;
      core::Status st;
      std::vector<std::uint8_t> out;
      if (d) {
        st = d->Feed(plaintext);
        out = d->TakeOutput();
      } else {
        st = l->Feed(plaintext);
        out = l->TakeOutput();
      }
      plaintext.clear();
      std::vector<std::uint8_t> wire = noise_->Seal(out);
      core::Status w = co_await WriteRaw(ctx, std::move(wire));
      if (!w) co_return fail(kMux, w.error());
      if (!st) co_return fail(kMux, st.error());
    }
    rest = d ? d->TakeRemainder() : l->TakeRemainder();
  }

  mux_.emplace(outbound_);
  if (!rest.empty()) {
    // These bytes were read before ReaderLoop exists, so they are fed here, ahead of anything it
    // will read.
    auto st = mux_->Feed(rest);
    if (!st) co_return fail(kMux, st.error());
  }
  co_return core::Status{};
}

// Needs a successful Upgrade, since the loops use noise_ and mux_ without checking them. Each loop
// holds a shared pointer to the connection, which keeps it alive until both have ended.
void Connection::Start(const std::shared_ptr<TaskGroup>& group) {
  group->Spawn(ReaderLoop());
  group->Spawn(WriterLoop());
  Flush();  // anything the multiplexer queued during the upgrade
}

void Connection::Close(const core::Error& reason) {
  // The first reason stays. Both members are tested because a failed Upgrade sets only closed_.
  if (closed_ && close_reason_) return;
  closed_ = true;
  close_reason_ = reason;
  if (mux_) mux_->Abort(reason);
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  // Lets WriterLoop end, since it looks at closed_ only when the queue is empty. Data of a write
  // in progress was moved out before and is not touched.
  pending_write_.clear();
  Notify();
  write_signal_.cancel();
}

void Connection::Flush() {
  if (!mux_ || !noise_ || closed_) return;
  auto out = mux_->TakeOutput();
  if (out.empty()) return;
  auto wire = noise_->Seal(out);
  // There was output to seal, so an empty result means that the Noise session failed, and the
  // connection cannot go on.
  if (wire.empty()) {
    Close(noise_->Err() ? *noise_->Err() : core::Error("noise session failed"));
    return;
  }
  // Appended in the order of sealing, which the peer needs because Noise counts messages to
  // decrypt them.
  pending_write_.insert(pending_write_.end(), wire.begin(), wire.end());
  write_signal_.cancel();
}

asio::awaitable<void> Connection::ReaderLoop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(kReadChunk);
  while (!closed_) {
    // Not reading lets TCP slow the peer down. WriterLoop calls Notify after each write, which
    // brings the reader back to this check.
    if (pending_write_.size() > kMaxPendingWrite) {
      co_await Wait(nullptr);
      continue;
    }
    auto ec_n_res = co_await socket_.async_read_some(asio::buffer(buf), kTuple);
    auto ec = std::move(std::get<0>(ec_n_res));
    auto n = std::move(std::get<1>(ec_n_res));
    // Close may have run during the read and ended it; its reason is already recorded.
    if (closed_) break;
    if (ec) {
      Close(SocketError(ec));
      break;
    }
    if (auto st = noise_->Feed(std::span(buf.data(), n)); !st) {
      Close(st.error());
      break;
    }
    auto pt = noise_->TakePlaintext();
    if (!pt.empty()) {
      auto st = mux_->Feed(pt);
      // Feeding can queue replies, so they are sent now and not left until some stream call
      // happens to flush.
      Flush();
      if (!st) {
        Close(st.error());
        break;
      }
    }
    // Only the fact that there were events matters. Woken tasks look up the state of their own
    // stream.
    if (!mux_->TakeEvents().empty()) Notify();
  }
}

asio::awaitable<void> Connection::WriterLoop() {
  auto self = shared_from_this();
  while (true) {
    if (pending_write_.empty()) {
      if (closed_) break;
      co_await write_signal_.async_wait(kTuple);
      continue;
    }
    // The write gets its own buffer, because Flush may append to pending_write_ meanwhile and move
    // its memory. Bytes being written no longer count towards kMaxPendingWrite.
    auto data = std::move(pending_write_);
    pending_write_.clear();
    auto ec_n_res = co_await asio::async_write(socket_, asio::buffer(data), kTuple);
    auto ec = std::move(std::get<0>(ec_n_res));
    if (ec) {
      Close(SocketError(ec));
      break;
    }
    // The queue was taken, so tasks held back by kMaxPendingWrite can look again.
    Notify();
  }
}

// Does not wait for the peer: the id comes back as soon as the opening is queued.
asio::awaitable<core::Result<std::uint32_t>> Connection::OpenStream(core::Context ctx) {
  if (closed_ || !mux_) co_return core::Fail("connection closed");
  if (auto err = ctx.Err()) co_return core::Fail(*err);
  auto id = mux_->OpenStream();
  Flush();
  co_return id;
}

asio::awaitable<core::Result<std::uint32_t>> Connection::AcceptStream() {
  while (true) {
    if (closed_ || !mux_) co_return core::Fail(close_reason_ ? *close_reason_ : core::Error("connection closed"));
    if (auto id = mux_->AcceptStream()) {
      Flush();
      co_return *id;
    }
    if (mux_->Closed()) co_return core::Fail("connection closed");
    co_await Wait(nullptr);
  }
}

// The order of the checks is the rule: buffered data first, then reset, then end of stream, then a
// closed connection. Data that is still readable is thus delivered before any error, and a stream
// that ended normally reports its end even after the connection closed.
asio::awaitable<core::Result<std::vector<std::uint8_t>>> Connection::Read(core::Context ctx, std::uint32_t id,
                                                                          std::size_t max) {
  while (true) {
    if (!mux_) co_return core::Fail("connection closed");
    if (mux_->Readable(id) > 0) {
      auto d = mux_->Read(id, max);
      // Reading may free receive window, and the update for the peer has to be sent.
      Flush();
      co_return d;
    }
    if (mux_->IsReset(id)) co_return core::Fail("stream reset");
    if (mux_->ReadClosed(id)) co_return std::vector<std::uint8_t>{};
    if (closed_) co_return core::Fail("stream reset");
    bool live = co_await Wait(&ctx);
    if (!live) co_return core::Fail(*ctx.Err());
  }
}

// Success means that all bytes were accepted for sending, not that the peer has them. The caller
// must keep data alive until then, since only a span is held. After an error, part of it may
// already be sent.
asio::awaitable<core::Status> Connection::Write(core::Context ctx, std::uint32_t id,
                                               std::span<const std::uint8_t> data) {
  std::size_t off = 0;
  while (off < data.size()) {
    if (closed_ || !mux_) co_return core::Fail("stream reset");
    if (pending_write_.size() > kMaxPendingWrite) {
      bool live = co_await Wait(&ctx);
      if (!live) co_return core::Fail(*ctx.Err());
      continue;
    }
    auto n = mux_->Write(id, data.subspan(off));
    if (!n) co_return core::Fail(n.error());
    off += *n;
    Flush();
    // yamux took nothing, so wait for a change such as a window update. With 100 bytes and room
    // for 60, off becomes 60, the next round gets 0 and waits, and the last 40 follow later.
    if (*n == 0) {
      bool live = co_await Wait(&ctx);
      if (!live) co_return core::Fail(*ctx.Err());
    }
  }
  co_return core::Status{};
}

// Does nothing once the connection is closed, as does Reset, so cleanup code may call either
// without checking.
void Connection::CloseWrite(std::uint32_t id) {
  if (!mux_ || closed_) return;
  mux_->CloseWrite(id);
  Flush();
}

void Connection::Reset(std::uint32_t id) {
  if (!mux_ || closed_) return;
  mux_->Reset(id);
  Flush();
}

void Connection::MarkIdentified() {
  identified_ = true;
  Notify();
}

// Returns nothing about why it ended; Identified() tells the caller whether identify finished.
asio::awaitable<void> Connection::WaitIdentified(core::Context ctx) {
  while (!identified_ && !closed_) {
    bool live = co_await Wait(&ctx);
    if (!live) break;
  }
  co_return;
}

}  // namespace p2p
