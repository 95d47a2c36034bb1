// The STUN codec on its own: bytes in, messages, addresses and error texts out.
#include "punchhole/drivers/message.hpp"

#include <set>

#include <gtest/gtest.h>

#include "punchhole/drivers/stun.hpp"

namespace drivers {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a 20-byte header in network byte order. The length is written exactly as passed, never
// computed from what follows, so a case can declare more or fewer bytes than it appends.
Bytes Header(std::uint16_t type, std::uint16_t length, std::uint32_t cookie = kMagicCookie) {
  Bytes b = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(length >> 8),
             static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(cookie >> 24),
             static_cast<std::uint8_t>(cookie >> 16), static_cast<std::uint8_t>(cookie >> 8),
             static_cast<std::uint8_t>(cookie)};
  // Twelve different ID bytes, A0 to AB, so that an ID read from a shifted offset cannot compare
  // equal.
  for (int i = 0; i < 12; i++) b.push_back(static_cast<std::uint8_t>(0xA0 + i));
  return b;
}
// Takes the first part by value and leaves its header's length field alone; the caller has to pass
// Header a length that fits the case.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Message, BindingRequestIsTwentyBytesWithAFreshIdEachTime) {
  Message req = NewBindingRequest();
  std::set<TransactionID> seen;
  for (int i = 0; i < 4; i++) {
    NewTransactionID(req);
    seen.insert(req.transaction_id);
    Bytes wire = Encode(req);
    ASSERT_EQ(wire.size(), 20u);
    // Type 0x0001, length 0 because there are no attributes, then the cookie. The transaction ID
    // fills the remaining bytes 8 to 19.
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 8), (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
    EXPECT_TRUE(std::equal(req.transaction_id.begin(), req.transaction_id.end(), wire.begin() + 8));
  }
  EXPECT_EQ(seen.size(), 4u);
  // The request starts with an all-zero ID, and NewTransactionID leaves the ID unchanged when the
  // random source fails. A zero ID in the set would therefore reveal a failed draw on the first
  // pass, and a repeated one a failure later.
  EXPECT_EQ(seen.count(TransactionID{}), 0u);
}

