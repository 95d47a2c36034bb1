/*
 * Pins the Noise XX core to known answers and checks how it refuses bad input. Key agreement comes
 * first, then whole handshakes with fixed keys, so that each message can be compared byte for
 * byte, and last two bare cipher states that share one key. In the handshake test, what one side
 * writes is what the other reads, and Split is called once both have finished. Cipher states count
 * their nonces, so the order of calls is part of what is checked.
 */
#include "p2p/noise/xx.hpp"

#include <gtest/gtest.h>

#include "p2p/crypto/test_util.hpp"

namespace p2p::noise {
namespace {

using testutil::Hex;
using testutil::ToHex;

std::vector<std::uint8_t> vec(const Key32& k) { return {k.begin(), k.end()}; }

// RFC 7748, section 6.1.
TEST(X25519, MatchesRfc7748) {
  // The scalar is given unclamped. X25519 clears the low three bits of the first byte (0x77
  // becomes 0x70) and sets bit 6 of the last (0x2a becomes 0x6a), so the expected public key also
  // proves the clamping.
  auto alice = DhKey::FromPrivate(Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = DhKey::FromPrivate(Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(ToHex(vec(alice->Public())), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(vec(bob->Public())), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto k1 = alice->Dh(bob->Public());
  auto k2 = bob->Dh(alice->Public());
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(ToHex(vec(*k1)), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*k1, *k2);
  // A low-order point gives the all-zero secret and is refused.
  auto zero = alice->Dh(std::vector<std::uint8_t>(32, 0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Text(), "invalid X25519 public key");
}

// Noise_XX_25519_ChaChaPoly_SHA256 vectors (empty prologue) from the test-vector file of
// the flynn/noise Go library, which go-libp2p's Noise transport uses: three handshake
// messages, then one transport message each way.
struct XxVector {
  const char* name;
  // Entries 0 to 2 belong to the handshake messages, 3 to the initiator's transport message and 4
  // to the responder's. A handshake entry in `ciphertexts` is the whole message, public keys
  // included: with a 10-byte payload message 0 is 32 + 10 = 42 bytes, the payload in clear because
  // no key exists yet.
  const char* payloads[5];
  const char* ciphertexts[5];
};
// The transport ciphertexts are equal in both vectors although the handshake payloads differ:
// payloads enter the handshake hash, while the transport keys come from the chaining key alone.
// Each is 15 bytes of text plus the 16-byte tag, 31 in all.
const XxVector kXxVectors[] = {
    {"empty handshake payloads",
     {"", "", "", "79656c6c6f777375626d6172696e65", "7375626d6172696e6579656c6c6f77"},
     {"358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd166254",
      "64b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d484663414af878d3e46a2f58911a816d6e8346d4ea17a6f2a0"
      "bb4ef4ed56c133cff4560a34e36ea82109f26cf2e5a5caf992b608d55c747f615e5a3425a7a19eefb8f",
      "87f864c11ba449f46a0a4f4e2eacbb7b0457784f4fca1937f572c93603e9c4d97e5ea11b16f3968710b23a3be3202dc1b5e1ce3c963347"
      "491e74f5c0768a9b42",
      "a52ef02ba60e12696d1d6b9ef4245c88fca757b6134ad6e76b56e310a6adf6",
      "2445aa438ebd649281c636cc7269ca82f1d9023d72520943aeabf909cdf521"}},
    {"handshake payloads",
     {"746573745f6d73675f30", "746573745f6d73675f31", "746573745f6d73675f32", "79656c6c6f777375626d6172696e65",
      "7375626d6172696e6579656c6c6f77"},
     {"358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd166254746573745f6d73675f30",
      "64b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d484663414af878d3e46a2f58911a816d6e8346d4ea17a6f2a0"
      "bb4ef4ed56c133cff4572e7a2ba5123ac30618b3d205f5c2d17f50cbca216483ac56bcc78e33bf520303278db641e5e731b2e3a",
      "87f864c11ba449f46a0a4f4e2eacbb7b0457784f4fca1937f572c93603e9c4d9f27e318e43ba630594c4d08eeb3b36d97c7377a2f4f914"
      "4b2f0c8095ad92140505b2ab53eff244b14138",
      "a52ef02ba60e12696d1d6b9ef4245c88fca757b6134ad6e76b56e310a6adf6",
      "2445aa438ebd649281c636cc7269ca82f1d9023d72520943aeabf909cdf521"}},
};

TEST(NoiseXX, MatchesPublishedVectors) {
  for (const auto& v : kXxVectors) {
    SCOPED_TRACE(v.name);
    auto is = DhKey::FromPrivate(Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
    auto rs = DhKey::FromPrivate(Hex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"));
    auto ie = DhKey::FromPrivate(Hex("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"));
    auto re = DhKey::FromPrivate(Hex("4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60"));
    ASSERT_TRUE(is && rs && ie && re);
    // Fixed ephemeral keys make the output repeatable; random ones would change every message.
    // Both sides must also get the same prologue, here empty, or the first encrypted part would
    // fail to authenticate.
    HandshakeState init(true, *is, {}, *ie);
    HandshakeState resp(false, *rs, {}, *re);
    for (int i = 0; i < 3; ++i) {
      auto& writer = i % 2 == 0 ? init : resp;
      auto& reader = i % 2 == 0 ? resp : init;
      auto msg = writer.WriteMessage(Hex(v.payloads[i]));
      ASSERT_TRUE(msg) << msg.error().Text();
      EXPECT_EQ(ToHex(*msg), v.ciphertexts[i]) << "message " << i;
      // Reading moves the reader's hash, keys and step on to match the writer's, so it must happen
      // before the roles swap.
      auto pt = reader.ReadMessage(*msg);
      ASSERT_TRUE(pt) << pt.error().Text();
      EXPECT_EQ(ToHex(*pt), v.payloads[i]);
    }
    ASSERT_TRUE(init.Finished() && resp.Finished());
    EXPECT_EQ(init.HandshakeHash(), resp.HandshakeHash());
    EXPECT_EQ(*init.RemoteStatic(), rs->Public());
    EXPECT_EQ(*resp.RemoteStatic(), is->Public());
    // Each pair is (send, receive) from its own side, so `isend` matches `rrecv` and `rsend`
    // matches `irecv`.
    auto [isend, irecv] = init.Split();
    auto [rsend, rrecv] = resp.Split();
    auto m3 = isend.EncryptWithAd({}, Hex(v.payloads[3]));
    ASSERT_TRUE(m3);
    EXPECT_EQ(ToHex(*m3), v.ciphertexts[3]);
    EXPECT_EQ(ToHex(*rrecv.DecryptWithAd({}, *m3)), v.payloads[3]);
    auto m4 = rsend.EncryptWithAd({}, Hex(v.payloads[4]));
    ASSERT_TRUE(m4);
    EXPECT_EQ(ToHex(*m4), v.ciphertexts[4]);
    EXPECT_EQ(ToHex(*irecv.DecryptWithAd({}, *m4)), v.payloads[4]);
  }
}

TEST(CipherState, RejectsTamperingReplayAndShortMessages) {
  CipherState a, b;
  Key32 k{};
  k[0] = 7;
  a.InitializeKey(k);
  b.InitializeKey(k);
  auto c0 = a.EncryptWithAd(Hex("aa"), Hex("010203"));
  // Same key, data and plaintext as `c0`, but sealed at nonce 1.
  auto c1 = a.EncryptWithAd(Hex("aa"), Hex("010203"));
  ASSERT_TRUE(c0 && c1);
  EXPECT_NE(*c0, *c1);  // nonces advance
  auto bad = *c0;
  // Byte 1 lies in the 3 ciphertext bytes, ahead of the 16-byte tag.
  bad[1] ^= 0x80;
  EXPECT_EQ(b.DecryptWithAd(Hex("aa"), bad).error().Text(), "message authentication failed");
  EXPECT_EQ(b.Nonce(), 0u);  // a failed message does not use up the nonce
  EXPECT_EQ(b.DecryptWithAd(Hex("ab"), *c0).error().Text(), "message authentication failed");
  EXPECT_EQ(b.DecryptWithAd(Hex("aa"), Hex("0102")).error().Text(), "message shorter than its authentication tag");
  // Still opens at nonce 0 after three refused messages, and moves `b` on to nonce 1.
  EXPECT_EQ(*b.DecryptWithAd(Hex("aa"), *c0), Hex("010203"));
  // Replaying message 0 at nonce 1 fails; message 1 then still opens.
  EXPECT_FALSE(b.DecryptWithAd(Hex("aa"), *c0));
  EXPECT_EQ(*b.DecryptWithAd(Hex("aa"), *c1), Hex("010203"));
}

}  // namespace
}  // namespace p2p::noise
