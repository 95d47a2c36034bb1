#pragma once
// Blocking library calls (getaddrinfo, libcurl easy calls, ...) never run on the I/O
// threads: RunBlocking moves one call to a shared pool of threads and resumes the caller
// on its own executor when the call returns, or, in its context-aware form, when the
// caller's context ends first.
//
// The pool grows on demand and shrinks when idle:
//  - A call that finds no idle thread starts a new one, up to `max_threads`; beyond that
//    calls wait in order of arrival for a thread to come free, at most `max_queued` of
//    them: a call that finds the queue full fails at once (QueueFullError), so that a
//    burst of slow calls (thousands of name lookups) delays the others by a bounded time
//    and holds bounded memory.
//  - A call made for a context that has ended before a thread takes it is dropped
//    without running; its caller already has the context's error.
//  - A thread that has found no work for `idle_timeout` exits; an idle process keeps no
//    threads of the pool, and the last one to leave hands the allocator's free memory
//    back to the system (malloc_trim).
//  - The pool is an Asio execution context: boost::asio::post(BlockingPool(), fn) runs
//    `fn` on one of its threads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"

namespace core {

class BlockingThreadPool : public boost::asio::execution_context {
 public:
  struct Options {
    // Enough for every name lookup and HTTPS exchange of a page load's probes at once;
    // the threads mostly wait on the network, not on the CPU.
    std::size_t max_threads = 32;
    // Long enough that the lookups of one page load reuse threads, short enough that an
    // idle service holds none for long.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(10);
    // Calls waiting for a thread. A page load queues a few dozen name lookups and
    // HTTPS exchanges; 32 per thread leaves room for several page loads at once and
    // still bounds the wait a call can find ahead of it and the memory the queue holds.
    std::size_t max_queued = 1024;
  };

  explicit BlockingThreadPool(Options opts);
  // Runs the calls still queued, then waits for every thread of the pool to exit. Do not
  // submit work while the pool is destroyed.
  ~BlockingThreadPool();
  BlockingThreadPool(const BlockingThreadPool&) = delete;
  BlockingThreadPool& operator=(const BlockingThreadPool&) = delete;

  // Queues `job`; it runs once, on a thread of the pool, unless `ctx` has ended by the
  // time a thread takes it (it is then destroyed unrun). Fails at once, queuing nothing,
  // when max_queued calls are already waiting (after those of ended contexts are
  // dropped). Callable from any thread.
  [[nodiscard]] Status Submit(std::move_only_function<void()> job, Context ctx = Context::Background());

  // Threads of the pool that are alive now.
  std::size_t Threads() const;

  // An Asio executor that submits to this pool (never blocking, never runs inline).
  class executor_type {
   public:
    explicit executor_type(BlockingThreadPool& pool) noexcept : pool_(&pool) {}
    BlockingThreadPool& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
    static constexpr boost::asio::execution::blocking_t::never_t query(boost::asio::execution::blocking_t) noexcept {
      return boost::asio::execution::blocking.never;
    }
    // An executor cannot refuse work: what is posted through it is queued beyond
    // max_queued. Only RunBlocking and Submit calls are bounded.
    template <class F>
    void execute(F&& f) const {
      pool_->Post(std::move_only_function<void()>(std::forward<F>(f)));
    }
    friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.pool_ == b.pool_; }
    friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.pool_ != b.pool_; }

   private:
    BlockingThreadPool* pool_;
  };
  executor_type get_executor() noexcept { return executor_type(*this); }

  struct State;

 private:
  void Post(std::move_only_function<void()> job);
  std::shared_ptr<State> state_;
};

// The process-wide pool for blocking calls, with the default options. It lives until the
// process ends; its threads never hold the exit up.
BlockingThreadPool& BlockingPool();

