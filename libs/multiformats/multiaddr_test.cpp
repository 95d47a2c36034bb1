// Multiaddresses: text and binary forms of every protocol, the parse error texts that
// reach users, and the operations the peer host and the resolver use.
#include <gtest/gtest.h>

#include "multiformats/addrinfo.hpp"
#include "multiformats/multiaddr.hpp"
#include "multiformats/multibase.hpp"
#include "multiformats/varint.hpp"

namespace multiformats {
namespace {

// The same identity as kPeerHex, written in base58. The hex form is a multihash: 12 names
// sha2-256, 20 gives the digest length of 32, and the digest follows, 34 bytes in all. That length
// is the 22 after the code a503 in the p2p rows below, so the two constants have to change
// together.
constexpr const char* kPeer = "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC";
constexpr const char* kPeerHex = "1220d52ebb89d85b02a284948203a62ff28389c57c9f42beec4ec20db76a68911c0b";

// Parses text that the caller expects to be valid. The check is an EXPECT because ASSERT macros
// need a function returning void; on failure the test is marked failed and carries on with the
// empty multiaddr, so later checks in the same test may fail as a consequence.
Multiaddr Must(std::string_view text) {
  auto m = Multiaddr::Parse(text);
  EXPECT_TRUE(m) << text << ": " << (m ? "" : m.error().Text());
  return m ? *m : Multiaddr();
}

// Text, canonical text, binary form (hex).
TEST(Multiaddr, TextAndBinaryForms) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: same as text
    // nullptr skips only the comparison with fixed bytes; the round trips through the binary form
    // still run.
    const char* hex;
  };
  const std::string onion3 = "vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopnpyyd";
  const Case cases[] = {
      {"/ip4/127.0.0.1/udp/1234", nullptr, "047f000001910204d2"},
      {"/ip4/127.0.0.1/tcp/4321", nullptr, "047f0000010610e1"},
      {"/ip4/0.0.0.0/tcp/0", nullptr, "040000000006" "0000"},
      {"/ip6/::1/tcp/8080", nullptr, "2900000000000000000000000000000001061f90"},
      {"/ip6/2001:0DB8:0000:0000:0000:0000:0000:0001/udp/443/quic-v1", "/ip6/2001:db8::1/udp/443/quic-v1",
       "2920010db8000000000000000000000001910201bbcd03"},
      {"/ip6/::/tcp/0", nullptr, "29000000000000000000000000000000000600" "00"},
      {"/ip6/::ffff:1.2.3.4", nullptr, "2900000000000000000000ffff01020304"},
      {"/ip6zone/x/ip6/fe80::1", nullptr, "2a017829fe800000000000000000000000000001"},
      {"/ip4/10.0.0.0/ipcidr/8", nullptr, "040a0000002b08"},
      {"/dccp/80", nullptr, "210050"},
      {"/sctp/8080", nullptr, "8401" "1f90"},
      {"/tcp/1234/https", nullptr, "0604d2bb03"},
      {"/ip4/127.0.0.1/tcp/127/ws", nullptr, "047f00000106007fdd03"},
      {"/ip4/127.0.0.1/tcp/127/wss", nullptr, "047f00000106007fde03"},
      {"/ip4/127.0.0.1/tcp/127/tls/sni/example.com/ws", nullptr,
       "047f00000106007fc003c1030b6578616d706c652e636f6ddd03"},
      {"/ip4/127.0.0.1/tcp/127/noise", nullptr, "047f00000106007fc603"},
      {"/ip4/127.0.0.1/tcp/80/http", nullptr, "047f0000010600" "50e003"},
      {"/ip4/127.0.0.1/tcp/80/http/http-path/foo%2Fbar", nullptr, "047f000001060050e003e10307666f6f2f626172"},
      {"/dns/example.com", nullptr, "350b6578616d706c652e636f6d"},
      {"/dns4/example.com/tcp/443/wss", nullptr, "360b6578616d706c652e636f6d0601bbde03"},
      {"/dns6/example.com", nullptr, "370b6578616d706c652e636f6d"},
      {"/dnsaddr/bootstrap.libp2p.io", nullptr, "3813626f6f7473747261702e6c69627032702e696f"},
      {"/ip4/127.0.0.1/udp/1234/quic", nullptr, "047f000001910204d2cc03"},
      {"/ip4/127.0.0.1/udp/1234/quic-v1/webtransport", nullptr, "047f000001910204d2cd03d103"},
      {"/ip4/127.0.0.1/udp/1234/webrtc-direct", nullptr, "047f000001910204d29802"},
      {"/webrtc", nullptr, "9902"},
      {"/p2p-circuit", nullptr, "a202"},
      {"/unix/a/b/c/d/e", nullptr, "90030a2f612f622f632f642f65"},
      {"/unix/stdio", nullptr, "9003062f737464696f"},
      {"/onion/aaimaq4ygg2iegci:80", nullptr, "bc030010c0439831b48218480050"},
      {"/onion3/vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopnpyyd:1234", nullptr,
       "bd03adadec040be047f9658668b11a504f3155001f231a37f54c4476c07fb4cc139ed7e30304d2"},
      {"/garlic32/566niximlxdzpanmn4qouucvua3k7neniwss47li5r6ugoertzuq", nullptr, nullptr},
      {"/memory/1234", nullptr, "8906" "00000000000004d2"},
      {"/ipfs/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC", "/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC",
       "a503221220d52ebb89d85b02a284948203a62ff28389c57c9f42beec4ec20db76a68911c0b"},
      {"/ip4/1.2.3.4/tcp/80/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC", nullptr,
       "0401020304060050a503221220d52ebb89d85b02a284948203a62ff28389c57c9f42beec4ec20db76a68911c0b"},
      {"/p2p/bafzbeigweq4zr4x4ky2dvv7nanbkw6egutvrrvzw6g3h2rftp7gidyhtt4", "/p2p/QmckZzdVd72h9QUFuJJpQqhsZqGLwjhh81qSvZ9BhB2FQi",
       nullptr},
      {"/ip4/127.0.0.1/udp/1234/quic-v1/webtransport/certhash/uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g", nullptr,
       "047f000001910204d2cd03d103d203221220c3ab8ff13720e8ad9047dd39466b3c8974e592c2fa383d4a3960714caef0c4f2"},
      {"/ip4/1.2.3.4/tcp/80/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC/p2p-circuit/p2p/"
       "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
       nullptr, nullptr},
      {"/ip4/1.2.3.4/tcp/80/", "/ip4/1.2.3.4/tcp/80", "0401020304060050"},
      {"/ip4/1.2.3.4/tcp/0080", "/ip4/1.2.3.4/tcp/80", "0401020304060050"},
  };
  // Each row goes from text to value to bytes and back, then through its canonical text once more.
  // The ASSERT checks end the whole test at the first failure, since the following lines
  // dereference the result.
  for (const Case& c : cases) {
    auto m = Multiaddr::Parse(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error().Text();
    const std::string canonical = c.canonical ? c.canonical : c.text;
    EXPECT_EQ(m->String(), canonical);
    if (c.hex) {
      // Comparing as hex makes a mismatch readable and allows the table to hold the bytes as plain
      // literals.
      EXPECT_EQ(Base16Encode(m->ToBytes()), c.hex) << c.text;
    }
    auto back = Multiaddr::FromBytes(m->ToBytes());
    ASSERT_TRUE(back) << c.text << ": " << back.error().Text();
    // Equality looks at protocol codes and raw bytes only, not at the stored value text. The
    // String() check that follows is therefore needed to show that reading bytes rebuilds the same
    // canonical text.
    EXPECT_EQ(*back, *m);
    EXPECT_EQ(back->String(), canonical);
    // Matters most for rows whose input is not canonical, such as tcp/0080 or the ipfs alias: the
    // printed spelling must lead to the same value as the original one.
    auto reparsed = Multiaddr::Parse(canonical);
    ASSERT_TRUE(reparsed) << canonical;
    EXPECT_EQ(*reparsed, *m);
  }
}

// The longest run of zero groups becomes "::", and the first run wins a tie: 2001:db8:0:0:1:0:0:1
// shortens the first pair, while 1:0:0:2:0:0:0:3 shortens the later run of three. A single zero
// group is written as 0, even when the input had "::" in its place, as in 1:2:3:4:5:6:7::. Dotted
// notation appears only for IPv4-mapped addresses, so ::0102:0304 prints as ::102:304.
TEST(Multiaddr, Ipv6TextIsCanonical) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"0:0:0:0:0:0:0:0", "::"}, Case{"0:0:0:0:0:0:0:1", "::1"},
                        Case{"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"}, Case{"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
                        Case{"1:0:0:2:0:0:0:3", "1:0:0:2::3"}, Case{"FE80::0001", "fe80::1"},
                        Case{"::0102:0304", "::102:304"}, Case{"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
                        Case{"2000::6666", "2000::6666"}, Case{"1.2.3.4", "::ffff:1.2.3.4"}}) {
    auto m = Multiaddr::Parse(std::string("/ip6/") + c.in);
    ASSERT_TRUE(m) << c.in;
    EXPECT_EQ(m->String(), std::string("/ip6/") + c.out);
  }
}

