// The relay list reader against the reading rules, as one table: each body with either
// the relays it reads as or the exact error text.
#include "networkdiagnostic/relays.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace networkdiagnostic {
namespace {

// Two different valid identities. The rows with a repeated "ID" or "AddrInfo" need both, so that
// the expected relay shows which one won. Both must be written exactly as ToBase58 prints them,
// because the table compares that text.
constexpr std::string_view kEd = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
constexpr std::string_view kQm = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";

// A relay as the test writes it: country, identity in base58 ("" for none), addresses.
struct R {
  std::string country;
  std::string id;
  std::vector<std::string> addrs;
  friend bool operator==(const R&, const R&) = default;
};

// Sits in the same namespace as R so that GoogleTest finds it by argument-dependent lookup and
// prints relays as text when a comparison fails; without it a failure would show raw bytes. A
// relay with addresses a and b prints as "{DE id [a b ]}".
std::ostream& operator<<(std::ostream& os, const R& r) {
  os << "{" << r.country << " " << r.id << " [";
  for (const auto& a : r.addrs) os << a << " ";
  return os << "]}";
}

using Want = std::variant<std::vector<R>, std::string>;  // relays, or the error text

// One row of the table. A plain string literal for want selects the error alternative, while
// expected relays must be spelled as std::vector<R>, even when there are none. The body is built
// from a C string in rows that pass a bare literal, so a NUL byte there would end it early.
struct Case {
  std::string name;
  std::string body;
  Want want;
};

// A string_view neither converts implicitly to std::string nor joins with the raw literals through
// +, hence this explicit copy.
std::string S(std::string_view v) { return std::string(v); }

// The rows also fix which error wins when a body has several. A type error is remembered while
// reading goes on, and the first one is kept: country 1 followed by country true reports the
// number. An identity that does not parse replaces an earlier type error, and a syntax error does
// so too: {"country":1,} has the wrong outer type, yet the stray brace is what gets reported. A
// change that returns at the first type error breaks these rows.
std::vector<Case> Cases() {
  const std::string ed = S(kEd), qm = S(kQm);
  // A bare object without brackets, so that rows can wrap it, repeat it or pass it as the wrong
  // outer type. In the raw literals the quote before )" belongs to the JSON text. The truncated
  // row keeps 40 characters: 34 lead up to the identity and 6 fall inside it, so the cut must read
  // as "unexpected EOF" and not as a bad peer ID. Edits before the identity shift that cut.
  const std::string good = R"({"country":"DE","AddrInfo":{"ID":")" + ed + R"(","Addrs":["/ip4/192.0.2.1/tcp/4001"]}})";
  // What good reads as, so the two must change together. Rows with other key cases, extra keys or
  // trailing bytes expect this same value, which shows that those differences leave no trace.
  const std::vector<R> good_read = {R{"DE", ed, {"/ip4/192.0.2.1/tcp/4001"}}};
  // Names the outer type in the error text. A wrong element inside the array reports the same name
  // without the leading brackets.
  const std::string list_type = "[]networkdiagnostic.QrlRelay";
  return {
      {"empty array", "[]", std::vector<R>{}},
      {"null", "null", std::vector<R>{}},
      {"null with text after it", " null trailing", std::vector<R>{}},
      {"one relay", "[" + good + "]", good_read},
      {"object instead of array", good, "json: cannot unmarshal object into Go value of type " + list_type},
      {"string instead of array", R"("relays")", "json: cannot unmarshal string into Go value of type " + list_type},
      {"number instead of array", "12 ", "json: cannot unmarshal number into Go value of type " + list_type},
      {"bool instead of array", "true", "json: cannot unmarshal bool into Go value of type " + list_type},
      {"keys in other letter cases",
       R"([{"Country":"DE","addrinfo":{"id":")" + ed + R"(","ADDRS":["/ip4/192.0.2.1/tcp/4001"]}}])", good_read},
      {"keys in capitals, long s folds to s",
       "[{\"COUNTRY\":\"DE\",\"ADDRINFO\":{\"Id\":\"" + ed + "\",\"Addr\xC5\xBF\":[\"/ip4/192.0.2.1/tcp/4001\"]}}]",
       good_read},
      {"escaped key", R"([{"\u0063ountry":"DE"}])", std::vector<R>{R{"DE", "", {}}}},
      {"near-miss key is not a field", R"([{"countryy":"DE","Addr Info":5}])", std::vector<R>{R{}}},
      {"extra keys of any type ignored",
       R"([{"region":"eu","country":"DE","x":[[{"y":null}]],"AddrInfo":{"ID":")" + ed +
           R"(","Protocols":[1,{}],"Addrs":["/ip4/192.0.2.1/tcp/4001"]}}])",
       good_read},
      {"later duplicate wins",
       R"([{"country":"DE","country":"FR","Country":"NL"}])", std::vector<R>{R{"NL", "", {}}}},
      {"null country leaves the earlier value", R"([{"country":"DE","country":null}])",
       std::vector<R>{R{"DE", "", {}}}},
      {"second AddrInfo replaces the record",
       R"([{"AddrInfo":{"ID":")" + ed + R"(","Addrs":["/ip4/192.0.2.1/tcp/1"]},"AddrInfo":{"ID":")" + qm + R"("}}])",
       std::vector<R>{R{"", qm, {}}}},
      {"second AddrInfo null empties the record", R"([{"AddrInfo":{"ID":")" + ed + R"("},"AddrInfo":null}])",
       std::vector<R>{R{}}},
      {"duplicate ID, later wins", R"([{"AddrInfo":{"ID":")" + ed + R"(","id":")" + qm + R"("}}])",
       std::vector<R>{R{"", qm, {}}}},
      {"duplicate Addrs, null element keeps the earlier slot",
       R"([{"AddrInfo":{"Addrs":["/ip4/192.0.2.1/tcp/1","/ip4/192.0.2.2/tcp/1"],"Addrs":[null]}}])",
       std::vector<R>{R{"", "", {"/ip4/192.0.2.1/tcp/1"}}}},
      {"country as a number", "[" + good + R"(,{"country":49}])",
       "json: cannot unmarshal number into Go struct field QrlRelay.country of type string"},
      {"country as an object", R"([{"country":{}}])",
       "json: cannot unmarshal object into Go struct field QrlRelay.country of type string"},
      {"first type error is the one reported",
       R"([{"country":1,"AddrInfo":{"ID":")" + ed + R"("}},{"country":true}])",
       "json: cannot unmarshal number into Go struct field QrlRelay.country of type string"},
      {"identity error beats an earlier type error", R"([{"country":1},{"AddrInfo":{"ID":""}}])",
       "failed to parse peer ID: invalid cid: cid too short"},
      {"relay not an object", R"([1])", "json: cannot unmarshal number into Go value of type networkdiagnostic.QrlRelay"},
      {"relay an array", R"([[]])", "json: cannot unmarshal array into Go value of type networkdiagnostic.QrlRelay"},
      {"AddrInfo missing", R"([{"country":"DE"}])", std::vector<R>{R{"DE", "", {}}}},
      {"AddrInfo null", R"([{"AddrInfo":null}])", std::vector<R>{R{}}},
      {"AddrInfo a string", R"([{"AddrInfo":"x"}])",
       "json: cannot unmarshal string into Go struct field QrlRelay.AddrInfo of type peer.addrInfoJson"},
      {"AddrInfo an array", R"([{"AddrInfo":[]}])",
       "json: cannot unmarshal array into Go struct field QrlRelay.AddrInfo of type peer.addrInfoJson"},
      {"null element", R"([null,{"country":"DE"}])", std::vector<R>{R{}, R{"DE", "", {}}}},
      {"ID missing", R"([{"AddrInfo":{"Addrs":["/ip4/192.0.2.1/tcp/1"]}}])",
       std::vector<R>{R{"", "", {"/ip4/192.0.2.1/tcp/1"}}}},
      {"Addrs null", R"([{"AddrInfo":{"ID":")" + ed + R"(","Addrs":null}}])", std::vector<R>{R{"", ed, {}}}},
      {"Addrs empty", R"([{"AddrInfo":{"ID":")" + ed + R"(","Addrs":[]}}])", std::vector<R>{R{"", ed, {}}}},
      {"ID empty", R"([{"AddrInfo":{"ID":""}}])", "failed to parse peer ID: invalid cid: cid too short"},
      {"ID null", R"([{"AddrInfo":{"ID":null}}])", "failed to parse peer ID: invalid cid: cid too short"},
      {"ID a number", R"([{"AddrInfo":{"ID":7}}])",
       "json: cannot unmarshal number into Go struct field QrlRelay.AddrInfo of type string"},
      {"CID of another codec", R"([{"AddrInfo":{"ID":"bafybeihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku"}}])",
       "can't convert CID of type \"dag-pb\" to a peer ID"},
      {"Addrs a string", R"([{"AddrInfo":{"Addrs":"/ip4/192.0.2.1/tcp/1"}}])",
       "json: cannot unmarshal string into Go struct field QrlRelay.AddrInfo of type []string"},
      {"address a number", R"([{"AddrInfo":{"Addrs":[1]}}])",
       "json: cannot unmarshal number into Go struct field QrlRelay.AddrInfo of type string"},
      {"address null", R"([{"AddrInfo":{"Addrs":[null]}}])", "failed to parse multiaddr \"\": empty multiaddr"},
      {"one bad address among good relays",
       "[" + good + R"(,{"AddrInfo":{"ID":")" + qm + R"(","Addrs":["/ip4/192.0.2.2/tcp/1","ip4/192.0.2.3/tcp/1/"]}},)" +
           good + "]",
       "failed to parse multiaddr \"ip4/192.0.2.3/tcp/1\": must begin with /"},
      {"address with an unknown protocol", R"([{"AddrInfo":{"Addrs":["/ip4/192.0.2.1/tpc/1"]}}])",
       "failed to parse multiaddr \"/ip4/192.0.2.1/tpc/1\": unknown protocol tpc"},
      {"address cut short", R"([{"AddrInfo":{"Addrs":["/ip4/192.0.2.1/tcp"]}}])",
       "failed to parse multiaddr \"/ip4/192.0.2.1/tcp\": unexpected end of multiaddr"},
      {"/p2p/ address kept as it is",
       R"([{"AddrInfo":{"ID":")" + ed + R"(","Addrs":["/ip4/192.0.2.1/udp/4001/quic-v1/p2p/)" + ed +
           R"(","/dns4/relay.example/tcp/443/wss/p2p/)" + qm + R"("]}}])",
       std::vector<R>{R{"", ed, {"/ip4/192.0.2.1/udp/4001/quic-v1/p2p/" + ed, "/dns4/relay.example/tcp/443/wss/p2p/" + qm}}}},
      {"bytes after the array", "[" + good + "]\n<html>not json", good_read},
      {"second value after the array", "[] {\"x\":", std::vector<R>{}},
      {"empty body", "", "EOF"},
      {"white space only", " \r\n\t ", "EOF"},
      {"truncated body", "[" + good.substr(0, 40), "unexpected EOF"},
      {"truncated after the last element", "[" + good, "unexpected EOF"},
      {"truncated literal", "nul", "unexpected EOF"},
      {"not JSON", "<html>", "invalid character '<' looking for beginning of value"},
      {"trailing comma", "[null,]", "invalid character ']' looking for beginning of value"},
      {"missing colon", R"([{"country" "DE"}])", "invalid character '\"' after object key"},
      {"missing comma", "[null null]", "invalid character 'n' after array element"},
      {"bad literal", "[nul]", "invalid character ']' in literal null (expecting 'l')"},
      {"control character in a string", "[\"a\x01\"]", "invalid character '\\x01' in string literal"},
      {"syntax error beats a type error", R"({"country":1,})",
       "invalid character '}' looking for beginning of object key string"},
      {"byte order mark", "\xEF\xBB\xBF[]", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"invalid UTF-8 in a text becomes U+FFFD", "[{\"country\":\"D\xFF\"}]",
       std::vector<R>{R{"D\xEF\xBF\xBD", "", {}}}},
      {"escapes in a text", R"([{"country":"\u00e9\ud83d\ude00\ud800\n"}])",
       std::vector<R>{R{"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\n", "", {}}}},
  };
}

