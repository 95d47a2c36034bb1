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
  for (std::size_t i = 0; i <= m->Size(); ++i) {
    auto [head, tail] = std::pair{m->Slice(0, i), m->Slice(i, m->Size())};
    if (head.Encapsulate(tail) != *m || m->Decapsulate(tail).Size() > i) std::abort();
  }
  return 0;
}
