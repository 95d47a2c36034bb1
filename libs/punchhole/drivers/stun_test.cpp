// The STUN client against a scripted server on loopback: the error table, the mapping
// check of DoStun, the log lines and what goes over the wire.
#include "punchhole/drivers/stun.hpp"

#include <sys/socket.h>

#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <gtest/gtest.h>

#include "punchhole/drivers/fixture.hpp"

namespace drivers {
namespace {

using namespace stuntest;
using Bytes = std::vector<std::uint8_t>;

// CaptureLog is a free function with no object of its own to write to, so the captured lines live
// at namespace level, and log_mu guards each access to them.
std::mutex log_mu;
std::vector<std::string> log_lines;
// Keeps only the message text, not the first two arguments. The view is copied into a string
// because it need not stay valid after the call.
void CaptureLog(const char*, int, std::string_view m) {
  std::lock_guard lk(log_mu);
  log_lines.emplace_back(m);
}

// Redirects the global Logger for the lifetime of the object. Captures share one list, and a new
// one clears it, so two at once would mix their lines.
class LogCapture {
 public:
  // saved_ is initialised before the body replaces Logger, so it holds the previous target. The
  // list is cleared first, or lines from an earlier test would show up in this one.
  LogCapture() : saved_(Logger) {
    std::lock_guard lk(log_mu);
    log_lines.clear();
    Logger = &CaptureLog;
  }
  ~LogCapture() { Logger = saved_; }
  // Returns a copy made under the lock, so the caller can compare it while later log calls append
  // to the list.
  std::vector<std::string> Lines() {
    std::lock_guard lk(log_mu);
    return log_lines;
  }

