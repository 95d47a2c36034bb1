// Multiaddress texts from anywhere: parsing never crashes, and a parsed address
// round-trips through its canonical text and its binary form.
#include <cstdlib>
#include <string_view>

#include "multiformats/addrinfo.hpp"
#include "multiformats/multiaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using multiformats::Multiaddr;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = Multiaddr::Parse(text);
  if (!m) {
    if (!m.error().Text().starts_with("failed to parse multiaddr \"")) std::abort();
    return 0;
  }
  const std::string canonical = m->String();
  auto again = Multiaddr::Parse(canonical);
  if (!again || *again != *m || again->String() != canonical) std::abort();
  auto from_bytes = Multiaddr::FromBytes(m->ToBytes());
  if (!from_bytes || *from_bytes != *m) std::abort();
  (void)multiformats::AddrInfoFromP2pAddr(*m);
  return 0;
}
