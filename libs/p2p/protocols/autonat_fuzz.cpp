// AutoNAT messages from peers: any bytes give a response or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "p2p/conn/negotiate.hpp"
#include "p2p/protocols/autonat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  const std::vector<multiformats::Multiaddr> asked = {multiformats::Multiaddr()};
  auto r = p2p::ParseAutonatResponse(in, asked);
  (void)p2p::OutcomeOf(r);
  (void)p2p::ParseAutonatV2Response(in, {multiformats::Multiaddr()}, true);
  (void)p2p::ParseAutonatV2DialBack(in);
  std::vector<std::uint8_t> buf(in.begin(), in.end());
  if (auto m = p2p::TakeDelimited(buf, p2p::kMaxAutonatMessage); m && *m) (void)p2p::ParseAutonatResponse(**m, asked);
  return 0;
}
