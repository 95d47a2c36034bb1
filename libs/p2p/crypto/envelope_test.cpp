/*
 * Exercises sealing and opening with keys made from fixed seeds, so each run sees the same keys
 * and signatures. Most refusals are compared by their whole error text, which pins down the check
 * that refused and thereby the order of the checks. The envelope tests cover the signed layout and
 * altered fields; the peer-record tests add the type and peer ID checks and the memo of opened
 * records.
 */
#include "p2p/crypto/envelope.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "p2p/crypto/test_util.hpp"
#include "p2p/proto/envelope.pb.h"
#include "p2p/proto/peer_record.pb.h"

namespace p2p::crypto {
namespace {

using testutil::Bytes;
using testutil::Hex;

// Different fill bytes stand for different peers. The result is dereferenced unchecked, which
// holds because 32 is the seed length FromEd25519Seed accepts.
KeyPair fixedKey(std::uint8_t fill) {
  return *KeyPair::FromEd25519Seed(std::vector<std::uint8_t>(32, fill));
}

TEST(Envelope, SealOpenRoundTripAndDomainSeparation) {
  auto key = fixedKey(1);
  auto env = SealEnvelope(key, "test-domain", Hex("0102"), Bytes("payload"));
  ASSERT_TRUE(env);
  auto open = OpenEnvelope(*env, "test-domain");
  ASSERT_TRUE(open) << open.error().Text();
  EXPECT_EQ(open->public_key, key.Public());
  EXPECT_EQ(open->payload_type, Hex("0102"));
  EXPECT_EQ(open->payload, Bytes("payload"));

  // The signature covers varint(len)||domain, varint(len)||type, varint(len)||payload.
  std::vector<std::uint8_t> signed_bytes = {11};
  auto d = Bytes("test-domain");
  signed_bytes.insert(signed_bytes.end(), d.begin(), d.end());
  // 2 is the length of the type, 1 and 2 are its bytes, and 7 is the length of "payload". Lengths
  // below 128 take a single varint byte.
  signed_bytes.insert(signed_bytes.end(), {2, 1, 2, 7});
  auto p = Bytes("payload");
  signed_bytes.insert(signed_bytes.end(), p.begin(), p.end());
  // Verifies against bytes laid out by hand, so a change of the signed layout fails here even if
  // sealing and opening still agree with each other.
  EXPECT_TRUE(key.Public().Verify(signed_bytes, open->signature));

  auto other = OpenEnvelope(*env, "other-domain");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "envelope signature: invalid Ed25519 signature");
}

TEST(Envelope, RejectsTamperedOrMalformed) {
  auto key = fixedKey(2);
  auto env = SealEnvelope(key, "d", Hex("0301"), Bytes("abc"));
  ASSERT_TRUE(env);
  // Cases edit the decoded message and serialize it again, so the input stays well-formed protobuf
  // and the refusal comes from a later check.
  pb::Envelope msg;
  ASSERT_TRUE(msg.ParseFromArray(env->data(), static_cast<int>(env->size())));

  struct Case {
    const char* name;
    std::function<void(pb::Envelope&)> edit;
    const char* error;
  };
  const Case cases[] = {
      {"payload changed", [](pb::Envelope& m) { m.set_payload("abd"); }, "envelope signature: invalid Ed25519 signature"},
      {"type changed", [](pb::Envelope& m) { m.set_payload_type("\x03\x02"); },
       "envelope signature: invalid Ed25519 signature"},
      {"signature cut", [](pb::Envelope& m) { m.mutable_signature()->pop_back(); },
       "envelope signature: invalid Ed25519 signature length 63"},
      {"no key", [](pb::Envelope& m) { m.clear_public_key(); }, "envelope without public key"},
      {"other key", [](pb::Envelope& m) {
         // This key is valid but did not sign, so it passes the key check and fails at the
         // signature. The two-byte key of the next case stops earlier, at the key itself.
         auto k = fixedKey(3);
         m.mutable_public_key()->set_data(k.Public().Data().data(), k.Public().Data().size());
       },
       "envelope signature: invalid Ed25519 signature"},
      {"bad key", [](pb::Envelope& m) { m.mutable_public_key()->set_data("xx"); },
       "envelope public key: invalid Ed25519 public key length 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps edits from piling up.
    pb::Envelope m = msg;
    c.edit(m);
    auto out = m.SerializeAsString();
    auto r = OpenEnvelope(Bytes(out), "d");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // The second byte begins a varint length that never ends, so parsing itself fails.
  EXPECT_EQ(OpenEnvelope(Hex("0aff"), "d").error().Text(), "malformed envelope");
  // The size is 65536 + 1, and it is refused before the content is read.
  EXPECT_EQ(OpenEnvelope(std::vector<std::uint8_t>(kMaxEnvelope + 1), "d").error().Text(),
            "envelope too long: 65537 bytes");
}

TEST(PeerRecord, SealOpenAndChecks) {
  auto key = fixedKey(4);
  // /ip4/127.0.0.1/tcp/4001 in binary form.
  std::vector<std::vector<std::uint8_t>> addrs = {Hex("047f000001060fa1")};
  auto env = SealPeerRecord(key, 42, addrs);
  ASSERT_TRUE(env);
  auto rec = OpenPeerRecord(*env);
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->peer_id, PeerIdOf(key.Public()));
  EXPECT_EQ(rec->seq, 42u);
  EXPECT_EQ(rec->addrs, addrs);

  // Signed by the right key for the right domain but naming another peer.
  pb::PeerRecord other;
  // Sequence number and addresses stay unset, since the peer ID is compared before they are read.
  auto foreign = PeerIdOf(fixedKey(5).Public());
  other.set_peer_id(foreign.data(), foreign.size());
  std::string payload = other.SerializeAsString();
  // SealPeerRecord would fill in the signer's own ID, so the false record has to be sealed by
  // hand.
  auto lying = SealEnvelope(key, kPeerRecordDomain, kPeerRecordPayloadType, Bytes(payload));
  ASSERT_TRUE(lying);
  EXPECT_EQ(OpenPeerRecord(*lying).error().Text(), "peer record: record's peer ID is not the signing key's");

  // The payload still names the wrong peer, yet the type error is reported because the type is
  // checked first.
  auto wrongType = SealEnvelope(key, kPeerRecordDomain, Hex("0302"), Bytes(payload));
  EXPECT_EQ(OpenPeerRecord(*wrongType).error().Text(), "peer record: envelope holds another payload type");

  auto wrongDomain = SealEnvelope(key, "libp2p-routing-state", kPeerRecordPayloadType, Bytes(payload));
  EXPECT_EQ(OpenPeerRecord(*wrongDomain).error().Text(),
            "peer record: envelope signature: invalid Ed25519 signature");
}

// A record that opened is remembered by its bytes: opening it again, or a copy with one
// byte changed, answers as a first check would.
TEST(PeerRecord, RepeatedOpensAnswerAsTheFirst) {
  // The memo is shared by the whole process, so a key used by no other test makes the first round
  // a full check; the second can then be answered from the memo.
  auto key = fixedKey(6);
  std::vector<std::vector<std::uint8_t>> addrs = {Hex("047f000001060fa1"), Hex("047f000001060fa2")};
  auto env = SealPeerRecord(key, 7, addrs);
  ASSERT_TRUE(env);
  for (int round = 0; round < 2; ++round) {
    auto rec = OpenPeerRecord(*env);
    ASSERT_TRUE(rec) << rec.error().Text();
    EXPECT_EQ(rec->peer_id, PeerIdOf(key.Public()));
    EXPECT_EQ(rec->seq, 7u);
    EXPECT_EQ(rec->addrs, addrs);
  }
  // The last byte is the signature's: the record is the same, the signature is not.
  auto altered = *env;
  altered.back() ^= 0x01;
  // The second round shows that a failed open did not leave an entry behind.
  for (int round = 0; round < 2; ++round) {
    auto rec = OpenPeerRecord(altered);
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().Text(), "peer record: envelope signature: invalid Ed25519 signature");
  }
  // A shorter copy (the last byte dropped) is refused too, not mistaken for the original.
  std::vector<std::uint8_t> shorter(env->begin(), env->end() - 1);
  // The signature field still announces 64 bytes with only 63 left, so this copy fails in parsing
  // rather than at the signature.
  EXPECT_FALSE(OpenPeerRecord(shorter));
}

}  // namespace
}  // namespace p2p::crypto