// The parse errors a user can see, byte for byte.
TEST(Multiaddr, ParseErrorTexts) {
  // Both members are std::string, not const char*, because one row has a NUL byte in its text and
  // in its error, and a C string would end there.
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"ip4/1.2.3.4", R"(failed to parse multiaddr "ip4/1.2.3.4": must begin with /)"},
      {"ip4/1.2.3.4///", R"(failed to parse multiaddr "ip4/1.2.3.4": must begin with /)"},
      {" /ip4/1.2.3.4", R"(failed to parse multiaddr " /ip4/1.2.3.4": must begin with /)"},
      {"", R"(failed to parse multiaddr "": empty multiaddr)"},
      {"/", R"(failed to parse multiaddr "": empty multiaddr)"},
      {"///", R"(failed to parse multiaddr "": empty multiaddr)"},
      {"/ip4/1.2.3.4/foo/1", R"(failed to parse multiaddr "/ip4/1.2.3.4/foo/1": unknown protocol foo)"},
      {"/ip4/1.2.3.4//tcp/1", R"(failed to parse multiaddr "/ip4/1.2.3.4//tcp/1": unknown protocol )"},
      {"/IP4/1.2.3.4", R"(failed to parse multiaddr "/IP4/1.2.3.4": unknown protocol IP4)"},
      {"/ip4/1.2.3.4/\"q\"", R"(failed to parse multiaddr "/ip4/1.2.3.4/\"q\"": unknown protocol "q")"},
      {"/ip4", R"(failed to parse multiaddr "/ip4": unexpected end of multiaddr)"},
      {"/ip4/1.2.3.4/tcp/", R"(failed to parse multiaddr "/ip4/1.2.3.4/tcp": unexpected end of multiaddr)"},
      {"/unix//", R"(failed to parse multiaddr "/unix": unexpected end of multiaddr)"},
      {"/ip4/1.2.3/tcp/1",
       R"(failed to parse multiaddr "/ip4/1.2.3/tcp/1": invalid value "1.2.3" for protocol ip4: failed to parse ip4 addr: 1.2.3)"},
      {"/ip4/::1", R"(failed to parse multiaddr "/ip4/::1": invalid value "::1" for protocol ip4: failed to parse ip4 addr: ::1)"},
      {"/ip6/1::2::3",
       R"(failed to parse multiaddr "/ip6/1::2::3": invalid value "1::2::3" for protocol ip6: failed to parse ip6 addr: 1::2::3)"},
      {"/ip4/1.2.3.4/tcp/99999",
       R"(failed to parse multiaddr "/ip4/1.2.3.4/tcp/99999": invalid value "99999" for protocol tcp: failed to parse port addr: greater than 65536)"},
      {"/udp/x",
       R"(failed to parse multiaddr "/udp/x": invalid value "x" for protocol udp: failed to parse port addr: strconv.Atoi: parsing "x": invalid syntax)"},
      {"/tcp/1\n",
       R"(failed to parse multiaddr "/tcp/1\n": invalid value "1\n" for protocol tcp: failed to parse port addr: strconv.Atoi: parsing "1\n": invalid syntax)"},
      {"/tcp/99999999999999999999",
       R"(failed to parse multiaddr "/tcp/99999999999999999999": invalid value "99999999999999999999" for protocol tcp: failed to parse port addr: strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      {"/ipcidr/256",
       R"(failed to parse multiaddr "/ipcidr/256": invalid value "256" for protocol ipcidr: strconv.ParseUint: parsing "256": value out of range)"},
      {"/dns4//tcp/1", R"(failed to parse multiaddr "/dns4//tcp/1": invalid value "" for protocol dns4: empty domain name)"},
      {"/p2p/Qm0",
       R"(failed to parse multiaddr "/p2p/Qm0": invalid value "Qm0" for protocol p2p: failed to parse p2p addr: Qm0 input isn't valid multihash)"},
      {"/ipfs/bafybeihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku",
       R"(failed to parse multiaddr "/ipfs/bafybeihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku": invalid value "bafybeihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku" for protocol p2p: failed to parse p2p addr: bafybeihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku has the invalid codec 112)"},
      {"/onion/aaimaq4ygg2iegci",
       R"(failed to parse multiaddr "/onion/aaimaq4ygg2iegci": invalid value "aaimaq4ygg2iegci" for protocol onion: failed to parse onion addr: aaimaq4ygg2iegci does not contain a port number)"},
      {"/onion/aaimaq4ygg2iegci:0",
       R"(failed to parse multiaddr "/onion/aaimaq4ygg2iegci:0": invalid value "aaimaq4ygg2iegci:0" for protocol onion: failed to parse onion addr: port less than 1)"},
      {"/certhash/x", R"(failed to parse multiaddr "/certhash/x": invalid value "x" for protocol certhash: selected encoding not supported)"},
      {std::string("/ip4/1.2.3.4\0/tcp/1", 19),
       R"(failed to parse multiaddr "/ip4/1.2.3.4\x00/tcp/1": invalid value "1.2.3.4\x00" for protocol ip4: failed to parse ip4 addr: 1.2.3.4)" +
           std::string(1, '\0')},
      {"/ip4/1.2.3.4\xff", "failed to parse multiaddr \"/ip4/1.2.3.4\\xff\": invalid value \"1.2.3.4\\xff\" for protocol ip4: failed to parse ip4 addr: 1.2.3.4\xff"},
  };
  for (const Case& c : cases) {
    auto m = Multiaddr::Parse(c.text);
    // Must hold before error() is read on the next line.
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().Text(), c.error);
  }
}

