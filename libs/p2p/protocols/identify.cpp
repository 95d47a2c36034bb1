/*
 * Builds the identify message this host sends and reads the one a peer sends. On the sending side,
 * listen addresses and interface addresses go through ExpandListenAddrs, and the resulting binary
 * list is placed in the message and sealed by PeerRecordSigner, whose cached record is the only
 * state kept between messages. On the reading side, ParseIdentify ties both the public key and the
 * signed record to the peer ID the caller passes in. Interface discovery stands apart:
 * OwnInterfaceAddrs combines route lookups with the system list, and its result is handed in as
 * plain data.
 */
#include "p2p/protocols/identify.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "multiformats/netaddr.hpp"
#include "multiformats/varint.hpp"
#include "netroute/netroute.hpp"
#include "p2p/crypto/envelope.hpp"
#include "p2p/proto/identify.pb.h"
#include "p2p/protocols/agent_version.hpp"

namespace p2p {
namespace ip = boost::asio::ip;
using multiformats::Multiaddr;

// Built on the first call; static initialisation makes that safe from several threads, and the
// reference stays valid until the program exits.
const std::string& AgentVersion() {
  static const std::string v = std::string(kPackagePath) + "@" + std::string(kBuildVersion);
  return v;
}

std::vector<ip::address> InterfaceAddrs() {
  std::vector<ip::address> out;
  struct ifaddrs* addrs = nullptr;
  // A failed system call looks like a machine without interfaces: ExpandListenAddrs then has
  // nothing to put in place of an unspecified address and drops it.
  if (::getifaddrs(&addrs) != 0) return out;
  for (auto* a = addrs; a; a = a->ifa_next) {
    // Some interfaces carry no address at all, so the null test must come before the family is
    // read.
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP)) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      ip::address_v4::bytes_type b;
      // sin_addr is already in network byte order, which is the order bytes_type expects, so the
      // bytes are copied without swapping.
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      out.emplace_back(ip::address_v4(b));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      out.emplace_back(ip::address_v6(b));
    }
  }
  ::freeifaddrs(addrs);
  return out;
}

