// Fuzzes the reader of remote identity keys and signature checks with them.
#include <cstddef>
#include <cstdint>
#include <span>

#include <google/protobuf/stubs/logging.h>

#include "p2p/crypto/keys.hpp"

// Parse failures of protobuf are expected here; its log lines would only slow the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto key = p2p::crypto::PublicKey::Unmarshal(in);
  if (key) {
    auto again = p2p::crypto::PublicKey::Unmarshal(key->Marshal());
    if (!again || !(*again == *key)) __builtin_trap();
    (void)key->Verify(in, in.subspan(0, size / 2));
    (void)p2p::crypto::PeerIdOf(*key);
  }
  (void)p2p::crypto::PublicKeyFromPeerId(in);
  return 0;
}
