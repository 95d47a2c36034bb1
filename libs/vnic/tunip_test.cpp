/*
 * Checks the virtual network's prefix at its edges, then the parser's refusals, the clearing of
 * host bits and the exclusion of IPv4 from even the widest prefix.
 */
#include "vnic/tunip.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TunIPNet, ContainsExactlyTheFortyBitPrefix) {
  struct Case {
    const char* addr;
    bool inside;
  };
  // The fifth byte is the last one compared. 38ff:... is the highest address inside, while 37ff
  // and 3900 lie just below and above the range.
  for (const auto& c : std::vector<Case>{
           {"fc03:1136:3800::", true},
           {"fc03:1136:3800::1", true},
           {"fc03:1136:38ff:ffff:ffff:ffff:ffff:ffff", true},
           {"fc03:1136:3900::1", false},
           {"fc03:1136:37ff:ffff::1", false},
           {"fc03:1137:3800::1", false},
           {"fd03:1136:3800::1", false},
           {"::ffff:198.18.0.7", false},
           {"198.18.0.7", false},
           {"::", false},
       }) {
    auto a = boost::asio::ip::make_address(c.addr);
    EXPECT_EQ(vnic::TunIPNet().Contains(a), c.inside) << c.addr;
  }
  EXPECT_EQ(vnic::TunIPNet().String(), "fc03:1136:3800::/40");
}

TEST(IPv6Net, ParseRejectsBadPrefixes) {
  for (const char* bad : {"", "fc03::", "fc03::/", "fc03::/129", "fc03::/-1", "fc03::/4x", "10.0.0.0/8",
                          "::ffff:1.2.3.4/120", "fe80::1%eth0/64", "zz::/8"}) {
    EXPECT_FALSE(vnic::IPv6Net::Parse(bad).has_value()) << bad;
  }
  // /32 keeps the first two groups, so both ffff and the final 1 are cleared.
  auto n = vnic::IPv6Net::Parse("2001:db8:ffff::1/32");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->String(), "2001:db8::/32");
  auto all = vnic::IPv6Net::Parse("::/0");
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->Contains(boost::asio::ip::make_address("2001:db8::1")));
  // With /0 no bits are compared, so only the explicit check for mapped addresses can refuse this
  // one.
  EXPECT_FALSE(all->Contains(boost::asio::ip::make_address("::ffff:1.2.3.4")));
}

}  // namespace
