// IP views and address classes of multiaddresses.
#include <gtest/gtest.h>

#include "multiformats/netaddr.hpp"

namespace multiformats {
namespace {

// A text that does not parse records a failure but does not stop the test; the empty address
// returned then keeps the caller from dereferencing an error.
Multiaddr Must(std::string_view text) {
  auto m = Multiaddr::Parse(text);
  EXPECT_TRUE(m) << text;
  return m ? *m : Multiaddr();
}

// The components after the port, such as /p2p and /quic-v1, show that the rest of the address does
// not disturb the endpoint.
TEST(NetAddr, IpEndpoints) {
  auto tcp = ToIpEndpoint(Must("/ip4/192.0.2.1/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"));
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->transport, P_TCP);
  EXPECT_EQ(tcp->port, 4001);
  EXPECT_EQ(tcp->HostPort(), "192.0.2.1:4001");

  auto quic = ToIpEndpoint(Must("/ip6/2001:db8::1/udp/443/quic-v1"));
  ASSERT_TRUE(quic);
  EXPECT_EQ(quic->transport, P_UDP);
  EXPECT_EQ(quic->HostPort(), "[2001:db8::1]:443");

  // The zone comes first in the multiaddress but has to end up behind the IP, inside the brackets.
  auto zoned = ToIpEndpoint(Must("/ip6zone/eth0/ip6/fe80::1/tcp/1"));
  ASSERT_TRUE(zoned);
  EXPECT_EQ(zoned->HostPort(), "[fe80::1%eth0]:1");

  // Four ways to be refused: a host that is not an IP, an IP with no transport after it, a
  // transport that is neither TCP nor UDP, and no components at all.
  EXPECT_FALSE(ToIpEndpoint(Must("/dns4/example.com/tcp/1")));
  EXPECT_FALSE(ToIpEndpoint(Must("/ip4/1.2.3.4")));
  EXPECT_FALSE(ToIpEndpoint(Must("/ip4/1.2.3.4/sctp/1")));
  EXPECT_FALSE(ToIpEndpoint(Multiaddr()));
}

TEST(NetAddr, AddressClasses) {
  // Expected answers of the four class tests for one address. Loopback rows also expect private,
  // while unspecified rows expect neither private nor public.
  struct Case {
    const char* addr;
    bool loopback, unspecified, priv, pub;
  };
  for (const Case& c : {
           Case{"/ip4/127.0.0.1/tcp/1", true, false, true, false},
           Case{"/ip6/::1/tcp/1", true, false, true, false},
           Case{"/ip6/::ffff:127.0.0.2/tcp/1", true, false, true, false},
           Case{"/ip4/0.0.0.0/tcp/0", false, true, false, false},
           Case{"/ip6/::/udp/0/quic-v1", false, true, false, false},
           Case{"/ip4/10.1.2.3/tcp/1", false, false, true, false},
           Case{"/ip4/172.31.255.255/tcp/1", false, false, true, false},
           Case{"/ip4/172.32.0.1/tcp/1", false, false, false, true},
           Case{"/ip4/192.168.1.1/tcp/1", false, false, true, false},
           Case{"/ip4/100.64.0.1/tcp/1", false, false, true, false},
           Case{"/ip4/169.254.1.1/tcp/1", false, false, true, false},
           Case{"/ip6/fd00::1/tcp/1", false, false, true, false},
           Case{"/ip6zone/eth0/ip6/fe80::1/tcp/1", false, false, true, false},
           Case{"/ip4/8.8.8.8/tcp/1", false, false, false, true},
           Case{"/ip4/6.6.6.6/tcp/53", false, false, false, true},
           Case{"/ip6/2000::6666/tcp/53", false, false, false, true},
           Case{"/ip4/192.0.2.1/tcp/1", false, false, false, false},
           Case{"/ip6/2001:db8::1/tcp/1", false, false, false, false},
           Case{"/ip4/224.0.0.1/udp/1", false, false, false, false},
           Case{"/dns4/localhost/tcp/1", false, false, true, false},
           Case{"/dns/a.localhost/tcp/1", false, false, true, false},
           Case{"/dnsaddr/example.com", false, false, false, true},
           Case{"/p2p-circuit", false, false, false, false},
       }) {
    // Each row runs through all four tests, so a range added to one class that leaks into another
    // shows up. The streamed address names the failing row.
    const Multiaddr m = Must(c.addr);
    EXPECT_EQ(IsIPLoopback(m), c.loopback) << c.addr;
    EXPECT_EQ(IsIPUnspecified(m), c.unspecified) << c.addr;
    EXPECT_EQ(IsPrivateAddr(m), c.priv) << c.addr;
    EXPECT_EQ(IsPublicAddr(m), c.pub) << c.addr;
  }
  EXPECT_TRUE(IsIP6LinkLocal(Must("/ip6/fe80::1")));
  // The second byte 0xc0 has its top two bits set where 0x80 has only the first, so this address
  // differs from fe80::/10 in the tenth bit.
  EXPECT_FALSE(IsIP6LinkLocal(Must("/ip6/fec0::1")));
}

}  // namespace
}  // namespace multiformats
