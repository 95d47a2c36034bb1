// The blocking-call pool and RunBlocking: threads come on demand up to the bound, leave
// when idle, and a caller's context ends its wait without waiting for the call.
#include "core/blocking.hpp"

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Opens the gate when a test ends, also on a failed assertion: threads held in it would
// keep a pool's destructor waiting.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.Open(); }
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
      (void)pool.Submit([&] {
        std::this_thread::sleep_for(1ms);
        ran++;
      });
  }
  EXPECT_EQ(ran.load(), 20);
}

// Calls beyond the threads wait in a queue of max_queued; one more fails at once, with
// nothing queued, and the queue takes calls again once it has room.
TEST(BlockingPool, FullQueueRefusesACallAtOnce) {
  Gate gate;
  std::atomic<int> ran{0};
  BlockingThreadPool pool({.max_threads = 1, .idle_timeout = 1h, .max_queued = 3});
  OpenOnExit open{gate};
  ASSERT_TRUE(pool.Submit([&] { gate.Pass(); }));
  ASSERT_TRUE(Eventually([&] { return gate.Inside() == 1; }));
  for (int i = 0; i < 3; i++) ASSERT_TRUE(pool.Submit([&] { ran++; })) << i;
  auto refused = pool.Submit([&] { ran += 100; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "blocking pool: 3 calls already waiting");
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return ran.load() == 3; }));
  EXPECT_TRUE(pool.Submit([&] { ran++; }));
  EXPECT_TRUE(Eventually([&] { return ran.load() == 4; }));
}

// A call whose context ends while it waits for a thread is dropped unrun, and a full
// queue first makes room from such calls; calls of live contexts keep their order.
TEST(BlockingPool, CallsOfEndedContextsNeverRun) {
  Gate gate;
  std::mutex mu;
  std::vector<std::string> ran;
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard lk(mu);
      ran.push_back(name);
    };
  };
  BlockingThreadPool pool({.max_threads = 1, .idle_timeout = 1h, .max_queued = 3});
  OpenOnExit open{gate};
  ASSERT_TRUE(pool.Submit([&] { gate.Pass(); }));
  ASSERT_TRUE(Eventually([&] { return gate.Inside() == 1; }));
  auto [gone, end] = WithCancel(Context::Background());
  auto [live, keep] = WithCancel(Context::Background());
  ASSERT_TRUE(pool.Submit(record("stale 1"), gone));
  ASSERT_TRUE(pool.Submit(record("live 1"), live));
  ASSERT_TRUE(pool.Submit(record("stale 2"), gone));
  end();
  // The queue is full, of which two calls are stale: they make room for two more.
  ASSERT_TRUE(pool.Submit(record("live 2")));
  ASSERT_TRUE(pool.Submit(record("live 3"), live));
  EXPECT_FALSE(pool.Submit(record("refused")));
  gate.Open();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return ran.size() >= 3;
  }));
  // One more call runs after all of them: nothing else was left to run before it.
  std::atomic<bool> last{false};
  ASSERT_TRUE(pool.Submit([&] { last = true; }));
  ASSERT_TRUE(Eventually([&] { return last.load(); }));
  std::lock_guard lk(mu);
  EXPECT_EQ(ran, (std::vector<std::string>{"live 1", "live 2", "live 3"}));
  keep();
}

// Through RunBlocking on the process's pool: a call queued behind busy threads whose
// caller's context ends gives the caller the context's error and never runs.
TEST(RunBlocking, CallQueuedWhenItsContextEndsNeverRuns) {
  // Shared with the jobs: the process's pool outlives the test.
  auto held = std::make_shared<Gate>();
  Gate& gate = *held;
  OpenOnExit open{gate};
  const int threads = static_cast<int>(BlockingThreadPool::Options{}.max_threads);
  for (int i = 0; i < threads; i++) ASSERT_TRUE(BlockingPool().Submit([held] { held->Pass(); }));
  ASSERT_TRUE(Eventually([&] { return gate.Inside() == threads; }));
  asio::io_context io;
  auto [ctx, end] = WithCancel(Context::Background());
  auto ran = std::make_shared<std::atomic<bool>>(false);
  std::optional<Result<int>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await RunBlocking(ctx, [ran] {
          *ran = true;
          return 1;
        });
      },
      asio::detached);
  io.run_for(50ms);  // the call is queued and its caller waits
  ASSERT_FALSE(got.has_value());
  end();
  io.restart();
  io.run();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().Text(), "context canceled");
  gate.Open();
  // As many calls as threads after it: once they all ran, it was taken before them.
  auto after = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < threads; i++) ASSERT_TRUE(BlockingPool().Submit([after] { ++*after; }));
  ASSERT_TRUE(Eventually([&] { return after->load() == threads; }));
  EXPECT_FALSE(ran->load());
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

asio::awaitable<void> TwoBlockingCalls(std::optional<Result<int>>* plain, std::optional<Result<int>>* with_context) {
  *plain = co_await RunBlocking([] { return Result<int>(1); });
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
  std::optional<Result<int>> plain;
  std::optional<Result<int>> with_context;
  asio::co_spawn(io, TwoBlockingCalls(&plain, &with_context), asio::detached);
  io.run();
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ(**plain, 1);
  ASSERT_TRUE(with_context && *with_context);
  EXPECT_EQ(**with_context, 2);
  EXPECT_GE(BlockingPool().Threads(), 1u);
  // A thread of an earlier test's pool may still be on its way out.
  EXPECT_TRUE(Eventually([&] { return ProcessThreads() - BlockingPool().Threads() <= others; }))
      << ProcessThreads() << " threads, " << BlockingPool().Threads() << " of the pool, " << others << " before";
}

}  // namespace
}  // namespace core
