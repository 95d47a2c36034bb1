// Multiaddress texts from anywhere: parsing never crashes, and a parsed address
// round-trips through its canonical text and its binary form.
#include <cstdlib>
#include <string_view>

#include "multiformats/addrinfo.hpp"
#include "multiformats/multiaddr.hpp"
#include "multiformats/netaddr.hpp"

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
  if (auto ep = multiformats::ToIpEndpoint(*m)) (void)ep->HostPort();
  (void)multiformats::IsPublicAddr(*m);
  (void)multiformats::IsPrivateAddr(*m);
  (void)multiformats::IsIPLoopback(*m);
  // Split at the ends and the middle: every split point of a long address would make one
  // input cost the cube of its length and starve the campaign.
  const std::size_t n = m->Size();
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, n / 2, n > 0 ? n - 1 : 0, n}) {
    if (i > n) continue;
    auto [head, tail] = std::pair{m->Slice(0, i), m->Slice(i, n)};
    if (head.Encapsulate(tail) != *m || m->Decapsulate(tail).Size() > i) std::abort();
  }
  return 0;
}
