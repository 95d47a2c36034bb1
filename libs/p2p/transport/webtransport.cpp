/*
 * Carries libp2p connections over HTTP/3 WebTransport sessions, as dialler and as listener. Dial
 * and Upgrade each take an HTTP/3 connection, put a time limit and a SetupGuard around it, and run
 * ClientSession or ServerSession: SETTINGS on a control stream, the CONNECT exchange, then a Noise
 * handshake on the session's first stream. The result is a WtConn, whose later streams pass
 * through with just a short prefix in front. Background tasks watch the peer's unidirectional
 * streams and the CONNECT stream; they share the H3Conn with WtConn and report faults by closing
 * it, so its close reason is often the true cause of a failed step.
 */
#include "p2p/transport/webtransport.hpp"

#include <algorithm>
#include <deque>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/iptext.hpp"
#include "core/net.hpp"
#include "p2p/h3/frame.hpp"
#include "p2p/h3/qpack.hpp"
#include "p2p/h3/webtransport.hpp"
#include "p2p/noise/handshake.hpp"
#include "p2p/transport/ipaddr.hpp"

namespace p2p {
namespace asio = boost::asio;
using multiformats::Component;
using multiformats::Multiaddr;
using Stream = std::shared_ptr<QuicStreamHandle>;

namespace {

// Largest read at once from a session's HTTP/3 streams (frames of a few hundred bytes).
constexpr std::size_t kReadChunk = 4096;
// Largest read of a Noise handshake message.
constexpr std::size_t kNoiseChunk = 16 * 1024;
// A stream's prefix (type and session id: two varints) takes at most this many bytes.
constexpr std::size_t kMaxPrefix = 16;
constexpr std::string_view kNoAnswer = "http3: the server ended the CONNECT stream unanswered";
constexpr std::string_view kNoRequest = "http3: the client ended its request unfinished";

// Puts the transport's name in front of an error once: a text that already starts with
// "webtransport" passes unchanged, so an error can go through several layers without collecting
// prefixes.
core::Error Wt(const core::Error& e) {
  if (e.Text().rfind("webtransport", 0) == 0) return e;
  return core::Error::Wrap("webtransport", e);
}

// A step of a session's setup failed with `e`: when the connection ended meanwhile (a
// fault on another stream, the peer's close), that is the cause.
core::Error Failure(const H3Conn& raw, const core::Context& ctx, const core::Error& e) {
  // When the context is over, `e` is kept: SetupGuard may have closed the connection for that very
  // reason, and Why() would then report the guard's text instead of the step's error.
  return Wt(raw.Closed() && !ctx.Err() ? raw.Why() : e);
}

// The authority for the CONNECT request: the DNS name if the address had one, else the IP. An
// IPv4-mapped IPv6 address is written as plain IPv4. The port is the dialled one in both cases.
std::string AuthorityOf(const WebTransportAddr& a) {
  if (!a.sni.empty()) return core::JoinHostPort(a.sni, a.endpoint.port());
  return core::JoinHostPort(core::Unmap(a.endpoint.address()).to_string(), a.endpoint.port());
}

// Session addresses are built with no hashes; WtListener::Addr passes the announced ones, each
// adding one certhash component after webtransport.
Multiaddr WtMultiaddr(const udp::endpoint& ep, const std::vector<quic::Sha256>& hashes) {
  auto comps = IpPortComponents(ep.address(), ep.port(), multiformats::P_UDP);
  comps.push_back(*Component::FromRaw(multiformats::P_QUIC_V1, {}));
  comps.push_back(*Component::FromRaw(multiformats::P_WEBTRANSPORT, {}));
  for (const auto& h : hashes) comps.push_back(*Component::FromRaw(multiformats::P_CERTHASH, quic::CerthashMultihash(h)));
  return Multiaddr::FromComponents(std::move(comps));
}

// The bytes of a stream up to the end of its prefix, read one at a time so that nothing
// after the prefix is taken from the stream; then the prefix and the bytes read.
struct PrefixRead {
  h3::StreamPrefix prefix;
  // Kept whole because on a request stream the bytes read as a prefix are already the start of the
  // first frame, and ServerSession must feed them to its frame reader.
  Bytes bytes;
};

// Parses again after each byte until the prefix is complete. The deadline covers the whole prefix,
// not each read, so a peer sending a byte now and then gains no time. On failure the deadline
// stays set and the stream open; closing it is left to the caller.
asio::awaitable<core::Result<PrefixRead>> ReadPrefix(Stream s, bool bidi, std::chrono::milliseconds limit) {
  s->SetDeadline(asio::steady_timer::clock_type::now() + limit);
  PrefixRead out;
  while (true) {
    auto p = h3::ReadStreamPrefix(out.bytes, bidi);
    if (!p) co_return core::Fail(p.error());
    if (p->has_value()) {
      out.prefix = **p;
      break;
    }
    // Checked before the next read, so a prefix that completes with the 16th byte still passes:
    // two varints of 8 bytes each are the longest case.
    if (out.bytes.size() >= kMaxPrefix) co_return core::Fail("http3: stream prefix too long");
    auto b = co_await s->Read(core::Context::Background(), 1);
    if (!b) co_return core::Fail(b.error());
    if (b->empty()) co_return core::Fail("http3: stream ended inside its prefix");
    out.bytes.insert(out.bytes.end(), b->begin(), b->end());
  }
  // Lifts the limit again, since the stream lives on and its later reads may rightly wait much
  // longer than a prefix may take.
  s->SetDeadline(asio::steady_timer::time_point::max());
  co_return out;
}

// Takes the data by value, so the bytes stay in this coroutine's frame until the write has
// finished, however long it is suspended.
asio::awaitable<core::Status> WriteAll(Stream s, core::Context ctx, Bytes data) {
  co_return co_await s->Write(ctx, data);
}

// The next HEADERS frame of a request stream, decoded.
asio::awaitable<core::Result<std::vector<h3::Field>>> ReadHeaders(Stream s, core::Context ctx, h3::FrameReader* reader,
                                                                  std::string_view none) {
  // The text is needed after suspensions, so the frame holds a copy instead of relying on the
  // caller's view.
  const std::string none_text(none);
  while (true) {
    // Buffered frames are tried before the stream is read: the server has already fed the prefix
    // bytes, and one read can bring several frames. The reader belongs to the caller, so what
    // follows the HEADERS frame stays in it for ConnectLoop.
    auto f = reader->Next();
    if (!f) co_return core::Fail(f.error());
    if (f->has_value()) {
      if ((*f)->type != h3::frame_type::kHeaders) continue;  // DATA before the headers is refused by the reader
      auto fields = h3::DecodeFieldSection((*f)->payload);
      if (!fields) co_return core::Fail(fields.error());
      co_return std::move(*fields);
    }
    auto b = co_await s->Read(ctx, kReadChunk);
    if (!b) co_return core::Fail(b.error());
    if (b->empty()) co_return core::Fail(none_text);
    reader->Feed(*b);
  }
}

// The Noise handshake over a session's first stream. The stream is ours to close.
asio::awaitable<core::Result<multiformats::PeerId>> RunNoise(Stream s, core::Context ctx, noise::Handshake hs) {
  // In the XX pattern the initiator speaks first, so it has output before anything arrives; a
  // responder has none yet and goes straight to reading.
  auto first = hs.TakeOutput();
  if (!first.empty()) {
    auto st = co_await s->Write(ctx, first);
    if (!st) co_return core::Fail(st.error());
  }
  while (!hs.Done()) {
    auto in = co_await s->Read(ctx, kNoiseChunk);
    if (!in) co_return core::Fail(in.error());
    // The "noise" at the start matters: ClientSession uses it to tell handshake errors from stream
    // errors.
    if (in->empty()) co_return core::Fail("noise: EOF during the handshake");
    auto fed = hs.Feed(*in);
    if (!fed) co_return core::Fail(fed.error());
    // The input that completes the handshake can also produce the last message to send. It is
    // written here, before the loop tests Done() again, or the peer would wait for it forever.
    auto out = hs.TakeOutput();
    if (!out.empty()) {
      auto st = co_await s->Write(ctx, out);
      if (!st) co_return core::Fail(st.error());
    }
  }
  // Ends our sending side but leaves the reading side alone. The handshake's keys are dropped: it
  // serves to prove the peer's identity, while session streams rely on QUIC's own encryption.
  s->CloseWrite();
  co_return hs.RemotePeer();
}

// One WebTransport session as a muxed connection.
class WtConn : public MuxedConn, public std::enable_shared_from_this<WtConn> {
 public:
  WtConn(std::shared_ptr<H3Conn> raw, std::shared_ptr<core::TaskGroup> group, WebTransportTransport::Limits limits,
         Multiaddr local, Multiaddr remote)
      : raw_(std::move(raw)), group_(std::move(group)), limits_(limits), local_(std::move(local)),
        remote_(std::move(remote)) {}
  // Dropping the last reference ends the connection. This also ends the background tasks, which
  // hold raw_ and stop once their reads and accepts fail.
  ~WtConn() override { raw_->Close(core::Error("connection closed")); }

