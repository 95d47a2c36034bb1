// Identify messages and binary multiaddresses from peers: any bytes give a value or an
// error, never a crash.
//
// Checked: an identify message that is read carries no public key but the peer's, and
// record addresses only with a signed record; a length-prefixed message taken from a
// buffer is exactly the prefix's length of bytes after it, within the bound, and nothing
// is taken while it is incomplete.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "multiformats/multiaddr.hpp"
#include "multiformats/varint.hpp"
#include "p2p/conn/negotiate.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/protocols/identify.hpp"
#include "p2p/transport/tcp.hpp"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// What TakeDelimited (the framing of identify, relay and AutoNAT messages) must do with
// a buffer holding `in`, bounded by `max`.
void CheckTakeDelimited(std::span<const std::uint8_t> in, std::size_t max) {
  std::vector<std::uint8_t> buf(in.begin(), in.end());
  auto m = p2p::TakeDelimited(buf, max);
  if (!m || !*m) {
    Check(std::ranges::equal(buf, in));  // an error or an incomplete message takes nothing
    return;
  }
  const auto& msg = **m;
  Check(msg.size() <= max);
  multiformats::Bytes prefix;
  multiformats::AppendUvarint(prefix, msg.size());
  const std::size_t taken = prefix.size() + msg.size();
  Check(in.size() >= taken && buf.size() == in.size() - taken);
  Check(std::equal(prefix.begin(), prefix.end(), in.begin()));
  Check(std::ranges::equal(msg, in.subspan(prefix.size(), msg.size())));
  Check(std::ranges::equal(buf, in.subspan(taken)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  // Any well-formed identity: an Ed25519 public key in its protobuf form.
  static const multiformats::PeerId peer = [] {
    std::vector<std::uint8_t> key{0x08, 0x01, 0x12, 0x20};
    key.resize(key.size() + 32, 0x01);
    return multiformats::PeerId::FromPublicKey(key);
  }();
  if (auto info = p2p::ParseIdentify(in, peer)) {
    Check(!info->public_key || p2p::crypto::ToPeerId(*info->public_key) == peer);
    Check(info->signed_record || info->record_addrs.empty());
  }
  if (auto addr = multiformats::Multiaddr::FromBytes(in)) (void)p2p::TcpEndpointOf(*addr);
  CheckTakeDelimited(in, 1024);
  return 0;
}
