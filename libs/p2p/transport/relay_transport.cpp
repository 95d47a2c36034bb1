/*
 * Dials a peer through a relay: it asks the relay on a hop stream to connect to the target, then
 * uses that same stream as the raw connection for the ordinary upgrade. Once the relay answers OK,
 * the stream goes into a wrapper that applies the limits the relay announced. Bytes that arrive
 * ahead of their reader are handed on from negotiation to status message to upgrade, so the order
 * of these steps matters.
 */
#include "p2p/transport/relay_transport.hpp"

#include <algorithm>

#include "p2p/conn/negotiate.hpp"
#include "p2p/mss/mss.hpp"

namespace p2p {
namespace asio = boost::asio;
using multiformats::Multiaddr;
using multiformats::PeerId;

namespace {

constexpr std::string_view kDataLimitReached = "relayed connection reached its data limit";
constexpr std::string_view kDurationLimitReached = "relayed connection reached its duration limit";

class RelayedStream : public ByteStream {
 public:
  RelayedStream(std::shared_ptr<MuxedStream> s, Bytes early, RelayLimit limit)
      : s_(std::move(s)), early_(std::move(early)), limit_(limit) {
    // The relay ends the circuit after the duration; so do we, through the stream's
    // deadline (every wait on the relayed connection ends with it).
    expiry_ = limit_.duration.count() > 0 ? core::Clock::now() + limit_.duration : core::Clock::time_point::max();
    s_->SetDeadline(expiry_);
  }
  ~RelayedStream() override { s_->Close(); }

  asio::awaitable<core::Result<Bytes>> Read(core::Context ctx, std::size_t max) override {
    // Bytes that came in together with the relay's status message precede anything still in the
    // stream, so they go out first; they count towards the data limit too.
    if (!early_.empty()) {
      std::size_t n = std::min(max, early_.size());
      Bytes out(early_.begin(), early_.begin() + static_cast<std::ptrdiff_t>(n));
      early_.erase(early_.begin(), early_.begin() + static_cast<std::ptrdiff_t>(n));
      read_ += n;
      co_return out;
    }
    // Tested before a read, so the read that crosses the limit still delivers its bytes: with a
    // limit of 100 and 90 read, one of 30 returns all 30 and the next one fails.
    if (limit_.data > 0 && read_ >= limit_.data) {
      s_->Close();
      co_return core::Fail(std::string(kDataLimitReached));
    }
    auto in = co_await s_->Read(ctx, max);
    if (!in) co_return core::Fail(Expired() ? core::Error(std::string(kDurationLimitReached)) : in.error());
    read_ += in->size();
    co_return in;
  }

  asio::awaitable<core::Status> Write(core::Context ctx, ByteView data) override {
    // A write that would pass the limit is refused whole: with a limit of 100 and 90 written, 10
    // more bytes are let through and 11 are not.
    if (limit_.data > 0 && written_ + data.size() > limit_.data) {
      s_->Close();
      co_return core::Fail(std::string(kDataLimitReached));
    }
    // Added before the wait, so that a write started meanwhile sees the new total; a failed write
    // stays counted.
    written_ += data.size();
    auto st = co_await s_->Write(ctx, data);
    if (!st && Expired()) co_return core::Fail(std::string(kDurationLimitReached));
    co_return st;
  }

  void CloseWrite() override { s_->CloseWrite(); }
  void Close() override { s_->Close(); }

 private:
  // Goes by the clock, not by the error, so any failure seen after the expiry is reported as the
  // duration limit.
  bool Expired() const { return core::Clock::now() >= expiry_; }

