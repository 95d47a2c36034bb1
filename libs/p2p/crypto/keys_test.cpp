/*
 * Checks identity keys in three ways: against published vectors that must come out byte for byte,
 * against OpenSSL as a second implementation, and with malformed input whose error text is
 * compared. The Ed25519 tests go from a seed or raw bytes to signing and verifying; the PublicKey
 * tests go through the marshalled form to the peer ID and back. The vectors in kRfc8032 are shared
 * between tests and only read. A result is true on success, so an assertion or a check stands
 * before its value or error is used.
 */
#include "p2p/crypto/keys.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <thread>

#include "p2p/crypto/test_util.hpp"
#include "p2p/proto/crypto.pb.h"

namespace p2p::crypto {
namespace {

using testutil::Bytes;
using testutil::Hex;
using testutil::ToHex;

// RFC 8032, section 7.1, tests 1 and 2.
struct Rfc8032Case {
  // Hex in lower case, because pub and sig are compared as text with the output of ToHex.
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

// Ed25519 signatures are deterministic: the same seed and message give the same 64 bytes, so Sign
// can be compared with the published signature and not merely verified.
TEST(Ed25519, MatchesRfc8032Vectors) {
  for (const auto& c : kRfc8032) {
    SCOPED_TRACE(c.pub);
    auto kp = KeyPair::FromEd25519Seed(Hex(c.seed));
    ASSERT_TRUE(kp) << kp.error().Text();
    EXPECT_EQ(ToHex(kp->Public().Data()), c.pub);
    auto sig = kp->Sign(Hex(c.msg));
    ASSERT_TRUE(sig);
    EXPECT_EQ(ToHex(*sig), c.sig);
    EXPECT_TRUE(kp->Public().Verify(Hex(c.msg), *sig));
    auto bad = *sig;
    // Byte 10 lies in the first half of the signature. The length stays right, so the refusal must
    // come from the signature check and not from a length check.
    bad[10] ^= 1;
    auto v = kp->Public().Verify(Hex(c.msg), bad);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), "invalid Ed25519 signature");
  }
}

// Public keys from raw bytes agree with OpenSSL's own constructor of raw Ed25519 keys,
// for real keys and for bytes that are no point of the curve: the same keys are made
// (or refused), and each signature verifies (or not) alike. From two threads at once,
// as peers' keys are read on several I/O threads.
TEST(Ed25519, KeysFromBytesAgreeWithOpensslRawKeys) {
  // Filled before the second thread starts and only read afterwards, so the two threads need no
  // lock for it.
  std::vector<std::vector<std::uint8_t>> keys;
  for (const auto& c : kRfc8032) keys.push_back(Hex(c.pub));
  keys.push_back(std::vector<std::uint8_t>(32, 0x00));
  keys.push_back(std::vector<std::uint8_t>(32, 0xff));
  auto identity = std::vector<std::uint8_t>(32, 0x00);
  identity[0] = 0x01;  // the neutral point
  keys.push_back(identity);
  auto flipped = Hex(kRfc8032[0].pub);
  // The top bit of the last byte is the sign of x, and the other 255 bits are y in little-endian
  // order. That order is also why the small y values 1 and 2 are written to index 0.
  flipped[31] ^= 0x80;  // the other x for the same y
  keys.push_back(flipped);
  auto y2 = std::vector<std::uint8_t>(32, 0x00);
  y2[0] = 0x02;  // y = 2 has no x on the curve
  keys.push_back(y2);
  // This one pair is tried with each key in the list. It belongs to the second vector, so for the
  // other keys the test asks only that both implementations give the same answer.
  const auto msg = Hex(kRfc8032[1].msg);
  const auto sig = Hex(kRfc8032[1].sig);

  // Captures the locals by reference, so they must outlive both runs. A failed ASSERT inside
  // returns from this lambda only, not from the test. The rounds repeat the same keys, so an
  // earlier call must not change a later answer.
  auto check = [&] {
    for (int round = 0; round < 3; ++round) {
      for (const auto& raw : keys) {
        SCOPED_TRACE(ToHex(raw));
        auto ours = PublicKey::FromEd25519(raw);
        // Gives null when OpenSSL refuses the bytes; otherwise the key belongs to this loop and is
        // freed below.
        EVP_PKEY* ref = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
        ASSERT_EQ(static_cast<bool>(ours), ref != nullptr);
        // The assertion above has shown that both sides agree, so ref is null here too and there
        // is nothing to free.
        if (!ours) continue;
        EXPECT_EQ(ours->Data(), raw);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 does its own hashing, so no digest is named and the message goes in with one
        // call. Only a return of 1 means valid: OpenSSL reports a bad signature or an error with 0
        // or a negative value.
        const bool ref_ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, ref) == 1 &&
                            EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(ref);
        EXPECT_EQ(static_cast<bool>(ours->Verify(msg, sig)), ref_ok);
      }
    }
  };
  std::thread other(check);
  check();
  // Must come before the test returns, since the other thread uses its local variables.
  other.join();
  // The key of the second vector verifies its signature: the comparison above is not
  // only between refusals.
  auto good = PublicKey::FromEd25519(Hex(kRfc8032[1].pub));
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->Verify(msg, sig));
  // Wrong lengths are refused before any key is made.
  for (std::size_t n : {0u, 31u, 33u}) EXPECT_FALSE(PublicKey::FromEd25519(std::vector<std::uint8_t>(n, 1)));
}