// Feeds the binary reader input that is truncated, wrongly encoded or well-formed but without a
// valid meaning, and pins the error text of each.
TEST(Multiaddr, RejectsMalformedBytes) {
  struct Case {
    const char* hex;
    const char* error;
  };
  // For fixed-size values the error reports how many bytes were left: 047f0000 has 3 where ip4
  // needs 4. For 3805666f6f the prefix announces 5 bytes and 3 remain, hence size 3 as well. 8000
  // spells zero in two varint bytes and is refused, which keeps one encoding per value.
  // 9003022f61060050 is unix "/a" followed by tcp/80; a path takes the rest of the text, so
  // printing it would give /unix/a/tcp/80, which reads back as a single path. In a5030312012a the
  // multihash is 12, length 1, byte 2a, too short for a sha2-256 digest.
  for (const Case& c : {
           Case{"", "empty multiaddr"},
           Case{"04", "invalid value for size 0"},
           Case{"047f0000", "invalid value for size 3"},
           Case{"ff", "varints malformed, could not reach the end"},
           Case{"8000", "varint not minimally encoded"},
           Case{"63", "no protocol with code 99"},
           Case{"3805666f6f", "invalid value for size 3"},
           Case{"35", "varints malformed, could not reach the end"},
           Case{"3500", "empty domain name"},
           Case{"35012f", "domain name \"/\" contains a slash"},
           Case{"a5030100", "multihash too short. must be >= 2 bytes"},
           Case{"a50303122001", "length greater than remaining number of bytes in buffer"},
           Case{"bc030010c0439831b48218480000", "port is 0"},
           Case{"900300", "empty unix path"},
           Case{"90030161", "unix path must begin with /"},
           Case{"9003032f612f", "unix path must not end with /"},
           Case{"9003022f61060050", "path protocol unix must be the last component"},
           Case{"a5030312012a", "sha2-256 peer ID digest must be 32 bytes, got 1"},
           Case{"a50303130100", "multihash of type \"sha2-512\" is not a peer ID"},
       }) {
    // The decoded result is used unchecked, so a new row needs valid hex with an even number of
    // digits. The empty string stands for the empty buffer.
    auto bytes = Base16Decode(c.hex);
    auto m = Multiaddr::FromBytes(*bytes);
    ASSERT_FALSE(m) << c.hex;
    EXPECT_EQ(m.error().Text(), c.error) << c.hex;
  }
}

