// Route lookups on the loopback interface, which every test machine has. The lab tests
// (tests/lab/test_netroute.py) cover default routes, missing routes and odd sources in
// network namespaces.
#include "netroute/netroute.hpp"

#include <gtest/gtest.h>

namespace {

using boost::asio::ip::make_address;

TEST(Netroute, Substitutes) {
  EXPECT_EQ(netroute::ipv4Default(), make_address("6.6.6.6"));
  EXPECT_EQ(netroute::ipv6Default(), make_address("2000::6666"));
}

TEST(Netroute, LoopbackDestinations) {
  netroute::udpNetroute r;
  // Plain, IPv4-mapped and source-bound lookups towards loopback all land on "lo".
  for (const char* dst : {"127.0.0.1", "::ffff:127.0.0.1", "127.0.0.53"}) {
    auto res = r.Route(make_address(dst));
    ASSERT_TRUE(res) << dst << ": " << res.error().Text();
    EXPECT_EQ(res->preferred_src, make_address("127.0.0.1")) << dst;
    EXPECT_EQ(res->iface.name, "lo") << dst;
    EXPECT_GT(res->iface.index, 0);
    EXPECT_GT(res->iface.mtu, 0);
    // The source alone, as connection paths ask for it, is the same address.
    auto src = r.PreferredSrc(make_address(dst));
    ASSERT_TRUE(src) << dst << ": " << src.error().Text();
    EXPECT_EQ(*src, res->preferred_src) << dst;
  }
  auto res = r.RouteWithSrc({}, make_address("127.0.0.1"), make_address("127.0.0.2"));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->preferred_src, make_address("127.0.0.1"));
}

TEST(Netroute, SourceNoInterfaceHolds) {
  // 127.0.0.2 is routable through lo but no interface lists it: the placeholder.
  netroute::udpNetroute r;
  auto res = r.RouteWithSrc({}, make_address("127.0.0.2"), make_address("127.0.0.1"));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->preferred_src, make_address("127.0.0.2"));
  EXPECT_EQ(res->iface.name, "dummy");
  EXPECT_EQ(res->iface.index, 0);
  EXPECT_EQ(res->iface.mtu, 0);
  EXPECT_TRUE(res->iface.hardware_addr.empty());
}

TEST(Netroute, ErrorsInSocketForm) {
  netroute::udpNetroute r;
  // A source address of the wrong family cannot be bound.
  auto res = r.RouteWithSrc({}, make_address("::1"), make_address("127.0.0.1"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "dial udp4 [::1]:0->127.0.0.1:443: bind: address family not supported by protocol");
  // A source address that no interface has cannot be bound either.
  res = r.RouteWithSrc({}, make_address("192.0.2.77"), make_address("127.0.0.1"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "dial udp4 192.0.2.77:0->127.0.0.1:443: bind: cannot assign requested address");
}

}  // namespace
