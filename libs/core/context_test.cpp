#include "core/context.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/asio.hpp"
#include "core/blocking.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace core {
namespace {

TEST(Error, WrapKeepsTextAndChain) {
  Error inner = Error::Wrap("dial", ErrCanceled());
  Error outer = Error::Wrap("failed to dial", inner);
  EXPECT_EQ(outer.Text(), "failed to dial: dial: context canceled");
  EXPECT_TRUE(outer.Is(ErrCanceled()));
  EXPECT_FALSE(outer.Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(Error("context canceled").Is(ErrCanceled())) << "identity, not text, decides";
}

TEST(Context, CancelIsIdempotentAcrossThreads) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> fired{0};
  auto reg = ctx.OnDone([&] { fired++; });
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) ts.emplace_back([c = cancel] { c(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(fired.load(), 1);
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->Text(), "context canceled");
  // A callback registered after the end runs at once.
  int late = 0;
  auto reg2 = ctx.OnDone([&] { late++; });
  EXPECT_EQ(late, 1);
}

TEST(Context, ChildEndsWithParentButNotTheOtherWay) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  auto [sibling, cancel_sibling] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel_parent();
  ASSERT_TRUE(sibling.Done());
  EXPECT_EQ(sibling.Err()->Text(), "context canceled");
}

TEST(Context, DeadlineFiresAndIsInherited) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  CancelGuard g(cancel);
  auto [child, cc] = WithTimeout(ctx, 1h);  // later deadline: the parent's one holds
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  auto start = Clock::now();
  while (!child.Done() && Clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded()));
  auto [past, pc] = WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(past.Done());
}

// Deadlines armed in any order fire in the order of their times, an earlier one armed
// while the service sleeps towards a later one still fires on time, and a context
// cancelled first never reports its deadline.
TEST(Context, DeadlinesFireInTimeOrderAndCancelledOnesNever) {
  std::mutex mu;
  std::vector<int> fired;
  std::vector<Registration> regs;
  std::vector<CancelFunc> cancels;
  std::vector<Context> ctxs;
  const auto base = Clock::now();
  // (deadline from now, cancelled before it): armed latest first.
  const std::pair<std::chrono::milliseconds, bool> cases[] = {
      {500ms, false}, {400ms, true}, {250ms, false}, {100ms, false}, {350ms, true}, {50ms, false}};
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    auto [ctx, cancel] = WithDeadline(Context::Background(), base + cases[i].first);
    regs.push_back(ctx.OnDone([&mu, &fired, i, ctx] {
      if (ctx.Err()->Is(ErrDeadlineExceeded())) {
        std::lock_guard lk(mu);
        fired.push_back(i);
      }
    }));
    ctxs.push_back(ctx);
    cancels.push_back(cancel);
  }
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
    if (cases[i].second) cancels[i]();
  const auto start = Clock::now();
  while (!ctxs[0].Done() && Clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(ctxs[0].Done());
  std::lock_guard lk(mu);
  EXPECT_EQ(fired, (std::vector<int>{5, 3, 2, 0}));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(ctxs[i].Err()->Is(ErrDeadlineExceeded()), !cases[i].second) << i;
}

// A registration reset on one thread while the context ends on another: once Reset has
// returned, the callback has finished (and nothing of it is held), so the caller may
// destroy what the callback uses (an io_context whose executor it posts to).
TEST(Context, ResetWaitsForACallbackRunningOnAnotherThread) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::atomic<bool> started{false}, finished{false};
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  core::Registration reg = ctx.OnDone([&, held = std::move(held)] {
    started = true;
    std::this_thread::sleep_for(100ms);  // a slow callback widens the window
    finished = true;
  });
  std::thread ender([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  reg.Reset();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(watch.expired());  // the callback's captures are gone too
  ender.join();

  // Reset from inside a callback on the ending thread itself must not wait for itself.
  auto [ctx2, cancel2] = core::WithCancel(core::Context::Background());
  core::Registration self;
  bool ran = false;
  core::Registration outer = ctx2.OnDone([&] {
    self.Reset();
    ran = true;
  });
  self = ctx2.OnDone([] {});
  cancel2();
  EXPECT_TRUE(ran);
}

TEST(Context, MetadataKeysCompareInLowerCase) {
  auto ctx = Context::Background().WithIncomingMetadata(Metadata{{"Accept-Language", {"zh", "en"}}});
  ASSERT_NE(ctx.IncomingMetadata(), nullptr);
  EXPECT_EQ(ctx.IncomingMetadata()->Get("accept-language").size(), 2u);
  EXPECT_EQ(ctx.IncomingMetadata()->Get("ACCEPT-LANGUAGE").front(), "zh");
  auto [child, cancel] = WithCancel(ctx);
  EXPECT_EQ(child.IncomingMetadata(), ctx.IncomingMetadata());
  EXPECT_EQ(Context::Background().IncomingMetadata(), nullptr);
}

TEST(Context, CancellationAbortsPendingAsioWait) {
  asio::io_context io;
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool aborted = false;
  asio::co_spawn(
      asio::make_strand(io),
      [&, ctx = ctx]() -> asio::awaitable<void> {
        ContextCancellation cc(ctx, co_await asio::this_coro::executor);
        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
        auto [ec] = co_await t.async_wait(cc.Bind(asio::as_tuple(asio::use_awaitable)));
        aborted = ec == asio::error::operation_aborted;
      },
      asio::detached);
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  io.run_for(5s);
  canceller.join();
  EXPECT_TRUE(aborted);
}

TEST(Blocking, RunsOffTheCallerAndResumes) {
  asio::io_context io;
  std::thread::id caller, worker;
  int result = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        caller = std::this_thread::get_id();
        auto r = co_await RunBlocking([&] {
          worker = std::this_thread::get_id();
          return Result<int>(42);
        });
        result = r.value_or(0);
        EXPECT_EQ(std::this_thread::get_id(), caller);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(result, 42);
  EXPECT_NE(caller, worker);
}

}  // namespace
}  // namespace core
