// Fuzzes the transport reader: a session fed the input as raw frames, and a session fed
// genuine frames of the input with one byte changed where the input says.
#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/noise/handshake.hpp"

namespace {
using p2p::noise::Handshake;
using p2p::noise::Session;

std::pair<Session, Session> sessionPair() {
  static const auto a = *p2p::crypto::KeyPair::FromEd25519Seed(std::vector<std::uint8_t>(32, 1));
  static const auto b = *p2p::crypto::KeyPair::FromEd25519Seed(std::vector<std::uint8_t>(32, 2));
  auto init = Handshake::Initiator(a);
  auto resp = Handshake::Responder(b);
  (void)resp.Feed(init.TakeOutput());
  (void)init.Feed(resp.TakeOutput());
  (void)resp.Feed(init.TakeOutput());
  if (!init.Done() || !resp.Done()) __builtin_trap();
  return {init.TakeSession(), resp.TakeSession()};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto [si, sr] = sessionPair();
  (void)sr.Feed(in);
  (void)sr.TakePlaintext();

  if (size < 3) return 0;
  auto [si2, sr2] = sessionPair();
  auto wire = si2.Seal(in.subspan(3));
  std::size_t pos = (std::size_t{data[0]} << 8 | data[1]);
  bool flip = pos < wire.size();
  if (flip) wire[pos] ^= data[2] | 1;
  auto st = sr2.Feed(wire);
  auto pt = sr2.TakePlaintext();
  if (!flip && (!st || !std::equal(pt.begin(), pt.end(), in.begin() + 3, in.end()) || pt.size() != size - 3))
    __builtin_trap();
  return 0;
}
