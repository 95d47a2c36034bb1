// Peer-ID and CID texts from anywhere: reading never crashes, and a decoded identity
// reads back from both of its text forms.
#include <cstdlib>
#include <string_view>

#include "multiformats/cid.hpp"
#include "multiformats/peer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace multiformats;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cid = Cid::Decode(text)) {
    auto again = Cid::Decode(cid->String());
    if (!again || *again != *cid) std::abort();
    auto bin = Cid::FromBytes(cid->ToBytes());
    if (!bin || *bin != *cid) std::abort();
  }
  auto id = PeerId::Decode(text);
  if (!id) return 0;
  auto legacy = PeerId::Decode(id->ToBase58());
  auto as_cid = PeerId::Decode(id->ToCid());
  if (!legacy || *legacy != *id || !as_cid || *as_cid != *id) std::abort();
  return 0;
}