// Changes one thing at a time: the key, then the message, then the signature length. Each must be
// enough to make Verify fail.
TEST(Ed25519, GeneratedKeysAreFreshAndSignVerify) {
  auto a = KeyPair::GenerateEd25519();
  auto b = KeyPair::GenerateEd25519();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Public().Data(), b->Public().Data());
  auto sig = a->Sign(Bytes("hello"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(a->Public().Verify(Bytes("hello"), *sig));
  EXPECT_FALSE(b->Public().Verify(Bytes("hello"), *sig));
  // The two messages differ in a single bit, 0x6f against 0x4f in the last letter.
  EXPECT_FALSE(a->Public().Verify(Bytes("hellO"), *sig));
  EXPECT_FALSE(a->Public().Verify(Bytes("hello"), std::vector<std::uint8_t>(sig->begin(), sig->end() - 1)));

  // The round trip is judged by the public key, which UnmarshalPrivate has to deliver again from
  // the marshalled bytes.
  auto priv = a->MarshalPrivate();
  auto back = KeyPair::UnmarshalPrivate(priv);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Public(), a->Public());
}

// Takes one known key through its marshalled form and its peer ID, and back from each, with the
// expected bytes written out by hand.
TEST(PublicKey, MarshalFormAndPeerId) {
  auto kp = KeyPair::FromEd25519Seed(Hex(kRfc8032[0].seed));
  ASSERT_TRUE(kp);
  auto m = kp->Public().Marshal();
  // Type=Ed25519 (field 1 varint 1), Data (field 2, 32 bytes).
  EXPECT_EQ(ToHex(m), std::string("08011220") + kRfc8032[0].pub);
  auto back = PublicKey::Unmarshal(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, kp->Public());
  // 36 bytes fit into an identity multihash.
  EXPECT_EQ(ToHex(PeerIdOf(kp->Public())), "0024" + ToHex(m));
  // The ID is 00 for the identity multihash, 24 for a length of 36 (4 bytes of protobuf framing
  // and 32 of key), then the marshalled key itself. The key can therefore be read back from the ID
  // alone.
  auto fromId = PublicKeyFromPeerId(PeerIdOf(kp->Public()));
  ASSERT_TRUE(fromId);
  EXPECT_EQ(*fromId, kp->Public());
}

TEST(PublicKey, RejectsMalformedKeys) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // A null text would check the refusal alone; each case below names its text.
    const char* error;
  };
  // The cases reach different stages of the reader: message, type, presence of data, then the
  // rules of the type. In 08011203010203, 08 01 is type 1 and 12 03 announces three data bytes,
  // hence "length 3". Empty input is a valid protobuf message without fields, so it fails on the
  // type and not as malformed. The off-curve case has the right 33 bytes, but its x lies above the
  // field prime.
  const Case cases[] = {
      {"empty", {}, "public key of missing or unknown key type"},
      {"garbage", Hex("ffffffff"), "malformed public key message"},
      {"unknown type 7", Hex("08071204deadbeef"), "public key of missing or unknown key type"},
      {"no data", Hex("0801"), "public key without key data"},
      {"short Ed25519", Hex("08011203010203"), "invalid Ed25519 public key length 3"},
      {"RSA not DER", Hex("08001203010203"), "invalid RSA public key encoding"},
      {"ECDSA not DER", Hex("08031203010203"), "invalid EC public key encoding"},
      {"Secp256k1 bad length", Hex("08021203010203"), "invalid Secp256k1 public key length"},
      {"Secp256k1 off curve", Hex("0802122102" + std::string(64, 'f')), "invalid Secp256k1 public key"},
      {"too long", std::vector<std::uint8_t>(kMaxMarshalledPublicKey + 1, 0), "public key too long: 2049 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = PublicKey::Unmarshal(c.bytes);
    ASSERT_FALSE(k);
    if (c.error) {
      EXPECT_EQ(k.error().Text(), c.error);
    }
  }
}