 private:
  LogFunc saved_;
};

// A local port held the way the probe holds it: a listener with both reuse options.
class HeldPort {
 public:
  // Port 0 lets the system pick a free port, so Addr and Port read the number back from the bound
  // socket.
  explicit HeldPort(const char* ip = "127.0.0.1") : acceptor_(io_) {
    tcp::endpoint ep(asio::ip::make_address(ip), 0);
    acceptor_.open(ep.protocol());
    // Both options must be set before bind. SO_REUSEPORT lets a second socket bind the same
    // address only if each of them set it before its own bind.
    int one = 1;
    ::setsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    acceptor_.bind(ep);
    acceptor_.listen();
  }
  std::string Addr() const { return AddrText(A(acceptor_.local_endpoint())); }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Declared before acceptor_, so it is built first and destroyed last; the acceptor uses the
  // context until its own destructor has run.
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

// A loopback port where nothing listens.
std::uint16_t ClosedPort() {
  // The system picks a free port for the acceptor, and the acceptor closes on return. A later
  // connect to that number is then refused.
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Runs one exchange with a fresh request and waits for its result. The request lives in this frame
// until RunCoro returns, so it outlasts the coroutine. Tests that vary the network call roundTrip
// directly.
core::Result<Message> RoundTrip(const std::string& local, const std::string& server) {
  Message req = NewBindingRequest();
  return RunCoro(roundTrip("tcp4", local, server, req));
}

std::string Text(const core::Result<IPPort>& r) {
  if (!r) return "error: " + r.error().Text();
  return "ok " + AddrText(Addr{r->first, r->second});
}

TEST(RoundTrip, ServerAnswersAndFailures) {
  StunFixture srv;
  const std::string R = srv.Addr();
  // Builds an answer without attributes, then overwrites the length (bytes 2 and 3) and the cookie
  // (bytes 4 to 7) in big-endian order, so the header can claim what is not true. With len 12 the
  // message should have 20 + 12 = 32 bytes while only 20 are sent.
  auto header = [](const Conn& c, std::uint16_t len, std::uint32_t cookie = kMagicCookie) {
    Bytes h = Answer(c, {});
    h[2] = static_cast<std::uint8_t>(len >> 8), h[3] = static_cast<std::uint8_t>(len);
    h[4] = static_cast<std::uint8_t>(cookie >> 24), h[5] = static_cast<std::uint8_t>(cookie >> 16);
    h[6] = static_cast<std::uint8_t>(cookie >> 8), h[7] = static_cast<std::uint8_t>(cookie);
    return h;
  };
  // Takes the first part by value, so the bytes are appended to a copy. The truncated attribute
  // case adds 8 bytes to a header that declares 8, which satisfies the message length check; the
  // attribute then claims 8 value bytes where 4 are left.
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    Script script;
    std::string want;  // error text, or "" for a decoded answer
  };
  // The numbers in the expected texts follow from the 20-byte header. The oversized answer has 20
  // + 4 + 1100 = 1124 bytes, of which the single read takes 1024. The last case shows that an
  // error response is still a decoded message at this level; DoStun is what rejects it.
  const Case cases[] = {
      {"short answer", [](const Conn&) { return std::vector{Step::Send(Bytes(12, 0x01))}; },
       "unexpected EOF: not enough bytes to read header"},
      {"bad cookie", [&](const Conn& c) { return std::vector{Step::Send(header(c, 0, 0x2112A443))}; },
       "BadFormat for message/cookie: 2112a443 is invalid magic cookie (should be 2112a442)"},
      {"declared length beyond what arrived", [&](const Conn& c) { return std::vector{Step::Send(header(c, 12))}; },
       "BadFormat for attribute/message: buffer length 20 is less than 32 (expected message size)"},
      {"answer in two segments: the one read sees the first",
       [&](const Conn& c) {
         // Each IPv4 address attribute takes 12 bytes, 4 of header and 8 of value, so the whole
         // answer has 20 + 12 + 12 = 44. The cut at 27 falls inside the first attribute.
         Bytes whole = Answer(c, {XorMapped(c, A("203.0.113.5", 5000)), Other(A("198.51.100.2", 3479))});
         // The second half goes out only after the client has closed, so the one read
         // cannot see it.
         return std::vector{Step::Send(Bytes(whole.begin(), whole.begin() + 27))};
       },
       "BadFormat for attribute/message: buffer length 27 is less than 44 (expected message size)"},
      {"answer over 1024 bytes",
       [&](const Conn& c) { return std::vector{Step::Send(Answer(c, {Attr(0x8022, Bytes(1100, 'x'))}))}; },
       "BadFormat for attribute/message: buffer length 1024 is less than 1124 (expected message size)"},
      {"truncated attribute",
       [&](const Conn& c) { return std::vector{Step::Send(cat(header(c, 8), {0x80, 0x28, 0x00, 0x08, 1, 2, 3, 4}))}; },
       "BadFormat for attribute/value: buffer length 4 is less than 8 (expected value size for FINGERPRINT)"},
      {"server closes at once", [](const Conn&) { return std::vector{Step::Close()}; }, "EOF"},
      {"server resets", [](const Conn&) { return std::vector{Step::Reset()}; },
       "read tcp4 {L}->{R}: read: connection reset by peer"},
      {"error response decodes",
       [&](const Conn& c) { return std::vector{Step::Send(Answer(c, {Attr(0x0009, {0, 0, 4, 0})}, 0x0111))}; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv.SetScript(c.script);
    // A fresh local port per exchange, as the probe has: the previous connection from
    // the same port to the same server may still be in TIME_WAIT.
    HeldPort port;
    auto r = RoundTrip(port.Addr(), R);
    // The streamed r.error() is evaluated only when the expectation fails, which is when r does
    // hold an error.
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      // Reading r.error() below needs a failed result, so a success here ends the whole test, not
      // just this case.
      ASSERT_FALSE(r.has_value());
      std::string want = c.want;
      // The local port is new for each case, so the table cannot hold the addresses; the
      // placeholders are filled in here.
      if (auto at = want.find("{L}"); at != std::string::npos) want.replace(at, 3, port.Addr());
      if (auto at = want.find("{R}"); at != std::string::npos) want.replace(at, 3, R);
      EXPECT_EQ(r.error().Text(), want);
    }
  }
}

// Shortens the exchange's time limits for one test; the production value is 5 seconds.
class ShortDeadline {
 public:
  // IODeadline is a global, so this has to exist before the exchange starts. The destructor
  // restores the old value even when a failed ASSERT leaves the test early.
  ShortDeadline() : saved_(IODeadline) { IODeadline = std::chrono::milliseconds(300); }
  ~ShortDeadline() { IODeadline = saved_; }

 private:
  std::chrono::steady_clock::duration saved_;
};

TEST(RoundTrip, SilentServerTimesOutAtTheReadDeadline) {
  // Checked before the override below. It also fails if an earlier test left a shortened limit
  // behind.
  EXPECT_EQ(IODeadline, std::chrono::seconds(5));
  ShortDeadline short_deadline;
  StunFixture srv;
  HeldPort port;
  // An empty script neither answers nor asks for a close, so only the deadline can end the read.
  srv.SetScript([](const Conn&) { return std::vector<Step>{}; });
  auto r = RoundTrip(port.Addr(), srv.Addr());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "read tcp4 " + port.Addr() + "->" + srv.Addr() + ": i/o timeout");
}

TEST(DoStunCancellation, ACancelledCallerDoesNotCutTheExchangeShort) {
  // The caller's coroutine gets a terminal cancellation while the read waits on a silent
  // server; DoStun still ends with its own read deadline (well after the cancellation).
  ShortDeadline short_deadline;
  StunFixture srv;
  HeldPort port;
  srv.SetScript([](const Conn&) { return std::vector<Step>{}; });
  // The test drives its own context because it must attach a cancellation slot to the spawned
  // caller and run a timer beside it.
  asio::io_context io;
  asio::cancellation_signal cancel;
  // Stays empty if the cancellation ends the caller's coroutine before the assignment. The
  // detached spawn would hide that, so the first assertion below looks for it.
  std::optional<core::Result<IPPort>> got;
  // The lambda needs a name: its coroutine reaches the captures through the lambda object, which
  // must live until io.run returns.
  auto caller = [&]() -> asio::awaitable<void> { got = co_await DoStun("tcp4", port.Addr(), srv.Addr()); };
  asio::co_spawn(io, caller(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // 50 ms is well inside the 300 ms limit, so the signal arrives while the read is still waiting.
  asio::steady_timer t(io, std::chrono::milliseconds(50));
  t.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().Text(), "read tcp4 " + port.Addr() + "->" + srv.Addr() + ": i/o timeout");
}

// The error text shows the stage that failed. A bad local address gives "failed to resolve local
// addr", a bad server address gives "dial tcp4:" without an address pair, and a failed bind or
// connect names both ends.
TEST(RoundTrip, DialAndAddressErrors) {
  HeldPort port;
  const std::string L = port.Addr();
  const std::string refused = "127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    std::string network, local, server, want;
  } cases[] = {
      {"tcp4", L, refused, "dial tcp4 " + L + "->" + refused + ": connect: connection refused"},
      {"tcp4", "127.0.0.1", refused, "failed to resolve local addr: address 127.0.0.1: missing port in address"},
      {"tcp4", "127.0.0.1:99999", refused, "failed to resolve local addr: address 99999: invalid port"},
      {"tcp4", "[::1]:4000", refused, "failed to resolve local addr: address ::1: no suitable address found"},
      {"udp9", L, refused, "failed to resolve local addr: unknown network udp9"},
      // A name goes through the blocking lookup (localhost comes from the hosts file).
      {"tcp4", L, "localhost:" + refused.substr(refused.find(':') + 1),
       "dial tcp4 " + L + "->" + refused + ": connect: connection refused"},
      {"tcp4", L, "[::1]:3478", "dial tcp4: address ::1: no suitable address found"},
      {"tcp4", L, "1:2:3478", "dial tcp4: address 1:2:3478: too many colons in address"},
      {"tcp4", L, "[127.0.0.1:3478", "dial tcp4: address [127.0.0.1:3478: missing ']' in address"},
      // A local address on no interface here: the bind fails.
      {"tcp4", "192.0.2.77:4000", refused,
       "dial tcp4 192.0.2.77:4000->" + refused + ": bind: cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " from " + c.local);
    Message req = NewBindingRequest();
    auto r = RunCoro(roundTrip(c.network, c.local, c.server, req));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// Two acceptors stand for the server's two addresses: answers from the first name the
// second as OTHER-ADDRESS.
class DoStunTest : public ::testing::Test {
 protected:
  StunFixture srv{{"127.0.0.1", "127.0.0.2"}};
  // Held by pointer because Run replaces it. Afterwards it is the port of the latest run, which
  // the tests compare with what the server saw.
  std::unique_ptr<HeldPort> port = std::make_unique<HeldPort>();
  LogCapture log;

  // mapping[i]: the XOR-MAPPED-ADDRESS that server i reports; nullopt: the client's real
  // address as the server sees it. `extra` attributes go into every answer.
  void Serve(std::optional<Addr> m0, std::optional<Addr> m1, std::vector<drivers::Attribute> extra0 = {},
             std::vector<drivers::Attribute> extra1 = {}) {
    // The script runs after Serve has returned, so the mappings and attributes are captured by
    // copy; only the fixture is reached through this.
    srv.SetScript([=, this](const Conn& c) {
      const auto& m = c.server == 0 ? m0 : m1;
      std::vector<drivers::Attribute> attrs = c.server == 0 ? extra0 : extra1;
      // The mapping goes in front of the extra attributes. OTHER-ADDRESS comes last and from
      // server 0 alone, so the second answer carries a mapping without naming a further server.
      attrs.insert(attrs.begin(), XorMapped(c, m ? *m : A(c.peer)));
      if (c.server == 0) attrs.push_back(Other(A(srv.Endpoint(1))));
      return std::vector{Step::Send(Answer(c, attrs))};
    });
  }
  // From a fresh held port each time, as the probe does (a previous run's connection
  // from the same port to the same server may still be in TIME_WAIT).
  core::Result<IPPort> Run() {
    // The new port is bound before the old one is released, so the old number is still taken while
    // the system picks.
    port = std::make_unique<HeldPort>();
    return RunCoro(DoStun("tcp4", port->Addr(), srv.Addr(0)));
  }
};

TEST_F(DoStunTest, NoTranslationNeedsOneExchange) {
  Serve(std::nullopt, std::nullopt);
  // Run replaces port, so its result is stored before port->Addr() is read. Within one expression
  // the order of the two would not be fixed.
  std::string got = Text(Run());
  EXPECT_EQ(got, "ok " + port->Addr());
  // The server saw the same address the client bound, so there is no translation to examine and
  // the second address is not contacted.
  ASSERT_EQ(srv.Conns().size(), 1u);
  EXPECT_EQ(srv.Conns()[0].peer.port(), port->Port());
}

TEST_F(DoStunTest, MappingOutcomes) {
  // Equal mappings are returned as they are. The same IP with different ports gives that IP with
  // port 0, since no single port holds for every destination. Different IPs are an error that
  // names both. An IPv4-mapped IPv6 address counts as the IPv4 address inside it.
  struct Case {
    const char* name;
    std::optional<Addr> m0, m1;
    std::string want;
  } cases[] = {
      {"same mapping for both destinations", A("203.0.113.7", 40000), A("203.0.113.7", 40000),
       "ok 203.0.113.7:40000"},
      {"same IP, other port", A("203.0.113.7", 40000), A("203.0.113.7", 40001), "ok 203.0.113.7:0"},
      {"IPv4-mapped form of the same mapping", A("203.0.113.7", 40000), A("::ffff:203.0.113.7", 40000),
       "ok 203.0.113.7:40000"},
      {"IPv4-mapped form, other port", A("203.0.113.7", 40000), A("::ffff:203.0.113.7", 1), "ok 203.0.113.7:0"},
      {"different IPs", A("203.0.113.7", 40000), A("203.0.113.8", 40000),
       "error: unknown nat type: resp1 addr: 203.0.113.7:40000, resp2 addr: 203.0.113.8:40000"},
      {"IPv6 mappings", A("2001:db8::7", 40000), A("2001:db8::8", 40000),
       "error: unknown nat type: resp1 addr: [2001:db8::7]:40000, resp2 addr: [2001:db8::8]:40000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Connections add up over the runs, so without this the count below would include earlier
    // cases.
    srv.ClearConns();
    Serve(c.m0, c.m1);
    EXPECT_EQ(Text(Run()), c.want);
    auto conns = srv.Conns();
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[0].server, 0u);
    EXPECT_EQ(conns[1].server, 1u);
    // Both exchanges leave from the held port.
    EXPECT_EQ(conns[0].peer.port(), port->Port());
    // Comparing the two mappings says something about the NAT only if the source port is the same,
    // because another source port may get another mapping anyway.
    EXPECT_EQ(conns[1].peer.port(), port->Port());
  }
}

TEST_F(DoStunTest, TwoRequestsWithDistinctTransactionIds) {
  Serve(A("203.0.113.7", 40000), A("203.0.113.7", 40000));
  ASSERT_TRUE(Run().has_value());
  auto conns = srv.Conns();
  ASSERT_EQ(conns.size(), 2u);
  for (const Conn& c : conns) {
    // 20 bytes is a bare STUN header, so the request carries no attributes.
    ASSERT_EQ(c.request.size(), 20u);
    // Type 0x0001 (Binding request), length 0 and the magic cookie 0x2112A442. The remaining 12
    // bytes are the transaction ID, compared below.
    EXPECT_EQ(Bytes(c.request.begin(), c.request.begin() + 8), (Bytes{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42}));
  }
  EXPECT_NE(TidOf(conns[0]), TidOf(conns[1]));
}

TEST_F(DoStunTest, MissingOrUndecodableMapping) {
  // Both attributes are required before the mapping is compared with the local address, so the
  // first case fails although there is no translation. MAPPED-ADDRESS does not stand in for the
  // XOR form.
  struct Case {
    const char* name;
    Script script;
  } cases[] = {
      {"no OTHER-ADDRESS even though the mapping equals the local address",
       [](const Conn& c) { return std::vector{Step::Send(Answer(c, {XorMapped(c, A(c.peer))}))}; }},
      {"error response without addresses",
       [](const Conn& c) {
         return std::vector{Step::Send(Answer(c, {Attr(0x0009, {0, 0, 4, 0, 'B', 'a', 'd', '!'})}, 0x0111))};
       }},
      {"reserved byte set in XOR-MAPPED-ADDRESS",
       [this](const Conn& c) {
         auto x = XorMapped(c, A(c.peer));
         // The rest of the attribute is a correct mapping and OTHER-ADDRESS is present, so this
         // byte alone causes the failure.
         x.value[0] = 0x80;
         return std::vector{Step::Send(Answer(c, {x, Other(A(srv.Endpoint(1)))}))};
       }},
      {"only MAPPED-ADDRESS",
       [this](const Conn& c) {
         return std::vector{Step::Send(
             Answer(c, {Attr(0x0001, EncodeMappedAddress(A(c.peer))), Other(A(srv.Endpoint(1)))}))};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv.ClearConns();
    srv.SetScript(c.script);
    EXPECT_EQ(Text(Run()), "error: xor-address or other-address not found");
    // The run ends after the first answer, without turning to the second server.
    EXPECT_EQ(srv.Conns().size(), 1u);
  }
}

TEST_F(DoStunTest, OldXorMappedAddressNumberIsAcceptedWithoutALogLine) {
  srv.SetScript([this](const Conn& c) {
    return std::vector{Step::Send(Answer(c, {XorMapped(c, A(c.peer), 0x8020), Other(A(srv.Endpoint(1)))}))};
  });
  std::string got = Text(Run());
  EXPECT_EQ(got, "ok " + port->Addr());
  // An empty log shows that 0x8020 is treated as a known attribute; unlisted ones are logged, as
  // the next test shows.
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(DoStunTest, UnlistedAttributesAreLoggedInOrderForBothResponses) {
  // The last byte tells the two responses apart in the log: 1 comes from the first server, 2 from
  // the second.
  auto fp = [](std::uint8_t b) { return Attr(0x8028, {0xF0, 0x0D, 0x00, b}); };
  Serve(A("203.0.113.7", 40000), A("203.0.113.7", 40000),
        {Attr(0x0004, EncodeMappedAddress(A("192.0.2.10", 3478))),
         Attr(0x0005, EncodeMappedAddress(A("192.0.2.11", 3479))), Attr(0x8022, {'c', 'o', 't', 'u', 'r', 'n'}),
         fp(1)},
        {fp(2)});
  EXPECT_EQ(Text(Run()), "ok 203.0.113.7:40000");
  // Values are logged as raw hex with their length. In 0x00010d96c000020a, 01 is the IPv4 family,
  // 0d96 is port 3478 and c000020a is 192.0.2.10. The 0x8022 attribute was sent too but has no
  // line.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "\t0x4: 0x00010d96c000020a (l=8)",
                             "\t0x5: 0x00010d97c000020b (l=8)",
                             "\tFINGERPRINT: 0xf00d0001 (l=4)",
                             "\tFINGERPRINT: 0xf00d0002 (l=4)",
                         }));
}

TEST_F(DoStunTest, SecondExchangeErrorsReachTheCaller) {
  const std::uint16_t closed = ClosedPort();
  srv.SetScript([closed](const Conn& c) {
    // The mapping differs from the loopback address of the client, so DoStun goes on to the second
    // exchange, which is aimed at the closed port.
    return std::vector{Step::Send(Answer(c, {XorMapped(c, A("203.0.113.7", 40000)), Other(A("127.0.0.1", closed))}))};
  });
  std::string got = Text(Run());
  EXPECT_EQ(got, "error: dial tcp4 " + port->Addr() + "->127.0.0.1:" + std::to_string(closed) +
                             ": connect: connection refused");

  // A second answer without a mapping has no text of its own; it reads like the first's.
  Serve(A("203.0.113.7", 40000), A("203.0.113.7", 40000));
  srv.SetScript([this](const Conn& c) {
    // This answer decodes but has no attributes, so the error comes from the check for a mapping
    // and not from the decoder.
    if (c.server == 1) return std::vector{Step::Send(Answer(c, {}))};
    return std::vector{Step::Send(Answer(c, {XorMapped(c, A("203.0.113.7", 1)), Other(A(srv.Endpoint(1)))}))};
  });
  EXPECT_EQ(Text(Run()), "error: xor-address or other-address not found");
}

}  // namespace
}  // namespace drivers
