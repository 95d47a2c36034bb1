#pragma once
// Identify ("/ipfs/id/1.0.0", push "/ipfs/id/push/1.0.0"): the message we send about
// ourselves, and reading what a peer sends. Pure code; the streams are the host's.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "p2p/crypto/keys.hpp"

namespace p2p {

inline constexpr char kIdentifyProtocol[] = "/ipfs/id/1.0.0";
inline constexpr char kIdentifyPushProtocol[] = "/ipfs/id/push/1.0.0";
inline constexpr char kPingProtocol[] = "/ipfs/ping/1.0.0";

// Largest identify message we read: a peer with many addresses and protocols and a signed
// record stays well below this.
inline constexpr std::size_t kMaxIdentifyMessage = 64 * 1024;

// The program's build identity: "<package path>@<version>", the version being the
// released version recorded at build time or, for development builds, the first nine
// characters of the source revision with "-dirty" for a modified tree.
const std::string& AgentVersion();

// What a peer told us through identify.
struct IdentifyInfo {
  std::string agent_version;
  std::string protocol_version;
  std::vector<std::string> protocols;
  std::vector<std::vector<std::uint8_t>> listen_addrs;  // binary multiaddresses
  std::vector<std::uint8_t> observed_addr;               // binary; empty when absent
  std::optional<crypto::PublicKey> public_key;
  bool signed_record = false;  // a valid signed peer record of this peer came along
  std::vector<std::vector<std::uint8_t>> record_addrs;
};

// Our identify message. `listen` holds our listen endpoints as bound (unspecified
// addresses are expanded to the interfaces' addresses); loopback addresses are left out
// unless `over_loopback`. `observed` is the peer's address as we see it.
core::Result<std::vector<std::uint8_t>> BuildIdentify(const crypto::KeyPair& key,
                                                      const std::vector<boost::asio::ip::tcp::endpoint>& listen,
                                                      bool over_loopback,
                                                      const boost::asio::ip::tcp::endpoint& observed,
                                                      const std::vector<std::string>& protocols);

// Reads an identify message (without its length prefix) from `peer`. The public key, when
// present, must be the peer's; a signed record that does not verify is ignored.
core::Result<IdentifyInfo> ParseIdentify(std::span<const std::uint8_t> msg, const crypto::PeerIdBytes& peer);

// The addresses that listening on `listen` offers to peers: unspecified addresses
// expanded to the addresses of the machine's interfaces of that family.
std::vector<boost::asio::ip::tcp::endpoint> ExpandListenEndpoints(const std::vector<boost::asio::ip::tcp::endpoint>& listen,
                                                                  bool include_loopback);

// Varint length prefixes of identify messages.
void AppendUvarint(std::vector<std::uint8_t>& out, std::uint64_t v);
// Reads a length-prefixed message from the front of `buf`: the message when complete
// (and removes it from buf), nothing when more bytes are needed, an error for a bad or
// oversized prefix.
core::Result<std::optional<std::vector<std::uint8_t>>> TakeDelimited(std::vector<std::uint8_t>& buf, std::size_t max);

}  // namespace p2p