  void Start(const std::shared_ptr<core::TaskGroup>&) override {}  // running since the session was set up

  asio::awaitable<core::Result<std::shared_ptr<MuxedStream>>> OpenStream(core::Context ctx) override {
    // Keeps the object alive across the suspensions below, should the caller drop its reference
    // while the call waits.
    auto self = shared_from_this();
    auto s = co_await raw_->OpenBidi(ctx);
    if (!s) co_return core::Fail(s.error());
    // Written before the stream is handed out, so the caller's first byte comes right after the
    // prefix and the peer can assign the stream to this session.
    auto st = co_await WriteAll(*s, ctx, h3::BidiStreamPrefix(session_id));
    if (!st) {
      (*s)->Close();
      co_return core::Fail(st.error());
    }
    co_return std::shared_ptr<MuxedStream>(std::move(*s));
  }

  // Returns an error just when the connection can give no more streams. A single bad stream is
  // closed and the loop goes on to the next, so one misbehaving stream does not end the accept
  // loop above.
  asio::awaitable<core::Result<std::shared_ptr<MuxedStream>>> AcceptStream() override {
    auto self = shared_from_this();
    while (true) {
      if (!early_.empty()) {
        auto s = std::move(early_.front());
        early_.pop_front();
        co_return std::shared_ptr<MuxedStream>(std::move(s));
      }
      auto s = co_await raw_->AcceptBidi();
      if (!s) co_return core::Fail(s.error());
      auto p = co_await ReadPrefix(*s, true, limits_.prefix_timeout);
      // Both parts are needed: a further request stream has a different kind, and a WebTransport
      // stream may name another session.
      if (p && p->prefix.kind == h3::StreamKind::kWebTransportBidi && p->prefix.session_id == session_id)
        co_return std::shared_ptr<MuxedStream>(std::move(*s));
      // Not a stream of our session (or no prefix in time): refused, the others go on.
      (*s)->Close();
    }
  }