// Turns parsed relays back into text so that the table can state them as strings. The comparison
// therefore covers parsing and printing together, and an empty identity has to print as "" to
// match the rows without one. Relays and addresses keep their order, which the vector comparison
// depends on.
std::vector<R> Simplify(const std::vector<QrlRelay>& relays) {
  std::vector<R> out;
  for (const auto& r : relays) {
    R s{r.Country, r.AddrInfo.ID.ToBase58(), {}};
    for (const auto& a : r.AddrInfo.Addrs) s.addrs.push_back(a.String());
    out.push_back(std::move(s));
  }
  return out;
}

// Runs all rows in one test. A failed ASSERT leaves the test body, so the rows after it do not
// run; a failed EXPECT lets the loop continue.
TEST(ReadRelayList, Table) {
  for (const auto& c : Cases()) {
    // Adds the row's name to any failure in this iteration; without it nothing would tell which
    // body failed.
    SCOPED_TRACE(c.name);
    auto got = ReadRelayList(c.body);
    // Null when the row expects relays, so the stored alternative alone picks the branch.
    if (const auto* err = std::get_if<std::string>(&c.want)) {
      // The streamed size is evaluated only when the assertion fails, which is when got does hold
      // a list. The success branch reads error() under the same condition.
      ASSERT_FALSE(got.has_value()) << "read " << got->size() << " relays";
      EXPECT_EQ(got.error().Text(), *err);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(Simplify(*got), std::get<std::vector<R>>(c.want));
    }
  }
}

