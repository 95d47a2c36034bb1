#pragma once
// Blocking library calls (getaddrinfo, libcurl easy calls, ...) never run on the I/O
// threads: RunBlocking moves one call to a shared pool and resumes the caller on its own
// executor when it returns.
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core {

// The process-wide pool for blocking calls. Sized generously: its threads mostly wait on
// the network, not on the CPU.
boost::asio::thread_pool& BlockingPool();

namespace detail {
template <class F>
struct BlockingCall {
  F fn;
  boost::asio::awaitable<std::invoke_result_t<F>> operator()() { co_return fn(); }
};
}  // namespace detail

// Not a coroutine itself: GCC 12 miscompiles an init-capture that moves a coroutine's
// by-value parameter (both end up owning the same buffers: a double free for any
// callable that captures a std::string). Callers, for the same compiler: pass a named
// callable (std::move(fn)), not a lambda written inside the co_await expression, whose
// captures GCC 12 may destroy twice.
template <class F>
auto RunBlocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  return boost::asio::co_spawn(BlockingPool(), detail::BlockingCall<F>{std::move(fn)}, boost::asio::use_awaitable);
}

}  // namespace core
