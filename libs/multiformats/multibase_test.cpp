// Varints, multibase and multihash against the vectors of the multiformats test suites.
#include <gtest/gtest.h>

#include <string>

#include "multiformats/multibase.hpp"
#include "multiformats/multihash.hpp"
#include "multiformats/quote.hpp"
#include "multiformats/varint.hpp"

namespace multiformats {
namespace {

// Dereferences without a check, so the hex literals passed in must be valid.
Bytes FromHex(std::string_view hex) { return *Base16Decode(hex); }
Bytes FromText(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Varint, RoundTripsAndRejectsBadForms) {
  struct Case {
    std::uint64_t value;
    const char* hex;
  };
  // Examples of the unsigned-varint specification.
  for (const Case& c : {Case{1, "01"}, Case{127, "7f"}, Case{128, "8001"}, Case{255, "ff01"},
                        Case{300, "ac02"}, Case{16384, "808001"},
                        Case{(std::uint64_t{1} << 63) - 1, "ffffffffffffffff7f"}}) {
    // Seven bits per byte, lowest first, with the top bit set when more follow: 300 is 2 * 128 +
    // 44, so 44 + 0x80 gives ac, then 02.
    EXPECT_EQ(Base16Encode(EncodeUvarint(c.value)), c.hex);
    auto r = ReadUvarint(FromHex(c.hex));
    // ASSERT leaves the test on failure, so the dereferences below see only a parsed value.
    ASSERT_TRUE(r) << c.hex;
    EXPECT_EQ(r->value, c.value);
    // The length is the number of bytes consumed, and two hex digits make one byte.
    EXPECT_EQ(r->length, std::string_view(c.hex).size() / 2);
  }
  struct Bad {
    const char* hex;
    const char* error;
  };
  // "80" promises another byte that is not there; "8000" and "ff00" end in a zero byte that adds
  // nothing to the value. Nine ff bytes already fill 63 bits and still ask for more, so the size
  // error is expected rather than the missing end.
  for (const Bad& b : {Bad{"", "varints malformed, could not reach the end"},
                       Bad{"80", "varints malformed, could not reach the end"},
                       Bad{"8000", "varint not minimally encoded"},
                       Bad{"ff00", "varint not minimally encoded"},
                       Bad{"ffffffffffffffffff01", "varints larger than uint63 not supported"},
                       Bad{"ffffffffffffffffff", "varints larger than uint63 not supported"}}) {
    auto r = ReadUvarint(FromHex(b.hex));
    ASSERT_FALSE(r) << b.hex;
    EXPECT_EQ(r.error().Text(), b.error) << b.hex;
  }
}

TEST(Multibase, SpecificationVectors) {
  struct Case {
    std::string input;
    Multibase base;
    const char* text;
  };
  // The lengths are explicit because construction from a plain C string would stop at the leading
  // NUL and give an empty string.
  const std::string one_zero("\0yes mani !", 11), two_zeros("\0\0yes mani !", 12);
  // The three inputs of 10, 11 and 12 bytes vary the padding: in base32 they need 0, 6 and 4 '='
  // signs, and in base64 2, 1 and 0. Their leading zeros must appear as '0' in base36 and '1' in
  // base58.
  const Case cases[] = {
      {"yes mani !", Multibase::kBase16, "f796573206d616e692021"},
      {"yes mani !", Multibase::kBase16Upper, "F796573206D616E692021"},
      {"yes mani !", Multibase::kBase32, "bpfsxgidnmfxgsibb"},
      {"yes mani !", Multibase::kBase32Upper, "BPFSXGIDNMFXGSIBB"},
      {"yes mani !", Multibase::kBase32Pad, "cpfsxgidnmfxgsibb"},
      {"yes mani !", Multibase::kBase32PadUpper, "CPFSXGIDNMFXGSIBB"},
      {"yes mani !", Multibase::kBase36, "k2lcpzo5yikidynfl"},
      {"yes mani !", Multibase::kBase36Upper, "K2LCPZO5YIKIDYNFL"},
      {"yes mani !", Multibase::kBase58Btc, "z7paNL19xttacUY"},
      {"yes mani !", Multibase::kBase64, "meWVzIG1hbmkgIQ"},
      {"yes mani !", Multibase::kBase64Pad, "MeWVzIG1hbmkgIQ=="},
      {"yes mani !", Multibase::kBase64Url, "ueWVzIG1hbmkgIQ"},
      {"yes mani !", Multibase::kBase64UrlPad, "UeWVzIG1hbmkgIQ=="},
      {one_zero, Multibase::kBase16, "f00796573206d616e692021"},
      {one_zero, Multibase::kBase32, "bab4wk4zanvqw42jaee"},
      {one_zero, Multibase::kBase32Pad, "cab4wk4zanvqw42jaee======"},
      {one_zero, Multibase::kBase32PadUpper, "CAB4WK4ZANVQW42JAEE======"},
      {one_zero, Multibase::kBase36, "k02lcpzo5yikidynfl"},
      {one_zero, Multibase::kBase58Btc, "z17paNL19xttacUY"},
      {one_zero, Multibase::kBase64Pad, "MAHllcyBtYW5pICE="},
      {one_zero, Multibase::kBase64UrlPad, "UAHllcyBtYW5pICE="},
      {two_zeros, Multibase::kBase32Pad, "caaahszltebwwc3tjeaqq===="},
      {two_zeros, Multibase::kBase36Upper, "K002LCPZO5YIKIDYNFL"},
      {two_zeros, Multibase::kBase58Btc, "z117paNL19xttacUY"},
      {two_zeros, Multibase::kBase64, "mAAB5ZXMgbWFuaSAh"},
      {"", Multibase::kBase58Btc, "z"},
      {"", Multibase::kBase32Pad, "c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MultibaseEncode(c.base, FromText(c.input)), c.text);
    auto d = MultibaseDecode(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Text();
    // Checks that the upper, padded and URL variants are told apart, even where the decoded bytes
    // are the same.
    EXPECT_EQ(d->base, c.base) << c.text;
    EXPECT_EQ(d->data, FromText(c.input)) << c.text;
  }
  // Letter case does not matter for base16, base32 and base36.
  for (const char* text : {"f68656c6c6f20776F726C64", "F68656c6c6f20776F726C64", "bnbswy3dpeB3W64TMMQ",
                           "Bnbswy3dpeB3W64TMMQ", "cnbswy3dpeB3W64TMMQ======", "kfUvrsIvVnfRbjWaJo",
                           "KfUVrSIVVnFRbJWAJo"}) {
    // The letters after the prefix mix cases on purpose; the prefix picks the base but must not
    // restrict the case.
    auto d = MultibaseDecode(text);
    ASSERT_TRUE(d) << text << ": " << d.error().Text();
    EXPECT_EQ(d->data, FromText("hello world")) << text;
  }
}

TEST(Multibase, RejectsMalformedTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Positions in the expected errors leave out the prefix character.
  for (const Case& c : {
           Case{"", "cannot decode multibase for zero length string"},
           Case{"Xabc", "selected encoding not supported"},
           Case{"z0OIl", "invalid base58 digit ('0')"},
           Case{"fabc", "encoding/hex: odd length hex string"},
           Case{"fzz", "encoding/hex: invalid byte: U+007A 'z'"},
           Case{"babc1", "illegal base32 data at input byte 3"},
           Case{"ba", "illegal base32 data at input byte 1"},
           Case{"bab======", "illegal base32 data at input byte 2"},
           Case{"cab", "illegal base32 data at input byte 0"},
           Case{"ma", "illegal base64 data at input byte 1"},
           Case{"mab=", "illegal base64 data at input byte 2"},
           Case{"Mab=", "illegal base64 data at input byte 0"},
           Case{"k-", "invalid base36 digit ('-')"},
       }) {
    auto d = MultibaseDecode(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().Text(), c.error) << c.text;
  }
}

TEST(Multibase, RoundTripsEveryBaseOnEveryLength) {
  Bytes data;
  // Lengths 0 to 39 pass through every remainder modulo 5 and modulo 3, and so through every final
  // group of base32 and base64.
  for (int n = 0; n < 40; ++n) {
    for (Multibase b : {Multibase::kBase16, Multibase::kBase16Upper, Multibase::kBase32, Multibase::kBase32Upper,
                        Multibase::kBase32Pad, Multibase::kBase32PadUpper, Multibase::kBase36,
                        Multibase::kBase36Upper, Multibase::kBase58Btc, Multibase::kBase64, Multibase::kBase64Pad,
                        Multibase::kBase64Url, Multibase::kBase64UrlPad, Multibase::kIdentity}) {
      // The encoded temporary lives until the end of this statement, and the decoded result holds
      // its own bytes, so `d` remains usable below.
      auto d = MultibaseDecode(MultibaseEncode(b, data));
      ASSERT_TRUE(d) << n << " " << static_cast<char>(b);
      EXPECT_EQ(d->data, data) << n << " " << static_cast<char>(b);
    }
    // Grows the data after all bases have seen the current length. Every third byte is zero,
    // beginning with the first, so each non-empty input also tests leading zeros in base58 and
    // base36; the cast keeps the low 8 bits, so n = 7 gives 270 - 256 = 14.
    data.push_back(static_cast<std::uint8_t>(n % 3 == 0 ? 0 : n * 37 + 11));
  }
}

TEST(Multihash, DecodesAndSums) {
  // sha2-256 of "foo" from the multihash test vectors.
  auto sum = SumMultihash(kSha2_256Code, FromText("foo"));
  ASSERT_TRUE(sum);
  // The digest follows two header bytes: 12 is the code and 20 is the length, 32 in decimal.
  EXPECT_EQ(Base16Encode(*sum), "12202c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae");
  // The identity form carries the input itself: code 00, length 03, then "foo" as 66 6f 6f.
  EXPECT_EQ(Base16Encode(*SumMultihash(kIdentityCode, FromText("foo"))), "0003666f6f");
  auto d = DecodeMultihash(*sum);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->code, kSha2_256Code);
  EXPECT_EQ(d->digest.size(), 32u);
  // A code that SumMultihash does not support must give an error, not a multihash.
  EXPECT_FALSE(SumMultihash(0x13, FromText("foo")));

  struct Bad {
    const char* hex;
    const char* error;
  };
  // The declared length must match exactly: "122001" announces 32 bytes and has one, while
  // "0001aabb" announces one and has two. "8000" is long enough to pass the size check, so the
  // varint error for its code comes through unchanged.
  for (const Bad& b : {Bad{"", "multihash too short. must be >= 2 bytes"},
                       Bad{"12", "multihash too short. must be >= 2 bytes"},
                       Bad{"122001", "length greater than remaining number of bytes in buffer"},
                       Bad{"0001aabb", "multihash length inconsistent: expected 1; got 2"},
                       Bad{"8000", "varint not minimally encoded"}}) {
    auto r = DecodeMultihash(FromHex(b.hex));
    ASSERT_FALSE(r) << b.hex;
    EXPECT_EQ(r.error().Text(), b.error) << b.hex;
  }
  EXPECT_EQ(CodecName(0x72), "libp2p-key");
  EXPECT_EQ(CodecName(0x70), "dag-pb");
  EXPECT_EQ(CodecName(0x0129), "dag-json");
  EXPECT_EQ(CodecName(0x12), "sha2-256");
  // A code without a name is printed in decimal; 0x7fffff is 8388607.
  EXPECT_EQ(CodecName(0x7fffff), "Code(8388607)");
  EXPECT_EQ(CodecByName("dag-cbor"), 0x71u);
}

TEST(Quote, WritesGoEscapes) {
  struct Case {
    std::string in;
    const char* out;
  };
  for (const Case& c : {Case{"", "\"\""}, Case{"/ip4/1.2.3.4", "\"/ip4/1.2.3.4\""}, Case{"a\"b\\c", "\"a\\\"b\\\\c\""},
                        Case{"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""}, Case{std::string("\0\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
                        Case{"\xff", "\"\\xff\""}, Case{"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
                        Case{"\xc2\x80", "\"\\u0080\""}, Case{"\xc2\xa0", "\"\\u00a0\""}, Case{"\xe2\x80\xa8", "\"\\u2028\""},
                        Case{"\xef\xbb\xbf", "\"\\ufeff\""}, Case{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
                        Case{"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""}, Case{"\xc0\xaf", "\"\\xc0\\xaf\""},
                        Case{"\xf3\xb0\x80\x80", "\"\\U000f0000\""}}) {
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace multiformats
