// QueryMultiAddress: the three readings, DNS component resolution and grouping, over a
// resolver with fixed answers.
#include "dnsaddr/query.hpp"

#include <map>

#include <gtest/gtest.h>

#include "dnsaddr/dnstest.hpp"

namespace asio = boost::asio;

namespace {

const std::string kA = "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC";
const std::string kB = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";

// A resolver answering from two maps. A name without an entry gives an empty success, not an
// error, so tests can tell "no answer" from "lookup failed"; for a failure, the entry itself holds
// the error. The context is ignored.
class Zone : public dnsaddr::Resolver {
 public:
  std::map<std::string, core::Result<std::vector<dnsaddr::IPAddr>>> ips;
  std::map<std::string, core::Result<std::vector<std::string>>> txts;
  // Each query in the order made, prefixed "ip " or "txt ". Names are noted before the map is
  // searched, so unknown ones show up too.
  std::vector<std::string> asked;

  asio::awaitable<core::Result<std::vector<dnsaddr::IPAddr>>> LookupIPAddr(core::Context, std::string h) override {
    asked.push_back("ip " + h);
    auto it = ips.find(h);
    if (it == ips.end()) co_return std::vector<dnsaddr::IPAddr>{};
    co_return it->second;
  }
  asio::awaitable<core::Result<std::vector<std::string>>> LookupTXT(core::Context, std::string n) override {
    asked.push_back("txt " + n);
    auto it = txts.find(n);
    if (it == txts.end()) co_return std::vector<std::string>{};
    co_return it->second;
  }
};

// make_address without an error code throws on a malformed literal, so a typo in a test's data
// can't pass as an empty address.
dnsaddr::IPAddr Ip(const char* s, std::string zone = "") { return {asio::ip::make_address(s), zone}; }

// "ID: addr addr" per record, sorted by ID (records come out in no fixed order).
std::vector<std::string> Show(const std::vector<multiformats::AddrInfo>& infos) {
  std::vector<std::string> out;
  for (auto& i : infos) {
    std::string s = i.ID.ToBase58() + ":";
    for (auto& a : i.Addrs) s += " " + a.String();
    out.push_back(s);
  }
  // Only records are sorted; the addresses inside one keep their order, so tests still check it.
  // '1' sorts before 'Q', which puts kB ahead of kA in expected lists.
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the coroutine to its result before returning, so the borrowed zone outlives it.
core::Result<std::vector<multiformats::AddrInfo>> Query(Zone& z, const std::string& text) {
  return dnstest::Run(dnsaddr::QueryMultiAddressWith(z, core::Context::Background(), text));
}

// The dnsaddr case ends with p2p, so the first reading takes it and leaves the DNS name in the
// address unresolved. "/ipfs/" is read like "/p2p/".
TEST(QueryMultiAddress, ReadingsThatNeedNoDns) {
  Zone z;
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"/ip4/192.0.2.1/tcp/4001/p2p/" + kA, {kA + ": /ip4/192.0.2.1/tcp/4001"}},
           {"/p2p/" + kB, {kB + ":"}},
           {"/ipfs/" + kA, {kA + ":"}},
           {"/dnsaddr/origin.example/p2p/" + kA, {kA + ": /dnsaddr/origin.example"}},
           {kA, {kA + ":"}},
           {kB, {kB + ":"}},
       }) {
    auto r = Query(z, c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(Show(*r), c.want) << c.text;
  }
  // One zone serves all the cases above, so this single check covers them together.
  EXPECT_TRUE(z.asked.empty());
  // Fails all three readings; the error reported is the multiaddress parser's, from the last one.
  auto bad = Query(z, "not-an-address");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "failed to parse multiaddr \"not-an-address\": must begin with /");
}

TEST(QueryMultiAddress, DnsaddrRecordsAreFilteredAndGrouped) {
  Zone z;
  z.txts["_dnsaddr.origin.example"] = std::vector<std::string>{
      "dnsaddr=/ip4/192.0.2.1/tcp/4001/p2p/" + kA,
      "something else",
      "DNSADDR=/ip4/192.0.2.9/tcp/1/p2p/" + kA,  // the prefix is case-sensitive
      "dnsaddr=/ip4/192.0.2.2/udp/4001/quic-v1/p2p/" + kB,
      "dnsaddr=/bogus",
      "dnsaddr=/ip6/2001:db8::1/tcp/4001/p2p/" + kA,
      "dnsaddr=/dns4/relay.example/tcp/1/p2p/" + kB,  // returned unresolved
  };
  auto r = Query(z, "/dnsaddr/origin.example");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Four of the seven texts count, two for each identity, so they fold into two records with
  // addresses in answer order.
  EXPECT_EQ(Show(*r), (std::vector<std::string>{
                          kB + ": /ip4/192.0.2.2/udp/4001/quic-v1 /dns4/relay.example/tcp/1",
                          kA + ": /ip4/192.0.2.1/tcp/4001 /ip6/2001:db8::1/tcp/4001",
                      }));
  EXPECT_EQ(z.asked, std::vector<std::string>{"txt _dnsaddr.origin.example"});  // no recursion

  // Only a suffix match counts, and the suffix is not appended.
  auto s = Query(z, "/dnsaddr/origin.example/quic-v1/p2p/" + kB);
  ASSERT_TRUE(s.has_value());  // reading 1: ends with p2p, so no DNS
  // The filter is called directly, because a query with this suffix never reaches it. Of the two
  // kB records, only the quic-v1 one ends with the whole suffix.
  auto t = dnsaddr::DnsaddrRecords(*z.txts["_dnsaddr.origin.example"],
                                   multiformats::Multiaddr::Parse("/quic-v1/p2p/" + kB).value());
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].String(), "/ip4/192.0.2.2/udp/4001/quic-v1/p2p/" + kB);
  // The suffix must close the record: "/tcp/4001" followed by p2p fails, a record equal to the
  // suffix passes, and a suffix longer than the record fails.
  auto tcp = multiformats::Multiaddr::Parse("/tcp/4001").value();
  EXPECT_TRUE(dnsaddr::DnsaddrRecords({"dnsaddr=/ip4/192.0.2.1/tcp/4001/p2p/" + kA}, tcp).empty());
  EXPECT_EQ(dnsaddr::DnsaddrRecords({"dnsaddr=/tcp/4001"}, tcp).size(), 1u);
  EXPECT_TRUE(dnsaddr::DnsaddrRecords({"dnsaddr=/tcp/4001"},
                                      multiformats::Multiaddr::Parse("/ip4/1.2.3.4/tcp/4001").value())
                  .empty());
}

