/*
 * Turns a raw connection into a multiplexed one in two steps: a security protocol, then a stream
 * multiplexer, negotiated by multistream-select unless the handshake has already settled the
 * latter. The traffic runs through one UpgradeStream, which gathers writes until bytes from the
 * peer are needed, so that negotiation and handshake messages share round trips. The security
 * protocol takes ownership of that stream while Upgrade keeps a plain pointer to it. Uncork must
 * be called through that pointer before the secured connection is handed to the multiplexer.
 */
#include "p2p/upgrade/upgrader.hpp"

#include <algorithm>
#include <optional>

#include "p2p/conn/negotiate.hpp"
#include "p2p/mss/mss.hpp"

namespace p2p {
namespace asio = boost::asio;

namespace {

// The byte stream under an upgrade. Writes are held until this side reads from the peer
// (or Uncork), so that messages written back to back travel together. Bytes read past a
// negotiation are put back with Unread. A lazy multistream-select dialer (one proposal,
// sent without waiting) is completed by the first read that needs the peer's bytes.
class UpgradeStream : public ByteStream {
 public:
  explicit UpgradeStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}

  void SetLazy(mss::Dialer d) { lazy_.emplace(std::move(d)); }
  // Returned bytes go in front of those still waiting, because they come earlier in the stream:
  // with "cd" in back_, Unread of "ab" makes the next reads yield "abcd".
  void Unread(Bytes b) { back_.insert(back_.begin(), b.begin(), b.end()); }

  // Sends what is held and passes later writes straight through.
  asio::awaitable<core::Status> Uncork(core::Context ctx) {
    corked_ = false;
    co_return co_await FlushHeld(ctx);
  }

  asio::awaitable<core::Result<Bytes>> Read(core::Context ctx, std::size_t max) override {
    // The answer to the lazy proposal is the first thing the peer sends. It has to be consumed
    // here, or the handshake would take it for its own data.
    if (lazy_) {
      auto st = co_await FinishLazy(ctx);
      if (!st) co_return core::Fail(st.error());
    }
    // Bytes already in memory need nothing from the peer, so held writes stay held and can gather
    // more.
    if (!back_.empty()) {
      std::size_t n = std::min(max, back_.size());
      Bytes out(back_.begin(), back_.begin() + static_cast<std::ptrdiff_t>(n));
      back_.erase(back_.begin(), back_.begin() + static_cast<std::ptrdiff_t>(n));
      co_return out;
    }
    // The peer may be waiting for exactly the messages held here. Reading before they are sent
    // would leave both sides waiting for each other.
    auto st = co_await FlushHeld(ctx);
    if (!st) co_return core::Fail(st.error());
    co_return co_await inner_->Read(ctx, max);
  }

  asio::awaitable<core::Status> Write(core::Context ctx, ByteView data) override {
    if (corked_) {
      held_.insert(held_.end(), data.begin(), data.end());
      co_return core::Status{};
    }
    auto st = co_await FlushHeld(ctx);
    if (!st) co_return st;
    co_return co_await inner_->Write(ctx, data);
  }

  void CloseWrite() override { inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }

 private:
  asio::awaitable<core::Status> FlushHeld(core::Context ctx) {
    if (held_.empty()) co_return core::Status{};
    // The bytes move into the coroutine frame, which keeps them alive while the inner write is
    // suspended. Anything held in the meantime starts a fresh buffer and is not sent twice.
    Bytes out = std::move(held_);
    held_.clear();
    co_return co_await inner_->Write(ctx, out);
  }

  asio::awaitable<core::Status> FinishLazy(core::Context ctx) {
    auto st = co_await FlushHeld(ctx);
    if (!st) co_return st;
    while (!lazy_->Done()) {
      auto in = co_await inner_->Read(ctx, 4096);
      if (!in) co_return core::Fail(in.error());
      if (in->empty()) co_return core::Fail("EOF");
      auto fed = lazy_->Feed(*in);
      auto out = lazy_->TakeOutput();
      // The dialer's further output is only queued; it leaves with the next flush.
      if (!out.empty()) held_.insert(held_.end(), out.begin(), out.end());
      if (!fed) co_return core::Fail(fed.error());
    }
    // One read of up to 4096 bytes may bring the start of the handshake's reply behind the answer.
    // That rest goes to back_, where Read finds it next.
    Unread(lazy_->TakeRemainder());
    lazy_.reset();
    co_return core::Status{};
  }

  std::unique_ptr<ByteStream> inner_;
  std::optional<mss::Dialer> lazy_;
  Bytes held_;
  Bytes back_;
  bool corked_ = true;
};

// Returns null when no entry has the id. The pointer is borrowed from the list, which must outlive
// its use.
template <class T>
T* FindById(const std::vector<std::shared_ptr<T>>& list, const std::string& id) {
  for (const auto& p : list)
    if (p->Id() == id) return p.get();
  return nullptr;
}

}  // namespace

Upgrader::Upgrader(asio::any_io_executor ex, std::vector<std::shared_ptr<SecurityProtocol>> security,
                   std::vector<std::shared_ptr<Multiplexer>> muxers, bool early_muxer_negotiation)
    : ex_(std::move(ex)), security_(std::move(security)), muxers_(std::move(muxers)),
      early_muxer_(early_muxer_negotiation) {}

