// Signal: a Notify wakes every waiter; a context's end wakes only its own waiter, with
// false; a timed wait ends at its time or on a Notify, and leaves the signal waiting for
// the next Notify again.
#include "core/signal.hpp"

#include <chrono>
#include <exception>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace core {
namespace {

// Runs `body` on a one-thread io_context to its end; a failed EXPECT inside counts.
template <class F>
void RunOnOneThread(F body) {
  asio::io_context io;
  std::exception_ptr failed;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) { failed = e; });
  io.run();
  if (failed) std::rethrow_exception(failed);
}

TEST(Signal, NotifyWakesEveryWaiter) {
  RunOnOneThread([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Signal s(ex);
    auto [live, cancel] = WithCancel(Context::Background());
    CancelGuard guard(cancel);
    int woken = 0;
    std::vector<bool> results;
    auto count = [&](asio::awaitable<bool> w) -> asio::awaitable<void> {
      results.push_back(co_await std::move(w));
      ++woken;
    };
    auto plain = [&]() -> asio::awaitable<void> {
      co_await s.Wait();
      ++woken;
    };
    asio::co_spawn(ex, plain(), asio::detached);
    asio::co_spawn(ex, count(s.Wait(live)), asio::detached);
    asio::co_spawn(ex, count(s.Wait(Context::Background())), asio::detached);
    // Let all three start waiting, then wake them with one Notify.
    for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(woken, 0);
    s.Notify();
    // A bounded number of turns of the executor, in case a waiter never wakes.
    for (int i = 0; i < 100 && woken < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(woken, 3);
    EXPECT_EQ(results, (std::vector<bool>{true, true}));
  });
}

TEST(Signal, ContextEndWakesItsWaiterWithFalse) {
  RunOnOneThread([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Signal s(ex);
    // Ending while waiting (no Notify ever comes): false, soon after the end.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
    auto start = Clock::now();
    EXPECT_FALSE(co_await s.Wait(ctx));
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_FALSE(co_await s.WaitUntil(Clock::now() + 1h, ctx));  // ended before the call
    cancel();
  });
}

TEST(Signal, TimedWaitEndsThenTheSignalWaitsForNotifyAgain) {
  RunOnOneThread([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Signal s(ex);
    auto start = Clock::now();
    EXPECT_TRUE(co_await s.WaitUntil(start + 20ms));
    EXPECT_GE(Clock::now() - start, 20ms);
    // The timer is back to never expiring: a wait now ends only with its context.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
    EXPECT_FALSE(co_await s.Wait(ctx));
    // A Notify while no one waits is not kept either.
    s.Notify();
    auto [ctx2, cancel2] = WithTimeout(Context::Background(), 50ms);
    EXPECT_FALSE(co_await s.Wait(ctx2));
    // A Notify ends a timed wait long before its time.
    auto notify_later = [&s, ex]() -> asio::awaitable<void> {
      co_await asio::post(ex, asio::use_awaitable);  // after the wait below has started
      s.Notify();
    };
    asio::co_spawn(ex, notify_later(), asio::detached);
    auto notified = Clock::now();
    EXPECT_TRUE(co_await s.WaitUntil(notified + 1h));
    EXPECT_LT(Clock::now() - notified, 5s);
    cancel();
    cancel2();
  });
}

}  // namespace
}  // namespace core