// An identity in CID form reads as the same peer as its base58 form.
TEST(ReadRelayList, IdentityAsCid) {
  auto id = multiformats::PeerId::Decode(kEd);
  ASSERT_TRUE(id);
  // The CID is derived from the decoded identity instead of being written out, so both forms are
  // sure to name one peer.
  auto got = ReadRelayList(R"([{"AddrInfo":{"ID":")" + id->ToCid() + R"("}}])");
  ASSERT_TRUE(got) << got.error().Text();
  // Must be an ASSERT, as indexing an empty list below would be undefined.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].AddrInfo.ID, *id);
}

// The first input opens one bracket too many and closes none. The depth error comes at the last
// bracket, before the input ends, so it wins over "unexpected EOF", and also over the type error
// of an array in a relay's place.
TEST(ReadRelayList, Bounds) {
  // Nesting: Go's limit, reported as its scanner does; up to the limit is fine.
  EXPECT_EQ(ReadRelayList(std::string(kMaxJsonDepth + 1, '[')).error().Text(),
            "invalid character '[' exceeded max depth");
  // The outer array and the relay object use two levels, so the inner brackets reach level
  // kMaxJsonDepth - 1. They sit under a key that matches no field, so the reader has to skip a
  // deep value and still return the one relay around it.
  const std::string deep = R"([{"x":)" + std::string(kMaxJsonDepth - 3, '[') + std::string(kMaxJsonDepth - 3, ']') + "}]";
  auto ok = ReadRelayList(deep);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->size(), 1u);

  // Relay count.
  auto list = [](std::size_t n) {
    std::string s = "[";
    // No comma before the first element: list(3) gives [{},{},{}]. Each {} counts as a relay
    // although all its fields stay empty.
    for (std::size_t i = 0; i < n; ++i) s += i ? ",{}" : "{}";
    return s + "]";
  };
  auto most = ReadRelayList(list(kMaxRelays));
  ASSERT_TRUE(most);
  EXPECT_EQ(most->size(), kMaxRelays);
  // One relay over the limit fails the whole list instead of shortening it. The number is written
  // out in the text, so changing kMaxRelays means changing this line.
  EXPECT_EQ(ReadRelayList(list(kMaxRelays + 1)).error().Text(), "relay list too long: more than 1024 relays");
}