// An I2P destination in binary form is read only when its text form (516 to 616
// characters) could be read back, so every address read from bytes also prints to
// something that parses.
TEST(Multiaddr, Garlic64SizesMatchTheTextForm) {
  struct Case {
    std::size_t size;
    bool ok;
  };
  // The sizes sit on both sides of each limit. In padded base64, 386 bytes take 129 groups of four
  // characters, which is 516, and 462 bytes are exactly 154 groups, which is 616. One byte more
  // starts another group and would give 620 characters.
  for (const Case& c : {Case{385, false}, Case{386, true}, Case{462, true}, Case{463, false}}) {
    // Builds the binary form by hand, in the order the reader expects: protocol code, value
    // length, value. No text form is involved, so sizes that have no valid text can be tried too.
    Bytes b = EncodeUvarint(P_GARLIC64);
    AppendUvarint(b, c.size);
    // The new size is computed before the buffer grows, so exactly c.size filler bytes are
    // appended after the two varints.
    b.resize(b.size() + c.size, 0xab);
    auto m = Multiaddr::FromBytes(b);
    ASSERT_EQ(m.has_value(), c.ok) << c.size;
    if (!c.ok) {
      EXPECT_EQ(m.error().Text(),
                "failed to validate garlic addr: not an i2p base64 address. len: " + std::to_string(c.size));
      // A rejected size has no address to print, so the round trip below is skipped.
      continue;
    }
    auto again = Multiaddr::Parse(m->String());
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(*again, *m);
  }
}

