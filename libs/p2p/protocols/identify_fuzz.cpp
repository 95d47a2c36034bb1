// Identify messages and binary multiaddresses from peers: any bytes give a value or an
// error, never a crash.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "multiformats/multiaddr.hpp"
#include "p2p/conn/negotiate.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/protocols/identify.hpp"
#include "p2p/transport/tcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  // Any well-formed identity: an Ed25519 public key in its protobuf form.
  static const multiformats::PeerId peer = [] {
    std::vector<std::uint8_t> key{0x08, 0x01, 0x12, 0x20};
    key.resize(key.size() + 32, 0x01);
    return multiformats::PeerId::FromPublicKey(key);
  }();
  (void)p2p::ParseIdentify(in, peer);
  if (auto addr = multiformats::Multiaddr::FromBytes(in)) (void)p2p::TcpEndpointOf(*addr);
  std::vector<std::uint8_t> buf(in.begin(), in.end());
  (void)p2p::TakeDelimited(buf, 1024);
  return 0;
}