// Pins the order of the checks as well as their texts: header size, cookie, declared length
// against the bytes given, then for each attribute its 4-byte header and its padded value. Inputs
// that break two rules show which one is reported.
TEST(Message, DecodeErrorsInRuleOrder) {
  struct Case {
    const char* name;
    Bytes in;
    std::string want;
  };
  // For the whole message, the lengths in the text include the header: 8 declared bytes need 28,
  // and 24 are there. For attributes, "buffer length" is what remains of the declared part: with
  // 11 declared, the first attribute takes 4 + 4 and leaves 3. The size wanted for a value
  // includes padding, so a length of 5 asks for 8.
  const Case cases[] = {
      {"empty", {}, "unexpected EOF: not enough bytes to read header"},
      {"19 bytes, even with a bad cookie", Bytes(19, 0xFF), "unexpected EOF: not enough bytes to read header"},
      {"bad cookie", Header(0x0101, 0, 0x01020304),
       "BadFormat for message/cookie: 1020304 is invalid magic cookie (should be 2112a442)"},
      {"bad cookie is checked before the length", Header(0x0101, 400, 0xDEADBEEF),
       "BadFormat for message/cookie: deadbeef is invalid magic cookie (should be 2112a442)"},
      {"declared length beyond the bytes", Cat(Header(0x0101, 8), {0x80, 0x28, 0, 4}),
       "BadFormat for attribute/message: buffer length 24 is less than 28 (expected message size)"},
      {"attribute header cut", Cat(Header(0x0101, 2), {0x00, 0x01}),
       "BadFormat for attribute/header: buffer length 2 is less than 4 (expected header size)"},
      {"attribute header cut after a whole attribute", Cat(Header(0x0101, 11), {0x80, 0x28, 0, 4, 1, 2, 3, 4, 0, 0, 0}),
       "BadFormat for attribute/header: buffer length 3 is less than 4 (expected header size)"},
      {"value beyond the declared length", Cat(Header(0x0101, 8), {0x80, 0x28, 0, 8, 1, 2, 3, 4}),
       "BadFormat for attribute/value: buffer length 4 is less than 8 (expected value size for FINGERPRINT)"},
      {"padding beyond the declared length", Cat(Header(0x0101, 8), {0x00, 0x05, 0, 5, 1, 2, 3, 4}),
       "BadFormat for attribute/value: buffer length 4 is less than 8 (expected value size for 0x5)"},
      {"old XOR-MAPPED-ADDRESS number named as the new one", Cat(Header(0x0101, 4), {0x80, 0x20, 0, 8}),
       "BadFormat for attribute/value: buffer length 0 is less than 8 (expected value size for XOR-MAPPED-ADDRESS)"},
      {"bytes past the declared length do not rescue a value", Cat(Header(0x0101, 4), {0x80, 0x28, 0, 4, 1, 2, 3, 4}),
       "BadFormat for attribute/value: buffer length 0 is less than 4 (expected value size for FINGERPRINT)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decode(c.in);
    // Stops the test at the first input that decodes, since reading the error of a result that
    // holds a value is not allowed.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(Message, DecodeKeepsOrderLengthsAndIgnoresTrailingBytes) {
  // The declared 24 bytes are 4 + 8 for the first attribute, 4 + 1 + 3 padding for the second and
  // 4 for the third, which ends exactly at the limit.
  Bytes in = Cat(Header(0x0111, 24), {0x80, 0x20, 0, 8, 0, 1, 0, 0, 1, 2, 3, 4,  // 0x8020, stored as 0x0020
                                      0x00, 0x05, 0, 1, 0xAB, 0, 0, 0,             // padded value
                                      0x80, 0x22, 0, 0,                            // empty value
                                      0xEE, 0xEE});                                // beyond the declared length
  auto m = Decode(in);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->type, 0x0111);
  EXPECT_EQ(m->length, 24);
  for (int i = 0; i < 12; i++) EXPECT_EQ(m->transaction_id[i], 0xA0 + i);
  ASSERT_EQ(m->attributes.size(), 3u);
  EXPECT_EQ(m->attributes[0], (Attribute{0x0020, 8, {0, 1, 0, 0, 1, 2, 3, 4}}));
  // The length stays 1 and the value holds one byte; the three padding bytes only move the read
  // position on to the next attribute.
  EXPECT_EQ(m->attributes[1], (Attribute{0x0005, 1, {0xAB}}));
  EXPECT_EQ(m->attributes[2], (Attribute{0x8022, 0, {}}));
  // Neither class, method, leading bits nor FINGERPRINT are checked.
  Bytes odd = Cat(Header(0xFFFF, 8), {0x80, 0x28, 0, 4, 0, 0, 0, 0});
  EXPECT_TRUE(Decode(odd).has_value());
}

TEST(Message, EncodeDecodeRoundTrip) {
  Message m;
  m.type = 0x0101;
  m.transaction_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  m.attributes = {{0x0020, 8, EncodeXorMappedAddress(Addr{boost::asio::ip::make_address("203.0.113.9"), 4242},
                                                     m.transaction_id)},
                  {0x8022, 3, {'a', 'b', 'c'}},
                  {0x8028, 4, {1, 2, 3, 4}}};
  Bytes wire = Encode(m);
  // Header 20, then 4 + 8, then 4 + 3 + 1 byte of padding, then 4 + 4: 48 bytes in all.
  EXPECT_EQ(wire.size(), 20u + 12 + 8 + 8);
  auto back = Decode(wire);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // Encode computes the wire length without touching m, while Decode stores the length it read.
  // Without this line m.length would be 0 against 28 and the comparison would fail.
  m.length = static_cast<std::uint16_t>(wire.size() - 20);
  EXPECT_EQ(*back, m);
}

TEST(Message, TypeTextAndAttributeText) {
  EXPECT_EQ(AttrTypeText(0x0001), "MAPPED-ADDRESS");
  EXPECT_EQ(AttrTypeText(0x0009), "ERROR-CODE");
  EXPECT_EQ(AttrTypeText(0x002A), "CONNECTION-ID");
  EXPECT_EQ(AttrTypeText(0x8028), "FINGERPRINT");
  EXPECT_EQ(AttrTypeText(0x802A), "ICE-CONTROLLING");
  // Not in the table: hexadecimal without leading zeros.
  EXPECT_EQ(AttrTypeText(0x0003), "0x3");
  EXPECT_EQ(AttrTypeText(0x0004), "0x4");
  EXPECT_EQ(AttrTypeText(0x0026), "0x26");
  // This type and 0x802C have constants in the header and are read by parse, yet have no name in
  // the text table, so they print as numbers.
  EXPECT_EQ(AttrTypeText(0x802B), "0x802b");
  EXPECT_EQ(AttrTypeText(0x802C), "0x802c");
  EXPECT_EQ(AttrTypeText(0x8030), "0x8030");
  EXPECT_EQ(AttrTypeText(0x0000), "0x0");
  int named = 0;
  // The counter is wider than 16 bits on purpose: a 16-bit one would wrap from 0xFFFF to 0 and the
  // loop would never end.
  for (unsigned t = 0; t <= 0xFFFF; t++) named += AttrTypeText(static_cast<std::uint16_t>(t)).rfind("0x", 0) != 0;
  // Guards the whole name table: adding or dropping a name changes this count, even for a type not
  // listed above.
  EXPECT_EQ(named, 31);
  // In a value each byte keeps both digits, so 0x0B gives "0b"; only the type number loses its
  // leading zeros.
  EXPECT_EQ(AttrText(Attribute{0x8028, 4, {0xDE, 0xAD, 0x0B, 0xEF}}), "FINGERPRINT: 0xdead0bef");
  EXPECT_EQ(AttrText(Attribute{0x0005, 0, {}}), "0x5: 0x");
}

TEST(Message, AddressTexts) {
  struct Case {
    const char* ip;
    const char* want;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group is not shortened
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},            // the longest run
      {"1:0:0:1:0:0:1:1", "1::1:0:0:1:1"},                // the first of equal runs
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"2001:DB8:ABCD::", "2001:db8:abcd::"},
      {"::ffff:198.51.100.7", "198.51.100.7"},  // IPv4-mapped as dotted IPv4
      {"::198.51.100.7", "::c633:6407"},        // IPv4-compatible is just IPv6
  };
  for (const Case& c : cases) EXPECT_EQ(IPText(boost::asio::ip::make_address(c.ip)), c.want) << c.ip;
  EXPECT_EQ(AddrText(Addr{boost::asio::ip::make_address("2001:db8::1"), 3478}), "[2001:db8::1]:3478");
  // The mapped address is printed as IPv4, so it also gets no brackets.
  EXPECT_EQ(AddrText(Addr{boost::asio::ip::make_address("::ffff:192.0.2.1"), 80}), "192.0.2.1:80");
  EXPECT_EQ(AddrText(Addr{boost::asio::ip::make_address("0.0.0.0"), 0}), "0.0.0.0:0");
}