// The coroutine uses security_ and muxers_ after suspending, so the Upgrader must outlive it.
// Errors are wrapped by step: kSecurityNegotiationFailed up to the end of the handshake,
// kMuxerNegotiationFailed after it.
asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> Upgrader::Upgrade(core::Context ctx, RawConn raw,
                                                                         bool outbound,
                                                                         std::optional<multiformats::PeerId> expected) const {
  auto owned = std::make_unique<UpgradeStream>(std::move(raw.stream));
  UpgradeStream* up = owned.get();  // lives inside the secured stream once handed over

  // 1. Security protocol.
  std::vector<std::string> sec_ids;
  for (const auto& s : security_) sec_ids.emplace_back(s->Id());
  SecurityProtocol* security = nullptr;
  if (outbound && sec_ids.size() == 1) {
    // Nothing to choose: the proposal goes out together with the handshake's first
    // message, and the answer is read before the handshake's first reply.
    mss::Dialer d(sec_ids);
    auto proposal = d.TakeOutput();
    auto st = co_await up->Write(ctx, proposal);
    if (!st) co_return core::Fail(core::Error::Wrap(kSecurityNegotiationFailed, st.error()));
    up->SetLazy(std::move(d));
    security = security_.front().get();
  } else if (outbound) {
    mss::Dialer d(sec_ids);
    auto rest = co_await Negotiate(*up, ctx, d);
    if (!rest) {
      up->Close();
      co_return core::Fail(core::Error::Wrap(kSecurityNegotiationFailed, rest.error()));
    }
    up->Unread(std::move(*rest));
    security = FindById(security_, d.Selected());
  } else {
    mss::Listener l(sec_ids);
    auto rest = co_await Negotiate(*up, ctx, l);
    if (!rest) {
      up->Close();
      co_return core::Fail(core::Error::Wrap(kSecurityNegotiationFailed, rest.error()));
    }
    up->Unread(std::move(*rest));
    security = FindById(security_, l.Selected());
  }
  if (!security) {
    up->Close();
    co_return core::Fail(core::Error::Wrap(kSecurityNegotiationFailed, core::Error("no security protocol")));
  }
  std::vector<std::string> mux_ids;
  for (const auto& m : muxers_) mux_ids.emplace_back(m->Id());
  // Left empty when early negotiation is off. TLS then offers only "libp2p", remote_muxers comes
  // back empty, and the multiplexer is negotiated inside the channel.
  std::vector<std::string> named;
  if (early_muxer_) named = mux_ids;
  // On failure the security protocol drops (and so closes) the stream.
  auto sec = co_await security->Secure(ctx, std::move(owned), outbound, expected, std::move(named));
  // The stream was moved into Secure, so up must not be used on this path.
  if (!sec) co_return core::Fail(core::Error::Wrap(kSecurityNegotiationFailed, sec.error()));

  // 2. Stream multiplexer: agreed in the handshake when both sides named theirs, else
  // negotiated inside the secured channel.
  Multiplexer* muxer = nullptr;
  Bytes initial;
  // The outer loop follows our own order, so the first of our multiplexers that the handshake
  // reported wins.
  if (early_muxer_ && !sec->remote_muxers.empty()) {
    for (const auto& m : muxers_)
      if (std::find(sec->remote_muxers.begin(), sec->remote_muxers.end(), m->Id()) != sec->remote_muxers.end()) {
        muxer = m.get();
        break;
      }
    if (!muxer) {
      sec->stream->Close();
      co_return core::Fail(core::Error::Wrap(kMuxerNegotiationFailed, core::Error("no common stream multiplexer")));
    }
  } else {
    // Only a starting value, since Result needs one; both branches overwrite it.
    core::Result<Bytes> rest = core::Fail("no negotiation");
    std::string selected;
    if (outbound) {
      mss::Dialer d(mux_ids);
      rest = co_await Negotiate(*sec->stream, ctx, d);
      selected = d.Selected();
    } else {
      mss::Listener l(mux_ids);
      rest = co_await Negotiate(*sec->stream, ctx, l);
      selected = l.Selected();
    }
    if (!rest) {
      sec->stream->Close();
      co_return core::Fail(core::Error::Wrap(kMuxerNegotiationFailed, rest.error()));
    }
    // These bytes were read past the negotiation and are already decrypted, so they cannot go back
    // through up, which carries the encrypted side. The multiplexer receives them as its first
    // input.
    initial = std::move(*rest);
    muxer = FindById(muxers_, selected);
    if (!muxer) {
      sec->stream->Close();
      co_return core::Fail(core::Error::Wrap(kMuxerNegotiationFailed, core::Error("no stream multiplexer")));
    }
  }
  // The last negotiation or handshake message may still be held, and no later read is certain to
  // push it out. This has to come before sec is moved away, while sec->stream still keeps up
  // alive.
  auto st = co_await up->Uncork(ctx);
  if (!st) {
    sec->stream->Close();
    co_return core::Fail(core::Error::Wrap(kMuxerNegotiationFailed, st.error()));
  }
  auto conn = muxer->NewConn(ex_, std::move(*sec), outbound, std::move(initial), std::move(raw.local),
                             std::move(raw.remote));
  if (!conn) co_return core::Fail(core::Error::Wrap(kMuxerNegotiationFailed, conn.error()));
  co_return std::move(*conn);
}

}  // namespace p2p