  void Close(const core::Error& reason) override { raw_->Close(reason); }
  bool Closed() const override { return raw_->Closed(); }
  bool Outbound() const override { return raw_->Outbound(); }
  const multiformats::PeerId& RemotePeer() const override { return peer; }
  const Multiaddr& LocalAddr() const override { return local_; }
  const Multiaddr& RemoteAddr() const override { return remote_; }

  H3Conn& Raw() { return *raw_; }
  const std::shared_ptr<H3Conn>& RawPtr() { return raw_; }

  // The peer's unidirectional streams: its control stream (SETTINGS first, checked) and
  // QPACK streams; anything else is refused. A fault in them ends the connection.
  void StartUniReader() { group_->Spawn(UniLoop(raw_, group_, limits_.prefix_timeout)); }
  // The CONNECT stream after its headers: its end, or a CLOSE capsule, ends the session.
  void WatchConnectStream(Stream s, h3::FrameReader reader) {
    group_->Spawn(ConnectLoop(raw_, std::move(s), std::move(reader)));
  }

  // The id of the CONNECT stream. 0 is also a valid id, that of the first bidirectional stream a
  // QUIC client opens, so it cannot serve as "not set"; ServerSession keeps have_session for that.
  std::uint64_t session_id = 0;
  multiformats::PeerId peer;
  // Our own control stream, held as long as the connection and not closed here: HTTP/3 treats the
  // end of a control stream as a connection error, just as ReadUni does for the peer's.
  Stream control;
  std::deque<Stream> early_;  // session streams that came before the session was set up

 private:
  // Static, like the two coroutines after it, and given raw_ instead of the WtConn: a task holding
  // the WtConn would keep it alive, and its destructor could not close the connection.
  static asio::awaitable<void> UniLoop(std::shared_ptr<H3Conn> raw, std::shared_ptr<core::TaskGroup> group,
                                       std::chrono::milliseconds limit) {
    while (true) {
      auto s = co_await raw->AcceptUni();
      if (!s) co_return;
      // Each stream gets its own task, because a control stream stays open as long as the
      // connection and would otherwise block the streams after it.
      group->Spawn(ReadUni(raw, std::move(*s), limit));
    }
  }