// Feeds every value to both decoders, so each case has two expected texts. For IPv6 the XOR key is
// the cookie followed by the transaction ID: 2001:db8 against 2112:a442 gives 113:a9fa, and the
// last byte 01 against BC gives bd. In the short case only the byte present is XORed, 192 to 225,
// and the missing ones stay zero.
TEST(Message, AddressAttributeDecoding) {
  const TransactionID tid = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC};
  auto text = [](const std::optional<Addr>& a) { return a ? AddrText(*a) : std::string("(none)"); };
  struct Case {
    const char* name;
    Bytes value;
    std::string plain, xored;
  };
  // XOR of 192.0.2.1 with the cookie 21 12 a4 42 is e1 12 a6 43; port 3478 ^ 0x2112 = 0x2f84.
  const Case cases[] = {
      {"IPv4", {0, 1, 0x0D, 0x96, 192, 0, 2, 1}, "192.0.2.1:3478", "225.18.166.67:11396"},
      {"IPv4 xored", {0, 1, 0x2C, 0x84, 0xE1, 0x12, 0xA6, 0x43}, "225.18.166.67:11396", "192.0.2.1:3478"},
      {"short address part: missing bytes are zero", {0, 1, 0x0D, 0x96, 192}, "192.0.0.0:3478", "225.0.0.0:11396"},
      {"long address part: cut, or undecodable with XOR", {0, 1, 0x0D, 0x96, 192, 0, 2, 1, 9}, "192.0.2.1:3478",
       "(none)"},
      {"four bytes are too few", {0, 1, 0x0D, 0x96}, "(none)", "(none)"},
      {"reserved byte not zero", {1, 1, 0x0D, 0x96, 192, 0, 2, 1}, "(none)", "(none)"},
      {"unknown family", {0, 3, 0x0D, 0x96, 192, 0, 2, 1}, "(none)", "(none)"},
      {"IPv6",
       {0, 2, 0x0D, 0x96, 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       "[2001:db8::1]:3478",
       "[113:a9fa:b1b2:b3b4:b5b6:b7b8:b9ba:bbbd]:11396"},
      {"IPv4-mapped IPv6 reads as IPv4",
       {0, 2, 0x0D, 0x96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1},
       "192.0.2.1:3478",
       "[2112:a442:b1b2:b3b4:b5b6:4847:79ba:b9bd]:11396"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(DecodeMappedAddress(c.value)), c.plain);
    EXPECT_EQ(text(DecodeXorMappedAddress(c.value, tid)), c.xored);
  }
  // The IPv6 XOR uses the message's own transaction ID.
  for (const char* ip : {"2001:db8::77", "::ffff:203.0.113.4", "198.51.100.200"}) {
    Addr a{boost::asio::ip::make_address(ip), 61000};
    auto back = DecodeXorMappedAddress(EncodeXorMappedAddress(a, tid), tid);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->ip, Unmap(a.ip));
    EXPECT_EQ(back->port, 61000);
  }
}