// The key vectors of the libp2p peer-ID specification: each public key reads and
// marshals back byte for byte; the Ed25519 private key gives its public key.
TEST(PublicKey, ReadsPublishedKeyVectors) {
  struct Case {
    const char* name;
    KeyType type;
    std::string hex;
    // Whether the marshalled key fits into 42 bytes and so stands in the peer ID itself. Ed25519
    // takes 36 bytes and Secp256k1 37, while this ECDSA key takes 95 and is hashed.
    bool inlined;
  };
  const Case cases[] = {
      {"ECDSA", KeyType::kEcdsa,
       "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d530899d83abab44abf316"
       "1f162a4bc901d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec034e9f77c409e62",
       false},
      {"Ed25519", KeyType::kEd25519, "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e", true},
      {"Secp256k1", KeyType::kSecp256k1, "08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99",
       true},
      {"RSA", KeyType::kRsa,
     "080012a60430820222300d06092a864886f70d01010105000382020f003082020a0282020100e1beab071d08200bde24eef0"
     "0d049449b07770ff9910257b2d7d5dda242ce8f0e2f12e1af4b32d9efd2c090f66b0f29986dbb645dae9880089704a94e506"
     "6d594162ae6ee8892e6ec70701db0a6c445c04778eb3de1293aa1a23c3825b85c6620a2bc3f82f9b0c309bc0ab3aeb187328"
     "2bebd3da03c33e76c21e9beb172fd44c9e43be32e2c99827033cf8d0f0c606f4579326c930eb4e854395ad941256542c7939"
     "02185153c474bed109d6ff5141ebf9cd256cf58893a37f83729f97e7cb435ec679d2e33901d27bb35aa0d7e20561da08885e"
     "f0abbf8e2fb48d6a5487047a9ecb1ad41fa7ed84f6e3e8ecd5d98b3982d2a901b4454991766da295ab78822add5612a2df83"
     "bcee814cf50973e80d7ef38111b1bd87da2ae92438a2c8cbcc70b31ee319939a3b9c761dbc13b5c086d6b64bf7ae7dacc146"
     "22375d92a8ff9af7eb962162bbddebf90acb32adb5e4e4029f1c96019949ecfbfeffd7ac1e3fbcc6b6168c34be3d5a2e5999"
     "fcbb39bba7adbca78eab09b9bc39f7fa4b93411f4cc175e70c0a083e96bfaefb04a9580b4753c1738a6a760ae1afd851a1a4"
     "bdad231cf56e9284d832483df215a46c1c21bdf0c6cfe951c18f1ee4078c79c13d63edb6e14feaeffabc90ad317e4875fe64"
     "8101b0864097e998f0ca3025ef9638cd2b0caecd3770ab54a1d9c6ca959b0f5dcbc90caeefc4135baca6fd475224269bbe1b"
     "0203010001",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = PublicKey::Unmarshal(Hex(c.hex));
    ASSERT_TRUE(k) << k.error().Text();
    EXPECT_EQ(k->Type(), c.type);
    // The peer ID is derived from the marshalled bytes, so a key written back in another encoding
    // would get another identity.
    EXPECT_EQ(ToHex(k->Marshal()), c.hex);
    auto id = PeerIdOf(*k);
    // The first byte is the multihash code: 0x00 for identity, 0x12 for sha2-256.
    EXPECT_EQ(id[0], c.inlined ? 0x00 : 0x12);
    EXPECT_EQ(ToPeerId(*k).ToBytes(), id);
  }
  // The length byte 40 means 64 bytes of data: the 32-byte seed, then the public key, which is the
  // Ed25519 key of the table above.
  auto kp = KeyPair::UnmarshalPrivate(
      Hex("080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8fd4b47bf3d3b3"
          "4b871c3cacf6010f0e42d474fce27e"));
  ASSERT_TRUE(kp) << kp.error().Text();
  EXPECT_EQ(ToHex(kp->Public().Marshal()), "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
  EXPECT_EQ(ToHex(kp->MarshalPrivate()),
            "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8fd4b47bf3d3b3"
            "4b871c3cacf6010f0e42d474fce27e");
  // An inlined Ed25519 ID begins with the same six bytes, 00 24 08 01 12 20, for any key, which
  // fixes the start of its base58 text.
  EXPECT_TRUE(ToPeerId(kp->Public()).ToBase58().starts_with("12D3KooW"));
}

// Remote peers may use other key types; keys made by OpenSSL stand in for them.
struct Pkey {
  EVP_PKEY* p;
  ~Pkey() { EVP_PKEY_free(p); }
};

// Signs the SHA-256 digest with OpenSSL's default scheme for the key: PKCS #1 v1.5 for RSA,
// DER-encoded ECDSA for the curves.
std::vector<std::uint8_t> signSha256(EVP_PKEY* k, const std::vector<std::uint8_t>& msg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, k);
  // With no buffer, this call only reports the largest size the signature can have.
  EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size());
  std::vector<std::uint8_t> sig(len);
  EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
  // A DER-encoded ECDSA signature can be shorter than that maximum, so the unused tail is cut off.
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::vector<std::uint8_t> pkix(EVP_PKEY* k) {
  // Null makes i2d_PUBKEY allocate the buffer itself, which must then go back through
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(k, &der);
  std::vector<std::uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

TEST(PublicKey, VerifiesOtherKeyTypes) {
  const auto msg = Bytes("noise-libp2p-static-key:abc");
  struct Case {
    const char* name;
    KeyType type;
    EVP_PKEY* key;
    std::vector<std::uint8_t> data;
  };
  // These owners must outlive the cases, which hold plain pointers to the same keys.
  Pkey rsa{EVP_RSA_gen(2048)};
  Pkey ec{EVP_EC_gen("P-256")};
  Pkey k1{EVP_EC_gen("secp256k1")};
  ASSERT_TRUE(rsa.p && ec.p && k1.p);
  // Room for an uncompressed point: one format byte and two coordinates of 32 bytes. The call
  // reports the length it really wrote.
  std::vector<std::uint8_t> k1point(65);
  std::size_t k1len = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(k1.p, "encoded-pub-key", k1point.data(), k1point.size(), &k1len), 1);
  k1point.resize(k1len);
  Case cases[] = {
      {"RSA", KeyType::kRsa, rsa.p, pkix(rsa.p)},
      {"ECDSA", KeyType::kEcdsa, ec.p, pkix(ec.p)},
      {"Secp256k1", KeyType::kSecp256k1, k1.p, k1point},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::PublicKey m;
    // The cast relies on KeyType having the same numbers as the protobuf enum.
    m.set_type(static_cast<pb::KeyType>(c.type));
    m.set_data(c.data.data(), c.data.size());
    // Encoded by the protobuf class and not by Marshal, so the reader does not depend on our own
    // writer here.
    std::string wire = m.SerializeAsString();
    auto k = PublicKey::Unmarshal(Bytes(wire));
    ASSERT_TRUE(k) << k.error().Text();
    EXPECT_EQ(k->Type(), c.type);
    auto sig = signSha256(c.key, msg);
    EXPECT_TRUE(k->Verify(msg, sig));
    auto other = msg;
    other.back() ^= 1;
    EXPECT_FALSE(k->Verify(other, sig));
    auto id = PeerIdOf(*k);
    if (wire.size() > 42) {
      // Two bytes of multihash header and a 32-byte digest. The key cannot be recovered from a
      // digest, so PublicKeyFromPeerId has to fail.
      EXPECT_EQ(id.size(), 34u);
      EXPECT_EQ(id[0], 0x12);
      EXPECT_FALSE(PublicKeyFromPeerId(id));
    }
  }
  // A PKIX key of the wrong algorithm is refused.
  pb::PublicKey m;
  m.set_type(pb::RSA);
  // The message claims RSA while its data holds an EC key, so the claimed type must be checked
  // against the algorithm named in the data.
  auto ecder = pkix(ec.p);
  m.set_data(ecder.data(), ecder.size());
  auto k = PublicKey::Unmarshal(Bytes(m.SerializeAsString()));
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Text(), "public key is not an RSA key");
  // ECDSA keys on curves other than the NIST ones are refused.
  Pkey k1pkix{EVP_EC_gen("secp256k1")};
  auto k1der = pkix(k1pkix.p);
  m.set_type(pb::ECDSA);
  m.set_data(k1der.data(), k1der.size());
  k = PublicKey::Unmarshal(Bytes(m.SerializeAsString()));
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Text(), "unsupported ECDSA curve secp256k1");
  // The message is reused, so the type must go back from ECDSA to RSA before the small key is put
  // in.
  m.set_type(pb::RSA);
  // So is an RSA key below 2048 bits.
  Pkey small{EVP_RSA_gen(1024)};
  auto smallder = pkix(small.p);
  m.set_data(smallder.data(), smallder.size());
  k = PublicKey::Unmarshal(Bytes(m.SerializeAsString()));
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Text(), "RSA public key too small: 1024 bits");
}

}  // namespace
}  // namespace p2p::crypto