  // Sorts one unidirectional stream by its prefix. A stream without a valid prefix in time is
  // closed alone; broken content on a control or QPACK stream closes the whole connection.
  static asio::awaitable<void> ReadUni(std::shared_ptr<H3Conn> raw, Stream s, std::chrono::milliseconds limit) {
    auto p = co_await ReadPrefix(s, false, limit);
    if (!p) {
      s->Close();
      co_return;
    }
    const auto kind = p->prefix.kind;
    // Whatever was read beyond the prefix belongs to the stream's content and goes to its reader
    // first, so that no byte is lost.
    Bytes rest(p->bytes.begin() + static_cast<std::ptrdiff_t>(p->prefix.consumed), p->bytes.end());
    if (kind == h3::StreamKind::kControl) {
      h3::FrameReader reader(h3::FrameReader::Kind::kControl);
      reader.Feed(rest);
      bool have_settings = false;
      while (true) {
        auto f = reader.Next();
        if (!f) {
          raw->Close(Wt(f.error()));
          co_return;
        }
        if (f->has_value()) {
          // Only the first SETTINGS frame is decoded and checked. Other frames the reader accepts
          // are dropped by the continue below.
          if (!have_settings && (*f)->type == h3::frame_type::kSettings) {
            have_settings = true;
            auto settings = h3::DecodeSettings((*f)->payload);
            // The check is told which side we are. Decoding errors and unacceptable values end up
            // in the same status and close the connection in the same way.
            core::Status ok = settings ? h3::CheckPeerSettings(*settings, raw->Outbound())
                                       : core::Status(core::Fail(settings.error()));
            if (!ok) {
              raw->Close(Wt(ok.error()));
              co_return;
            }
          }
          continue;
        }
        auto b = co_await s->Read(core::Context::Background(), kReadChunk);
        if (!b) co_return;  // the connection ended
        if (b->empty()) {
          raw->Close(core::Error("webtransport: http3: the peer closed its control stream"));
          co_return;
        }
        reader.Feed(*b);
      }
    }
    if (kind == h3::StreamKind::kQpackEncoder || kind == h3::StreamKind::kQpackDecoder) {
      // Nothing is taken from this reader but its errors: the streams are read to check them, and
      // an instruction it refuses closes the connection.
      h3::QpackStreamReader reader(kind == h3::StreamKind::kQpackEncoder ? h3::QpackStreamReader::Kind::kEncoder
                                                                        : h3::QpackStreamReader::Kind::kDecoder);
      Bytes chunk = std::move(rest);
      while (true) {
        auto st = reader.Feed(chunk);
        if (!st) {
          raw->Close(Wt(st.error()));
          co_return;
        }
        auto b = co_await s->Read(core::Context::Background(), kReadChunk);
        if (!b || b->empty()) co_return;
        chunk = std::move(*b);
      }
    }
    // Push streams (never allowed), unidirectional WebTransport streams (libp2p uses none)
    // and unknown types: not read.
    s->Close();
  }

  // Unwraps two layers: frames from the stream, then capsules from the payloads of DATA frames.
  // The capsule reader lives outside the loop, so a capsule may be split over several DATA frames.
  static asio::awaitable<void> ConnectLoop(std::shared_ptr<H3Conn> raw, Stream s, h3::FrameReader reader) {
    h3::CapsuleReader capsules;
    while (true) {
      auto f = reader.Next();
      if (!f) {
        raw->Close(Wt(f.error()));
        co_return;
      }
      if (f->has_value()) {
        if ((*f)->type != h3::frame_type::kData) continue;
        capsules.Feed((*f)->payload);
        // One payload may hold several capsules, or just part of one. The inner loop drains the
        // complete ones and breaks when more bytes are needed.
        while (true) {
          auto c = capsules.Next();
          if (!c) {
            raw->Close(Wt(c.error()));
            co_return;
          }
          if (!c->has_value()) break;
          if ((*c)->type == h3::capsule_type::kCloseWebTransportSession) {
            // A close capsule whose payload does not parse still closes the session, without a
            // code and message. With code 7 and message "bye" the reason reads "webtransport:
            // session closed by peer (7: bye)".
            auto close = h3::ParseCloseSession((*c)->payload);
            raw->Close(core::Error(close ? fmt::format("webtransport: session closed by peer ({}: {})", close->code,
                                                       close->message)
                                         : std::string("webtransport: session closed by peer")));
            co_return;
          }
        }
        continue;
      }
      auto b = co_await s->Read(core::Context::Background(), kReadChunk);
      if (!b) co_return;  // the connection ended
      if (b->empty()) {
        // The end of the CONNECT stream ends the session even without a close capsule.
        raw->Close(core::Error("webtransport: session closed by peer"));
        co_return;
      }
      reader.Feed(*b);
    }
  }

  std::shared_ptr<H3Conn> raw_;
  std::shared_ptr<core::TaskGroup> group_;
  WebTransportTransport::Limits limits_;
  Multiaddr local_, remote_;
};

// Closes `raw` with `why` unless `done` is set by then: the bound on a session's setup.
class SetupGuard {
 public:
  SetupGuard(asio::any_io_executor ex, const core::Context& ctx, std::shared_ptr<H3Conn> raw, std::string why)
      : done_(std::make_shared<bool>(false)) {
    // A weak reference, so the registered callback does not keep the connection alive.
    std::weak_ptr<H3Conn> w = raw;
    reg_ = ctx.OnDone([ex, w, done = done_, why] {
      // The close runs as a task of its own on the executor, not inside the code that ended the
      // context. The flag is tested when that task runs, so a guard destroyed in between still
      // stops it.
      asio::post(ex, [w, done, why] {
        if (*done) return;
        if (auto r = w.lock()) r->Close(core::Error(why));
      });
    });
  }
  // Reset alone would not be enough: a handler already posted can no longer be unregistered, so
  // the flag disarms it.
  ~SetupGuard() {
    *done_ = true;
    reg_.Reset();
  }
  // A copy would share done_, and destroying it would disarm the original.
  SetupGuard(const SetupGuard&) = delete;
  SetupGuard& operator=(const SetupGuard&) = delete;

