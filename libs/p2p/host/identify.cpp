/*
 * Encodes our own identify message as protobuf bytes, decodes a peer's, and handles the varint
 * length prefix that frames such messages. Building goes from the bound listen endpoints, through
 * expansion to interface addresses, to binary multiaddresses that appear both as a plain list and
 * inside a signed peer record. Parsing runs the other way and checks what it reads against the
 * peer ID the caller passes in. The functions keep no state between calls apart from the agent
 * version string, which is built once.
 */
#include "p2p/host/identify.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>

#include "p2p/crypto/envelope.hpp"
#include "p2p/host/agent_version.hpp"
#include "p2p/host/maddr.hpp"
#include "p2p/proto/identify.pb.h"

namespace p2p {
namespace ip = boost::asio::ip;

const std::string& AgentVersion() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::string v = std::string(kPackagePath) + "@" + std::string(kBuildVersion);
  return v;
}

// Writes seven bits per byte, lowest group first, with the top bit set on every byte but the last.
// For 300 the loop pushes 0xAC and leaves v = 2, which is pushed as 0x02; zero gives a single
// 0x00.
void AppendUvarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

core::Result<std::optional<std::vector<std::uint8_t>>> TakeDelimited(std::vector<std::uint8_t>& buf,
                                                                     std::size_t max) {
  std::uint64_t len = 0;
  std::size_t i = 0;
  for (;; ++i) {
    // Tested before the length limit on the prefix: running out of bytes is not an error, and buf
    // is still untouched, so the caller can append more data and call again.
    if (i >= buf.size()) return std::optional<std::vector<std::uint8_t>>{};
    // Nine bytes carry 63 bits, so the shift below is at most 56 and len cannot overflow.
    if (i >= 9) return core::Fail("varint too long");
    len |= std::uint64_t(buf[i] & 0x7f) << (7 * i);
    if (!(buf[i] & 0x80)) break;
  }
  // Decided from the prefix alone, so an oversized message is refused without waiting for its
  // body. It also bounds len before it is used in iterator arithmetic.
  if (len > max) return core::Fail("message too large");
  std::size_t start = i + 1;
  // start is at most buf.size() because byte i was just read, so the subtraction cannot wrap.
  if (buf.size() - start < len) return std::optional<std::vector<std::uint8_t>>{};
  std::vector<std::uint8_t> msg(buf.begin() + start, buf.begin() + start + len);
  // Removes prefix and body together; bytes of a following message stay at the front of buf for
  // the next call.
  buf.erase(buf.begin(), buf.begin() + start + len);
  return std::optional<std::vector<std::uint8_t>>(std::move(msg));
}

std::vector<ip::tcp::endpoint> ExpandListenEndpoints(const std::vector<ip::tcp::endpoint>& listen,
                                                     bool include_loopback) {
  std::vector<ip::tcp::endpoint> out;
  auto add = [&](const ip::tcp::endpoint& ep) {
    if (!include_loopback && IsLoopbackIp(ep.address())) return;
    for (const auto& e : out)
      if (e == ep) return;
    out.push_back(ep);
  };
  struct ifaddrs* addrs = nullptr;
  bool have = ::getifaddrs(&addrs) == 0;
  for (const auto& l : listen) {
    if (!l.address().is_unspecified()) {
      add(l);
      continue;
    }
    // Without an interface list the unspecified endpoints are dropped, while specific ones are
    // still returned.
    if (!have) continue;
    for (auto* a = addrs; a; a = a->ifa_next) {
      // ifa_addr may be null for an interface without an address, so it is tested before sa_family
      // is read.
      if (!a->ifa_addr || !(a->ifa_flags & IFF_UP)) continue;
      if (l.address().is_v4() && a->ifa_addr->sa_family == AF_INET) {
        ip::address_v4::bytes_type b;
        // The address is already in network byte order, which is the order bytes_type expects, so
        // no swap is needed.
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
        add(ip::tcp::endpoint(ip::address_v4(b), l.port()));
      } else if (l.address().is_v6() && a->ifa_addr->sa_family == AF_INET6) {
        ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
        ip::address_v6 v6(b);
        if (v6.is_link_local()) continue;  // needs a zone, useless to remote peers
        add(ip::tcp::endpoint(v6, l.port()));
      }
    }
  }
  if (have) ::freeifaddrs(addrs);
  return out;
}

