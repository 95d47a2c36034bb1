#pragma once
// Waiting for a set of coroutines: a TaskGroup counts the tasks started through it (and
// callers that enter it), and Wait returns once none is left.
//
// Contracts:
//  - Tasks may run on any executor (a strand of their own, say) and end on any thread;
//    the count is atomic.
//  - Wait runs on the group's executor, which must run one handler at a time (a strand
//    or a single-threaded io_context). Waiting while the count is zero returns at once;
//    the group may be reused after a wait.
//  - A task's exception ends that task only; it is not reported (tasks report through
//    their own results).
//  - Keep the group in a std::shared_ptr (Make): tasks hold it until they end.
#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core {

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  static std::shared_ptr<TaskGroup> Make(boost::asio::any_io_executor ex) {
    return std::shared_ptr<TaskGroup>(new TaskGroup(std::move(ex)));
  }

  // Starts `task` on the group's executor.
  void Spawn(boost::asio::awaitable<void> task) { Spawn(ex_, std::move(task)); }
  // Starts `task` on `ex`.
  void Spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task) {
    count_.fetch_add(1, std::memory_order_relaxed);
    boost::asio::co_spawn(std::move(ex), std::move(task),
                          [self = shared_from_this()](std::exception_ptr) { self->Leave(); });
  }

  // Counts the caller as a task while the returned token lives (for work that runs on a
  // caller's coroutine).
  class Hold {
   public:
    explicit Hold(std::shared_ptr<TaskGroup> g) : g_(std::move(g)) { g_->count_.fetch_add(1, std::memory_order_relaxed); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { g_->Leave(); }

   private:
    std::shared_ptr<TaskGroup> g_;
  };
  Hold Enter() { return Hold(shared_from_this()); }

  std::size_t Count() const { return count_.load(std::memory_order_acquire); }

  // Returns once no task of the group runs. Call on the group's executor.
  boost::asio::awaitable<void> Wait() {
    // The check and the start of the wait happen in one handler on the executor; the
    // wake-up that Leave posts there runs after either, so none is lost.
    while (count_.load(std::memory_order_acquire) > 0)
      co_await idle_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  explicit TaskGroup(boost::asio::any_io_executor ex) : ex_(ex), idle_(ex) {
    idle_.expires_at(boost::asio::steady_timer::time_point::max());
  }

  void Leave() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      boost::asio::post(ex_, [self = shared_from_this()] { self->idle_.cancel(); });
  }

  boost::asio::any_io_executor ex_;
  boost::asio::steady_timer idle_;  // never expires; cancelled to wake the waiter
  std::atomic<std::size_t> count_{0};
};

}  // namespace core