// Covers reading components, cutting and joining addresses, building them from parts, and the
// protocol lookups. The checks on m depend on its four components: ip4, udp, quic-v1 and p2p, in
// that order.
TEST(Multiaddr, ComponentsAndEditing) {
  const Multiaddr m = Must(std::string("/ip4/1.2.3.4/udp/4001/quic-v1/p2p/") + kPeer);
  // Fatal on purpose: the indexes up to c[3] below would be out of bounds if parsing had failed
  // and Must had returned the empty address.
  ASSERT_EQ(m.Size(), 4u);
  const auto& c = m.Components();
  EXPECT_EQ(c[0].Code(), P_IP4);
  EXPECT_EQ(c[0].Name(), "ip4");
  EXPECT_EQ(c[0].Value(), "1.2.3.4");
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(c[0].RawValue(), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(c[1].Value(), "4001");
  EXPECT_EQ(c[2].Name(), "quic-v1");
  EXPECT_EQ(c[2].Value(), "");
  EXPECT_EQ(c[3].Value(), kPeer);
  EXPECT_EQ(Base16Encode(c[3].RawValue()), kPeerHex);
  // The result is an optional, so this comparison holds only when a udp component exists and its
  // value matches. A protocol that is absent gives an empty optional, as the next line shows for
  // tcp.
  EXPECT_EQ(m.ValueForProtocol(P_UDP), "4001");
  EXPECT_FALSE(m.ValueForProtocol(P_TCP));
  EXPECT_TRUE(m.HasProtocol(P_QUIC_V1));

  // The cut also drops whatever follows the match: removing /quic-v1 takes the p2p component
  // behind it as well.
  EXPECT_EQ(m.Decapsulate(Must("/quic-v1")).String(), "/ip4/1.2.3.4/udp/4001");
  EXPECT_EQ(m.Decapsulate(Must("/udp/4001")).String(), "/ip4/1.2.3.4");
  // Components match by value too, not by protocol alone, so udp/4002 does not occur here and the
  // address comes back unchanged. DecapsulateCode below looks at the code only.
  EXPECT_EQ(m.Decapsulate(Must("/udp/4002")), m);
  EXPECT_EQ(m.DecapsulateCode(P_P2P).String(), "/ip4/1.2.3.4/udp/4001/quic-v1");
  EXPECT_TRUE(m.DecapsulateCode(P_IP4).Empty());
  EXPECT_EQ(Must("/ip4/1.2.3.4").Encapsulate(Must("/tcp/80")).String(), "/ip4/1.2.3.4/tcp/80");
  // The last occurrence is removed.
  EXPECT_EQ(Must("/ip4/1.2.3.4/tcp/1/ip4/1.2.3.4/tcp/1/ws").Decapsulate(Must("/ip4/1.2.3.4/tcp/1")).String(),
            "/ip4/1.2.3.4/tcp/1");

  auto [first, rest] = m.SplitFirst();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->String(), "/ip4/1.2.3.4");
  EXPECT_EQ(rest.String(), std::string("/udp/4001/quic-v1/p2p/") + kPeer);
  auto [init, last] = m.SplitLast();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Code(), P_P2P);
  EXPECT_EQ(init.String(), "/ip4/1.2.3.4/udp/4001/quic-v1");

  std::vector<Component> parts;
  // Each std::pair deduces to two const char* members, which gives the list one element type. The
  // empty text is what New takes for protocols without a value.
  for (auto [name, value] : {std::pair{"dns4", "example.com"}, std::pair{"tcp", "443"}, std::pair{"tls", ""},
                             std::pair{"ws", ""}}) {
    auto comp = Component::New(name, value);
    ASSERT_TRUE(comp) << name;
    parts.push_back(*comp);
  }
  EXPECT_EQ(Multiaddr::FromComponents(parts).String(), "/dns4/example.com/tcp/443/tls/ws");
  // New reports the bare cause. The prefix with the quoted address, seen in ParseErrorTexts,
  // belongs to Multiaddr::Parse.
  EXPECT_EQ(Component::New("tcp", "x").error().Text(), "failed to parse port addr: strconv.Atoi: parsing \"x\": invalid syntax");
  EXPECT_EQ(Component::New("bogus").error().Text(), "unknown protocol bogus");
  // Ports are two big-endian bytes: 0x1f90 is 8080. A single byte does not fill the 16-bit value
  // and is refused below.
  auto raw = Component::FromRaw(P_TCP, Bytes{0x1f, 0x90});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->String(), "/tcp/8080");
  EXPECT_FALSE(Component::FromRaw(P_TCP, Bytes{0x1f}));

  // The alias works in one direction: the name ipfs finds the p2p entry, while the lookup by code
  // gives the name p2p. This is why /ipfs/ input prints as /p2p/.
  EXPECT_EQ(ProtocolWithName("ipfs")->code, P_P2P);
  EXPECT_EQ(ProtocolWithCode(P_P2P)->name, "p2p");
  EXPECT_EQ(ProtocolWithName("unix")->path, true);
  EXPECT_EQ(ProtocolWithName("nope"), nullptr);
  EXPECT_EQ(Multiaddr().String(), "");
}

