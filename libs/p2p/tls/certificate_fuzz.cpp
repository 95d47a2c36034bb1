// Fuzzes the check of a peer's certificate chain: the X.509 reader, the extension's
// DER reader and the identity key inside it. The input is one certificate, or two
// split at the first byte's offset when that byte is odd (chains of two are refused).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "p2p/tls/certificate.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A fixed time, so that a run is reproducible (2030-01-01), inside the validity of the
  // seed certificate.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1893456000));
  std::span<const std::uint8_t> in(data, size);
  std::vector<std::vector<std::uint8_t>> chain{{in.begin(), in.end()}};
  (void)p2p::tls::VerifyChain(chain, now);
  (void)p2p::tls::DecodeSignedKey(in);
  if (size > 1 && (data[0] & 1)) {
    std::size_t cut = 1 + data[0] % (size - 1);
    chain = {{in.begin() + 1, in.begin() + static_cast<long>(cut)}, {in.begin() + static_cast<long>(cut), in.end()}};
    if (p2p::tls::VerifyChain(chain, now)) __builtin_trap();
  }
  return 0;
}
