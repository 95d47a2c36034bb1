// TaskGroup: Wait returns only after every task (on any thread) and every holder ended.
#include "core/tasks.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace core {
namespace {

// Sleeps on its own strand for `ms`, then counts itself done.
asio::awaitable<void> Nap(int ms, std::atomic<int>* done) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  done->fetch_add(1);
}

asio::awaitable<void> Fail() {
  co_await asio::this_coro::executor;
  throw std::runtime_error("task failed");
}

// The waiter: checks that every task ended by the time Wait returns, twice over (the
// group is reused), and once with no task at all.
asio::awaitable<void> Waiter(asio::io_context* io, std::atomic<int>* done, bool* ok) {
  auto group = TaskGroup::Make(co_await asio::this_coro::executor);
  co_await group->Wait();  // empty: returns at once
  for (int round = 1; round <= 2; round++) {
    for (int i = 0; i < 20; i++) group->Spawn(asio::make_strand(*io), Nap(i % 5, done));
    group->Spawn(asio::make_strand(*io), Fail());
    {
      auto hold = group->Enter();
      EXPECT_GE(group->Count(), 1u) << "the holder counts";
    }
    co_await group->Wait();
    EXPECT_EQ(group->Count(), 0u);
    EXPECT_EQ(done->load(), 20 * round);
  }
  *ok = true;
}

TEST(TaskGroup, WaitReturnsAfterEveryTaskOnAnyThread) {
  asio::io_context io;
  std::atomic<int> done{0};
  bool ok = false;
  asio::co_spawn(asio::make_strand(io), Waiter(&io, &done, &ok), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(done.load(), 40);
}

}  // namespace
}  // namespace core
