#include "dnsaddr/resolvconf.hpp"

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "dnsaddr/internal.hpp"

namespace {

TEST(ResolvConf, ReadsServersSearchAndOptions) {
  auto c = dnsaddr::ParseResolvConf(
      "# comment\n"
      "nameserver 192.0.2.53\n"
      "nameserver 2001:db8::53 ; trailing\n"
      "nameserver not-an-ip\n"
      "domain ignored.example\n"
      "search a.example b.example.\n"
      "options ndots:2 timeout:1 attempts:3 rotate\n"
      "nameserver 192.0.2.54\n"
      "nameserver 192.0.2.55\n");
  EXPECT_EQ(c.servers, (std::vector<std::string>{"192.0.2.53:53", "[2001:db8::53]:53", "192.0.2.54:53"}));
  EXPECT_EQ(c.search, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(c.ndots, 2);
  EXPECT_EQ(c.timeout_seconds, 1);
  EXPECT_EQ(c.attempts, 3);
  EXPECT_TRUE(c.rotate);
}

// A server's text is what the dialer splits into host and port, so it is written from
// the address read, never copied from the line: a zone that names no interface is dropped,
// and bytes such as brackets after "%" cannot break the "[v6]:53" form.
TEST(ResolvConf, ServerTextsAreAddressesTheDialerSplits) {
  struct Case {
    const char* line;
    const char* want;
  };
  const Case cases[] = {
      {"nameserver fe80::1%lo\n", "[fe80::1%lo]:53"},
      {"nameserver fe80::1%1\n", "[fe80::1%lo]:53"},
      {"nameserver fe80::1%nosuch]if[.x\n", "[fe80::1]:53"},
      {"nameserver 2001:db8::1%lo\n", "[2001:db8::1]:53"},
      {"nameserver 2001:0db8:0:0::0053\n", "[2001:db8::53]:53"},
      {"nameserver ::ffff:192.0.2.1\n", "[::ffff:192.0.2.1]:53"},
  };
  for (const auto& c : cases) {
    auto conf = dnsaddr::ParseResolvConf(c.line);
    ASSERT_EQ(conf.servers.size(), 1u) << c.line;
    EXPECT_EQ(conf.servers[0], c.want) << c.line;
    auto hp = dnsaddr::detail::SplitHostPort(conf.servers[0]);
    ASSERT_TRUE(hp) << c.line;
    EXPECT_EQ(hp->second, 53);
  }
}

TEST(ResolvConf, DefaultsAndClamping) {
  auto d = dnsaddr::ParseResolvConf("");
  EXPECT_EQ(d.servers, (std::vector<std::string>{"127.0.0.1:53", "[::1]:53"}));
  EXPECT_EQ(d.timeout_seconds, 5);
  EXPECT_EQ(d.attempts, 2);
  EXPECT_EQ(d.ndots, 1);
  auto c = dnsaddr::ParseResolvConf("options timeout:0 attempts:99 ndots:x\n");
  EXPECT_EQ(c.timeout_seconds, 1);
  EXPECT_EQ(c.attempts, 5);
  EXPECT_EQ(c.ndots, 1);
}

// The search list, as the C library builds it: the last search or domain line wins;
// without either, the domain of the host's own name.
TEST(ResolvConf, SearchListFromSearchDomainOrTheHostsName) {
  struct Case {
    const char* text;
    const char* hostname;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"search a.example b.example\n", "host.c.example", {"a.example", "b.example"}},
      {"domain a.example\n", "host.c.example", {"a.example"}},
      {"domain a.example\nsearch b.example\n", "", {"b.example"}},
      {"search b.example\ndomain a.example\n", "", {"a.example"}},
      {"nameserver 192.0.2.53\n", "host.c.example", {"c.example"}},
      {"nameserver 192.0.2.53\n", "host.c.example.", {"c.example"}},
      {"nameserver 192.0.2.53\n", "host", {}},
      {"nameserver 192.0.2.53\n", "", {}},
      {"nameserver 192.0.2.53\n", "host.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " hostname=" + c.hostname);
    EXPECT_EQ(dnsaddr::ParseResolvConf(c.text, c.hostname).search, c.want);
  }
}

// Sizes around the reader's chunk and its 1 MiB limit: the text comes back whole up to the
// limit and cut there beyond it; a missing file reads as empty.
TEST(ResolvConf, ReadSmallFileReadsWholeFilesUpToTheLimit) {
  const std::string path = testing::TempDir() + "resolvconf_read_test";
  constexpr std::size_t kLimit = 1 << 20;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{4097},
                           kLimit - 1, kLimit, kLimit + 1, 3 * kLimit}) {
    std::string text(size, 'x');
    for (std::size_t i = 0; i < size; i += 97) text[i] = static_cast<char>('a' + i % 26);
    {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    EXPECT_EQ(dnsaddr::ReadSmallFile(path), text.substr(0, kLimit)) << size;
  }
  std::remove(path.c_str());
  EXPECT_EQ(dnsaddr::ReadSmallFile(path), "");
}

TEST(HostsFile, MatchesNamesAndKeepsZones) {
  std::string hosts =
      "127.0.0.1 localhost\n"
      "fc03:1136:3800::1 probe.example alias\n"
      "198.18.0.7   PROBE.example.  # fake\n"
      "fe80::1%lo probe.example\n"
      "bogus probe.example\n"
      "10.0.0.1%lo probe.example\n";
  auto a = dnsaddr::LookupHosts(hosts, "probe.Example.");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].ip.to_string(), "fc03:1136:3800::1");
  EXPECT_EQ(a[1].ip.to_string(), "198.18.0.7");
  EXPECT_EQ(a[2].ip.to_string(), "fe80::1");
  EXPECT_EQ(a[2].zone, "lo");
  EXPECT_TRUE(dnsaddr::LookupHosts(hosts, "missing.example").empty());
  EXPECT_EQ(dnsaddr::LookupHosts(hosts, "alias").size(), 1u);
  // Only whole names match; bytes outside ASCII match themselves.
  std::string more = "10.0.0.2 probe.examplex probe.exampl\n10.0.0.3 caf\xc3\xa9.example..\n";
  EXPECT_TRUE(dnsaddr::LookupHosts(more, "probe.example").empty());
  auto c = dnsaddr::LookupHosts(more, "CAF\xc3\xa9.example");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].ip.to_string(), "10.0.0.3");
}

}  // namespace
