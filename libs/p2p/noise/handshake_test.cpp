/*
 * Exercises the Noise handshake and sessions in memory, carrying TakeOutput of one side into Feed
 * of the other. Honest runs vary how the bytes are cut; the others alter wire bytes or put a
 * FakeResponder with a payload of the test's choosing opposite a real initiator, and compare the
 * error texts. Identities come from fixed seeds, but Noise keys are new in each handshake, so the
 * tests compare lengths and outcomes, not whole messages. Failures are final, so further cases
 * need a new pair.
 */
#include "p2p/noise/handshake.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "p2p/crypto/test_util.hpp"
#include "p2p/proto/noise.pb.h"

namespace p2p::noise {
namespace {

using testutil::Bytes;

crypto::KeyPair identity(std::uint8_t fill) { return *crypto::KeyPair::FromEd25519Seed(std::vector<std::uint8_t>(32, fill)); }

// Splits `bytes` at `at` (clamped) and feeds both parts.
core::Status feedSplit(Handshake& h, const std::vector<std::uint8_t>& bytes, std::size_t at) {
  at = std::min(at, bytes.size());
  if (auto ok = h.Feed(std::span(bytes).subspan(0, at)); !ok) return ok;
  return h.Feed(std::span(bytes).subspan(at));
}

// Runs a handshake in memory, each message split at `split`.
void runHandshake(Handshake& init, Handshake& resp, std::size_t split) {
  auto m1 = init.TakeOutput();
  ASSERT_FALSE(m1.empty());
  ASSERT_TRUE(feedSplit(resp, m1, split));
  auto m2 = resp.TakeOutput();
  ASSERT_FALSE(m2.empty());
  ASSERT_TRUE(feedSplit(init, m2, split));
  // The initiator is done after reading message 2, while message 3 is still waiting in its output.
  ASSERT_TRUE(init.Done());
  auto m3 = init.TakeOutput();
  ASSERT_FALSE(m3.empty());
  ASSERT_FALSE(resp.Done());
  ASSERT_TRUE(feedSplit(resp, m3, split));
  ASSERT_TRUE(resp.Done());
  EXPECT_TRUE(resp.TakeOutput().empty());
}

TEST(Handshake, CompletesWithEverySplitAndAuthenticatesBothSides) {
  auto a = identity(1), b = identity(2);
  std::size_t longest = 0;
  // The loop has no bound of its own: round 0 measures message 2, and the loop ends after the
  // first split beyond that length, by then clamped to whole messages.
  for (std::size_t split = 0;; ++split) {
    SCOPED_TRACE(split);
    auto init = Handshake::Initiator(a, crypto::ToPeerId(b.Public()));
    auto resp = Handshake::Responder(b);
    runHandshake(init, resp, split);
    // The helper's asserts leave only the helper, so the failure has to be passed on here.
    if (HasFatalFailure()) return;
    EXPECT_EQ(init.RemotePeer(), crypto::ToPeerId(b.Public()));
    EXPECT_EQ(resp.RemotePeer(), crypto::ToPeerId(a.Public()));
    EXPECT_EQ(*init.RemoteKey(), b.Public());
    auto si = init.TakeSession();
    auto sr = resp.TakeSession();
    auto w = si.Seal(Bytes("ping"));
    ASSERT_TRUE(sr.Feed(std::span(w).subspan(0, std::min(split, w.size()))));
    ASSERT_TRUE(sr.Feed(std::span(w).subspan(std::min(split, w.size()))));
    EXPECT_EQ(sr.TakePlaintext(), Bytes("ping"));
    // The answer uses the other cipher state of each session, which shows that Split hands the two
    // sides matching directions.
    w = sr.Seal(Bytes("pong"));
    ASSERT_TRUE(si.Feed(w));
    EXPECT_EQ(si.TakePlaintext(), Bytes("pong"));
    // Message 2 is the longest; once the split passes it every position has been tried.
    if (split == 0) {
      auto i2 = Handshake::Initiator(a);
      auto r2 = Handshake::Responder(b);
      ASSERT_TRUE(r2.Feed(i2.TakeOutput()));
      longest = r2.TakeOutput().size();
    }
    if (split > longest) break;
  }
}

TEST(Handshake, ByteAtATimeAndWireLayout) {
  auto a = identity(3), b = identity(4);
  auto init = Handshake::Initiator(a);
  // Only the responder offers a muxer, so the two sides must end up with different lists.
  HandshakeOptions with_muxer;
  with_muxer.stream_muxers = {"/yamux/1.0.0"};
  auto resp = Handshake::Responder(b, with_muxer);
  auto m1 = init.TakeOutput();
  // Message 1: length 32, then the ephemeral key and no payload.
  ASSERT_EQ(m1.size(), 34u);
  EXPECT_EQ(m1[0], 0);
  EXPECT_EQ(m1[1], 32);
  for (auto byte : m1) ASSERT_TRUE(resp.Feed(std::span(&byte, 1)));
  auto m2 = resp.TakeOutput();
  ASSERT_EQ(m2.size(), 2u + (std::size_t{m2[0]} << 8 | m2[1]));
  for (auto byte : m2) ASSERT_TRUE(init.Feed(std::span(&byte, 1)));
  ASSERT_TRUE(init.Done());
  EXPECT_EQ(init.RemoteStreamMuxers(), std::vector<std::string>{"/yamux/1.0.0"});
  auto m3 = init.TakeOutput();
  for (auto byte : m3) ASSERT_TRUE(resp.Feed(std::span(&byte, 1)));
  ASSERT_TRUE(resp.Done());
  EXPECT_TRUE(resp.RemoteStreamMuxers().empty());
}

TEST(Session, SplitsLargeWritesAndCarriesEarlyData) {
  auto a = identity(5), b = identity(6);
  auto init = Handshake::Initiator(a);
  auto resp = Handshake::Responder(b);
  ASSERT_TRUE(resp.Feed(init.TakeOutput()));
  ASSERT_TRUE(init.Feed(resp.TakeOutput()));
  ASSERT_TRUE(init.Done());
  // Taking the session leaves message 3 in the handshake's output, where it is fetched a few lines
  // down.
  auto si = init.TakeSession();
  // The initiator writes its last handshake message and data at once.
  std::vector<std::uint8_t> big(2 * kMaxPlaintext + 1000);
  // The pattern repeats every 256 bytes and a full frame's plaintext is not a multiple of that, so
  // swapped or shifted pieces show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  auto wire = init.TakeOutput();
  auto sealed = si.Seal(big);
  // Three frames: two full, one of 1000 bytes; none longer than 65535.
  ASSERT_EQ(sealed.size(), big.size() + 3 * (2 + kTagLen));
  // A full frame has 65519 bytes of plaintext and a 16-byte tag: 65535, or 0xffff.
  EXPECT_EQ(sealed[0], 0xff);
  EXPECT_EQ(sealed[1], 0xff);
  // Message 3 has to come first, or the responder would read a transport frame as handshake.
  wire.insert(wire.end(), sealed.begin(), sealed.end());
  // Fed in odd pieces; some session bytes arrive before TakeSession, some after.
  std::size_t cut = wire.size() - 70000;
  // The sealed data is 132038 + 54 = 132092 bytes, so the cut lies 62092 bytes into it, inside the
  // first frame of 65537. The handshake keeps that piece as early data, and the session must
  // complete the frame from bytes fed later; the first TakePlaintext gives nothing yet.
  for (std::size_t off = 0; off < cut; off += 4097)
    ASSERT_TRUE(resp.Feed(std::span(wire).subspan(off, std::min<std::size_t>(4097, cut - off))));
  ASSERT_TRUE(resp.Done());
  auto sr = resp.TakeSession();
  auto got = sr.TakePlaintext();
  ASSERT_TRUE(sr.Feed(std::span(wire).subspan(cut)));
  auto rest = sr.TakePlaintext();
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, big);
  EXPECT_TRUE(si.Seal({}).empty());
}

// A responder whose message 2 payload the test writes, to play a dishonest peer.
struct FakeResponder {
  HandshakeState hs{false, *DhKey::Generate(), {}};
  // Works once per object, since the handshake state moves on. The first two bytes of m1 are the
  // frame length, which is not part of the Noise message.
  std::vector<std::uint8_t> Reply(const std::vector<std::uint8_t>& m1, const pb::NoiseHandshakePayload& p) {
    EXPECT_TRUE(hs.ReadMessage(std::span(m1).subspan(2)));
    auto msg = *hs.WriteMessage(Bytes(p.SerializeAsString()));
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(msg.size() >> 8), static_cast<std::uint8_t>(msg.size())};
    out.insert(out.end(), msg.begin(), msg.end());
    return out;
  }
};