namespace detail {

template <class T>
struct BlockingCallState {
  std::mutex mu;
  std::optional<T> value;
  std::exception_ptr error;
  // One message from each side (the call, the context's end); buffered, so no wake-up is
  // lost whichever comes first. The waiter resumes on its own executor; the channel's
  // executor only anchors the channel's service, so it is the process-wide pool's, which
  // lives as long as the process and starts no thread of its own (Asio's system
  // executor would start its thread pool on first use).
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> chan{
      BlockingPool().get_executor(), 2};
};

// The error of a call that the pool could not queue.
Error QueueFullError(std::size_t waiting);

// Queues `fn` on `pool` for `ctx`; the state receives its value (or exception) and one
// message. When the pool refuses the call, the error is in the result instead.
template <class T, class F>
Result<std::shared_ptr<BlockingCallState<T>>> StartBlocking(BlockingThreadPool& pool, F fn,
                                                            Context ctx = Context::Background()) {
  auto st = std::make_shared<BlockingCallState<T>>();
  auto queued = pool.Submit([st, fn = std::move(fn)]() mutable {
    std::optional<T> v;
    std::exception_ptr e;
    try {
      v.emplace(fn());
    } catch (...) {
      e = std::current_exception();
    }
    {
      std::lock_guard lk(st->mu);
      st->value = std::move(v);
      st->error = e;
    }
    st->chan.try_send(boost::system::error_code{});
  }, std::move(ctx));
  if (!queued) return std::unexpected(queued.error());
  return st;
}

// Waits for the call alone; the caller's cancellation does not cut the wait short.
template <class T>
boost::asio::awaitable<T> AwaitBlocking(std::shared_ptr<BlockingCallState<T>> st) {
  namespace asio = boost::asio;
  co_await st->chan.async_receive(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  std::lock_guard lk(st->mu);
  if (st->error) std::rethrow_exception(st->error);
  co_return std::move(*st->value);
}

// Waits for the call or the end of `ctx` (or a cancellation of the caller's coroutine).
template <class T>
boost::asio::awaitable<Result<T>> AwaitBlockingUntil(Context ctx, std::shared_ptr<BlockingCallState<T>> st) {
  namespace asio = boost::asio;
  auto reg = ctx.OnDone([st] { st->chan.try_send(boost::system::error_code{}); });
  co_await st->chan.async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lk(st->mu);
  if (st->error) std::rethrow_exception(st->error);
  if (st->value) co_return std::move(*st->value);
  co_return std::unexpected(ctx.Err().value_or(ErrCanceled()));
}

// The answer of a call the pool refused.
template <class T>
boost::asio::awaitable<Result<T>> Refused(Error e) {
  co_return std::unexpected(std::move(e));
}

}  // namespace detail

// Runs `fn` on BlockingPool() and gives its result. A cancellation of the caller's
// coroutine does not end the wait: the call always completes first. `fn` returns a
// Result or Status: a call the pool cannot queue gives its error (QueueFullError) as
// that result, without running.
//
// Neither form is a coroutine itself: the call is queued when the function is called,
// not when its awaitable is first awaited, so `fn` runs even when the awaitable is never
// awaited (its result is then dropped). `fn` is moved onto a pool thread; what it refers
// to must outlive the call, which for the form with `ctx` can be longer than the wait.
//
template <class F>
auto RunBlocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  static_assert(std::is_constructible_v<T, std::unexpected<Error>>,
                "a blocking call returns a Result or Status, which can carry a refusal of the pool");
  auto st = detail::StartBlocking<T>(BlockingPool(), std::move(fn));
  if (!st) {
    auto refused = std::make_shared<detail::BlockingCallState<T>>();
    refused->value.emplace(std::unexpected(st.error()));
    refused->chan.try_send(boost::system::error_code{});
    return detail::AwaitBlocking<T>(std::move(refused));
  }
  return detail::AwaitBlocking<T>(std::move(*st));
}

// Runs `fn` on BlockingPool() and waits for it or for the end of `ctx`, whichever comes
// first; then the error is ctx.Err() (context canceled when only the caller's coroutine
// was cancelled). A blocking call cannot be interrupted: when the wait ends first, the
// call runs on and its result is dropped. Nothing is started when `ctx` has ended, and a
// call still queued when `ctx` ends never starts. A call the pool cannot queue gives
// QueueFullError at once.
template <class F>
auto RunBlocking(Context ctx, F fn) -> boost::asio::awaitable<Result<std::invoke_result_t<F&>>> {
  using T = std::invoke_result_t<F&>;
  std::shared_ptr<detail::BlockingCallState<T>> st;
  if (ctx.Done()) {
    st = std::make_shared<detail::BlockingCallState<T>>();
  } else {
    auto started = detail::StartBlocking<T>(BlockingPool(), std::move(fn), ctx);
    if (!started) return detail::Refused<T>(started.error());
    st = std::move(*started);
  }
  return detail::AwaitBlockingUntil<T>(std::move(ctx), std::move(st));
}

}  // namespace core
