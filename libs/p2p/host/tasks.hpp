#pragma once
// A group of coroutines on one strand that can be waited for: the host spawns every task
// it runs through one group, and Close waits until the group is empty, so nothing of a
// host outlives its Close.
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace p2p {

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  explicit TaskGroup(boost::asio::any_io_executor ex) : ex_(ex), idle_(ex) {
    idle_.expires_at(boost::asio::steady_timer::time_point::max());
  }

  // Starts `task` on the group's executor. Call on that executor.
  void Spawn(boost::asio::awaitable<void> task) {
    ++count_;
    boost::asio::co_spawn(ex_, std::move(task), [self = shared_from_this()](std::exception_ptr) {
      if (--self->count_ == 0) self->idle_.cancel();
    });
  }

  std::size_t Count() const { return count_; }

  // Counts the caller as a task of the group while the returned token lives (for
  // operations that run on a caller's coroutine). Create and drop it on the executor.
  class Hold {
   public:
    explicit Hold(std::shared_ptr<TaskGroup> g) : g_(std::move(g)) { ++g_->count_; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (--g_->count_ == 0) g_->idle_.cancel();
    }

   private:
    std::shared_ptr<TaskGroup> g_;
  };
  Hold Enter() { return Hold(shared_from_this()); }

  // Returns once no task of the group runs. Call on the group's executor.
  boost::asio::awaitable<void> WaitIdle() {
    while (count_ > 0) {
      co_await idle_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return;
  }

 private:
  boost::asio::any_io_executor ex_;
  boost::asio::steady_timer idle_;
  std::size_t count_ = 0;
};

}  // namespace p2p