core::Result<std::vector<std::uint8_t>> BuildIdentify(const crypto::KeyPair& key,
                                                      const std::vector<ip::tcp::endpoint>& listen,
                                                      bool over_loopback, const ip::tcp::endpoint& observed,
                                                      const std::vector<std::string>& protocols) {
  pb::Identify msg;
  msg.set_protocolversion("");
  msg.set_agentversion(AgentVersion());
  auto pub = key.Public().Marshal();
  msg.set_publickey(pub.data(), pub.size());
  // Kept in its own vector because the same addresses go into the plain list and into the signed
  // record below.
  std::vector<std::vector<std::uint8_t>> addrs;
  for (const auto& ep : ExpandListenEndpoints(listen, over_loopback)) addrs.push_back(TcpMultiaddr(ep));
  for (const auto& a : addrs) msg.add_listenaddrs(a.data(), a.size());
  auto obs = TcpMultiaddr(observed);
  msg.set_observedaddr(obs.data(), obs.size());
  for (const auto& p : protocols) msg.add_protocols(p);
  // Wall-clock nanoseconds serve as the record's sequence number, so a record built later gets a
  // higher one as long as the system clock does not step back.
  auto seq = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  auto rec = crypto::SealPeerRecord(key, seq, addrs);
  if (!rec) return core::Fail(rec.error());
  msg.set_signedpeerrecord(rec->data(), rec->size());
  std::string bytes;
  if (!msg.SerializeToString(&bytes)) return core::Fail("identify: cannot serialize message");
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

core::Result<IdentifyInfo> ParseIdentify(std::span<const std::uint8_t> data, const crypto::PeerIdBytes& peer) {
  // Checked before parsing, which also keeps the size within the int that ParseFromArray takes.
  if (data.size() > kMaxIdentifyMessage) return core::Fail("identify: message too large");
  pb::Identify msg;
  if (!msg.ParseFromArray(data.data(), static_cast<int>(data.size())))
    return core::Fail("identify: malformed message");
  IdentifyInfo info;
  info.agent_version = msg.agentversion();
  info.protocol_version = msg.protocolversion();
  for (const auto& p : msg.protocols()) info.protocols.push_back(p);
  // Addresses are copied as raw bytes and not split here, so an entry may be a malformed
  // multiaddress.
  for (const auto& a : msg.listenaddrs()) info.listen_addrs.emplace_back(a.begin(), a.end());
  info.observed_addr.assign(msg.observedaddr().begin(), msg.observedaddr().end());
  if (msg.has_publickey()) {
    const auto& pk = msg.publickey();
    auto key = crypto::PublicKey::Unmarshal(std::span(reinterpret_cast<const std::uint8_t*>(pk.data()), pk.size()));
    if (!key) return core::Fail(core::Error::Wrap("identify: bad public key", key.error()));
    // The key has to hash to the ID of the peer we are talking to; a mismatch rejects the whole
    // message, not just the key.
    if (crypto::PeerIdOf(*key) != peer) return core::Fail("identify: public key does not match the peer ID");
    info.public_key = *key;
  }
  if (msg.has_signedpeerrecord()) {
    const auto& r = msg.signedpeerrecord();
    auto rec = crypto::OpenPeerRecord(std::span(reinterpret_cast<const std::uint8_t*>(r.data()), r.size()));
    // Unlike a bad key, a record that fails to open or names another peer does not fail the parse:
    // signed_record stays false and record_addrs empty.
    if (rec && rec->peer_id == peer) {
      info.signed_record = true;
      info.record_addrs = rec->addrs;
    }
  }
  return info;
}

}  // namespace p2p
