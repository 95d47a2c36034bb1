#pragma once
// Bridges a Context to Asio's per-operation cancellation.
//
// Usage, inside a coroutine that runs on a strand (or any executor that runs one handler
// at a time for this coroutine):
//
//   core::ContextCancellation cc(ctx, co_await asio::this_coro::executor);
//   auto [ec] = co_await sock.async_connect(ep, cc.Bind(asio::as_tuple(asio::use_awaitable)));
//
// When the context ends, a terminal cancellation is emitted on the coroutine's executor,
// which aborts the bound operation that is pending then (it completes with
// operation_aborted). Bind one operation at a time per object; check ctx.Err() between
// operations, since an end that falls between two operations aborts none of them.
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "core/context.hpp"

namespace core {

class ContextCancellation {
 public:
  ContextCancellation(const Context& ctx, boost::asio::any_io_executor ex) : shared_(std::make_shared<Shared>()) {
    reg_ = ctx.OnDone([sh = shared_, ex] {
      boost::asio::post(ex, [sh] {
        if (sh->alive) sh->signal.emit(boost::asio::cancellation_type::all);
      });
    });
  }
  ContextCancellation(const ContextCancellation&) = delete;
  ContextCancellation& operator=(const ContextCancellation&) = delete;
  ~ContextCancellation() {
    reg_.Reset();
    shared_->alive = false;
  }

  boost::asio::cancellation_slot Slot() { return shared_->signal.slot(); }

  template <class Token>
  auto Bind(Token&& token) {
    return boost::asio::bind_cancellation_slot(Slot(), std::forward<Token>(token));
  }

 private:
  struct Shared {
    boost::asio::cancellation_signal signal;
    bool alive = true;  // touched only on the coroutine's executor
  };
  std::shared_ptr<Shared> shared_;
  Registration reg_;
};

}  // namespace core
