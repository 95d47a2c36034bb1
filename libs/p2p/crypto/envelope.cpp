/*
 * Seals and opens signed protobuf envelopes, and the peer records carried as their payload.
 * Sealing and opening compute the signed bytes with the same helper, so a change to that layout
 * alters both sides at once. The peer-record functions sit on the envelope ones: sealing wraps a
 * serialized record, and opening verifies the envelope before it looks at the type, the record and
 * the peer ID in turn. A process-wide memo short-cuts repeated opens and receives a record only
 * after its last check.
 */
#include "p2p/crypto/envelope.hpp"

#include "core/bytes_memo.hpp"
#include "multiformats/varint.hpp"
#include "p2p/proto/envelope.pb.h"
#include "p2p/proto/peer_record.pb.h"

namespace p2p::crypto {
namespace {

// The length prefix fixes where each field ends. Type "ab" with payload "c" gives 2 a b 1 c, while
// "a" with "bc" gives 1 a 2 b c, so one signature cannot serve both splits.
void appendField(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> field) {
  multiformats::AppendUvarint(out, field.size());
  out.insert(out.end(), field.begin(), field.end());
}

std::vector<std::uint8_t> signedBytes(std::string_view domain, std::span<const std::uint8_t> type,
                                      std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  // The 30 leaves room for three length prefixes, as a 64-bit varint takes at most 10 bytes.
  out.reserve(domain.size() + type.size() + payload.size() + 30);
  appendField(out, std::span(reinterpret_cast<const std::uint8_t*>(domain.data()), domain.size()));
  appendField(out, type);
  appendField(out, payload);
  return out;
}

// The result borrows from s, which must outlive it.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

core::Result<std::vector<std::uint8_t>> SealEnvelope(const KeyPair& key, std::string_view domain,
                                                     std::span<const std::uint8_t> payload_type,
                                                     std::span<const std::uint8_t> payload) {
  auto sig = key.Sign(signedBytes(domain, payload_type, payload));
  if (!sig) return core::Fail(core::Error::Wrap("sealing envelope", sig.error()));
  pb::Envelope msg;
  const auto& pub = key.Public();
  // The cast carries the bare number over, so KeyType and pb::KeyType must number the key types
  // alike; OpenEnvelope casts the other way.
  msg.mutable_public_key()->set_type(static_cast<pb::KeyType>(pub.Type()));
  msg.mutable_public_key()->set_data(pub.Data().data(), pub.Data().size());
  msg.set_payload_type(payload_type.data(), payload_type.size());
  msg.set_payload(payload.data(), payload.size());
  msg.set_signature(sig->data(), sig->size());
  std::vector<std::uint8_t> out(msg.ByteSizeLong());
  msg.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

core::Result<Envelope> OpenEnvelope(std::span<const std::uint8_t> bytes, std::string_view domain) {
  // Checked before parsing, which also keeps the cast of the size to int below in range.
  if (bytes.size() > kMaxEnvelope) return core::Fail("envelope too long: " + std::to_string(bytes.size()) + " bytes");
  pb::Envelope msg;
  if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return core::Fail("malformed envelope");
  if (!msg.has_public_key()) return core::Fail("envelope without public key");
  // Re-marshal the embedded key so that it goes through the same checks as any key.
  const auto& pk = msg.public_key();
  if (!pk.has_type()) return core::Fail("envelope public key of missing or unknown key type");
  auto key = PublicKey::FromTypeAndData(static_cast<KeyType>(pk.type()), bytesOf(pk.data()));
  if (!key) return core::Fail(core::Error::Wrap("envelope public key", key.error()));
  // These three spans point into msg, which dies on return; hence the copies in the returned
  // Envelope.
  auto type = bytesOf(msg.payload_type());
  auto payload = bytesOf(msg.payload());
  auto sig = bytesOf(msg.signature());
  // The domain comes from the caller and not from the message, so an envelope sealed for another
  // domain yields different signed bytes and fails here.
  if (auto ok = key->Verify(signedBytes(domain, type, payload), sig); !ok)
    return core::Fail(core::Error::Wrap("envelope signature", ok.error()));
  return Envelope{std::move(*key), std::vector<std::uint8_t>(type.begin(), type.end()),
                  std::vector<std::uint8_t>(payload.begin(), payload.end()),
                  std::vector<std::uint8_t>(sig.begin(), sig.end())};
}

core::Result<std::vector<std::uint8_t>> SealPeerRecord(const KeyPair& key, std::uint64_t seq,
                                                       const std::vector<std::vector<std::uint8_t>>& addrs) {
  pb::PeerRecord rec;
  // Taking the ID from the signing key is what lets the record pass the peer ID check in
  // OpenPeerRecord.
  auto id = PeerIdOf(key.Public());
  rec.set_peer_id(id.data(), id.size());
  rec.set_seq(seq);
  for (const auto& a : addrs) rec.add_addresses()->set_multiaddr(a.data(), a.size());
  std::vector<std::uint8_t> payload(rec.ByteSizeLong());
  rec.SerializeToArray(payload.data(), static_cast<int>(payload.size()));
  return SealEnvelope(key, kPeerRecordDomain, kPeerRecordPayloadType, payload);
}

namespace {

// Peer records that opened, by their exact envelope bytes: a peer sends the same record on
// every connection until its addresses change, and opening it costs a signature check.
// Opening depends on the bytes alone. Peers we talk to at once rarely exceed 64; a miss
// costs one full check. Records above kMaxRemembered (far beyond a real host's few
// addresses) are checked every time, so the memo stays small whatever peers send.
constexpr std::size_t kMaxRemembered = 4096;
using OpenedRecords = core::BytesMemo<PeerRecord, 64>;

OpenedRecords& opened() {
  static auto* memo = new OpenedRecords();  // never destroyed: used until exit
  return *memo;
}

}  // namespace

core::Result<PeerRecord> OpenPeerRecord(std::span<const std::uint8_t> bytes) {
  // A hit skips every check below, which holds only because nothing is added before all of them
  // have passed.
  if (auto hit = opened().Find(bytes)) return std::move(*hit);
  auto env = OpenEnvelope(bytes, kPeerRecordDomain);
  if (!env) return core::Fail(core::Error::Wrap("peer record", env.error()));
  // The four-iterator form compares lengths too, so a type that merely starts with the right bytes
  // does not match.
  if (!std::equal(env->payload_type.begin(), env->payload_type.end(), kPeerRecordPayloadType.begin(),
                  kPeerRecordPayloadType.end()))
    return core::Fail("peer record: envelope holds another payload type");
  pb::PeerRecord rec;
  if (!rec.ParseFromArray(env->payload.data(), static_cast<int>(env->payload.size())))
    return core::Fail("peer record: malformed record");
  PeerRecord out;
  out.peer_id.assign(rec.peer_id().begin(), rec.peer_id().end());
  // The signature proves only who signed. Without this comparison a peer could sign a record that
  // names somebody else.
  if (out.peer_id != PeerIdOf(env->public_key))
    return core::Fail("peer record: record's peer ID is not the signing key's");
  out.seq = rec.seq();
  out.addrs.reserve(rec.addresses_size());
  for (const auto& a : rec.addresses()) out.addrs.emplace_back(a.multiaddr().begin(), a.multiaddr().end());
  // Failures are not remembered, so a bad input is checked in full each time. An envelope of 4096
  // bytes is still kept, one of 4097 is not.
  if (bytes.size() <= kMaxRemembered) opened().Add(bytes, out);
  return out;
}

}  // namespace p2p::crypto