// Follows peer addresses through splitting, grouping by identity, the JSON form in both
// directions, and joining back into full addresses. The later parts reuse the grouped result, so
// its contents are checked first.
TEST(AddrInfo, SplitsAndGroupsPeerAddresses) {
  const std::string p2p = std::string("/p2p/") + kPeer;
  const PeerId id = *PeerId::Decode(kPeer);
  const PeerId other = *PeerId::Decode("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");

  auto info = AddrInfoFromString("/ip4/1.2.3.4/tcp/4001" + p2p);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ID, id);
  ASSERT_EQ(info->Addrs.size(), 1u);
  EXPECT_EQ(info->Addrs[0].String(), "/ip4/1.2.3.4/tcp/4001");
  EXPECT_EQ(info->String(), std::string("{") + kPeer + ": [/ip4/1.2.3.4/tcp/4001]}");

  // An identity without a transport is a valid record with no addresses, unlike a transport
  // without an identity, which is an error further down.
  auto bare = AddrInfoFromString(p2p);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->ID, id);
  EXPECT_TRUE(bare->Addrs.empty());

  // A DNS component before the identity stays as it is.
  auto dns = AddrInfoFromString("/dnsaddr/example.com" + p2p);
  ASSERT_TRUE(dns);
  EXPECT_EQ(dns->Addrs[0].String(), "/dnsaddr/example.com");

  EXPECT_EQ(AddrInfoFromString("/ip4/1.2.3.4/tcp/1").error().Text(), "invalid p2p multiaddr");
  EXPECT_EQ(AddrInfoFromString("/ip4/1.2.3.4/tcp/1").error().Text(), "invalid p2p multiaddr");
  EXPECT_EQ(AddrInfoFromString("nope").error().Text(), R"(failed to parse multiaddr "nope": must begin with /)");
  // Only the last component counts: a p2p component followed by p2p-circuit does not make the
  // address end in an identity.
  EXPECT_TRUE(EndsWithP2p(Must(p2p)));
  EXPECT_FALSE(EndsWithP2p(Must(p2p + "/p2p-circuit")));
  // Without a trailing identity, SplitP2p hands back the whole address as the transport and an
  // empty second part, where AddrInfoFromString fails.
  auto [transport, none] = SplitP2p(Must("/ip4/1.2.3.4"));
  EXPECT_TRUE(none.Empty());
  EXPECT_EQ(transport.String(), "/ip4/1.2.3.4");

  // Three of the four addresses belong to id, with the other peer in between and one of them a
  // bare identity. Grouping therefore has to collect addresses that are not adjacent, and the bare
  // one must add nothing to the list.
  const std::vector<Multiaddr> addrs = {
      Must("/ip4/1.2.3.4/tcp/1" + p2p), Must("/ip4/5.6.7.8/udp/1/quic-v1/p2p/" + other.ToBase58()),
      Must(p2p), Must("/ip6/::1/tcp/2" + p2p)};
  // Groups come in order of first appearance, and addresses keep their input order inside a group.
  // That leaves id with two addresses, the second being the ip6 one, and then the other peer.
  auto grouped = AddrInfosFromP2pAddrs(addrs);
  ASSERT_TRUE(grouped);
  ASSERT_EQ(grouped->size(), 2u);
  EXPECT_EQ((*grouped)[0].ID, id);
  ASSERT_EQ((*grouped)[0].Addrs.size(), 2u);
  EXPECT_EQ((*grouped)[0].Addrs[1].String(), "/ip6/::1/tcp/2");
  EXPECT_EQ((*grouped)[1].ID, other);
  // An address without an identity has no group to go to, so the call fails instead of skipping
  // it.
  const std::vector<Multiaddr> bad = {Must("/ip4/1.2.3.4/tcp/1")};
  EXPECT_EQ(AddrInfosFromP2pAddrs(bad).error().Text(), "invalid p2p multiaddr");

  EXPECT_EQ(AddrInfoToJson((*grouped)[0]),
            std::string(R"({"Addrs":["/ip4/1.2.3.4/tcp/1","/ip6/::1/tcp/2"],"ID":")") + kPeer + "\"}");
  EXPECT_EQ(AddrInfoToJson(AddrInfo{}), R"({"Addrs":[],"ID":""})");
  auto odd = AddrInfoFromTexts(std::nullopt, std::vector<std::string>{"/dns4/a<b>&\"c/tcp/1"});
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->ID.Empty());
  EXPECT_EQ(AddrInfoToJson(*odd), R"({"Addrs":["/dns4/a\u003cb\u003e\u0026\"c/tcp/1"],"ID":""})");

  // Reading the JSON form's texts: a missing identity is empty, an empty one does not
  // parse, and the first bad address fails the record.
  const std::vector<std::string> texts = {"/ip4/1.2.3.4/tcp/1", "/ip6/::1/udp/2/quic-v1"};
  auto read = AddrInfoFromTexts(std::string(kPeer), texts);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->ID, id);
  ASSERT_EQ(read->Addrs.size(), 2u);
  EXPECT_EQ(read->Addrs[1].String(), "/ip6/::1/udp/2/quic-v1");
  EXPECT_EQ(AddrInfoFromTexts(std::string(), texts).error().Text(), "failed to parse peer ID: invalid cid: cid too short");
  // Two of the three texts are bad in different ways. The expected error belongs to the second
  // one, which shows that reading stops there and does not go on to "nope".
  const std::vector<std::string> bad_texts = {"/ip4/1.2.3.4/tcp/1", "/ip4/1.2.3.4/tcp//", "nope"};
  EXPECT_EQ(AddrInfoFromTexts(std::string(kPeer), bad_texts).error().Text(),
            R"(failed to parse multiaddr "/ip4/1.2.3.4/tcp": unexpected end of multiaddr)");

  // The JSON form reads back as the record it was written from; the reader's own rules
  // (key case, null, type errors in the helper's terms) as one table.
  for (const AddrInfo& info : *grouped) {
    auto back = AddrInfoFromJson(AddrInfoToJson(info));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, info);
  }
  // As in go-libp2p, the empty identity is written as "" and "" does not read.
  EXPECT_EQ(AddrInfoFromJson(AddrInfoToJson(AddrInfo{})).error().Text(),
            "failed to parse peer ID: invalid cid: cid too short");
  // Keys match without regard to case, unknown keys are skipped, and text after the first JSON
  // value is ignored. A null document or null Addrs leaves an empty record, but a null ID counts
  // as present and empty, so it fails to parse, unlike a missing one. Empty input is "EOF", while
  // input that breaks off inside a value is "unexpected EOF".
  struct JsonCase {
    std::string text, want;  // want: the record's String() or the error text
  } json_cases[] = {
      {std::string(R"( {"id":")") + kPeer + R"(","ADDRS":["/ip4/1.2.3.4/tcp/1"],"x":[{}]} trailing)",
       std::string("{") + kPeer + ": [/ip4/1.2.3.4/tcp/1]}"},
      {"null", "{: []}"},
      {R"({"Addrs":null})", "{: []}"},
      {R"({"ID":null})", "failed to parse peer ID: invalid cid: cid too short"},
      {R"({"ID":1})", "json: cannot unmarshal number into Go struct field addrInfoJson.ID of type string"},
      {R"({"Addrs":"/ip4/1.2.3.4/tcp/1"})",
       "json: cannot unmarshal string into Go struct field addrInfoJson.Addrs of type []string"},
      {R"([])", "json: cannot unmarshal array into Go value of type peer.addrInfoJson"},
      {R"({"Addrs":["/ip4/1.2.3.4/tcp"]})",
       R"(failed to parse multiaddr "/ip4/1.2.3.4/tcp": unexpected end of multiaddr)"},
      {R"({"Addrs":[)", "unexpected EOF"},
      {"", "EOF"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
  };
  for (const auto& c : json_cases) {
    auto got = AddrInfoFromJson(c.text);
    // Success and failure both reduce to one string, so a single column covers both, and an
    // unexpected error shows up as text in the failure message.
    EXPECT_EQ(got ? got->String() : got.error().Text(), c.want) << c.text;
  }

  // The reverse of grouping: the identity is appended to each transport address again. With no
  // addresses the bare identity remains as the single result, and an empty record yields nothing
  // at all.
  auto full = AddrInfoToP2pAddrs((*grouped)[0]);
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0].String(), "/ip4/1.2.3.4/tcp/1" + p2p);
  auto only_id = AddrInfoToP2pAddrs(AddrInfo{id, {}});
  ASSERT_EQ(only_id.size(), 1u);
  EXPECT_EQ(only_id[0].String(), p2p);
  EXPECT_TRUE(AddrInfoToP2pAddrs(AddrInfo{}).empty());
}

}  // namespace
}  // namespace multiformats
