// Heap allocations and time per request of the HTTP server, on one kept-alive loopback
// connection, for the answers that need no probe: /list-api and the page. The client is
// plain socket calls on a thread of its own, so every allocation counted is the server's.
// Prints figures; asserts nothing.
//
//   server_bench [requests per path] [I/O threads]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "api.hpp"
#include "server.hpp"

namespace {
// Initialized at compile time, so it is ready even for allocations made by static initializers
// before main.
std::atomic<std::size_t> allocations{0};
}  // namespace

// Replaces the global operator for the whole program, libraries' calls included. malloc(0) may
// return null, which would look like a failure, so an empty request asks for one byte.
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, which counts the block once.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
// Every form of delete must end in free, because the forms of new above take their blocks from
// malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Sends one request and reads its whole answer (head, then Content-Length bytes).
bool RoundTrip(int fd, const std::string& request, std::string& buf) {
  // A short send counts as failure, not as something to resume. MSG_NOSIGNAL turns a closed peer
  // into an error return instead of a SIGPIPE that would end the process.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  buf.clear();
  char chunk[16384];
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = buf.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", and strtoul stops at the line's CR. Without the
      // header the body is taken as empty.
      std::size_t len = cl == std::string::npos ? 0 : std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      // With the blank line found at 146 and a length of 1000, the answer is whole at 146 + 4 +
      // 1000 = 1150 bytes.
      if (buf.size() >= end + 4 + len) return true;
    }
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    // Zero means the server closed before the answer was whole, a negative value a socket error;
    // either ends the run.
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 1;  // the service's default (main.cpp)
  namespace asio = boost::asio;
  asio::io_context io(threads);
  // Port 0 lets the kernel pick a free port, which is read back below for the client to connect
  // to.
  auto acceptor = server::Listen(io, "127.0.0.1", 0);
  if (!acceptor) {
    std::fprintf(stderr, "%s\n", acceptor.error().Text().c_str());
    return 1;
  }
  const unsigned short port = acceptor->local_endpoint().port();
  const api::Router router = api::BuildRouter();
  // Only queues the accept loop, which starts once a pool thread runs the context. The coroutine
  // uses the acceptor and router by reference, so both must outlive the pool's work.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { (void)co_await server::Serve(*acceptor, router); }, asio::detached);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; i++) pool.emplace_back([&io] { io.run(); });

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  // Sends each small request at once, so that Nagle's delay does not enter the timings.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("connect");
    return 1;
  }
  std::string buf;
  // Room taken before counting starts. RoundTrip clears the buffer but keeps its capacity, so the
  // client's reads add nothing to the count unless an answer outgrows it.
  buf.reserve(1 << 16);
  int status = 0;
  for (const char* path : {"/list-api", "/"}) {
    // Built before the counter is read, so its own allocations stay out. The Host value is fixed,
    // whatever port the kernel gave.
    const std::string request = std::string("GET ") + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nUser-Agent: server_bench\r\nAccept: */*\r\n\r\n";
    for (int i = 0; i < 1000; i++)  // warm-up: caches and pools fill
      if (!RoundTrip(fd, request, buf)) return 1;
    // Taken after the warm-up, so the connection's setup and first-use allocations are left out
    // for the first path.
    const std::size_t before = allocations.load();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; i++)
      if (!RoundTrip(fd, request, buf)) return 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // For example, 40,000 allocations over 20,000 requests print as 2.0.
    const double per = static_cast<double>(allocations.load() - before) / requests;
    std::printf("GET %s, %d requests on one connection, %d I/O threads: %.1f allocations per request, %.1f us per request\n",
                path, requests, threads, per, seconds * 1e6 / requests);
  }
  close(fd);
  // The accept loop keeps the context busy, so run() would not return by itself; stopping must
  // come before the joins.
  io.stop();
  for (auto& t : pool) t.join();
  return status;
}
