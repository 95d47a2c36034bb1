// Fuzzes the transport reader: one session fed the input as raw frames, and its peer fed
// genuine frames of the input with one byte changed where the input says (one handshake
// per input serves both directions).
#include <cstddef>
#include <cstdint>
#include <span>

#include <google/protobuf/stubs/logging.h>

#include "p2p/noise/handshake.hpp"

namespace {
using p2p::noise::Handshake;
using p2p::noise::Session;

std::pair<Session, Session> sessionPair() {
  static const auto a = *p2p::crypto::KeyPair::FromEd25519Seed(std::vector<std::uint8_t>(32, 1));
  static const auto b = *p2p::crypto::KeyPair::FromEd25519Seed(std::vector<std::uint8_t>(32, 2));
  auto init = Handshake::Initiator(a);
  auto resp = Handshake::Responder(b);
  (void)resp.Feed(init.TakeOutput());
  (void)init.Feed(resp.TakeOutput());
  (void)resp.Feed(init.TakeOutput());
  if (!init.Done() || !resp.Done()) __builtin_trap();
  return {init.TakeSession(), resp.TakeSession()};
}
}  // namespace

// Parse failures of protobuf are expected here; its log lines would only slow the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto [si, sr] = sessionPair();
  if (size >= 3) {
    auto wire = si.Seal(in.subspan(3));
    std::size_t pos = std::size_t{data[0]} << 8 | data[1];
    bool flip = pos < wire.size();
    if (flip) wire[pos] ^= data[2] | 1;
    auto st = sr.Feed(wire);
    auto pt = sr.TakePlaintext();
    if (!flip && (!st || !std::equal(pt.begin(), pt.end(), in.begin() + 3, in.end()) || pt.size() != size - 3))
      __builtin_trap();
    // A changed byte never passes: at most the frames before it arrive (a larger length
    // leaves the last frame waiting for more bytes, anything else fails its MAC).
    if (flip && (pt.size() >= size - 3 || !std::equal(pt.begin(), pt.end(), in.begin() + 3))) __builtin_trap();
  }
  // Raw input last, into the other direction (a failed session seals nothing more).
  (void)si.Feed(in);
  (void)si.TakePlaintext();
  return 0;
}
