// Fuzzes the reader of signed envelopes and peer records.
//
// Checked: a peer record that opens was signed by the key of the peer it names; an
// envelope we seal around the input opens to the same key, type and payload in its own
// domain and in no other; and with one byte of it changed it either fails to open or
// opens to those same values (a signature never covers other contents).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "p2p/crypto/envelope.hpp"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kDomain = "fuzz-domain";

bool Same(const p2p::crypto::Envelope& e, const p2p::crypto::KeyPair& key, std::span<const std::uint8_t> type,
          std::span<const std::uint8_t> payload) {
  return e.public_key.Marshal() == key.Public().Marshal() && std::ranges::equal(e.payload_type, type) &&
         std::ranges::equal(e.payload, payload);
}

}  // namespace

// Parse failures of protobuf are expected here; its log lines would only slow the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto env = p2p::crypto::OpenEnvelope(in, p2p::crypto::kPeerRecordDomain);
  if (auto rec = p2p::crypto::OpenPeerRecord(in)) {
    Check(env.has_value());
    Check(rec->peer_id == p2p::crypto::PeerIdOf(env->public_key));
  }

  static const p2p::crypto::KeyPair key = [] {
    std::vector<std::uint8_t> seed(32, 0x5a);
    return *p2p::crypto::KeyPair::FromEd25519Seed(seed);
  }();
  // The first byte splits the input into payload type and payload.
  const std::size_t split = size == 0 ? 0 : std::min<std::size_t>(data[0], size - 1) + 1;
  auto type = in.first(split), payload = in.subspan(split);
  auto sealed = p2p::crypto::SealEnvelope(key, kDomain, type, payload);
  if (!sealed) return 0;
  auto opened = p2p::crypto::OpenEnvelope(*sealed, kDomain);
  Check(opened && Same(*opened, key, type, payload));
  Check(!p2p::crypto::OpenEnvelope(*sealed, p2p::crypto::kPeerRecordDomain));
  auto changed = *sealed;
  changed[(size * 7919) % changed.size()] ^= static_cast<std::uint8_t>(1u << (size % 8));
  if (auto again = p2p::crypto::OpenEnvelope(changed, kDomain)) Check(Same(*again, key, type, payload));
  return 0;
}
