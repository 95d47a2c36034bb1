#pragma once
// "/tls/1.0.0" as a security protocol of the upgrader: libp2p TLS over a byte stream,
// with OpenSSL driven through memory buffers (no socket of its own, nothing blocks).
//
// Contracts:
//  - TLS 1.3 only; both sides present the libp2p certificate (p2p/tls), the answering
//    side demands the dialler's. The remote identity comes from the peer's certificate
//    (tls::VerifyChain); an outbound handshake fails unless it is `expected`. No session
//    tickets, no resumption, no server name; OpenSSL's defaults otherwise.
//  - ALPN: the multiplexers named by the upgrader, then "libp2p". The answering side
//    picks the first of its multiplexers that the dialler offered, else "libp2p"; an
//    offer with neither is refused. An agreed multiplexer is handed to the upgrader in
//    SecureConn::remote_muxers (early negotiation); "libp2p" leaves it to
//    multistream-select.
//  - Errors read "tls: ..." ("certificate: ..." when the peer's certificate is refused).
//    On failure the stream is closed and nothing is kept.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/tls/certificate.hpp"
#include "p2p/upgrade/upgrader.hpp"

namespace p2p {

inline constexpr std::string_view kTlsProtocolId = "/tls/1.0.0";

class TlsSecurity : public SecurityProtocol {
 public:
  // With a fresh certificate for `identity`.
  static core::Result<std::shared_ptr<TlsSecurity>> Create(crypto::KeyPair identity);
  // With the given certificate, followed by the certificates of `chain` (tests: hostile
  // peers present faulty certificates or chains).
  static core::Result<std::shared_ptr<TlsSecurity>> Create(crypto::KeyPair identity, const tls::Certificate& cert,
                                                           const std::vector<std::vector<std::uint8_t>>& chain = {});
  ~TlsSecurity() override;

  std::string_view Id() const override { return kTlsProtocolId; }
  boost::asio::awaitable<core::Result<SecureConn>> Secure(core::Context ctx, std::unique_ptr<ByteStream> stream,
                                                           bool outbound,
                                                           std::optional<multiformats::PeerId> expected,
                                                           std::vector<std::string> muxers) override;

  struct Impl;

 private:
  explicit TlsSecurity(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace p2p