std::mutex log_mu;
std::vector<std::string> log_lines;
// Logger is a plain function pointer and cannot carry captured state, hence the globals. The line
// is copied into a string because the view may point to a temporary that ends with the logging
// call.
void CaptureLog(const char*, int, std::string_view m) {
  std::lock_guard lk(log_mu);
  log_lines.emplace_back(m);
}

TEST(Parse, FirstOfEachTypeAndLogLinesForTheRest) {
  // Logger is shared by the whole process. It is put back right after parse, before any assertion
  // that could leave the test early.
  LogFunc saved = Logger;
  Logger = &CaptureLog;
  log_lines.clear();
  Message m;
  m.type = 0x0101;
  m.transaction_id = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  auto addr = [](const char* ip, std::uint16_t port) { return Addr{boost::asio::ip::make_address(ip), port}; };
  m.attributes = {
      {0x0020, 8, {1, 1, 0, 0, 0, 0, 0, 0}},  // first XOR-MAPPED-ADDRESS: reserved byte set, so none
      {0x0020, 8, EncodeXorMappedAddress(addr("203.0.113.1", 1), m.transaction_id)},  // never consulted
      {0x0001, 8, EncodeMappedAddress(addr("203.0.113.2", 2))},
      {0x0004, 8, EncodeMappedAddress(addr("192.0.2.4", 4))},
      {0x802B, 8, EncodeMappedAddress(addr("192.0.2.43", 43))},
      {0x802C, 8, EncodeMappedAddress(addr("192.0.2.44", 44))},
      {0x802C, 8, EncodeMappedAddress(addr("192.0.2.45", 45))},
      {0x8022, 6, {'c', 'o', 't', 0xFF, 0, 'n'}},
      {0x8022, 1, {'x'}},
      {0x0005, 0, {}},
      {0x8028, 4, {0x12, 0x34, 0x56, 0x78}},
  };
  ParsedResponse p = parse(m);
  Logger = saved;
  // Only the first attribute of a type counts, even when it does not decode; there is no fallback
  // to the valid second one.
  EXPECT_FALSE(p.xorAddr.has_value());
  ASSERT_TRUE(p.mappedAddr && p.respOrigin && p.otherAddr && p.software);
  EXPECT_EQ(AddrText(*p.mappedAddr), "203.0.113.2:2");
  EXPECT_EQ(AddrText(*p.respOrigin), "192.0.2.43:43");
  // The second OTHER-ADDRESS is ignored and also not logged, because logging is decided by type
  // alone.
  EXPECT_EQ(AddrText(*p.otherAddr), "192.0.2.44:44");
  // The explicit length 6 is needed: without it the string would end at the zero byte, after four
  // bytes.
  EXPECT_EQ(*p.software, std::string("cot\xFF\0n", 6));
  EXPECT_EQ(log_lines, (std::vector<std::string>{"\t0x4: 0x00010004c0000204 (l=8)", "\t0x5: 0x (l=0)",
                                                 "\tFINGERPRINT: 0x12345678 (l=4)"}));
}

}  // namespace
}  // namespace drivers
