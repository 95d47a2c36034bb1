// Fuzzes the Noise handshake readers: a responder fed the input as messages 1 and 3, and
// an initiator fed it as message 2, each in two pieces split where the first byte says.
#include <cstddef>
#include <cstdint>
#include <span>

#include <google/protobuf/stubs/logging.h>

#include "p2p/noise/handshake.hpp"

namespace {
const p2p::crypto::KeyPair& identity() {
  static const auto k = *p2p::crypto::KeyPair::FromEd25519Seed(std::vector<std::uint8_t>(32, 1));
  return k;
}
}  // namespace

// Parse failures of protobuf are expected here; its log lines would only slow the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t split = data[0] % size;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  split = std::min(split, in.size());
  {
    auto resp = p2p::noise::Handshake::Responder(identity());
    if (resp.Feed(in.subspan(0, split))) (void)resp.Feed(in.subspan(split));
    (void)resp.TakeOutput();
    if (resp.Done()) __builtin_trap();  // no input can complete it without our message 2
  }
  {
    auto init = p2p::noise::Handshake::Initiator(identity());
    (void)init.TakeOutput();
    if (init.Feed(in.subspan(0, split))) (void)init.Feed(in.subspan(split));
    if (init.Done()) __builtin_trap();  // message 2 must be encrypted to our ephemeral key
  }
  return 0;
}
