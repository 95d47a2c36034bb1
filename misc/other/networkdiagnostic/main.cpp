// The network diagnostics service: serves the page and the probe API on 127.0.0.1:8000
// until the listener fails (exit status 1) or SIGTERM or SIGINT stops it (exit status 0).
// No arguments, no configuration file.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "api.hpp"
#include "core/stdlog.hpp"
#include "server.hpp"
#include "uifs.hpp"

namespace asio = boost::asio;

namespace {

// Every connection and every peer-to-peer attempt of a probe holds descriptors; use all
// the system allows. Returns the limit in force afterwards.
std::size_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(lim.rlim_cur);
}

// glibc gives each thread that allocates an arena of its own, up to eight per core, and
// keeps what an arena once held. The blocking pool's threads come and go (up to 32), so
// each new one may start another arena and private memory creeps up with every burst of
// lookups (measured in the lab soak: +0.7 to +1.5 MB over 9,000 probe runs, none of it in
// use). As many arenas as I/O threads keep allocation uncontended on those threads and
// memory flat (+0.1 MB over the same runs). MALLOC_ARENA_MAX in the environment still
// decides when set.
void BoundMallocArenas(unsigned io_threads) {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  mallopt(M_ARENA_MAX, static_cast<int>(io_threads));
}

#ifdef ND_TEST_HOOKS
// Test builds only: ND_TEST_SERVER_LIMITS="idle_ms=200,request_ms=200,write_ms=200,
// connections=100" (any of them) shortens the server's bounds, so that the lab's load
// tests need not wait out the real ones. Release builds have no such variable.
void ApplyTestLimits(server::Limits& limits) {
  const char* env = std::getenv("ND_TEST_SERVER_LIMITS");
  if (!env) return;
  std::string_view rest = env;
  while (!rest.empty()) {
    std::string_view item = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), item.size() + 1));
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = item.substr(0, eq);
    std::size_t value = 0;
    std::from_chars(item.data() + eq + 1, item.data() + item.size(), value);
    if (key == "idle_ms") limits.idle = std::chrono::milliseconds(value);
    if (key == "request_ms") limits.request = std::chrono::milliseconds(value);
    if (key == "write_ms") limits.write = std::chrono::milliseconds(value);
    if (key == "connections") limits.connections = value;
  }
}
#endif

}  // namespace

int main() {
  // One I/O thread, chosen by measurement (tests/bench/http_threads.py: /list-api under
  // wrk, 64 connections, one and two threads and nginx with one worker each in a namespace
  // of its own, 16 interleaved rounds of 5 s on a 2-core machine). Against one thread, two
  // used 1.08x the CPU per request (range 0.92-1.28) and answered 0.94x the requests per
  // second (0.36-2.07) with the same p99 (1.00x, 0.34-3.40). A second thread only adds
  // hand-offs between cores: every connection's work is short, and what blocks runs on the
  // blocking pool (core/blocking.hpp), not here. Connections keep their strands, so that
  // more threads (ND_TEST_IO_THREADS in test builds) stay correct.
  unsigned threads = 1;
#ifdef ND_TEST_HOOKS
  // Test builds only: ND_TEST_IO_THREADS=N runs N I/O threads, for the benchmarks that
  // compare thread counts.
  if (const char* n = std::getenv("ND_TEST_IO_THREADS")) threads = std::max(1, std::atoi(n));
#endif
  // The blocking pool's threads get an arena besides the I/O thread's (the soak's setting).
  BoundMallocArenas(std::max(2u, threads));
  server::Limits limits;
  limits.connections = server::ConnectionCap(RaiseOpenFileLimit());
#ifdef ND_TEST_HOOKS
  ApplyTestLimits(limits);
#endif
  if (!uifs::Files().contains("index.html")) STDLOG_FATAL("open ui: file does not exist");

  const api::Router router = api::BuildRouter();
  // Never destroyed, like the blocking pool: a blocking call still under way when the
  // service stops (a lookup, an HTTPS fetch) hands its result to it after main returned.
  static asio::io_context& io = *new asio::io_context(static_cast<int>(threads));

  auto acceptor = server::Listen(io, "127.0.0.1", 8000);
  if (!acceptor) STDLOG_FATAL("{}", acceptor.error().Text());

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        core::Error err = co_await server::Serve(*acceptor, router, limits);
        STDLOG_FATAL("{}", err.Text());
      },
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          STDLOG_FATAL("{}", ex.what());
        }
      });

  // A service manager stops the service with SIGTERM, a terminal with SIGINT: the I/O
  // loop stops, connections and probes still under way stop with it, and main returns,
  // so that the exit handlers run (LeakSanitizer's check in sanitizer builds).
  asio::signal_set stop_signals(io, SIGTERM, SIGINT);
  stop_signals.async_wait([](const boost::system::error_code& ec, int) {
    if (!ec) io.stop();
  });

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; i++) pool.emplace_back([] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