 private:
  std::shared_ptr<bool> done_;
  core::Registration reg_;
};

// The client's half of the setup; the steps must keep this order, as each stream's prefix needs
// the session id from CONNECT and the server must accept the session before Noise starts. The
// connection is not closed here on failure: Dial does that.
asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> ClientSession(
    asio::any_io_executor ex, std::shared_ptr<core::TaskGroup> group, WebTransportTransport::Limits limits,
    crypto::KeyPair identity, std::shared_ptr<H3Conn> raw, WebTransportAddr target, Multiaddr remote,
    multiformats::PeerId expected, core::Context ctx) {
  auto conn = std::make_shared<WtConn>(raw, group, limits,
                                       WtMultiaddr(raw->LocalEndpoint(), {}), std::move(remote));
  // Started before our first write, so that unusable SETTINGS from the server close the connection
  // during the setup and reach the caller through Failure.
  conn->StartUniReader();
  auto ctl = co_await raw->OpenUni(ctx);
  if (!ctl) co_return core::Fail(Failure(*raw, ctx, ctl.error()));
  conn->control = *ctl;
  auto st = co_await WriteAll(*ctl, ctx, h3::ClientSettings());
  if (!st) co_return core::Fail(Failure(*raw, ctx, st.error()));

  auto req = co_await raw->OpenBidi(ctx);
  if (!req) co_return core::Fail(Failure(*raw, ctx, req.error()));
  Stream connect = *req;
  // The session is named after its CONNECT stream. As the first bidirectional stream opened on
  // this connection it normally has id 0, which is then the session id in the later prefixes.
  conn->session_id = static_cast<std::uint64_t>(connect->Id());
  st = co_await WriteAll(connect, ctx, h3::ConnectRequest(AuthorityOf(target)));
  if (!st) co_return core::Fail(Failure(*raw, ctx, st.error()));
  h3::FrameReader reader(h3::FrameReader::Kind::kRequest);
  auto fields = co_await ReadHeaders(connect, ctx, &reader, kNoAnswer);
  if (!fields) co_return core::Fail(Failure(*raw, ctx, fields.error()));
  auto ok = h3::CheckConnectResponse(*fields);
  // A refusal is reported as it is, not through Failure: the server's answer is the cause, even if
  // the connection has closed since.
  if (!ok) co_return core::Fail(Wt(ok.error()));
  // From here the reader belongs to the watching task, along with any bytes buffered after the
  // response headers.
  conn->WatchConnectStream(connect, std::move(reader));

  auto ns = co_await raw->OpenBidi(ctx);
  if (!ns) co_return core::Fail(Failure(*raw, ctx, ns.error()));
  Stream noise_stream = *ns;
  st = co_await WriteAll(noise_stream, ctx, h3::BidiStreamPrefix(conn->session_id));
  if (!st) co_return core::Fail(Failure(*raw, ctx, st.error()));
  noise::HandshakeOptions opts;
  // An empty expected id leaves the option unset, so the handshake is not tied to a particular
  // peer.
  if (!expected.Empty()) opts.expected = expected;
  // The hashes of the dialled address, which the server must confirm inside the handshake. This
  // ties the certificate seen by QUIC to the peer's Noise identity.
  opts.required_webtransport_certhashes = target.multihashes;
  auto peer = co_await RunNoise(noise_stream, ctx, noise::Handshake::Initiator(identity, std::move(opts)));
  if (!peer) {
    // A Noise error is the cause itself and keeps its text. Other errors come from the stream,
    // where the connection's close reason may say more.
    if (peer.error().Text().rfind("noise", 0) == 0) co_return core::Fail(Wt(peer.error()));
    co_return core::Fail(Failure(*raw, ctx, peer.error()));
  }
  conn->peer = std::move(*peer);
  co_return std::shared_ptr<MuxedConn>(std::move(conn));
}

// The server's half of the setup, driven by the streams the client opens: first a CONNECT request,
// then a session stream for Noise. Streams that do not fit are closed and the loop goes on; a bad
// request or a failed handshake ends the setup. Closing the connection after a failure is left to
// Upgrade.
asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> ServerSession(
    asio::any_io_executor ex, std::shared_ptr<core::TaskGroup> group, WebTransportTransport::Limits limits,
    crypto::KeyPair identity, std::shared_ptr<quic::ServerCerts> certs, std::shared_ptr<H3Conn> raw,
    core::Context ctx) {
  auto conn = std::make_shared<WtConn>(raw, group, limits, WtMultiaddr(raw->LocalEndpoint(), {}),
                                       WtMultiaddr(raw->RemoteEndpoint(), {}));
  conn->StartUniReader();
  auto ctl = co_await raw->OpenUni(ctx);
  if (!ctl) co_return core::Fail(Failure(*raw, ctx, ctl.error()));
  conn->control = *ctl;
  auto st = co_await WriteAll(*ctl, ctx, h3::ServerSettings());
  if (!st) co_return core::Fail(Failure(*raw, ctx, st.error()));

  bool have_session = false;
  while (true) {
    auto in = co_await raw->AcceptBidi();
    // The accept fails when the connection is closed, by the peer or by SetupGuard, so Why() has
    // the cause.
    if (!in) co_return core::Fail(Wt(raw->Why()));
    Stream s = *in;
    auto p = co_await ReadPrefix(s, true, limits.prefix_timeout);
    if (!p) {
      s->Close();
      continue;
    }
    if (p->prefix.kind == h3::StreamKind::kWebTransportBidi) {
      // have_session is tested first because session_id starts at 0, and a stream naming session 0
      // would otherwise match before any CONNECT was accepted.
      if (have_session && p->prefix.session_id == conn->session_id) {
        conn->early_.clear();
        noise::HandshakeOptions opts;
        // The client compares these with the hashes in the address it dialled, so they have to
        // cover the addresses still in circulation, not just the certificate in use.
        for (const auto& h : certs->Known(std::chrono::system_clock::now()))
          opts.webtransport_certhashes.push_back(quic::CerthashMultihash(h));
        auto peer = co_await RunNoise(s, ctx, noise::Handshake::Responder(identity, std::move(opts)));
        if (!peer) co_return core::Fail(Wt(peer.error()));
        conn->peer = std::move(*peer);
        co_return std::shared_ptr<MuxedConn>(std::move(conn));
      }
      s->Close();
      continue;
    }
    // One session per connection: a second request stream is closed, and the first session stays
    // as it is.
    if (p->prefix.kind != h3::StreamKind::kRequest || have_session) {
      s->Close();
      continue;
    }
    h3::FrameReader reader(h3::FrameReader::Kind::kRequest);
    // The prefix bytes are the start of the request's first frame; without them the reader would
    // begin in the middle of it.
    reader.Feed(p->bytes);
    auto fields = co_await ReadHeaders(s, ctx, &reader, kNoRequest);
    if (!fields) co_return core::Fail(Wt(fields.error()));
    auto info = h3::ParseConnectRequest(*fields);
    if (!info) {
      st = co_await WriteAll(s, ctx, h3::ConnectResponse(400));
      s->CloseWrite();
      co_return core::Fail(Wt(info.error()));
    }
    if (info->path != h3::kLibp2pPath) {
      st = co_await WriteAll(s, ctx, h3::ConnectResponse(404));
      s->CloseWrite();
      co_return core::Fail(core::Error(fmt::format("webtransport: CONNECT to unknown path {}", info->path)));
    }
    st = co_await WriteAll(s, ctx, h3::ConnectResponse(200));
    if (!st) co_return core::Fail(Failure(*raw, ctx, st.error()));
    // Set after the 200 went out, so a failed answer leaves no session behind.
    have_session = true;
    conn->session_id = static_cast<std::uint64_t>(s->Id());
    conn->WatchConnectStream(s, std::move(reader));
  }
}

// An accepted connection whose session is not set up yet. It owns raw_ until Upgrade takes it or
// Close refuses it; if neither happens, the destructor closes the connection.
class WtInbound : public InboundConn {
 public:
  WtInbound(asio::any_io_executor ex, std::shared_ptr<core::TaskGroup> group, WebTransportTransport::Limits limits,
            crypto::KeyPair identity, std::shared_ptr<quic::ServerCerts> certs, std::shared_ptr<H3Conn> raw)
      : ex_(std::move(ex)), group_(std::move(group)), limits_(limits), identity_(std::move(identity)),
        certs_(std::move(certs)), raw_(std::move(raw)), remote_(WtMultiaddr(raw_->RemoteEndpoint(), {})) {}
  ~WtInbound() override {
    if (raw_) raw_->Close(core::Error("not taken"));
  }
  const Multiaddr& RemoteAddr() const override { return remote_; }

  asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> Upgrade(core::Context ctx) override {
    // Taking raw_ out leaves it null, so a later Close() or the destructor cannot end the
    // connection that now belongs to the session. It also means Upgrade can be called once at
    // most, and not after Close().
    auto raw = std::move(raw_);
    auto limited = core::WithTimeout(ctx, limits_.setup_timeout);
    core::Result<std::shared_ptr<MuxedConn>> r = core::Fail("webtransport: session not set up");
    {
      // The inner scope matters: the guard must be gone before limited.second() ends the context,
      // or that would fire the guard and close a session just set up.
      SetupGuard guard(ex_, limited.first, raw, "webtransport: the client did not set up its session in time");
      r = co_await ServerSession(ex_, group_, limits_, identity_, certs_, raw, limited.first);
    }
    // Read before limited.second(), which would itself end the derived context. If the caller's
    // context is over too, the failure is not reported as a timeout.
    const bool timed_out = limited.first.Err().has_value() && !ctx.Err();
    limited.second();
    if (!r) {
      if (timed_out)
        r = core::Fail(fmt::format("webtransport: the client did not set up its session in time ({} ms)",
                                   limits_.setup_timeout.count()));
      raw->Close(r.error());
    }
    co_return r;
  }
  void Close() override {
    if (raw_) raw_->Close(core::Error("refused"));
    raw_.reset();
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<core::TaskGroup> group_;
  WebTransportTransport::Limits limits_;
  crypto::KeyPair identity_;
  std::shared_ptr<quic::ServerCerts> certs_;
  // Must stay declared before remote_, whose initialiser reads the endpoint from it.
  std::shared_ptr<H3Conn> raw_;
  Multiaddr remote_;
};

class WtListener : public Listener {
 public:
  WtListener(asio::any_io_executor ex, std::shared_ptr<core::TaskGroup> group, WebTransportTransport::Limits limits,
             crypto::KeyPair identity, std::shared_ptr<quic::ServerCerts> certs, std::shared_ptr<H3Acceptor> acceptor)
      : ex_(std::move(ex)), group_(std::move(group)), limits_(limits), identity_(std::move(identity)),
        certs_(std::move(certs)), acceptor_(std::move(acceptor)) {}
  ~WtListener() override { Close(); }

