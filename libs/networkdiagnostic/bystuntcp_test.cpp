// BySTUNTCP: PreferLocalV4IP and the probe's own work (listener + DoStun from the same port)
// against the scripted server.
#include <dirent.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "nettype/nettype.hpp"
#include "punchhole/drivers/fixture.hpp"
#include "punchhole/drivers/stun.hpp"

namespace networkdiagnostic::detail {
boost::asio::awaitable<core::Result<drivers::IPPort>> STUNTCPMapping(std::string stunServerAddr);
}

namespace {

using namespace stuntest;

int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

// Whether a TCP socket of this network namespace listens on `port` (/proc/net/tcp).
bool Listening(std::uint16_t port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, state;
    in >> sl >> local >> remote >> state;
    if (state == "0A" && std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port) return true;
  }
  return false;
}

TEST(PreferLocalV4IP, GivesALocalIPv4AddressOrTheFallback) {
  std::string ip = nettype::PreferLocalV4IP();
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(ip, ec);
  ASSERT_FALSE(ec) << ip;
  EXPECT_EQ(addr.to_string(), ip);
  if (ip != "0.0.0.0") {
    // An address of this host: binding to it works.
    asio::io_context io;
    tcp::acceptor a(io);
    a.open(tcp::v4());
    a.bind(tcp::endpoint(addr, 0), ec);
    EXPECT_FALSE(ec) << ip << ": " << ec.message();
  }
}

// The server's two addresses; each answer reports the client as the server sees it.
class ProbeTest : public ::testing::Test {
 protected:
  StunFixture srv{{"127.0.0.1", "127.0.0.2"}};
  void SetUp() override {
    srv.SetScript([this](const Conn& c) {
      std::vector<drivers::Attribute> attrs = {XorMapped(c, A(c.peer))};
      if (c.server == 0) attrs.push_back(Other(A(srv.Endpoint(1))));
      return std::vector{Step::Send(Answer(c, attrs))};
    });
  }
};

TEST_F(ProbeTest, ListensOnThePortItSendsFromWhileTheExchangesRun) {
  std::vector<bool> listening;
  srv.SetScript([&](const Conn& c) {
    listening.push_back(Listening(c.peer.port()));
    std::vector<drivers::Attribute> attrs = {XorMapped(c, A(c.peer))};
    if (c.server == 0) attrs.push_back(Other(A(srv.Endpoint(1))));
    return std::vector{Step::Send(Answer(c, attrs))};
  });
  auto r = RunCoro(networkdiagnostic::detail::STUNTCPMapping(srv.Addr(0)));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto conns = srv.Conns();
  ASSERT_FALSE(conns.empty());
  std::uint16_t port = conns[0].peer.port();
  EXPECT_EQ(r->second, port);
  for (const Conn& c : conns) EXPECT_EQ(c.peer.port(), port);
  EXPECT_EQ(listening, std::vector<bool>(conns.size(), true));
  EXPECT_FALSE(Listening(port)) << "the listener outlives the probe";
  // Bound to a concrete address, the server sees exactly the listener's address: one
  // exchange. Bound to 0.0.0.0 (no IPv4 route), it sees 127.0.0.1: two.
  std::string local = nettype::PreferLocalV4IP();
  EXPECT_EQ(conns.size(), local == "0.0.0.0" ? 2u : 1u) << local;
}

TEST_F(ProbeTest, ErrorsReachTheCallerUnchanged) {
  asio::io_context io;
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string server = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  auto r = RunCoro(networkdiagnostic::detail::STUNTCPMapping(server));
  ASSERT_FALSE(r.has_value());
  const std::string& t = r.error().Text();
  EXPECT_EQ(t.rfind("dial tcp4 " + nettype::PreferLocalV4IP() + ":", 0), 0u) << t;
  EXPECT_NE(t.find("->" + server + ": connect: connection refused"), std::string::npos) << t;

  srv.SetScript([](const Conn& c) { return std::vector{Step::Send(Answer(c, {XorMapped(c, A(c.peer))}))}; });
  r = RunCoro(networkdiagnostic::detail::STUNTCPMapping(srv.Addr(0)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "xor-address or other-address not found");
}

TEST_F(ProbeTest, ConcurrentRunsShareNothing) {
  // Each run on a strand of its own over four threads, as the HTTP server runs probes.
  asio::thread_pool pool(4);
  constexpr int kRuns = 32;
  std::mutex mu;
  std::vector<core::Result<drivers::IPPort>> results;
  for (int i = 0; i < kRuns; i++)
    asio::co_spawn(asio::make_strand(pool), networkdiagnostic::detail::STUNTCPMapping(srv.Addr(0)),
                   [&](std::exception_ptr e, core::Result<drivers::IPPort> r) {
                     std::lock_guard lk(mu);
                     results.push_back(e ? core::Result<drivers::IPPort>(std::unexpected(core::Error("exception")))
                                         : std::move(r));
                   });
  pool.join();
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kRuns));
  std::set<std::uint16_t> ports;
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ports.insert(r->second);
  }
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(kRuns)) << "every run listens on a port of its own";
}

TEST_F(ProbeTest, AThousandRunsLeaveNoDescriptorOpen) {
  // Warm up: the blocking pool and the logger may open descriptors once.
  ASSERT_TRUE(RunCoro(networkdiagnostic::detail::STUNTCPMapping(srv.Addr(0))).has_value());
  srv.WaitIdle();
  const int before = OpenFds();
  int failures = 0;
  std::string last_error;
  for (int i = 0; i < 1000; i++) {
    auto r = RunCoro(networkdiagnostic::detail::STUNTCPMapping(srv.Addr(0)));
    if (!r) failures++, last_error = r.error().Text();
  }
  srv.WaitIdle();
  EXPECT_EQ(failures, 0) << last_error;
  EXPECT_EQ(OpenFds(), before);
}

}  // namespace