// Spells out the prefix instead of sharing the library's constant, so a change of the signed text
// there makes the honest run below fail.
std::string sigOver(const crypto::KeyPair& k, const Key32& static_key) {
  auto msg = Bytes("noise-libp2p-static-key:");
  msg.insert(msg.end(), static_key.begin(), static_key.end());
  auto sig = *k.Sign(msg);
  return std::string(sig.begin(), sig.end());
}

std::string str(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Handshake, RejectsBadRemotePayloads) {
  auto us = identity(7), them = identity(8), other = identity(9);
  struct Case {
    const char* name;
    // Takes the static key because the signature must cover the one this fake has just generated.
    std::function<void(pb::NoiseHandshakePayload&, const Key32& static_key)> make;
    std::string error;
  };
  const Case cases[] = {
      {"signature by another key",
       [&](auto& p, const Key32& s) {
         p.set_identity_key(str(them.Public().Marshal()));
         p.set_identity_sig(sigOver(other, s));
       },
       "noise: remote signature of its static key: invalid Ed25519 signature"},
      {"signature over another static key",
       [&](auto& p, const Key32& s) {
         Key32 wrong = s;
         // The signature is genuine but made for a key one bit away, as if carried over from
         // another handshake.
         wrong[0] ^= 1;
         p.set_identity_key(str(them.Public().Marshal()));
         p.set_identity_sig(sigOver(them, wrong));
       },
       "noise: remote signature of its static key: invalid Ed25519 signature"},
      {"truncated signature",
       [&](auto& p, const Key32& s) {
         p.set_identity_key(str(them.Public().Marshal()));
         p.set_identity_sig(sigOver(them, s).substr(0, 32));
       },
       "noise: remote signature of its static key: invalid Ed25519 signature length 32"},
      {"no identity key", [&](auto& p, const Key32& s) { p.set_identity_sig(sigOver(them, s)); },
       "noise: handshake payload without identity key"},
      {"unknown key type",
       [&](auto& p, const Key32& s) {
         p.set_identity_key("\x08\x09\x12\x01\x00", 5);
         p.set_identity_sig(sigOver(them, s));
       },
       "noise: remote identity key: public key of missing or unknown key type"},
      {"short Ed25519 key",
       [&](auto& p, const Key32& s) {
         // Only the second byte differs from the case above; the type is now known and the
         // one-byte key is what gets refused.
         p.set_identity_key("\x08\x01\x12\x01\x00", 5);
         p.set_identity_sig(sigOver(them, s));
       },
       "noise: remote identity key: invalid Ed25519 public key length 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto init = Handshake::Initiator(us);
    FakeResponder fake;
    pb::NoiseHandshakePayload p;
    c.make(p, fake.hs.LocalStatic().Public());
    auto st = init.Feed(fake.Reply(init.TakeOutput(), p));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_FALSE(init.Done());
    // Failing clears the output, so our identity in message 3 is not revealed to this peer.
    EXPECT_TRUE(init.TakeOutput().empty());
    // The error is final.
    auto again = init.Feed(Bytes("x"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), c.error);
  }
  // The honest variant of the same fake passes, so the cases above fail for their reason.
  auto init = Handshake::Initiator(us);
  FakeResponder fake;
  pb::NoiseHandshakePayload p;
  p.set_identity_key(str(them.Public().Marshal()));
  p.set_identity_sig(sigOver(them, fake.hs.LocalStatic().Public()));
  ASSERT_TRUE(init.Feed(fake.Reply(init.TakeOutput(), p)));
  EXPECT_TRUE(init.Done());
}

TEST(Handshake, RejectsUnexpectedPeer) {
  auto a = identity(10), b = identity(11), c = identity(12);
  // The responder is honest and its signature holds; only the comparison with the expected id can
  // fail.
  auto init = Handshake::Initiator(a, crypto::ToPeerId(c.Public()));
  auto resp = Handshake::Responder(b);
  ASSERT_TRUE(resp.Feed(init.TakeOutput()));
  auto st = init.Feed(resp.TakeOutput());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "noise: peer id mismatch: expected " + crypto::ToPeerId(c.Public()).ToBase58() +
                                   ", but remote key matches " + crypto::ToPeerId(b.Public()).ToBase58());
  EXPECT_TRUE(crypto::ToPeerId(b.Public()).ToBase58().starts_with("12D3KooW"));
  EXPECT_TRUE(init.TakeOutput().empty());  // message 3 is never sent
}

