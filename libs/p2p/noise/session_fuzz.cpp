// Fuzzes the transport reader: one session fed the input as raw frames, and its peer fed
// genuine frames of the input with one byte changed where the input says. The sessions
// come from one handshake of fixed keys made once (the handshake itself is the handshake
// targets' work), so that each input costs only its own frames.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "p2p/noise/handshake.hpp"
#include "p2p/noise/xx.hpp"

namespace {
using p2p::noise::CipherState;
using p2p::noise::DhKey;
using p2p::noise::HandshakeState;
using p2p::noise::Session;

DhKey Key(std::uint8_t fill) { return *DhKey::FromPrivate(std::vector<std::uint8_t>(32, fill)); }

struct Keys {
  std::pair<CipherState, CipherState> initiator, responder;  // (send, receive) each
};

const Keys& keys() {
  static const Keys k = [] {
    HandshakeState init(true, Key(1), {}, Key(2));
    HandshakeState resp(false, Key(3), {}, Key(4));
    auto m1 = init.WriteMessage({});
    if (!m1 || !resp.ReadMessage(*m1)) __builtin_trap();
    auto m2 = resp.WriteMessage({});
    if (!m2 || !init.ReadMessage(*m2)) __builtin_trap();
    auto m3 = init.WriteMessage({});
    if (!m3 || !resp.ReadMessage(*m3) || !init.Finished() || !resp.Finished()) __builtin_trap();
    return Keys{init.Split(), resp.Split()};
  }();
  return k;
}

std::pair<Session, Session> sessionPair() {
  const Keys& k = keys();
  return {Session::ForTest(k.initiator.first, k.initiator.second),
          Session::ForTest(k.responder.first, k.responder.second)};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto [si, sr] = sessionPair();
  if (size >= 3) {
    auto wire = si.Seal(in.subspan(3));
    std::size_t pos = std::size_t{data[0]} << 8 | data[1];
    bool flip = pos < wire.size();
    if (flip) wire[pos] ^= data[2] | 1;
    auto st = sr.Feed(wire);
    auto pt = sr.TakePlaintext();
    if (!flip && (!st || !std::equal(pt.begin(), pt.end(), in.begin() + 3, in.end()) || pt.size() != size - 3))
      __builtin_trap();
    // A changed byte never passes: at most the frames before it arrive (a larger length
    // leaves the last frame waiting for more bytes, anything else fails its MAC).
    if (flip && (pt.size() >= size - 3 || !std::equal(pt.begin(), pt.end(), in.begin() + 3))) __builtin_trap();
  }
  // Raw input last, into the other direction (a failed session seals nothing more).
  (void)si.Feed(in);
  (void)si.TakePlaintext();
  return 0;
}