  std::shared_ptr<MuxedStream> s_;
  Bytes early_;
  RelayLimit limit_;
  core::Clock::time_point expiry_;
  std::uint64_t read_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace

std::unique_ptr<ByteStream> MakeRelayedStream(std::shared_ptr<MuxedStream> s, Bytes early, RelayLimit limit) {
  return std::make_unique<RelayedStream>(std::move(s), std::move(early), limit);
}

bool IsRelayedAddr(const Multiaddr& addr) { return addr.HasProtocol(multiformats::P_P2P_CIRCUIT); }

// Splits at the first circuit component. In /ip4/A/tcp/P/p2p/R/p2p-circuit/p2p/T that is index 3:
// the three components before it give the relay address /ip4/A/tcp/P and the relay R, the one
// after it the target T.
core::Result<CircuitAddr> ParseCircuitAddr(const Multiaddr& addr) {
  const auto& cs = addr.Components();
  auto it = std::find_if(cs.begin(), cs.end(), [](const auto& c) { return c.Code() == multiformats::P_P2P_CIRCUIT; });
  if (it == cs.end()) return core::Fail("not a circuit address");
  const std::size_t i = static_cast<std::size_t>(it - cs.begin());
  const Multiaddr before = addr.Slice(0, i);
  const Multiaddr after = addr.Slice(i + 1, addr.Size());
  if (before.Empty() || before.Last()->Code() != multiformats::P_P2P)
    return core::Fail("circuit address without relay identity");
  auto relay = PeerId::FromBytes(before.Last()->RawValue());
  if (!relay) return core::Fail(core::Error::Wrap("circuit address", relay.error()));
  CircuitAddr out{before.Slice(0, before.Size() - 1), std::move(*relay), std::nullopt};
  if (out.relay_addr.HasProtocol(multiformats::P_P2P)) return core::Fail("malformed circuit address");
  if (after.HasProtocol(multiformats::P_P2P_CIRCUIT)) return core::Fail("nested relay circuits are not supported");
  // An address may end at the circuit; Dial then goes by the expected peer alone.
  if (after.Empty()) return out;
  if (after.Size() != 1 || after.First()->Code() != multiformats::P_P2P) return core::Fail("malformed circuit address");
  auto target = PeerId::FromBytes(after.First()->RawValue());
  if (!target) return core::Fail(core::Error::Wrap("circuit address", target.error()));
  out.target = std::move(*target);
  return out;
}

bool RelayTransport::CanDial(const Multiaddr& addr) const { return ParseCircuitAddr(addr).has_value(); }

core::Result<std::shared_ptr<Listener>> RelayTransport::Listen(const Multiaddr& addr) {
  return core::Fail("no transport for listen address " + addr.String());
}

asio::awaitable<core::Result<std::shared_ptr<MuxedConn>>> RelayTransport::Dial(core::Context ctx, Multiaddr addr,
                                                                           PeerId expected) {
  auto parsed = ParseCircuitAddr(addr);
  if (!parsed) co_return core::Fail(parsed.error());
  CircuitAddr ca = std::move(*parsed);
  if (ca.target && *ca.target != expected) co_return core::Fail("circuit address names another peer");
  if (ca.relay == expected) co_return core::Fail("circuit address relays to the relay itself");

  auto rc = co_await connect_(ctx, ca.relay, ca.relay_addr);
  if (!rc) co_return core::Fail(core::Error::Wrap("failed to dial relay " + ca.relay.ToBase58(), rc.error()));
  std::shared_ptr<MuxedConn> relay_conn = std::move(*rc);

  auto os = co_await relay_conn->OpenStream(ctx);
  if (!os) co_return core::Fail(core::Error::Wrap("failed to open hop stream", os.error()));
  std::shared_ptr<MuxedStream> s = std::move(*os);
  mss::Dialer d({kRelayHopProtocol});
  auto rest = co_await Negotiate(*s, ctx, d);
  if (!rest) {
    // From here until the wrapper takes the stream over, each failure has to close the hop stream
    // itself; the connection to the relay is left open.
    s->Close();
    co_return core::Fail(core::Error::Wrap("failed to open hop stream", rest.error()));
  }
  Bytes buf = std::move(*rest);
  const Bytes req = EncodeHopConnect(expected);
  auto st = co_await s->Write(ctx, req);
  if (!st) {
    s->Close();
    co_return core::Fail(core::Error::Wrap("error opening relay circuit", st.error()));
  }
  auto msg = co_await ReadRelayMessage(*s, ctx, buf);
  if (!msg) {
    s->Close();
    co_return core::Fail(core::Error::Wrap("error opening relay circuit", msg.error()));
  }
  auto hop = ParseHop(*msg);
  if (!hop) {
    s->Close();
    co_return core::Fail(core::Error::Wrap("error opening relay circuit", hop.error()));
  }
  // ParseHop also accepts RESERVE and CONNECT, which may carry no status, so the type must be
  // settled before the status is dereferenced below.
  if (hop->type != HopMsg::kStatus) {
    s->Close();
    co_return core::Fail("error opening relay circuit: unexpected hop message");
  }
  if (*hop->status != kRelayOk) {
    s->Close();
    co_return core::Fail("error opening relay circuit: " + RelayStatusText(*hop->status));
  }

  const auto relay_part = Multiaddr::FromComponents({multiformats::Component::P2p(ca.relay)});
  const auto circuit = *multiformats::Component::New("p2p-circuit");
  // `buf` can now hold what followed the status message, the first bytes of the connection to the
  // target; without them the upgrade would miss its start. The remote address becomes that of the
  // relay connection plus /p2p/R/p2p-circuit, R being the relay.
  RawConn raw{MakeRelayedStream(s, std::move(buf), hop->limit), relay_conn->LocalAddr().Encapsulate(circuit),
              relay_conn->RemoteAddr().Encapsulate(relay_part).Encapsulate(circuit)};
  // The upgrade is given the target's identity, not the relay's, because the relay only passes the
  // bytes on.
  co_return co_await upgrader_->Upgrade(ctx, std::move(raw), true, expected);
}

}  // namespace p2p