TEST(QueryMultiAddress, EmptyAndFailingLookups) {
  Zone z;
  // Neither text counts: one lacks the prefix, the other doesn't parse as a multiaddress. The
  // outcome is an empty success.
  z.txts["_dnsaddr.junk.example"] = std::vector<std::string>{"v=spf1 -all", "dnsaddr=garbage"};
  z.txts["_dnsaddr.mixed.example"] =
      std::vector<std::string>{"dnsaddr=/ip4/192.0.2.1/tcp/1/p2p/" + kA, "dnsaddr=/ip4/192.0.2.2/tcp/1"};
  z.txts["_dnsaddr.down.example"] = core::Result<std::vector<std::string>>(
      std::unexpected(core::Error("lookup _dnsaddr.down.example on 192.0.2.53:53: dial dot & doh failed")));
  auto junk = Query(z, "/dnsaddr/junk.example");
  ASSERT_TRUE(junk.has_value());
  EXPECT_TRUE(junk->empty());
  // The trailing p2p-circuit keeps the text from ending with p2p, so the lookup does happen, and
  // the zone has no entry for the name.
  auto missing = Query(z, "/dns4/nothing.example/tcp/1/p2p/" + kA + "/p2p-circuit");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  // The first address alone would make a valid record, but the second has no identity and fails
  // the whole call.
  auto mixed = Query(z, "/dnsaddr/mixed.example");
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().Text(), "invalid p2p multiaddr");
  auto down = Query(z, "/dnsaddr/down.example");
  ASSERT_FALSE(down.has_value());
  // The resolver's error text arrives unchanged, with nothing wrapped around it.
  EXPECT_EQ(down.error().Text(), "lookup _dnsaddr.down.example on 192.0.2.53:53: dial dot & doh failed");
}

// Calls ResolveMultiaddr directly, since these addresses have no p2p ending and grouping them
// would fail.
TEST(ResolveMultiaddr, DnsComponentsKeepFamiliesAndCombineInOrder) {
  Zone z;
  // Two addresses count as IPv4 (one is mapped) and two as IPv6 (one has a zone), so dns gives
  // four results, dns4 and dns6 two each.
  z.ips["h.example"] = std::vector<dnsaddr::IPAddr>{Ip("192.0.2.1"), Ip("2001:db8::1"), Ip("::ffff:192.0.2.2"),
                                                    Ip("fe80::1", "eth0")};
  // Two addresses here and two IPv4 ones above give 2 x 2 = 4 combinations, enough to show which
  // list is the outer one.
  z.ips["r.example"] = std::vector<dnsaddr::IPAddr>{Ip("198.51.100.1"), Ip("198.51.100.2")};
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"/dns/h.example/tcp/1", {"/ip4/192.0.2.1/tcp/1", "/ip6/2001:db8::1/tcp/1", "/ip4/192.0.2.2/tcp/1",
                                     "/ip6/fe80::1/tcp/1"}},
           {"/dns4/h.example/tcp/1", {"/ip4/192.0.2.1/tcp/1", "/ip4/192.0.2.2/tcp/1"}},
           {"/dns6/h.example/udp/2/quic-v1", {"/ip6/2001:db8::1/udp/2/quic-v1", "/ip6/fe80::1/udp/2/quic-v1"}},
           // earlier results outer, resolved addresses inner
           {"/dns4/r.example/tcp/1/p2p-circuit/dns4/h.example/tcp/2",
            {"/ip4/198.51.100.1/tcp/1/p2p-circuit/ip4/192.0.2.1/tcp/2",
             "/ip4/198.51.100.1/tcp/1/p2p-circuit/ip4/192.0.2.2/tcp/2",
             "/ip4/198.51.100.2/tcp/1/p2p-circuit/ip4/192.0.2.1/tcp/2",
             "/ip4/198.51.100.2/tcp/1/p2p-circuit/ip4/192.0.2.2/tcp/2"}},
           {"/ip4/192.0.2.9/tcp/1", {"/ip4/192.0.2.9/tcp/1"}},
       }) {
    auto ma = multiformats::Multiaddr::Parse(c.text).value();
    auto r = dnstest::Run(dnsaddr::ResolveMultiaddr(z, core::Context::Background(), ma));
    ASSERT_TRUE(r.has_value()) << c.text;
    std::vector<std::string> got;
    for (auto& m : *r) got.push_back(m.String());
    // Compared without sorting, because the order of the results is part of what is tested.
    EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace
