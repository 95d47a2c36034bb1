#pragma once
// Identify ("/ipfs/id/1.0.0", push "/ipfs/id/push/1.0.0"): the message we send about
// ourselves, and reading what a peer sends. Pure code (InterfaceAddrs aside, which reads
// the system, and PeerRecordSigner, which keeps the newest record): addresses are
// multiaddresses of any transport, the interface list and the clock are inputs; the
// streams are the protocol handlers'.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"
#include "multiformats/multiaddr.hpp"
#include "multiformats/peer.hpp"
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

// The machine's interface addresses (up interfaces, IPv4 and IPv6). Reads the system;
// the host passes the result to the pure functions below.
std::vector<boost::asio::ip::address> InterfaceAddrs();

// The interface addresses that stand for an unspecified listen address: the preferred
// local IPv4 and IPv6 addresses (from the route lookup towards 0.0.0.0 and ::) that are
// unicast and neither loopback nor link-local, plus the loopback addresses among
// `interfaces`; all of `interfaces` when the route lookup gave no such address (so a
// host with several interfaces tells peers the address it actually leaves from).
std::vector<boost::asio::ip::address> PreferredInterfaceAddrs(std::optional<boost::asio::ip::address> route4,
                                                              std::optional<boost::asio::ip::address> route6,
                                                              const std::vector<boost::asio::ip::address>& interfaces);

// PreferredInterfaceAddrs of this machine: reads the route lookup and the interface list
// (no packet is sent; safe on an I/O thread).
std::vector<boost::asio::ip::address> OwnInterfaceAddrs();

// The addresses that listening on `listen` offers to peers: a leading unspecified IP
// (0.0.0.0, ::) is replaced by each of `interfaces` of that family (IPv6 link-local ones
// left out: they need a zone), the rest of the address kept; loopback addresses are left
// out unless `include_loopback`; duplicates are dropped, order kept.
std::vector<multiformats::Multiaddr> ExpandListenAddrs(const std::vector<multiformats::Multiaddr>& listen,
                                                       const std::vector<boost::asio::ip::address>& interfaces,
                                                       bool include_loopback);

// The signed peer records of one host. A record is sealed again only when the addresses
// change, with a sequence number from the clock and above every number given before; only
// the newest is kept, so a peer is never handed a record older than one it may hold.
// Safe from any thread.
class PeerRecordSigner {
 public:
  explicit PeerRecordSigner(const crypto::KeyPair& key) : key_(key) {}
  const crypto::KeyPair& Key() const { return key_; }
  // The sealed record of `addrs` (binary multiaddresses).
  core::Result<std::vector<std::uint8_t>> Record(const std::vector<std::vector<std::uint8_t>>& addrs,
                                                 std::chrono::system_clock::time_point now);

 private:
  const crypto::KeyPair& key_;
  std::mutex mu_;
  std::uint64_t seq_ = 0;  // of record_; 0 before the first
  std::vector<std::vector<std::uint8_t>> addrs_;
  std::vector<std::uint8_t> record_;
};

// Our identify message, a pure function of its inputs and of the signer's newest record.
// `listen`: our listen addresses as bound, expanded with ExpandListenAddrs (loopback told
// only when `over_loopback`, the connection itself running over loopback). `observed`:
// the peer's address as we see it. `now` gives a newly sealed peer record its sequence
// number.
core::Result<std::vector<std::uint8_t>> BuildIdentify(PeerRecordSigner& signer,
                                                      const std::vector<multiformats::Multiaddr>& listen,
                                                      const std::vector<boost::asio::ip::address>& interfaces,
                                                      bool over_loopback, const multiformats::Multiaddr& observed,
                                                      const std::vector<std::string>& protocols,
                                                      std::chrono::system_clock::time_point now);

// Reads an identify message (without its length prefix) from `peer`. The public key, when
// present, must be the peer's; a signed record that does not verify is ignored.
core::Result<IdentifyInfo> ParseIdentify(std::span<const std::uint8_t> msg, const multiformats::PeerId& peer);

}  // namespace p2p
