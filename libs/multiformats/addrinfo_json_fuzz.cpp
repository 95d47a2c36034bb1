// Peer address records in JSON from anywhere: reading never crashes or hangs, every
// failure has a text, and a record read with an identity is written and read back
// unchanged (the empty identity is written as "", which does not read, as in go-libp2p).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "multiformats/addrinfo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = multiformats::AddrInfoFromJson(text);
  if (!r) {
    if (r.error().Text().empty()) std::abort();
    return 0;
  }
  if (r->ID.Empty()) return 0;
  auto back = multiformats::AddrInfoFromJson(multiformats::AddrInfoToJson(*r));
  if (!back || *back != *r) std::abort();
  return 0;
}
