/*
 * Runs the identify exchanges over streams, in both directions. Answer and Push send the message
 * that Message builds afresh from the current addresses and protocols, while Request and ReadPush
 * read a peer's message, parse it against the connection's peer ID and put the result in the peer
 * store. Failures end the exchange quietly: the stream is closed and nothing is stored, and only
 * Push reports whether it succeeded.
 */
#include "p2p/protocols/identify_service.hpp"

#include "multiformats/netaddr.hpp"
#include "multiformats/varint.hpp"
#include "p2p/conn/negotiate.hpp"
#include "p2p/mss/mss.hpp"
#include "p2p/protocols/identify.hpp"

namespace p2p {
namespace asio = boost::asio;

// The handlers capture this, so the service must outlive every call the router makes to them.
void IdentifyService::Register(Router& router) {
  router.Handle(kIdentifyProtocol, [this](std::shared_ptr<MuxedConn> c, std::shared_ptr<MuxedStream> s, Bytes b) {
    return Answer(std::move(c), std::move(s), std::move(b));
  });
  router.Handle(kIdentifyPushProtocol, [this](std::shared_ptr<MuxedConn> c, std::shared_ptr<MuxedStream> s, Bytes b) {
    return ReadPush(std::move(c), std::move(s), std::move(b));
  });
}

// Our identify message for the peer of `c`, with its length prefix.
core::Result<Bytes> IdentifyService::Message(const MuxedConn& c) {
  // The remote address serves twice: it is the observed address told to the peer, and it decides
  // whether our loopback addresses are included.
  const multiformats::Multiaddr& remote = c.RemoteAddr();
  auto msg = BuildIdentify(records_, listen_addrs_(), interfaces_(), multiformats::IsIPLoopback(remote), remote,
                           router_.Listed(), std::chrono::system_clock::now());
  if (!msg) return core::Fail(msg.error());
  Bytes out;
  // The prefix is a varint, seven bits per byte with the low bits first: a 300-byte message is
  // preceded by 0xAC 0x02.
  multiformats::AppendUvarint(out, msg->size());
  out.insert(out.end(), msg->begin(), msg->end());
  return out;
}

// Bounded by the deadline the stream carries from its negotiation.
asio::awaitable<void> IdentifyService::Answer(std::shared_ptr<MuxedConn> c, std::shared_ptr<MuxedStream> s, Bytes) {
  auto out = Message(*c);
  if (!out) {
    s->Close();
    co_return;
  }
  auto st = co_await s->Write(core::Context::Background(), *out);
  if (!st) {
    s->Close();
    co_return;
  }
  s->CloseWrite();
}

// Bounded by the deadline the stream carries from its negotiation.
asio::awaitable<void> IdentifyService::ReadPush(std::shared_ptr<MuxedConn> c, std::shared_ptr<MuxedStream> s,
                                                Bytes early) {
  // The early bytes arrived along with the negotiation and may already hold part of the message,
  // so reading starts from them.
  auto m = co_await ReadMessage(*s, core::Context::Background(), std::move(early), kMaxIdentifyMessage);
  if (m) {
    const multiformats::PeerId& pid = c->RemotePeer();
    auto info = ParseIdentify(*m, pid);
    // A push only updates a peer the store already knows. Since the entry exists, passing true
    // does not let the store grow.
    if (info && store_.Contains(pid)) store_.SetIdentify(pid, std::move(*info), true);
  }
  s->CloseWrite();
}

asio::awaitable<void> IdentifyService::Request(std::shared_ptr<MuxedConn> c) {
  const core::Context bg = core::Context::Background();
  auto opened = co_await c->OpenStream(bg);
  if (!opened) co_return;
  std::shared_ptr<MuxedStream> s = std::move(*opened);
  // The context used here has no time limit, so this deadline is what bounds the negotiation and
  // the read.
  s->SetDeadline(core::Clock::now() + timeout_);
  mss::Dialer d({kIdentifyProtocol});
  auto rest = co_await Negotiate(*s, bg, d);
  if (!rest) {
    s->Close();
    co_return;
  }
  auto m = co_await ReadMessage(*s, bg, std::move(*rest), kMaxIdentifyMessage);
  // The request has no body, so our side is finished whether or not the read succeeded.
  s->CloseWrite();
  if (!m) {
    s->Close();
    co_return;
  }
  const multiformats::PeerId& pid = c->RemotePeer();
  auto info = ParseIdentify(*m, pid);
  // With false, a full store drops the answer of a peer it does not know yet.
  if (info) store_.SetIdentify(pid, std::move(*info), false);
}

asio::awaitable<bool> IdentifyService::Push(std::shared_ptr<MuxedConn> c) {
  // Covers opening the stream as well, which happens before there is a stream to set a deadline
  // on.
  auto limited = core::WithTimeout(core::Context::Background(), kIdentifyPushTimeout);
  core::CancelGuard guard(limited.second);
  auto opened = co_await c->OpenStream(limited.first);
  if (!opened) co_return false;
  std::shared_ptr<MuxedStream> s = std::move(*opened);
  s->SetDeadline(core::Clock::now() + kIdentifyPushTimeout);
  mss::Dialer d({kIdentifyPushProtocol});
  auto rest = co_await Negotiate(*s, limited.first, d);
  // Built after the negotiation, so the peer gets the addresses and protocols as they are just
  // before the write.
  auto out = Message(*c);
  if (!rest || !out) {
    s->Close();
    co_return false;
  }
  auto st = co_await s->Write(limited.first, *out);
  if (!st) {
    s->Close();
    co_return false;
  }
  s->CloseWrite();
  co_return true;
}

}  // namespace p2p
