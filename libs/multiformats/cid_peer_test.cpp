// CIDs and peer identities against the vectors of the CID and libp2p peer-ID
// specifications, and the peer-ID error texts that reach users.
#include <gtest/gtest.h>

#include "multiformats/cid.hpp"
#include "multiformats/multihash.hpp"
#include "multiformats/peer.hpp"

namespace multiformats {
namespace {

// Dereferences the result without a test, so the hex passed in must be valid.
Bytes FromHex(std::string_view hex) { return *Base16Decode(hex); }

TEST(Cid, SpecificationExamples) {
  // CIDv1, raw codec, sha2-256, base58btc.
  auto c = Cid::Decode("zb2rhe5P4gXftAwvA4eXQ5HJwsER2owDyS9sKaQRRVQPn93bA");
  // The lines below dereference c, so a failed decode has to end the test here, with its error
  // text shown.
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Version(), 1u);
  EXPECT_EQ(c->Codec(), kCodecRaw);
  // Hash holds the whole multihash, not just the digest: 12 is the sha2-256 code and 20 the digest
  // length of 32.
  EXPECT_EQ(Base16Encode(c->Hash()), "12206e6ff7950a36187a801613426e858dce686cd7d7e3c0fc42ee0330072d245c95");
  EXPECT_EQ(c->Encode(Multibase::kBase58Btc), "zb2rhe5P4gXftAwvA4eXQ5HJwsER2owDyS9sKaQRRVQPn93bA");
  // String writes base32 although the input was base58btc, so equality here shows that the base is
  // not part of a CID's value.
  auto again = Cid::Decode(c->String());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *c);
  auto bin = Cid::FromBytes(c->ToBytes());
  ASSERT_TRUE(bin);
  EXPECT_EQ(*bin, *c);

  // CIDv0: a bare sha2-256 multihash in base58btc, dag-pb implied.
  auto v0 = Cid::Decode("QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n");
  ASSERT_TRUE(v0) << v0.error().Text();
  EXPECT_EQ(v0->Version(), 0u);
  EXPECT_EQ(v0->Codec(), kCodecDagPb);
  EXPECT_EQ(v0->String(), "QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n");
  // Two header bytes and a 32-byte digest; no version or codec is written in front.
  EXPECT_EQ(v0->ToBytes().size(), 34u);
  // The same content as CIDv1 dag-pb in base32.
  EXPECT_EQ(Cid::V1(kCodecDagPb, v0->Hash()).String(), "bafybeihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku");
}

// Compares whole texts, so both the "invalid cid" wrapper and the cause inside it are pinned, for
// failures in Decode as well as in FromBytes.
TEST(Cid, ErrorTexts) {
  struct Case {
    std::string text;
    const char* error;
  };
  for (const Case& c : {
           // The cases starting with "f" spell out bytes in hex. f01551220 is version 1, codec
           // 0x55 and a sha2-256 header whose 32 digest bytes are absent; f015500010000 has one
           // byte left over after a one-byte digest.
           Case{"", "invalid cid: cid too short"},
           Case{"b", "invalid cid: cid too short"},
           Case{"!abc", "invalid cid: selected encoding not supported"},
           Case{"Qm000000000000000000000000000000000000000000OO", "invalid cid: input isn't valid multihash"},
           Case{"f0270", "invalid cid: expected 1 as the cid version number, got: 2"},
           Case{"f01551220", "invalid cid: length greater than remaining number of bytes in buffer"},
           Case{"f015500010000", "invalid cid: trailing bytes in data buffer passed to cid Cast"},
           Case{"f1220aa", "invalid cid: not enough bytes for cid v0"},
       }) {
    auto r = Cid::Decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error) << c.text;
  }
}

