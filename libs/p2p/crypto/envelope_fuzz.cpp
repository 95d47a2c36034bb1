// Fuzzes the reader of signed envelopes and peer records.
#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/crypto/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  (void)p2p::crypto::OpenEnvelope(in, p2p::crypto::kPeerRecordDomain);
  (void)p2p::crypto::OpenPeerRecord(in);
  return 0;
}