// Every prefix of a valid list is either the list read so far or "unexpected EOF"; no
// prefix reads as something else.
TEST(ReadRelayList, EveryTruncation) {
  // Mixes strings, a null, a signed number with fraction and exponent, booleans and an ignored
  // key, so that the cuts land inside each kind of token. The leading space gives a prefix that is
  // white space only.
  const std::string body = R"( [{"country":"DE","AddrInfo":{"ID":")" + std::string(kEd) +
                           R"(","Addrs":["/ip4/192.0.2.1/tcp/4001"]}},null,{"x":-1.5e+3,"y":[true,false]}])";
  // Stops short of the full length; the longest prefix lacks just the closing bracket.
  for (std::size_t n = 0; n < body.size(); ++n) {
    auto got = ReadRelayList(body.substr(0, n));
    ASSERT_FALSE(got.has_value()) << n;
    // Lengths 0 and 1 hold nothing or the space, hence "EOF"; from length 2, " [", a value has
    // begun. A cut inside the identity or address must not surface as a parse error of that text.
    EXPECT_EQ(got.error().Text(), n <= 1 ? "EOF" : "unexpected EOF") << n;
  }
  // Shows that the errors above come from the cuts and not from the body itself.
  EXPECT_TRUE(ReadRelayList(body).has_value());
}

}  // namespace
}  // namespace networkdiagnostic