// Both text forms of the same key from the peer-ID specification.
TEST(PeerId, SpecificationExamplesDecodeToTheSameIdentity) {
  auto legacy = PeerId::Decode("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  auto cid = PeerId::Decode("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(legacy) << legacy.error().Text();
  ASSERT_TRUE(cid) << cid.error().Text();
  EXPECT_EQ(*legacy, *cid);
  EXPECT_EQ(cid->ToBase58(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  EXPECT_EQ(legacy->ToCid(), "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  // This identity is a sha2-256 hash of the key, so the key itself cannot be taken out of it.
  EXPECT_FALSE(legacy->InlinedPublicKey());

  auto ed = PeerId::Decode("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(ed) << ed.error().Text();
  auto key = ed->InlinedPublicKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 36u);  // protobuf: type Ed25519, 32-byte key
  // 08 01 is the key type field and 12 20 announces 32 bytes of key data, which gives 4 + 32 = 36
  // bytes.
  EXPECT_EQ(Base16Encode(ByteView(*key).first(4)), "08011220");
  EXPECT_TRUE(ed->MatchesPublicKey(*key));
  EXPECT_EQ(ed->ToBase58(), "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  // Any multibase CID of the identity reads back.
  for (Multibase b : {Multibase::kBase32, Multibase::kBase36, Multibase::kBase58Btc, Multibase::kBase64Url}) {
    auto r = PeerId::Decode(ed->ToCid(b));
    ASSERT_TRUE(r) << ed->ToCid(b) << ": " << r.error().Text();
    EXPECT_EQ(*r, *ed);
  }
}

TEST(PeerId, FromPublicKeyInlinesShortKeysAndHashesLongOnes) {
  // Test vectors of serialized public keys from the peer-ID specification.
  const Bytes ed25519 = FromHex("080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
  const PeerId a = PeerId::FromPublicKey(ed25519);
  // The serialized key is 36 bytes long, short enough to be stored as it is under the identity
  // code instead of being hashed.
  EXPECT_EQ(a.ToBytes()[0], kIdentityCode);
  EXPECT_TRUE(a.ToBase58().starts_with("12D3KooW"));
  // The digest of an identity multihash is its input, so the key must come back byte for byte.
  EXPECT_EQ(a.InlinedPublicKey(), ed25519);
  EXPECT_TRUE(a.MatchesPublicKey(ed25519));

  const Bytes ecdsa = FromHex(
      "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d530899d83abab44abf3161f162a"
      "4bc901d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec034e9f77c409e62");
  // The header 08 03 12 5b announces 0x5b = 91 bytes of data, so this key has 95 bytes and is too
  // long to inline. Its identity is 12 20 and the digest, 34 bytes or 46 base58 characters.
  const PeerId b = PeerId::FromPublicKey(ecdsa);
  EXPECT_EQ(Base16Encode(ByteView(b.ToBytes()).first(2)), "1220");
  EXPECT_TRUE(b.ToBase58().starts_with("Qm"));
  EXPECT_EQ(b.ToBase58().size(), 46u);
  EXPECT_TRUE(b.MatchesPublicKey(ecdsa));
  // The negative case keeps MatchesPublicKey honest: a hashed identity must match its own key and
  // refuse another.
  EXPECT_FALSE(b.MatchesPublicKey(ed25519));

  // 42 bytes is the largest key that is inlined.
  EXPECT_EQ(PeerId::FromPublicKey(Bytes(42, 7)).ToBytes()[0], kIdentityCode);
  EXPECT_EQ(PeerId::FromPublicKey(Bytes(43, 7)).ToBytes()[0], kSha2_256Code);

  auto back = PeerId::FromBytes(a.ToBytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
  // The header promises 32 digest bytes and only one follows.
  EXPECT_FALSE(PeerId::FromBytes(FromHex("1220aa")));
  // A default-constructed PeerId holds no identity, and Validate reports that as an error.
  EXPECT_EQ(PeerId().Validate().error().Text(), "empty peer ID");
  EXPECT_TRUE(a.Validate());
}

TEST(PeerId, ErrorTexts) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Both CIDs are well formed and have the right codec, so decoding gets past the CID layer and
  // fails on the rules for peer identities: the hash type in the first, the digest length in the
  // second.
  const std::string sha512_cid = Cid::V1(kCodecLibp2pKey, EncodeMultihash(0x13, Bytes(64, 1))).String();
  const std::string short_sha256_cid = Cid::V1(kCodecLibp2pKey, EncodeMultihash(0x12, Bytes(20, 1))).String();
  for (const Case& c : {
           // In these cases, texts starting with "Qm" or "1" fail with a bare multihash error,
           // while the unreadable others carry "invalid cid" because they were read as CIDs. A
           // readable CID with another codec gets its own text, without "failed to parse".
           Case{sha512_cid, "failed to parse peer ID: multihash of type \"sha2-512\" is not a peer ID"},
           Case{short_sha256_cid, "failed to parse peer ID: sha2-256 peer ID digest must be 32 bytes, got 20"},
           Case{"", "failed to parse peer ID: invalid cid: cid too short"},
           Case{"x", "failed to parse peer ID: invalid cid: cid too short"},
           Case{"Qm0", "failed to parse peer ID: input isn't valid multihash"},
           Case{"1", "failed to parse peer ID: multihash too short. must be >= 2 bytes"},
           Case{"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA1",
                "failed to parse peer ID: multihash length inconsistent: expected 8; got 37"},
           Case{"hello", "failed to parse peer ID: invalid cid: selected encoding not supported"},
           Case{"bafybeihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku",
                "can't convert CID of type \"dag-pb\" to a peer ID"},
           Case{"zb2rhe5P4gXftAwvA4eXQ5HJwsER2owDyS9sKaQRRVQPn93bA",
                "can't convert CID of type \"raw\" to a peer ID"},
       }) {
    auto r = PeerId::Decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace multiformats
