#pragma once
// A wake-up call for coroutines: a waiter suspends until the next Notify, until a time,
// or until its context ends. This is the one way the code waits for "something changed"
// (a stream got data, a task left a group, a connection was identified); the waiter then
// looks at what it waits for and waits again if it is not there yet.
//
// Contracts:
//  - Notify and the waits run on the signal's executor (a strand, or an io_context run by
//    one thread); from another thread, post the Notify there.
//  - Notify wakes every coroutine waiting at that moment. A Notify while no one waits is
//    not kept: a waiter checks its condition and starts its wait in one handler on the
//    executor, so a change made on the executor after the check wakes it.
//  - A waiter may also wake with nothing changed (a WaitUntil of another waiter moves the
//    one timer underneath); waiters always check again after waking.
//  - Wait(ctx) and WaitUntil(t, ctx) return false when ctx ended (also when it had ended
//    before the call), true otherwise. A context that never ends (Background) costs no
//    registration.
//  - Destroying the signal wakes its waiters, which must not touch it afterwards; no
//    WaitUntil with a time may be waiting then (it puts the timer back when it wakes).
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/asio.hpp"
#include "core/context.hpp"

namespace core {

class Signal {
  static auto Tuple() { return boost::asio::as_tuple(boost::asio::use_awaitable); }

 public:
  explicit Signal(boost::asio::any_io_executor ex) : timer_(ex, Forever()) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Wakes every current waiter.
  void Notify() { timer_.cancel(); }

  // Until the next Notify.
  boost::asio::awaitable<void> Wait() { co_await timer_.async_wait(Tuple()); }

  // Until the next Notify or the end of ctx; false when ctx ended.
  boost::asio::awaitable<bool> Wait(Context ctx) { co_return co_await WaitUntil(Forever(), std::move(ctx)); }

  // Until the next Notify, `until`, or the end of ctx; false when ctx ended.
  boost::asio::awaitable<bool> WaitUntil(Clock::time_point until, Context ctx = Context::Background()) {
    if (until != Forever()) timer_.expires_at(until);
    if (ctx.State() == Context::Background().State()) {  // never ends: no cancellation hook
      co_await timer_.async_wait(Tuple());
    } else if (!ctx.Err()) {
      ContextCancellation cc(ctx, timer_.get_executor());
      co_await timer_.async_wait(cc.Bind(Tuple()));
    }
    // Back to never expiring, so that the next wait waits for a Notify.
    if (until != Forever()) timer_.expires_at(Forever());
    co_return !ctx.Err();
  }

 private:
  static constexpr Clock::time_point Forever() { return Clock::time_point::max(); }

  boost::asio::steady_timer timer_;  // never expires (but during a WaitUntil); cancelled to wake the waiters
};

}  // namespace core