TEST(Handshake, RejectsTamperedAndMalformedMessages) {
  auto a = identity(13), b = identity(14);
  // Each byte of message 2 after the length flipped in turn: the handshake fails.
  auto probeInit = Handshake::Initiator(a);
  auto probeResp = Handshake::Responder(b);
  ASSERT_TRUE(probeResp.Feed(probeInit.TakeOutput()));
  std::size_t len2 = probeResp.TakeOutput().size();
  // Starts behind the length, as a changed length could leave the reader waiting for more bytes.
  // Steps of 13 take samples: 2, 15 and 28 hit the 32-byte ephemeral key, 41 and later the
  // encrypted parts.
  for (std::size_t pos = 2; pos < len2; pos += 13) {
    SCOPED_TRACE(pos);
    auto init = Handshake::Initiator(a);
    auto resp = Handshake::Responder(b);
    ASSERT_TRUE(resp.Feed(init.TakeOutput()));
    auto m2 = resp.TakeOutput();
    m2[pos] ^= 0x01;
    auto st = init.Feed(m2);
    ASSERT_FALSE(st);
    // This wrapper is set when ReadMessage refuses, so the damage is caught before the identity
    // payload is looked at.
    EXPECT_TRUE(st.error().Text().starts_with("noise: reading handshake message: ")) << st.error().Text();
  }
  struct Case {
    const char* name;
    std::vector<std::uint8_t> wire;
    std::string error;
  };
  // Message 1 needs 32 bytes for the ephemeral key. A frame of length 0 is complete at once and so
  // is handled as a message.
  const Case cases[] = {
      {"message 1 too short", {0, 3, 1, 2, 3}, "noise: reading handshake message: handshake message too short"},
      {"empty message 1", {0, 0}, "noise: reading handshake message: handshake message too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Handshake::Responder(b);
    auto st = resp.Feed(c.wire);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
  }
  // Message 2 too short to hold the encrypted static key.
  auto init = Handshake::Initiator(a);
  (void)init.TakeOutput();
  // After the 32-byte ephemeral key 8 bytes are left, but the encrypted static key takes 32 + 16.
  std::vector<std::uint8_t> m2(2 + 40, 9);
  m2[0] = 0;
  m2[1] = 40;
  auto st = init.Feed(m2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "noise: reading handshake message: handshake message too short");
  // A partial frame waits for more bytes instead of failing.
  auto resp = Handshake::Responder(b);
  EXPECT_TRUE(resp.Feed(std::vector<std::uint8_t>{0xff, 0xff, 1, 2, 3}));
  EXPECT_FALSE(resp.Done());
}

TEST(Session, RejectsTamperedShortAndReplayedFrames) {
  auto a = identity(15), b = identity(16);
  auto init = Handshake::Initiator(a);
  auto resp = Handshake::Responder(b);
  runHandshake(init, resp, 1000);
  auto si = init.TakeSession();
  auto sr = resp.TakeSession();
  auto f0 = si.Seal(Bytes("first"));
  auto f1 = si.Seal(Bytes("second"));

  {  // A flipped ciphertext bit.
    auto bad = f0;
    // Bytes 0 and 1 are the length, 2 to 6 the five encrypted letters.
    bad[5] ^= 4;
    auto probe = std::move(sr);
    auto st = probe.Feed(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "noise: decrypting frame: message authentication failed");
    EXPECT_TRUE(probe.TakePlaintext().empty());
    // Final: even a good frame is refused now.
    EXPECT_EQ(probe.Feed(f0).error().Text(), st.error().Text());
    ASSERT_TRUE(probe.Err());
  }
  // A fresh pair for the other cases.
  auto init2 = Handshake::Initiator(a);
  auto resp2 = Handshake::Responder(b);
  runHandshake(init2, resp2, 7);
  auto si2 = init2.TakeSession();
  auto sr2 = resp2.TakeSession();
  auto g0 = si2.Seal(Bytes("first"));
  auto g1 = si2.Seal(Bytes("second"));
  // Frames out of order (a replay of frame 1 at nonce 0) fail.
  {
    // g0 is held back. Frames carry no number; the receiver counts, so it tries g1 with nonce 0
    // although it was sealed with nonce 1.
    auto st = sr2.Feed(g1);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "noise: decrypting frame: message authentication failed");
  }
  // A frame shorter than the tag.
  auto init3 = Handshake::Initiator(a);
  auto resp3 = Handshake::Responder(b);
  runHandshake(init3, resp3, 3);
  auto sr3 = resp3.TakeSession();
  // The frame is complete but below the 16-byte tag, so it is refused before decryption is tried.
  auto st = sr3.Feed(std::vector<std::uint8_t>{0, 5, 1, 2, 3, 4, 5});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "noise: frame of 5 bytes is shorter than its tag");
  (void)f1;
  (void)g0;
}

