/*
 * Turns a relay's CONNECT on a stream into an inbound connection for the host. ServeStop checks
 * the message and either refuses it with a status or gives the sink a RelayInbound, which owns the
 * stream, the bytes left in the read buffer and the announced peer id. The OK status waits until
 * the taker calls Upgrade, so a connection dropped before that closes its stream without having
 * been accepted.
 */
#include "p2p/protocols/relay_stop.hpp"

#include "p2p/transport/relay_message.hpp"
#include "p2p/transport/relay_transport.hpp"

namespace p2p {
namespace asio = boost::asio;
using multiformats::Multiaddr;
using multiformats::PeerId;

namespace {

// Owns the stream until Upgrade or Close takes it. s_ is null from then on, which makes a later
// Close, and the one in the destructor, do nothing.
class RelayInbound : public InboundConn {
 public:
  RelayInbound(std::shared_ptr<const Upgrader> upgrader, std::shared_ptr<MuxedStream> s, Bytes early, RelayLimit limit,
               PeerId source, Multiaddr local, Multiaddr remote)
      : upgrader_(std::move(upgrader)),
        s_(std::move(s)),
        early_(std::move(early)),
        limit_(limit),
        source_(std::move(source)),
        local_(std::move(local)),
        remote_(std::move(remote)) {}
  ~RelayInbound() override { Close(); }

  const Multiaddr& RemoteAddr() const override { return remote_; }

  asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> Upgrade(core::Context ctx) override {
    // Taken out before the first suspension: a second Upgrade fails instead of answering twice,
    // and destroying this object no longer closes the stream. The coroutine still reads other
    // members after it resumes, so the object must outlive it.
    std::shared_ptr<MuxedStream> s = std::move(s_);
    if (!s) co_return core::Fail("relayed connection already taken");
    const Bytes ok = EncodeStopStatus(kRelayOk);
    auto st = co_await s->Write(ctx, ok);
    if (!st) {
      s->Close();
      co_return core::Fail(core::Error::Wrap("relayed connection", st.error()));
    }
    RawConn raw{MakeRelayedStream(s, std::move(early_), limit_), local_, remote_};
    auto c = co_await upgrader_->Upgrade(ctx, std::move(raw), false, std::nullopt);
    if (!c) co_return core::Fail(c.error());
    // The announced id is just the relay's word. The upgrade has authenticated the far side, so
    // its id decides, and a mismatch closes the connection.
    if ((*c)->RemotePeer() != source_) {
      (*c)->Close(core::Error("relayed peer is not the announced one"));
      co_return core::Fail("relayed peer " + (*c)->RemotePeer().ToBase58() + " is not the announced " +
                           source_.ToBase58());
    }
    co_return std::move(*c);
  }

  void Close() override {
    if (s_) s_->Close();
    s_.reset();
  }

 private:
  std::shared_ptr<const Upgrader> upgrader_;
  std::shared_ptr<MuxedStream> s_;
  Bytes early_;
  RelayLimit limit_;
  PeerId source_;
  Multiaddr local_, remote_;
};

// Answers `status` and ends the stream; the answer is best effort.
asio::awaitable<void> Refuse(std::shared_ptr<MuxedStream> s, int status) {
  const Bytes msg = EncodeStopStatus(status);
  auto st = co_await s->Write(core::Context::Background(), msg);
  if (st) s->CloseWrite();
  s->Close();
}

asio::awaitable<void> ServeStop(std::shared_ptr<const Upgrader> upgrader, InboundSink sink,
                                std::shared_ptr<MuxedConn> conn, std::shared_ptr<MuxedStream> s, Bytes buf) {
  s->SetDeadline(core::Clock::now() + kRelayStopReadTimeout);
  auto msg = co_await ReadRelayMessage(*s, core::Context::Background(), buf);
  if (!msg) {
    s->Close();
    co_return;
  }
  auto stop = ParseStop(*msg);
  if (!stop) {
    co_await Refuse(s, kRelayMalformedMessage);
    co_return;
  }
  if (stop->type != StopMsg::kConnect) {
    co_await Refuse(s, kRelayUnexpectedMessage);
    co_return;
  }
  // No circuits through circuits: a relay reached through a relay cannot relay to us.
  if (IsRelayedAddr(conn->RemoteAddr())) {
    co_await Refuse(s, kRelayPermissionDenied);
    co_return;
  }
  // From here on the relay's limits bound the stream (set by the relayed stream).
  s->SetDeadline(core::Clock::time_point::max());
  const auto circuit = *multiformats::Component::New("p2p-circuit");
  const auto relay_part = Multiaddr::FromComponents({multiformats::Component::P2p(conn->RemotePeer())});
  // With relay address A and relay id R the remote address becomes A/p2p/R/p2p-circuit; the local
  // one is our own address followed by /p2p-circuit. The announced peer's id is in neither and
  // travels separately.
  Multiaddr remote = conn->RemoteAddr().Encapsulate(relay_part).Encapsulate(circuit);
  Multiaddr local = conn->LocalAddr().Encapsulate(circuit);
  sink(std::make_unique<RelayInbound>(std::move(upgrader), std::move(s), std::move(buf), stop->limit,
                                      std::move(stop->peer->id), std::move(local), std::move(remote)));
}

}  // namespace

void RegisterRelayStop(Router& router, std::shared_ptr<const Upgrader> upgrader, InboundSink sink) {
  // Not a coroutine: the returned coroutine holds copies of what it needs.
  router.Handle(kRelayStopProtocol, [upgrader, sink](std::shared_ptr<MuxedConn> conn, std::shared_ptr<MuxedStream> s,
                                                     Bytes early) {
    return ServeStop(upgrader, sink, std::move(conn), std::move(s), std::move(early));
  });
}

}  // namespace p2p
