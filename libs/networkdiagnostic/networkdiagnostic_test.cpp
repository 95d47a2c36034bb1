/*
 * Tests the registry and its help texts, the routing check against loopback sockets, the turn
 * queue, and the text of an error list. Probes run to completion through RunProbe. Most queue
 * tests start Take coroutines and advance them with Poll, so the state between steps can be
 * checked on one thread. The last queue test uses several threads and checks limits and final
 * counts instead of an exact order.
 */
#include "networkdiagnostic/networkdiagnostic.hpp"

#include <atomic>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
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

// Pins the order as well as the names. It also requires a help row for each listed probe and names
// made of letters and digits alone.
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
  // Seven rows for six listed probes: BySTUNUDP has help but is not in the list.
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
    // A null function is enough, since HelpFor reads just the name. The name is a view, so
    // `qualified` has to outlive `probe`.
    TestFunction probe{qualified, nullptr};
    Help h = HelpFor(bg, probe);
    EXPECT_EQ(h.Caveat, "");
    EXPECT_EQ(h.Problem, en.T(c.problem)) << c.name;
    EXPECT_EQ(h.Solution, en.T(c.solution)) << c.name;
  }
  // "zh-CN" in the metadata has to select the same texts as the "zh" localizer.
  auto zh_ctx = bg.WithIncomingMetadata(core::Metadata{{"accept-language", {"zh-CN"}}});
  TestFunction dns{"networkdiagnostic.ByDNS", nullptr};
  EXPECT_EQ(HelpFor(zh_ctx, dns).Problem, zh.T("DNS_PROBLEM"));

  TestFunction unknown{"networkdiagnostic.ByNothing", nullptr};
  Help h = HelpFor(bg, unknown);
  EXPECT_EQ(h.Caveat + h.Problem + h.Solution, "");
}

// Runs one probe on a strand until the io_context has no work left. The restart lets the same
// context serve another call, because run leaves it stopped.
core::Status RunProbe(asio::io_context& io, auto fn) {
  auto fut = asio::co_spawn(asio::make_strand(io), fn(), asio::use_future);
  io.run();
  io.restart();
  return fut.get();
}

TEST(Routing, CompletedHandshakeIsHijacked) {
  asio::io_context io;
  // Port 0 lets the system choose a free port. The test never calls accept: the kernel completes
  // the handshake for a listening socket, which is all ByRouting looks at.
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
  // Closing the listener frees a port that was just valid, so the connect is refused; the second
  // target fails in parsing and never reaches a socket.
  acc.close();
  EXPECT_TRUE(RunProbe(io, [&] { return ByRouting(core::Context::Background(), target); }));
  EXPECT_TRUE(RunProbe(io, [&] { return ByRouting(core::Context::Background(), "not-an-address:53"); }));
}

// The listener is open, so a connect would succeed and report a hijack. Passing shows that the
// ended context is noticed first.
TEST(Routing, EndedContextPassesAtOnce) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string target = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  EXPECT_TRUE(RunProbe(io, [&] { return ByRouting(ctx, target); }));
}

// What the calls of Wait in a turns test got: the ids in the order they got their turn,
// the turns they hold, the errors of those that got none.
struct Line {
  std::vector<int> order;
  // Erasing an entry destroys its Turn, which is how the tests give a place back.
  std::map<int, Turns::Turn> held;
  std::vector<std::string> errors;
};

// `turns` and `line` are raw pointers, so both must outlive the coroutine. Moving the turn into
// the map keeps it held after the coroutine ends.
asio::awaitable<void> Take(Turns* turns, core::Context ctx, int id, Line* line) {
  auto turn = co_await turns->Wait(ctx);
  if (!turn) {
    line->errors.push_back(turn.error().Text());
    co_return;
  }
  line->order.push_back(id);
  line->held.emplace(id, std::move(*turn));
}

