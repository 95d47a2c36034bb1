#include "p2p/h3/qpack.hpp"

#include <gtest/gtest.h>

#include <string>

namespace p2p::h3 {
namespace {

Bytes FromHex(std::string_view hex) {
  Bytes out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The Huffman-coded strings of the HPACK examples (RFC 7541 C.4 and C.6), both ways.
TEST(QpackHuffman, RfcExamples) {
  struct Case {
    const char* text;
    const char* code;
  };
  const Case cases[] = {
      {"www.example.com", "f1e3 c2e5 f23a 6ba0 ab90 f4ff"},
      {"no-cache", "a8eb 1064 9cbf"},
      {"custom-key", "25a8 49e9 5ba9 7d7f"},
      {"custom-value", "25a8 49e9 5bb8 e8b4 bf"},
      {"302", "6402"},
      {"private", "aec3 771a 4b"},
      {"Mon, 21 Oct 2013 20:13:21 GMT", "d07a be94 1054 d444 a820 0595 040b 8166 e082 a62d 1bff"},
      {"https://www.example.com", "9d29 ad17 1863 c78f 0b97 c8e9 ae82 ae43 d3"},
      {"307", "640e ff"},
      {"gzip", "9bd9 ab"},
      {"foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1",
       "94e7 821d d7f2 e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 03ed 4ee5 b106 3d50 07"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HuffmanEncode(c.text), FromHex(c.code)) << c.text;
    auto text = HuffmanDecode(FromHex(c.code));
    ASSERT_TRUE(text) << c.text << ": " << text.error().Text();
    EXPECT_EQ(*text, c.text);
  }
}

// Every byte value, including the ones with codes of 20 to 30 bits, round-trips.
TEST(QpackHuffman, AllBytesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t shift = 0; shift < 8; ++shift) {
    std::string text = all.substr(shift) + all.substr(0, shift);
    auto back = HuffmanDecode(HuffmanEncode(text));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, text);
  }
}

TEST(QpackHuffman, RejectsBadPaddingAndEos) {
  const char* cases[] = {
      "ff ff ff ff",     // EOS (30 ones) inside the string
      "1f ff",           // 'a' (00011) then 11 one bits of padding
      "00",              // '0' then 3 zero bits: padding must be ones
      "f1e3 c2e5 f23a 6ba0 ab90 f4ff ff",  // a full byte of padding after the string
      "fe",              // 7 one bits then a 0 bit: an incomplete code, not padding
  };
  for (const char* hex : cases) {
    auto r = HuffmanDecode(FromHex(hex));
    ASSERT_FALSE(r) << hex << " decoded as " << *r;
    EXPECT_EQ(r.error().Text(), "qpack: invalid Huffman code") << hex;
  }
}

// RFC 9204 B.1: a literal with a static name reference.
TEST(QpackFieldSection, RfcLiteralWithNameReference) {
  auto fields = DecodeFieldSection(FromHex("0000 510b 2f69 6e64 6578 2e68 746d 6c"));
  ASSERT_TRUE(fields) << fields.error().Text();
  EXPECT_EQ(*fields, (std::vector<Field>{{":path", "/index.html"}}));
}

// Every representation that needs no dynamic table, with and without Huffman strings,
// and prefix integers that take more than one byte.
TEST(QpackFieldSection, DecodesStaticAndLiteralLines) {
  Bytes authority = HuffmanEncode("localhost:8443");
  Bytes name = HuffmanEncode("sec-webtransport-http3-draft02");
  ASSERT_LT(name.size() - 7, 0x80u);
  Bytes section = Cat({
      FromHex("0000"),
      FromHex("d7"),                    // indexed: :scheme https (23)
      FromHex("ff 23"),                 // indexed: x-frame-options sameorigin (98 = 63 + 35)
      FromHex("5f 4b 03"), Str("abc"),  // name ref: origin (90 = 15 + 75), plain value
      // N=1, name ref :authority, Huffman value.
      Bytes{0x70, static_cast<std::uint8_t>(0x80 | authority.size())}, authority,
      // Literal Huffman name (length 7 + n), plain value.
      Bytes{0x2f, static_cast<std::uint8_t>(name.size() - 7)}, name, FromHex("01"), Str("1"),
      FromHex("23"), Str("foo"), FromHex("80"),  // literal name, empty Huffman value
  });
  auto fields = DecodeFieldSection(section);
  ASSERT_TRUE(fields) << fields.error().Text();
  EXPECT_EQ(*fields, (std::vector<Field>{{":scheme", "https"},
                                         {"x-frame-options", "sameorigin"},
                                         {"origin", "abc"},
                                         {":authority", "localhost:8443"},
                                         {"sec-webtransport-http3-draft02", "1"},
                                         {"foo", ""}}));
}

TEST(QpackFieldSection, EncoderRoundTripsAndPicksShortestForm) {
  std::vector<Field> fields{{":method", "CONNECT"},        // static name and value
                            {":authority", "example.com"}, // static name
                            {"x-custom", "v"},             // literal name
                            {"content-type", "text/plain;charset=utf-8"},
                            {"", ""},
                            {std::string(40, 'n'), std::string(300, 'v')}};
  Bytes encoded = EncodeFieldSection(fields);
  EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 3), FromHex("0000 cf"));
  EXPECT_EQ(Bytes(encoded.begin() + 3, encoded.begin() + 5), FromHex("50 0b"));
  auto back = DecodeFieldSection(encoded);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, fields);
  EXPECT_EQ(EncodeFieldSection({}), FromHex("0000"));
}

