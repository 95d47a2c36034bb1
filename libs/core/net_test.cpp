// The socket layer's texts: address splitting, address texts, operation errors, and the
// system's name lookup on the blocking pool.
#include "core/net.hpp"

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;

namespace core {
namespace {

TEST(Net, SplitHostPortAndParsePort) {
  // An empty err marks a text that must split. In the failing rows host and port are not compared,
  // and a good row may have either one empty, so err alone tells the two kinds apart.
  struct Case {
    std::string in, host, port, err;
  } cases[] = {
      {"1.2.3.4:853", "1.2.3.4", "853", ""},
      {"[2001:db8::1]:443", "2001:db8::1", "443", ""},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", ""},
      {"name.example:", "name.example", "", ""},
      {":80", "", "80", ""},
      {"1.2.3.4", "", "", "address 1.2.3.4: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x", "", "", "address [::1]x: missing port in address"},
      {"[::1]]:1", "", "", "address [::1]]:1: unexpected ']' in address"},
      {"[::1:53", "", "", "address [::1:53: missing ']' in address"},
      {"1:2:3", "", "", "address 1:2:3: too many colons in address"},
      {"a[b:53", "", "", "address a[b:53: unexpected '[' in address"},
      {"ab]:53", "", "", "address ab]:53: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      // ASSERT, not EXPECT, because the next lines read the value; r.error() in the message is
      // evaluated only when the check has failed.
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(r->host, c.host) << c.in;
      EXPECT_EQ(r->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  EXPECT_EQ(ParsePort("").value(), 0);
  EXPECT_EQ(ParsePort("65535").value(), 65535);
  EXPECT_EQ(ParsePort("65536").error().Text(), "address 65536: invalid port");
  // Twenty nines exceed even an unsigned 64-bit integer, so an overflow while parsing has to count
  // as too large, not as text that is no number.
  EXPECT_EQ(ParsePort("99999999999999999999").error().Text(), "address 99999999999999999999: invalid port");
  EXPECT_EQ(ParsePort("http").error().Text(), "address http: unknown port");
  // A sign does not count as part of a number: this is an unknown port, not one out of range.
  EXPECT_EQ(ParsePort("-1").error().Text(), "address -1: unknown port");
}

TEST(Net, AddressTexts) {
  struct Case {
    const char* ip;
    const char* want;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},   // unmapped
      {"::1.2.3.4", "::102:304"},          // IPv4-compatible: plain hex, unlike inet_ntop
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::", "::"},
      {"fe80::1%1", "fe80::1"},  // no zone
  };
  for (const auto& c : cases) EXPECT_EQ(IPText(asio::ip::make_address(c.ip)), c.want) << c.ip;
  EXPECT_EQ(AddrText(asio::ip::make_address("2001:db8::1"), 3478), "[2001:db8::1]:3478");
  EXPECT_EQ(EndpointText({asio::ip::make_address("::ffff:10.0.0.2"), 4000}), "10.0.0.2:4000");
  EXPECT_EQ(JoinHostPort("dns.example", 443), "dns.example:443");
  EXPECT_TRUE(Unmap(asio::ip::make_address("::ffff:1.2.3.4")).is_v4());
  EXPECT_TRUE(Unmap(asio::ip::make_address("::1")).is_v6());
}

TEST(Net, OperationErrorTexts) {
  using boost::system::error_code;
  const error_code refused(ECONNREFUSED, boost::system::system_category());
  asio::ip::tcp::endpoint l(asio::ip::make_address("10.0.0.2"), 4000), r(asio::ip::make_address("1.2.3.4"), 853);
  EXPECT_EQ(OpErrorText("read", "tcp", l, r, kIOTimeout), "read tcp 10.0.0.2:4000->1.2.3.4:853: i/o timeout");
  EXPECT_EQ(OpErrorText("dial", "tcp", "", "1.2.3.4:853", SyscallErrorText("connect", refused)),
            "dial tcp 1.2.3.4:853: connect: connection refused");
  EXPECT_EQ(OpErrorText("dial", "tcp4", "", "", "lookup stun.example: no such host"),
            "dial tcp4: lookup stun.example: no such host");
  EXPECT_EQ(OpErrorText("listen", "tcp", "0.0.0.0:1", "", "bind: x"), "listen tcp 0.0.0.0:1: bind: x");
  EXPECT_EQ(ErrnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(ErrorText(refused), "connection refused");
  EXPECT_EQ(TlsAlertText(40), "handshake failure");
  EXPECT_EQ(TlsAlertText(48), "unknown certificate authority");
  EXPECT_EQ(TlsAlertText(7), "alert(7)");

  // A negative timeout puts the deadline in the past, so the context has ended without any sleep.
  auto timed = WithTimeout(Context::Background(), std::chrono::seconds(-1));
  auto cancelled = WithCancel(Context::Background());
  cancelled.second();
  // The same operation_aborted goes in twice and gives two texts, because the cause comes from how
  // the context ended. With the background context, which never ends, the code's own text comes
  // through.
  EXPECT_EQ(ContextErrorText(timed.first, asio::error::operation_aborted), "i/o timeout");
  EXPECT_EQ(ContextErrorText(cancelled.first, asio::error::operation_aborted), "operation was canceled");
  EXPECT_EQ(ContextErrorText(Context::Background(), refused), "connection refused");
}

// Only names that the hosts file answers: no query leaves the machine.
TEST(Net, LookupHost) {
  asio::io_context io;
  auto cancelled = WithCancel(Context::Background());
  cancelled.second();
  Context live = Context::Background();
  Context dead = cancelled.first;
  // An optional left empty means the coroutine never got that far: asio::detached drops an
  // exception, so the checks below test the optional before the Result inside it.
  std::optional<Result<std::vector<asio::ip::address>>> local, literal, ended;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::string localhost = "localhost", v6 = "::ffff:127.0.0.1";
        local = co_await LookupHost(live, localhost, AF_INET);
        literal = co_await LookupHost(dead, v6);  // a literal needs no lookup
        ended = co_await LookupHost(dead, localhost);
      },
      asio::detached);
  // Returns once the coroutine has finished, so the locals it captured by reference outlive it and
  // its results can be read below.
  io.run();
  ASSERT_TRUE(local && *local) << (local ? local->error().Text() : "");
  EXPECT_EQ(**local, std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")});
  ASSERT_TRUE(literal && *literal);
  EXPECT_EQ((*literal)->size(), 1u);
  ASSERT_TRUE(ended && !*ended);
  // The context's own error comes back bare, without the "lookup localhost: " prefix and worded
  // differently from kCanceled.
  EXPECT_EQ(ended->error().Text(), "context canceled");
}

}  // namespace
}  // namespace core
