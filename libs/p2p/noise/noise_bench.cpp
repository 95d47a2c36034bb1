// Cost of the security layer: one full handshake in memory (both sides), and sealing
// plus opening transport data.
#include <benchmark/benchmark.h>

#include "p2p/noise/handshake.hpp"

namespace p2p::noise {
namespace {

// The key pairs are built from fixed seeds on first use and then kept, so later handshake
// iterations pay nothing for making identities.
const crypto::KeyPair& identity(int which) {
  static const auto a = *crypto::KeyPair::FromEd25519Seed(std::vector<std::uint8_t>(32, 1));
  static const auto b = *crypto::KeyPair::FromEd25519Seed(std::vector<std::uint8_t>(32, 2));
  return which == 0 ? a : b;
}

// Each output is fed to the other side in turn, carrying messages 1, 2 and 3 of the handshake, so
// the order cannot change. The initiator's session comes first in the pair.
std::pair<Session, Session> handshake() {
  auto init = Handshake::Initiator(identity(0));
  auto resp = Handshake::Responder(identity(1));
  (void)resp.Feed(init.TakeOutput());
  (void)init.Feed(resp.TakeOutput());
  (void)resp.Feed(init.TakeOutput());
  return {init.TakeSession(), resp.TakeSession()};
}

void BM_Handshake(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(handshake());
}
BENCHMARK(BM_Handshake);

void BM_SealAndOpen(benchmark::State& state) {
  auto [a, b] = handshake();
  std::vector<std::uint8_t> data(state.range(0), 0x5a);
  for (auto _ : state) {
    // Frames must be opened in the order they were sealed, because each direction counts its
    // nonces up message by message.
    auto wire = a.Seal(data);
    (void)b.Feed(wire);
    benchmark::DoNotOptimize(b.TakePlaintext());
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_SealAndOpen)->Arg(64)->Arg(1500)->Arg(64 * 1024)->Arg(1 << 20);

}  // namespace
}  // namespace p2p::noise

BENCHMARK_MAIN();
