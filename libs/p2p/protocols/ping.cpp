/*
 * Echoes fixed 32-byte blocks on inbound streams and times one such round trip on outbound ones.
 * The serving side alternates between draining whole blocks from a buffer and reading more, so
 * blocks need not match the pieces in which the bytes arrive. The asking side negotiates a fresh
 * stream first, so that the measured time covers the echo and not the setup.
 */
#include "p2p/protocols/ping.hpp"

#include <algorithm>

#include <openssl/rand.h>

#include "p2p/conn/negotiate.hpp"
#include "p2p/mss/mss.hpp"
#include "p2p/protocols/identify.hpp"

namespace p2p {
namespace asio = boost::asio;

namespace {

// An idle inbound ping stream is closed after this long (a pinging peer sends every few
// seconds at most).
constexpr std::chrono::seconds kPingIdleTimeout{60};

asio::awaitable<void> ServePing(std::shared_ptr<MuxedConn>, std::shared_ptr<MuxedStream> s, Bytes buf) {
  const core::Context bg = core::Context::Background();
  while (true) {
    // Bytes that arrived behind the negotiation are answered before the first read. With 70 bytes
    // buffered, two blocks go back and 6 bytes wait for more.
    while (buf.size() >= kPingSize) {
      Bytes echo(buf.begin(), buf.begin() + kPingSize);
      buf.erase(buf.begin(), buf.begin() + kPingSize);
      // Renewed before writes as well as reads; the first renewal also replaces the deadline left
      // from the negotiation.
      s->SetDeadline(core::Clock::now() + kPingIdleTimeout);
      auto st = co_await s->Write(bg, echo);
      if (!st) {
        s->Close();
        co_return;
      }
    }
    s->SetDeadline(core::Clock::now() + kPingIdleTimeout);
    auto in = co_await s->Read(bg, kPingSize * 4);
    if (!in) {
      s->Close();
      co_return;
    }
    // An empty read is the peer's end of stream; a remainder shorter than a block goes unanswered.
    if (in->empty()) {
      s->CloseWrite();
      co_return;
    }
    buf.insert(buf.end(), in->begin(), in->end());
  }
}

}  // namespace

void RegisterPing(Router& router) { router.Handle(kPingProtocol, ServePing); }

asio::awaitable<core::Result<std::chrono::nanoseconds>> PingOnce(core::Context ctx, std::shared_ptr<MuxedConn> c) {
  auto s = co_await c->OpenStream(ctx);
  if (!s) co_return core::Fail(core::Error::Wrap("ping", s.error()));
  std::shared_ptr<MuxedStream> stream = std::move(*s);
  mss::Dialer d({kPingProtocol});
  auto rest = co_await Negotiate(*stream, ctx, d);
  if (!rest) {
    stream->Close();
    co_return core::Fail(core::Error::Wrap("ping", rest.error()));
  }
  Bytes payload(kPingSize);
  RAND_bytes(payload.data(), static_cast<int>(payload.size()));
  auto t0 = core::Clock::now();
  auto st = co_await stream->Write(ctx, payload);
  if (!st) {
    stream->Close();
    co_return core::Fail(core::Error::Wrap("ping", st.error()));
  }
  Bytes got = std::move(*rest);
  while (got.size() < kPingSize) {
    // Asks for the missing bytes only, since the echo may arrive in pieces.
    auto in = co_await stream->Read(ctx, kPingSize - got.size());
    if (!in || in->empty()) {
      stream->Close();
      co_return core::Fail(core::Error::Wrap("ping", in ? core::Error("unexpected EOF") : in.error()));
    }
    got.insert(got.end(), in->begin(), in->end());
  }
  auto rtt = core::Clock::now() - t0;
  stream->CloseWrite();
  if (!std::equal(payload.begin(), payload.end(), got.begin())) co_return core::Fail("ping: wrong answer");
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(rtt);
}

}  // namespace p2p