TEST(QpackFieldSection, RejectsTable) {
  struct Case {
    const char* name;
    Bytes in;
    const char* error;
  };
  const Case cases[] = {
      {"empty", {}, "qpack: truncated field section"},
      {"no base", FromHex("00"), "qpack: truncated field section"},
      // RFC 9204 B.2, stream 4: post-base references after two inserts.
      {"required insert count", FromHex("0381 1011"), "qpack: reference to the dynamic table"},
      {"base sign", FromHex("0080"), "qpack: non-zero base without the dynamic table"},
      {"base delta", FromHex("0001"), "qpack: non-zero base without the dynamic table"},
      {"dynamic indexed", FromHex("0000 80"), "qpack: reference to the dynamic table"},
      {"dynamic name ref", FromHex("0000 4001 61"), "qpack: reference to the dynamic table"},
      {"post-base indexed", FromHex("0000 10"), "qpack: post-base reference to the dynamic table"},
      {"post-base name ref", FromHex("0000 0001 61"), "qpack: post-base reference to the dynamic table"},
      {"static index 99", FromHex("0000 ff24"), "qpack: static table index 99 out of range"},
      {"static name index 99", FromHex("0000 5f54 00"), "qpack: static table index 99 out of range"},
      {"truncated integer", FromHex("0000 ff"), "qpack: truncated field section"},
      {"endless integer", FromHex("0000 ff ffffffffffffffffff"), "qpack: integer too large"},
      {"huge integer", FromHex("0000 ff ffffffff7f"), "qpack: integer too large"},
      {"truncated value", FromHex("0000 5105 2f61"), "qpack: truncated field section"},
      {"missing value", FromHex("0000 2161"), "qpack: truncated field section"},
      {"string too long", FromHex("0000 517f ff7f"), "qpack: field section too large"},
      {"bad Huffman", FromHex("0000 5181 00"), "qpack: invalid Huffman code"},
  };
  for (const Case& c : cases) {
    auto r = DecodeFieldSection(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
}

TEST(QpackFieldSection, BoundsSizeAndCount) {
  // 129 fields of a static entry each: too many, though small.
  Bytes many = FromHex("0000");
  for (std::size_t i = 0; i <= kMaxFields; ++i) many.push_back(0xc1);
  auto r = DecodeFieldSection(many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "qpack: too many fields");
  many.pop_back();
  EXPECT_TRUE(DecodeFieldSection(many));

  // Values that fit one by one but not together.
  std::vector<Field> big(3, Field{"x", std::string(6000, 'v')});
  r = DecodeFieldSection(EncodeFieldSection(big));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "qpack: field section too large");
  big.pop_back();
  EXPECT_TRUE(DecodeFieldSection(EncodeFieldSection(big)));
}

TEST(QpackStreams, EncoderStreamAcceptsOnlyCapacityZero) {
  QpackStreamReader ok(QpackStreamReader::Kind::kEncoder);
  EXPECT_TRUE(ok.Feed(FromHex("20 20")));  // Set Dynamic Table Capacity 0, twice
  EXPECT_TRUE(ok.Feed({}));

  struct Case {
    const char* name;
    Bytes in;
    const char* error;
  };
  const Case cases[] = {
      {"capacity", FromHex("3fe1 1f"), "qpack: encoder stream sets a dynamic table capacity of 4096 above our maximum 0"},
      {"insert with name ref", FromHex("c0 0161"), "qpack: encoder stream inserts into the dynamic table"},
      {"insert literal name", FromHex("41 61 0162"), "qpack: encoder stream inserts into the dynamic table"},
      {"duplicate", FromHex("00"), "qpack: encoder stream inserts into the dynamic table"},
      {"endless capacity", FromHex("3f ffffffffffffffffffff"), "qpack: integer too large"},
  };
  for (const Case& c : cases) {
    QpackStreamReader r(QpackStreamReader::Kind::kEncoder);
    core::Status s;
    for (std::uint8_t b : c.in) {  // byte by byte: instructions split across reads
      s = r.Feed(ByteView(&b, 1));
      if (!s) break;
    }
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.error) << c.name;
    EXPECT_FALSE(r.Feed(FromHex("20"))) << c.name << ": the error sticks";
  }
}

TEST(QpackStreams, DecoderStreamAcceptsOnlyStreamCancellation) {
  QpackStreamReader ok(QpackStreamReader::Kind::kDecoder);
  EXPECT_TRUE(ok.Feed(FromHex("44 7f 8101")));  // cancel streams 4 and 192
  for (const char* hex : {"84", "01"}) {       // Section Acknowledgment, Insert Count Increment
    QpackStreamReader r(QpackStreamReader::Kind::kDecoder);
    auto s = r.Feed(FromHex(hex));
    ASSERT_FALSE(s) << hex;
    EXPECT_EQ(s.error().Text(), "qpack: decoder stream acknowledges a dynamic table we never used");
  }
}

}  // namespace
}  // namespace p2p::h3