  // Returns before any CONNECT or Noise step; those run in Upgrade, so a slow client does not hold
  // up the accepting of others.
  asio::awaitable<core::Result<std::unique_ptr<InboundConn>>> Accept() override {
    auto c = co_await acceptor_->Accept();
    if (!c) co_return core::Fail(c.error());
    co_return std::unique_ptr<InboundConn>(
        std::make_unique<WtInbound>(ex_, group_, limits_, identity_, certs_, std::move(*c)));
  }
  // With the hashes of the current and the next certificate as of now.
  Multiaddr Addr() const override {
    // Worked out at each call, so the result changes when the certificates rotate; a stored copy
    // goes stale.
    return WtMultiaddr(acceptor_->Bound(), certs_->Announced(std::chrono::system_clock::now()));
  }
  void Close() override { acceptor_->Close(); }
  bool Closed() const override { return acceptor_->Closed(); }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<core::TaskGroup> group_;
  WebTransportTransport::Limits limits_;
  crypto::KeyPair identity_;
  std::shared_ptr<quic::ServerCerts> certs_;
  std::shared_ptr<H3Acceptor> acceptor_;
};

// "/ip4|ip6/<ip>/udp/<port>/quic-v1/webtransport" exactly: a listen address.
std::optional<udp::endpoint> ListenEndpointOf(const Multiaddr& addr) {
  const auto& comps = addr.Components();
  // The size is tested first, which keeps the two index accesses in range.
  if (comps.size() != 4 || comps[2].Code() != multiformats::P_QUIC_V1 ||
      comps[3].Code() != multiformats::P_WEBTRANSPORT)
    return std::nullopt;
  auto ip = IpPortOf(addr, multiformats::P_UDP);
  if (!ip) return std::nullopt;
  return udp::endpoint(ip->first, ip->second);
}

}  // namespace

// Walks the components with an index: ip, udp and quic-v1 are fixed, then come an optional sni,
// webtransport, the certhashes and an optional p2p. For ip4/udp/quic-v1/webtransport/certhash/p2p,
// six components, `i` goes from 3 to 4, 5 and 6, equals the size, and the address is accepted.
std::optional<WebTransportAddr> WebTransportAddrOf(const Multiaddr& addr) {
  const auto& comps = addr.Components();
  auto ip = IpPortOf(addr, multiformats::P_UDP);
  // Five is the shortest valid form: ip, udp, quic-v1, webtransport and one certhash. It also
  // keeps the accesses at 2 and 3 in range.
  if (!ip || comps.size() < 5 || comps[2].Code() != multiformats::P_QUIC_V1) return std::nullopt;
  WebTransportAddr out;
  out.endpoint = udp::endpoint(core::Unmap(ip->first), ip->second);
  std::size_t i = 3;
  if (comps[i].Code() == multiformats::P_SNI) out.sni = comps[i++].Value();
  if (i >= comps.size() || comps[i].Code() != multiformats::P_WEBTRANSPORT) return std::nullopt;
  ++i;
  for (; i < comps.size() && comps[i].Code() == multiformats::P_CERTHASH; ++i) {
    auto d = quic::CerthashDigest(comps[i].RawValue());
    // One such hash rejects the whole address, even if its others could be checked.
    if (!d) return std::nullopt;  // a hash function we cannot check
    out.certhashes.push_back(*d);
    out.multihashes.push_back(comps[i].RawValue());
  }
  if (i < comps.size() && comps[i].Code() == multiformats::P_P2P) ++i;
  // Anything left over makes the address unusable, and so does a missing certhash: without one
  // there is nothing to check the server's certificate against.
  if (i != comps.size() || out.certhashes.empty()) return std::nullopt;
  return out;
}

WebTransportTransport::WebTransportTransport(asio::any_io_executor ex, std::shared_ptr<core::TaskGroup> group,
                                             crypto::KeyPair identity, std::shared_ptr<QuicTransport> quic,
                                             Limits limits)
    : ex_(std::move(ex)), group_(std::move(group)), identity_(std::move(identity)), quic_(std::move(quic)),
      limits_(limits) {}

bool WebTransportTransport::CanDial(const Multiaddr& addr) const { return WebTransportAddrOf(addr).has_value(); }
// Stricter than CanDial: an address with certhashes, such as the one Addr() announces, cannot be
// listened on.
bool WebTransportTransport::CanListen(const Multiaddr& addr) const { return ListenEndpointOf(addr).has_value(); }

asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> WebTransportTransport::Dial(core::Context ctx, Multiaddr addr,
                                                                                  multiformats::PeerId expected) {
  auto target = WebTransportAddrOf(addr);
  if (!target) co_return core::Fail(std::string(kNoTransport));
  // One limit covers the QUIC dial and the session setup together. If the dial takes 3000 of 10000
  // ms, the session has 7000 ms left.
  auto limited = core::WithTimeout(ctx, limits_.setup_timeout);
  quic::H3Dial h3{target->certhashes, target->sni};
  auto raw = co_await quic_->DialH3(limited.first, target->endpoint, std::move(h3));
  if (!raw) {
    limited.second();
    co_return core::Fail(Wt(raw.error()));
  }
  std::shared_ptr<H3Conn> c = std::move(*raw);
  Multiaddr remote = addr;
  // A trailing peer id is cut from the address the connection reports; certhashes and sni stay.
  if (remote.Last() && remote.Last()->Code() == multiformats::P_P2P) remote = remote.SplitLast().first;
  core::Result<std::shared_ptr<MuxedConn>> r = core::Fail("webtransport: session not set up");
  {
    // As in Upgrade, the guard has to end before limited.second() is called below.
    SetupGuard guard(ex_, limited.first, c, "webtransport: the server did not set up the session in time");
    r = co_await ClientSession(ex_, group_, limits_, identity_, c, *target, remote, expected, limited.first);
  }
  const bool timed_out = limited.first.Err().has_value();
  limited.second();
  if (!r) {
    c->Close(r.error());
    // The caller's own cancellation is tested first, because it ends the derived context as well
    // and would otherwise look like a timeout.
    if (ctx.Err()) co_return core::Fail(*ctx.Err());
    if (timed_out)
      co_return core::Fail(fmt::format("webtransport: the server did not set up the session in time ({} ms)",
                                       limits_.setup_timeout.count()));
  }
  co_return r;
}

core::Result<std::shared_ptr<Listener>> WebTransportTransport::Listen(const Multiaddr& addr) {
  auto ep = ListenEndpointOf(addr);
  if (!ep) return core::Fail(fmt::format("no transport for listen address {}", addr.String()));
  // Made once and shared by all listeners of this transport, so they announce the same hashes. If
  // ListenH3 fails below, the certificates are kept for the next attempt.
  if (!certs_) {
    auto certs = quic::ServerCerts::Make(std::chrono::system_clock::now());
    if (!certs) return core::Fail(certs.error());
    certs_ = std::move(*certs);
  }
  auto acceptor = quic_->ListenH3(*ep, certs_);
  if (!acceptor) return core::Fail(acceptor.error());
  return std::shared_ptr<Listener>(
      std::make_shared<WtListener>(ex_, group_, limits_, identity_, certs_, std::move(*acceptor)));
}

}  // namespace p2p
