#pragma once
// "/noise" as a security protocol of the upgrader: the libp2p Noise handshake
// (p2p/noise) over a byte stream, then a byte stream of Noise transport frames.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/upgrade/upgrader.hpp"

namespace p2p {

class NoiseSecurity : public SecurityProtocol {
 public:
  explicit NoiseSecurity(crypto::KeyPair identity) : identity_(std::move(identity)) {}
  std::string_view Id() const override;
  boost::asio::awaitable<core::Result<SecureConn>> Secure(core::Context ctx, std::unique_ptr<ByteStream> stream,
                                                           bool outbound,
                                                           std::optional<multiformats::PeerId> expected,
                                                           std::vector<std::string> muxers) override;

 private:
  crypto::KeyPair identity_;
};

}  // namespace p2p
