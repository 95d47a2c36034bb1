/*
 * Secures a byte stream with Noise. Secure runs the handshake over the raw stream, as initiator
 * when outbound, and then wraps the stream and the resulting session in a NoiseStream. From then
 * on reads decrypt into a buffer that is handed out in pieces, and writes are sealed before they
 * go below.
 */
#include "p2p/upgrade/noise_security.hpp"

#include <algorithm>

#include "p2p/noise/handshake.hpp"

namespace p2p {
namespace asio = boost::asio;

namespace {

// Largest read from the stream below at once.
constexpr std::size_t kWireChunk = 16 * 1024;

// The secured channel: plaintext in, Noise transport frames out (and the reverse).
class NoiseStream : public ByteStream {
 public:
  NoiseStream(std::unique_ptr<ByteStream> inner, noise::Session session)
      : inner_(std::move(inner)), session_(std::move(session)) {
    // Transport data may have arrived together with the last handshake bytes. It is already in the
    // session and has to be taken here, or the first Read would wait for bytes that came long ago.
    plain_ = session_.TakePlaintext();
  }

  asio::awaitable<core::Result<Bytes>> Read(core::Context ctx, std::size_t max) override {
    // Loops because one read from below may hold just part of a Noise frame and give no plaintext
    // yet. Returning empty then would look like the end of the stream, which is what an empty
    // result means.
    while (head_ == plain_.size()) {
      plain_.clear();
      head_ = 0;
      auto in = co_await inner_->Read(ctx, kWireChunk);
      if (!in) co_return core::Fail(in.error());
      if (in->empty()) co_return Bytes{};
      auto st = session_.Feed(*in);
      if (!st) co_return core::Fail(st.error());
      plain_ = session_.TakePlaintext();
    }
    if (head_ == 0 && max >= plain_.size()) {
      Bytes out = std::move(plain_);
      plain_.clear();
      co_return out;
    }
    // With 10 bytes buffered and a max of 4, three calls return 4, 4 and 2 bytes; head_ is then
    // 10, and the next call reads from below again.
    std::size_t n = std::min(max, plain_.size() - head_);
    Bytes out(plain_.begin() + static_cast<std::ptrdiff_t>(head_),
              plain_.begin() + static_cast<std::ptrdiff_t>(head_ + n));
    head_ += n;
    co_return out;
  }

  asio::awaitable<core::Status> Write(core::Context ctx, ByteView data) override {
    // Handled apart because an empty result of Seal means failure below.
    if (data.empty()) co_return core::Status{};
    auto wire = session_.Seal(data);
    if (wire.empty()) co_return core::Fail(session_.Err() ? *session_.Err() : core::Error("noise session failed"));
    co_return co_await inner_->Write(ctx, wire);
  }

  void CloseWrite() override { inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  noise::Session session_;
  Bytes plain_;
  std::size_t head_ = 0;
};

}  // namespace

std::string_view NoiseSecurity::Id() const { return noise::kProtocolId; }

asio::awaitable<core::Result<SecureConn>> NoiseSecurity::Secure(core::Context ctx, std::unique_ptr<ByteStream> stream,
                                                                bool outbound,
                                                                std::optional<multiformats::PeerId> expected,
                                                                std::vector<std::string> muxers) {
  noise::HandshakeOptions opts;
  opts.expected = std::move(expected);
  opts.stream_muxers = std::move(muxers);
  auto hs = outbound ? noise::Handshake::Initiator(identity_, std::move(opts))
                     : noise::Handshake::Responder(identity_, std::move(opts));
  auto first = hs.TakeOutput();
  if (!first.empty()) {
    auto st = co_await stream->Write(ctx, first);
    if (!st) co_return core::Fail(st.error());
  }
  while (!hs.Done()) {
    auto in = co_await stream->Read(ctx, kWireChunk);
    if (!in) co_return core::Fail(in.error());
    if (in->empty()) co_return core::Fail("EOF");
    auto fed = hs.Feed(*in);
    if (!fed) co_return core::Fail(fed.error());
    // The last handshake message can come from the Feed that makes Done() true, so it is sent
    // before the loop ends.
    auto out = hs.TakeOutput();
    if (!out.empty()) {
      auto st = co_await stream->Write(ctx, out);
      if (!st) co_return core::Fail(st.error());
    }
  }
  SecureConn conn;
  conn.remote_peer = hs.RemotePeer();
  conn.remote_key = hs.RemoteKey();
  conn.remote_muxers = hs.RemoteStreamMuxers();
  auto session = hs.TakeSession();
  // Checked before wrapping, so a session that has already failed is reported here and not at the
  // first read.
  if (session.Err()) co_return core::Fail(*session.Err());
  conn.stream = std::make_unique<NoiseStream>(std::move(stream), std::move(session));
  co_return std::move(conn);
}

}  // namespace p2p
