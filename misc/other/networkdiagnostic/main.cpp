// The network diagnostics service: serves the page and the probe API on 127.0.0.1:8000
// until the listener fails. No arguments, no configuration file.
#include <sys/resource.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "api.hpp"
#include "core/stdlog.hpp"
#include "server.hpp"
#include "uifs.hpp"

namespace asio = boost::asio;

namespace {

// Every connection and every peer-to-peer attempt of a probe holds descriptors; use all
// the system allows.
void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main() {
  RaiseOpenFileLimit();
  if (!uifs::Files().contains("index.html")) STDLOG_FATAL("open ui: file does not exist");

  const api::Router router = api::BuildRouter();
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(threads));

  auto acceptor = server::Listen(io, "127.0.0.1", 8000);
  if (!acceptor) STDLOG_FATAL("{}", acceptor.error().Text());

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        core::Error err = co_await server::Serve(*acceptor, router);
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

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; i++) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 1;
}