TEST(Handshake, BoundsDataFedBeforeTheSessionIsTaken) {
  auto a = identity(17), b = identity(18);
  auto init = Handshake::Initiator(a);
  auto resp = Handshake::Responder(b);
  runHandshake(init, resp, 0);
  std::vector<std::uint8_t> junk(kMaxEarlyData, 0);
  // Exactly the limit is accepted, and the zeros are stored without being decrypted.
  ASSERT_TRUE(resp.Feed(junk));
  auto st = resp.Feed(std::vector<std::uint8_t>{1});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "noise: too much data before the session was taken");
  // Garbage fed as early data surfaces in the session.
  auto init2 = Handshake::Initiator(a);
  auto resp2 = Handshake::Responder(b);
  ASSERT_TRUE(resp2.Feed(init2.TakeOutput()));
  ASSERT_TRUE(init2.Feed(resp2.TakeOutput()));
  auto wire = init2.TakeOutput();
  wire.insert(wire.end(), {0, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
  // 20 bytes are enough for a tag and 4 of ciphertext, so the length check passes and only
  // authentication fails. The handshake reports success, as it does not open transport frames.
  ASSERT_TRUE(resp2.Feed(wire));
  auto s = resp2.TakeSession();
  ASSERT_TRUE(s.Err());
  EXPECT_EQ(s.Feed({}).error().Text(), "noise: decrypting frame: message authentication failed");
}

}  // namespace
}  // namespace p2p::noise