std::vector<ip::address> PreferredInterfaceAddrs(std::optional<ip::address> route4, std::optional<ip::address> route6,
                                                 const std::vector<ip::address>& interfaces) {
  auto usable = [](const std::optional<ip::address>& a) {
    if (!a || a->is_unspecified() || a->is_loopback() || a->is_multicast()) return false;
    if (a->is_v4()) return (a->to_v4().to_uint() & 0xffff0000u) != 0xa9fe0000u && !a->to_v4().is_multicast();
    return !a->to_v6().is_link_local() && !a->to_v6().is_v4_mapped();
  };
  std::vector<ip::address> out;
  for (const auto* r : {&route4, &route6})
    if (usable(*r)) out.push_back(**r);
  // Must be tested before loopback addresses are added, otherwise a host with no usable route
  // would offer loopback alone instead of its whole interface list.
  if (out.empty()) return interfaces;
  // Loopback is kept for peers on this machine; ExpandListenAddrs removes it again when the
  // connection does not run over loopback.
  for (const auto& i : interfaces)
    if (i.is_loopback() && std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
  return out;
}

// The two families are looked up independently, so a host with no IPv6 route still gets its
// preferred IPv4 address.
std::vector<ip::address> OwnInterfaceAddrs() {
  const netroute::udpNetroute r;
  std::optional<ip::address> v4, v6;
  if (auto info = r.Route(ip::address_v4::any())) v4 = info->preferred_src;
  if (auto info = r.Route(ip::address_v6::any())) v6 = info->preferred_src;
  return PreferredInterfaceAddrs(v4, v6, InterfaceAddrs());
}

std::vector<Multiaddr> ExpandListenAddrs(const std::vector<Multiaddr>& listen, const std::vector<ip::address>& interfaces,
                                         bool include_loopback) {
  std::vector<Multiaddr> out;
  // Both concrete and expanded addresses pass through here, so the loopback rule and the duplicate
  // check hold for either kind.
  auto add = [&](const Multiaddr& a) {
    if (!include_loopback && multiformats::IsIPLoopback(a)) return;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  for (const auto& l : listen) {
    // Concrete addresses pass unchanged. The Empty test also keeps an address without components
    // away from First() below.
    if (!multiformats::IsIPUnspecified(l) || l.Empty()) {
      add(l);
      continue;
    }
    const bool v4 = l.First()->Code() == multiformats::P_IP4;
    const Multiaddr rest = l.Slice(1, l.Size());
    for (const auto& ifa : interfaces) {
      if (ifa.is_v4() != v4) continue;
      if (ifa.is_v6() && ifa.to_v6().is_link_local()) continue;  // needs a zone, useless to remote peers
      multiformats::Bytes raw;
      if (v4) {
        auto b = ifa.to_v4().to_bytes();
        raw.assign(b.begin(), b.end());
      } else {
        auto b = ifa.to_v6().to_bytes();
        raw.assign(b.begin(), b.end());
      }
      auto c = multiformats::Component::FromRaw(v4 ? multiformats::P_IP4 : multiformats::P_IP6, raw);
      if (c) add(Multiaddr::FromComponents({*c}).Encapsulate(rest));
    }
  }
  return out;
}

core::Result<std::vector<std::uint8_t>> PeerRecordSigner::Record(const std::vector<std::vector<std::uint8_t>>& addrs,
                                                                 std::chrono::system_clock::time_point now) {
  // Held from the comparison to the store, so two concurrent callers cannot seal different records
  // under the same sequence number.
  std::lock_guard lock(mu_);
  // The seq_ test matters for an empty address list: it equals the initial addrs_, and without the
  // test the first call would return an empty, unsealed record. The comparison depends on order,
  // so the same addresses rearranged are sealed again.
  if (seq_ != 0 && addrs == addrs_) return record_;
  // The sequence number is nanoseconds since the epoch, with earlier times counted as 0. If the
  // last number was 1000 and the clock now gives 900, the next is 1001.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Later than the last record even when the clock stepped back.
  const std::uint64_t seq = std::max<std::uint64_t>(ns > 0 ? static_cast<std::uint64_t>(ns) : 0, seq_ + 1);
  auto rec = crypto::SealPeerRecord(key_, seq, addrs);
  if (!rec) return core::Fail(rec.error());
  // State changes only after sealing succeeded; a failure leaves the previous record and its
  // number in force.
  seq_ = seq;
  addrs_ = addrs;
  record_ = *rec;
  return std::move(*rec);
}

core::Result<std::vector<std::uint8_t>> BuildIdentify(PeerRecordSigner& signer, const std::vector<Multiaddr>& listen,
                                                      const std::vector<ip::address>& interfaces, bool over_loopback,
                                                      const Multiaddr& observed,
                                                      const std::vector<std::string>& protocols,
                                                      std::chrono::system_clock::time_point now) {
  pb::Identify msg;
  msg.set_protocolversion("");
  msg.set_agentversion(AgentVersion());
  auto pub = signer.Key().Public().Marshal();
  msg.set_publickey(pub.data(), pub.size());
  std::vector<std::vector<std::uint8_t>> addrs;
  // Converted once and used for both the plain address list and the signed record, so the two
  // cannot disagree within one message.
  for (const auto& a : ExpandListenAddrs(listen, interfaces, over_loopback)) addrs.push_back(a.ToBytes());
  for (const auto& a : addrs) msg.add_listenaddrs(a.data(), a.size());
  if (!observed.Empty()) {
    auto obs = observed.ToBytes();
    msg.set_observedaddr(obs.data(), obs.size());
  }
  for (const auto& p : protocols) msg.add_protocols(p);
  auto rec = signer.Record(addrs, now);
  if (!rec) return core::Fail(rec.error());
  msg.set_signedpeerrecord(rec->data(), rec->size());
  std::string bytes;
  if (!msg.SerializeToString(&bytes)) return core::Fail("identify: cannot serialize message");
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

core::Result<IdentifyInfo> ParseIdentify(std::span<const std::uint8_t> data, const multiformats::PeerId& peer) {
  // Checked before parsing, which also keeps the cast to int below from overflowing.
  if (data.size() > kMaxIdentifyMessage) return core::Fail("identify: message too large");
  pb::Identify msg;
  if (!msg.ParseFromArray(data.data(), static_cast<int>(data.size())))
    return core::Fail("identify: malformed message");
  IdentifyInfo info;
  info.agent_version = msg.agentversion();
  info.protocol_version = msg.protocolversion();
  for (const auto& p : msg.protocols()) info.protocols.push_back(p);
  // Addresses stay raw bytes here, so one that is not a valid multiaddress does not fail the
  // message.
  for (const auto& a : msg.listenaddrs()) info.listen_addrs.emplace_back(a.begin(), a.end());
  info.observed_addr.assign(msg.observedaddr().begin(), msg.observedaddr().end());
  if (msg.has_publickey()) {
    const auto& pk = msg.publickey();
    auto key = crypto::PublicKey::Unmarshal(std::span(reinterpret_cast<const std::uint8_t*>(pk.data()), pk.size()));
    if (!key) return core::Fail(core::Error::Wrap("identify: bad public key", key.error()));
    // Any valid key could be sent, so it counts only if it hashes or encodes to the ID of the peer
    // we are talking to; a mismatch rejects the whole message.
    if (crypto::ToPeerId(*key) != peer) return core::Fail("identify: public key does not match the peer ID");
    info.public_key = *key;
  }
  if (msg.has_signedpeerrecord()) {
    const auto& r = msg.signedpeerrecord();
    auto rec = crypto::OpenPeerRecord(std::span(reinterpret_cast<const std::uint8_t*>(r.data()), r.size()));
    // A record can verify and still belong to someone else, so its peer ID is compared too. A
    // foreign record is skipped without an error, leaving signed_record false and record_addrs
    // empty.
    if (rec && rec->peer_id == peer.ToBytes()) {
      info.signed_record = true;
      info.record_addrs = rec->addrs;
    }
  }
  return info;
}

}  // namespace p2p
