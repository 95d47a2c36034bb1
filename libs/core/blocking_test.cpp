// The blocking-call pool and RunBlocking: threads come on demand up to the bound, leave
// when idle, and a caller's context ends its wait without waiting for the call.
#include "core/blocking.hpp"

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace core {
namespace {

// Threads of this process, from /proc/self/task.
std::size_t ProcessThreads() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

// Polls `done` every 10 ms for at most `limit`; true once it holds.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Jobs that hold their thread until the gate opens.
class Gate {
 public:
  void Pass() {
    std::unique_lock lk(mu_);
    ++inside_;
    max_inside_ = std::max(max_inside_, inside_);
    cv_.wait(lk, [&] { return open_; });
    --inside_;
    ++passed_;
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Inside() {
    std::lock_guard lk(mu_);
    return inside_;
  }
  int MaxInside() {
    std::lock_guard lk(mu_);
    return max_inside_;
  }
  int Passed() {
    std::lock_guard lk(mu_);
    return passed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int inside_ = 0, max_inside_ = 0, passed_ = 0;
};

TEST(BlockingPool, GrowsToItsBoundAndShrinksWhenIdle) {
  // ThreadSanitizer's runtime starts a helper thread of its own with the process's first
  // thread: let that happen before counting, so only the pool's threads are measured.
  std::thread([] {}).join();
  const std::size_t before = ProcessThreads();
  Gate gate;
  {
    BlockingThreadPool pool({.max_threads = 4, .idle_timeout = 200ms});
    EXPECT_EQ(pool.Threads(), 0u) << "no thread before the first call";
    for (int i = 0; i < 10; i++) asio::post(pool, [&] { gate.Pass(); });
    ASSERT_TRUE(Eventually([&] { return gate.Inside() == 4; }));
    EXPECT_EQ(pool.Threads(), 4u);
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return gate.Passed() == 10; })) << "queued calls run once threads come free";
    EXPECT_EQ(gate.MaxInside(), 4) << "never more threads than the bound";
    // Idle threads leave on their own, while the pool lives on.
    ASSERT_TRUE(Eventually([&] { return pool.Threads() == 0; }));
    EXPECT_TRUE(Eventually([&] { return ProcessThreads() <= before; })) << ProcessThreads() << " > " << before;
    // And come back when needed.
    std::atomic<bool> ran{false};
    asio::post(pool, [&] { ran = true; });
    EXPECT_TRUE(Eventually([&] { return ran.load(); }));
  }
}

TEST(BlockingPool, DestructionRunsQueuedCallsAndWaitsForThem) {
  std::atomic<int> ran{0};
  {
    BlockingThreadPool pool({.max_threads = 2, .idle_timeout = 1h});
    for (int i = 0; i < 20; i++)
      pool.Submit([&] {
        std::this_thread::sleep_for(1ms);
        ran++;
      });
  }
  EXPECT_EQ(ran.load(), 20);
}

TEST(RunBlocking, ContextEndsTheWaitNotTheCall) {
  asio::io_context io;
  Gate gate;
  std::atomic<bool> finished{false};
  // The context ends from inside the call, so the call has surely started: a deadline
  // could pass while the call still waits in the pool's queue (a loaded machine), and a
  // call whose context ended before it started is never run at all.
  auto cancellable = WithCancel(Context::Background());
  Context ctx = cancellable.first;
  CancelFunc end = cancellable.second;
  std::optional<Result<int>> got;
  std::function<int()> call = [&] {
    end();
    gate.Pass();
    finished = true;
    return 7;
  };
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await RunBlocking(ctx, std::move(call)); }, asio::detached);
  io.run();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(got->error().Is(ErrCanceled()));
  EXPECT_FALSE(finished.load()) << "the wait ended while the call still ran";
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return finished.load(); }));
}

TEST(RunBlocking, GivesTheValueOrStartsNothingForAnEndedContext) {
  asio::io_context io;
  auto cancelled = WithCancel(Context::Background());
  Context ended = cancelled.first;
  Context background = Context::Background();
  cancelled.second();
  std::atomic<int> calls{0};
  std::optional<Result<int>> live, dead;
  std::function<int()> call = [&] { return ++calls; };
  std::function<int()> call2 = call;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        live = co_await RunBlocking(background, std::move(call));
        dead = co_await RunBlocking(ended, std::move(call2));
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(live && *live);
  EXPECT_EQ(**live, 1);
  ASSERT_TRUE(dead && !*dead);
  EXPECT_EQ(dead->error().Text(), "context canceled");
  EXPECT_EQ(calls.load(), 1);
}

asio::awaitable<void> TwoBlockingCalls(std::optional<int>* plain, std::optional<Result<int>>* with_context) {
  *plain = co_await RunBlocking([] { return 1; });
  *with_context = co_await RunBlocking(Context::Background(), [] { return 2; });
}

// Blocking calls add the pool's threads and no others: the wait for a call must not bring
// up a thread pool of Asio's (its system executor starts two threads per core).
TEST(RunBlocking, StartsNoThreadsBesidesThePools) {
  // ThreadSanitizer's runtime starts a thread of its own with the process's first thread:
  // one thread started and joined first keeps it out of the count.
  std::thread([] {}).join();
  const std::size_t others = ProcessThreads() - BlockingPool().Threads();
  asio::io_context io;
  std::optional<int> plain;
  std::optional<Result<int>> with_context;
  asio::co_spawn(io, TwoBlockingCalls(&plain, &with_context), asio::detached);
  io.run();
  EXPECT_EQ(plain, 1);
  ASSERT_TRUE(with_context && *with_context);
  EXPECT_EQ(**with_context, 2);
  EXPECT_GE(BlockingPool().Threads(), 1u);
  // A thread of an earlier test's pool may still be on its way out.
  EXPECT_TRUE(Eventually([&] { return ProcessThreads() - BlockingPool().Threads() <= others; }))
      << ProcessThreads() << " threads, " << BlockingPool().Threads() << " of the pool, " << others << " before";
}

}  // namespace
}  // namespace core
