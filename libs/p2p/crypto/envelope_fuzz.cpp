// Fuzzes the reader of signed envelopes and peer records.
#include <cstddef>
#include <cstdint>
#include <span>

#include <google/protobuf/stubs/logging.h>

#include "p2p/crypto/envelope.hpp"

// Parse failures of protobuf are expected here; its log lines would only slow the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  (void)p2p::crypto::OpenEnvelope(in, p2p::crypto::kPeerRecordDomain);
  (void)p2p::crypto::OpenPeerRecord(in);
  return 0;
}
