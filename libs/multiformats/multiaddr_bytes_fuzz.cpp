// Binary multiaddresses from anywhere: reading never crashes, and whatever reads back
// prints and re-encodes to the same value.
#include <cstdlib>

#include "multiformats/multiaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using multiformats::Multiaddr;
  auto m = Multiaddr::FromBytes({data, size});
  if (!m) return 0;
  const auto bytes = m->ToBytes();
  if (bytes != multiformats::Bytes(data, data + size)) std::abort();
  auto again = Multiaddr::Parse(m->String());
  if (!again || *again != *m) std::abort();
  return 0;
}
