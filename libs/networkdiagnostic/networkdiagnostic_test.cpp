#include "networkdiagnostic/networkdiagnostic.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "i18n/i18n.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace networkdiagnostic {
namespace {

TEST(Registry, NamesInListOrder) {
  std::vector<std::string> names;
  for (const auto& t : AllTests()) names.emplace_back(FunctionName(t));
  std::vector<std::string> want{"ByIPv4Routing", "ByIPv6Routing", "BySTUNTCP", "ByQrlRelays", "ByOrigin", "ByDNS"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(FunctionName(AllTests()[3]), "ByQrlRelays");
  for (const auto& n : names) {
    EXPECT_TRUE(AllHelps().contains(n)) << n;
    for (char c : n) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << n;
  }
  EXPECT_EQ(AllHelps().size(), 7u);
  EXPECT_TRUE(AllHelps().contains("BySTUNUDP"));
}

TEST(Help, TextsInTheContextsLanguage) {
  auto bg = core::Context::Background();
  i18n::Localizer en("en"), zh("zh");
  struct Case {
    std::string_view name;
    const char* problem;
    const char* solution;
  };
  const Case cases[] = {
      {"ByIPv4Routing", "IPV4_ROUTING_PROBLEM", "GENERAL_ROUTING_SOLUTION"},
      {"ByIPv6Routing", "IPV6_ROUTING_PROBLEM", "GENERAL_ROUTING_SOLUTION"},
      {"BySTUNTCP", "STUN_TCP_PROBLEM", "GENERAL_SOLUTION"},
      {"ByQrlRelays", "QRL_RELAYS_PROBLEM", "GENERAL_SOLUTION"},
      {"ByOrigin", "ORIGIN_PROBLEM", "GENERAL_SOLUTION"},
      {"ByDNS", "DNS_PROBLEM", "DNS_SOLUTION"},
  };
  for (const auto& c : cases) {
    std::string qualified = "networkdiagnostic." + std::string(c.name);
    TestFunction probe{qualified, nullptr};
    Help h = HelpFor(bg, probe);
    EXPECT_EQ(h.Caveat, "");
    EXPECT_EQ(h.Problem, en.T(c.problem)) << c.name;
    EXPECT_EQ(h.Solution, en.T(c.solution)) << c.name;
  }
  auto zh_ctx = bg.WithIncomingMetadata(core::Metadata{{"accept-language", {"zh-CN"}}});
  TestFunction dns{"networkdiagnostic.ByDNS", nullptr};
  EXPECT_EQ(HelpFor(zh_ctx, dns).Problem, zh.T("DNS_PROBLEM"));

  TestFunction unknown{"networkdiagnostic.ByNothing", nullptr};
  Help h = HelpFor(bg, unknown);
  EXPECT_EQ(h.Caveat + h.Problem + h.Solution, "");
}

core::Status RunProbe(asio::io_context& io, auto fn) {
  auto fut = asio::co_spawn(asio::make_strand(io), fn(), asio::use_future);
  io.run();
  io.restart();
  return fut.get();
}

TEST(Routing, CompletedHandshakeIsHijacked) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string target = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  auto st = RunProbe(io, [&] { return ByRouting(core::Context::Background(), target); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), target + " is hijacked");
}

TEST(Routing, RefusedOrUnparsablePasses) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string target = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  acc.close();
  EXPECT_TRUE(RunProbe(io, [&] { return ByRouting(core::Context::Background(), target); }));
  EXPECT_TRUE(RunProbe(io, [&] { return ByRouting(core::Context::Background(), "not-an-address:53"); }));
}

TEST(Routing, EndedContextPassesAtOnce) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string target = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  EXPECT_TRUE(RunProbe(io, [&] { return ByRouting(ctx, target); }));
}

}  // namespace
}  // namespace networkdiagnostic

namespace networkdiagnostic {
std::string FormatErrorList(const std::vector<core::Error>& errors);
namespace {

TEST(RelayProbe, ErrorListText) {
  EXPECT_EQ(FormatErrorList({}), "0 errors occurred:\n\t\n\n");
  EXPECT_EQ(FormatErrorList({core::Error("failed to dial: empty peer ID")}),
            "1 error occurred:\n\t* failed to dial: empty peer ID\n\n");
  EXPECT_EQ(FormatErrorList({core::Error("a\n  * [x] y"), core::Error("failed to dial: context canceled")}),
            "2 errors occurred:\n\t* a\n  * [x] y\n\t* failed to dial: context canceled\n\n");
}

}  // namespace
}  // namespace networkdiagnostic