// Runs whatever is ready and returns; run() could block for as long as a call is still waiting in
// line. The restart is needed because an io_context that has run out of work stays stopped.
void Poll(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(Turns, AtMostTheLimitHeldTheRestInArrivalOrder) {
  asio::io_context io;
  Turns turns(2);
  Line line;
  for (int id = 0; id < 5; id++)
    asio::co_spawn(asio::make_strand(io), Take(&turns, core::Context::Background(), id, &line), asio::detached);
  Poll(io);
  // Ids 0 and 1 take the two free places, and 2, 3 and 4 line up behind them.
  EXPECT_EQ(line.order, (std::vector<int>{0, 1}));
  EXPECT_EQ(turns.Held(), 2u);
  EXPECT_EQ(turns.Waiting(), 3u);
  line.held.erase(1);  // the first in line takes over the place
  Poll(io);
  EXPECT_EQ(line.order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(turns.Held(), 2u);
  // Both releases happen before the next Poll, so ids 3 and 4 are granted at once, but their
  // coroutines resume only when polled.
  line.held.erase(0);
  line.held.erase(2);
  Poll(io);
  EXPECT_EQ(line.order, (std::vector<int>{0, 1, 2, 3, 4}));
  line.held.clear();
  EXPECT_EQ(turns.Held(), 0u);
  EXPECT_EQ(turns.Waiting(), 0u);
  EXPECT_TRUE(line.errors.empty());
}

// One place and two waiters: id 0 holds it, id 1 is cancelled while in line, and id 2 must then
// move up and get the place id 1 was ahead for.
TEST(Turns, AnEndedRequestLeavesTheLineWithoutATurn) {
  asio::io_context io;
  Turns turns(1);
  Line line;
  asio::co_spawn(asio::make_strand(io), Take(&turns, core::Context::Background(), 0, &line), asio::detached);
  auto [waiting, cancel_waiting] = core::WithCancel(core::Context::Background());
  asio::co_spawn(asio::make_strand(io), Take(&turns, waiting, 1, &line), asio::detached);
  asio::co_spawn(asio::make_strand(io), Take(&turns, core::Context::Background(), 2, &line), asio::detached);
  Poll(io);
  EXPECT_EQ(turns.Waiting(), 2u);
  cancel_waiting();
  Poll(io);
  EXPECT_EQ(line.errors, (std::vector<std::string>{"context canceled"}));
  EXPECT_EQ(turns.Waiting(), 1u);
  line.held.clear();  // the place goes to the next one still in line
  Poll(io);
  EXPECT_EQ(line.order, (std::vector<int>{0, 2}));
  EXPECT_EQ(turns.Held(), 1u);

  // A request that has ended before it asks gets no turn, even a free one.
  line.held.clear();
  auto [ended, cancel_ended] = core::WithCancel(core::Context::Background());
  cancel_ended();
  asio::co_spawn(asio::make_strand(io), Take(&turns, ended, 3, &line), asio::detached);
  Poll(io);
  EXPECT_EQ(line.errors.size(), 2u);
  EXPECT_EQ(turns.Held(), 0u);
  EXPECT_EQ(turns.Waiting(), 0u);
}

// Many runs on several threads, some of whose requests end while they wait: never more
// than the limit at once, and every turn comes back.
std::atomic<int> in_use{0}, most_in_use{0}, finished{0}, gave_up{0};

// Counts how many runs hold a turn at the same time and records the peak for the test that starts
// them.
asio::awaitable<void> HoldForAWhile(Turns* turns, core::Context ctx) {
  auto turn = co_await turns->Wait(ctx);
  if (turn) {
    int now = ++in_use;
    int most = most_in_use.load();
    // Raises the recorded peak without a lock. A failed exchange reloads `most`, so the loop stops
    // once another thread has stored a value at least as high.
    while (now > most && !most_in_use.compare_exchange_weak(most, now)) {
    }
    asio::steady_timer hold(co_await asio::this_coro::executor, std::chrono::microseconds(200));
    // The short hold gives runs on different threads a chance to overlap; it suspends the
    // coroutine and does not block a thread.
    co_await hold.async_wait(asio::use_awaitable);
    // Lowered while `turn` is still held, since the Turn is destroyed when the coroutine ends. In
    // the other order the next run could be counted before this one was uncounted, and the peak
    // could exceed the limit.
    --in_use;
  } else {
    ++gave_up;
  }
  ++finished;
}

TEST(Turns, ManyRunsOnManyThreads) {
  constexpr int kRuns = 300;
  asio::io_context io;
  Turns turns(3);
  std::vector<core::CancelFunc> cancels;
  for (int i = 0; i < kRuns; i++) {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    // Picks 3, 10, 17 and so on up to 297, which is 43 of the 300 runs.
    if (i % 7 == 3) cancels.push_back(cancel);
    asio::co_spawn(asio::make_strand(io), HoldForAWhile(&turns, ctx), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) threads.emplace_back([&io] { io.run(); });
  // The threads are already running, so cancellation races with the handing out of turns.
  for (auto& cancel : cancels) cancel();
  // Each run returns once no coroutine is left, so a waiter that was never woken would make this
  // join hang.
  for (auto& t : threads) t.join();
  EXPECT_EQ(finished.load(), kRuns);
  EXPECT_LE(most_in_use.load(), 3);
  EXPECT_GE(most_in_use.load(), 1);
  // An upper bound, not an exact count: a cancelled run may already have had its turn.
  EXPECT_LE(gave_up.load(), static_cast<int>(cancels.size()));
  EXPECT_EQ(turns.Held(), 0u);
  EXPECT_EQ(turns.Waiting(), 0u);
}

}  // namespace
}  // namespace networkdiagnostic

namespace networkdiagnostic {
// Declared here so the test can call it; namespace and parameters must match the definition for
// the link to succeed.
std::string FormatErrorList(const std::vector<core::Error>& errors);
namespace {

// Covers the plural for zero and two errors, the singular for one, and the bare tab line of an
// empty list. An error text with a line break is inserted as it is, without further indentation.
TEST(RelayProbe, ErrorListText) {
  EXPECT_EQ(FormatErrorList({}), "0 errors occurred:\n\t\n\n");
  EXPECT_EQ(FormatErrorList({core::Error("failed to dial: empty peer ID")}),
            "1 error occurred:\n\t* failed to dial: empty peer ID\n\n");
  EXPECT_EQ(FormatErrorList({core::Error("a\n  * [x] y"), core::Error("failed to dial: context canceled")}),
            "2 errors occurred:\n\t* a\n  * [x] y\n\t* failed to dial: context canceled\n\n");
}

}  // namespace
}  // namespace networkdiagnostic
