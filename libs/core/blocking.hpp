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

template <class F>
auto RunBlocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::co_spawn(
      BlockingPool(), [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return fn(); },
      boost::asio::use_awaitable);
}

}  // namespace core
