// The server on a loopback socket, with a plain socket client on the test's thread: what
// it does with request bodies, and the end of a watched handler when the client's next
// request arrives just as the handler returns.
#include "server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "request.hpp"

namespace asio = boost::asio;

namespace server {
namespace {

// A server on 127.0.0.1 (a port the system picks) serving `router` on a thread of its own.
class Running {
 public:
  explicit Running(const api::Router& router) {
    auto acc = Listen(io_, "127.0.0.1", 0);
    EXPECT_TRUE(acc) << acc.error().Text();
    acceptor_.emplace(std::move(*acc));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(
        io_, [this, &router]() -> asio::awaitable<void> { (void)co_await Serve(*acceptor_, router); }, asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Running() {
    io_.stop();
    thread_.join();
  }

  // A connected client socket. Its reads give up after 5 s: a server that answers
  // nothing by then is stuck (every answer here is immediate).
  int Connect() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }

 private:
  asio::io_context io_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << "send failed";
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What came back on a connection: the status of each whole answer (head and
// Content-Length bytes), and whether the server then closed it.
struct Answers {
  std::vector<int> statuses;
  bool closed = false;
};

// Reads until `want` answers are in and, with `until_close`, the connection has ended;
// stops early on an end, an error or the 5 s receive timeout.
Answers Read(int fd, std::size_t want, bool until_close) {
  Answers out;
  std::string buf;
  char chunk[16384];
  for (;;) {
    for (;;) {
      auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) break;
      auto cl = buf.find("Content-Length: ");
      std::size_t len = cl == std::string::npos || cl > end ? 0 : std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      if (buf.size() < end + 4 + len) break;
      out.statuses.push_back(std::atoi(buf.c_str() + 9));
      buf.erase(0, end + 4 + len);
    }
    if (out.statuses.size() >= want && !until_close) return out;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      out.closed = n == 0 || errno == ECONNRESET;
      return out;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string Chunked(std::size_t chunks, std::size_t size) {
  std::string out;
  char line[32];
  for (std::size_t i = 0; i < chunks; i++) {
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    out += line + std::string(size, 'b') + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// No handler reads a body: a small one is dropped and the connection stays in step for
// the request after it; one beyond kBodyLimit is answered 413 and the connection closed,
// before any of it is read when its length is declared. A body of 100 kB is no small one.
TEST(ServerSocket, BodiesAreDroppedOrRefused) {
  static_assert(kBodyLimit < 100'000);
  const api::Router router = api::BuildRouter();
  Running srv(router);
  const std::string post = "POST /list-api HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n";
  const std::string next = "GET /list-api HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n";
  const std::string declared_too_long = post + "Content-Length: 100000\r\n\r\n";  // and nothing of it sent
  struct Case {
    std::string name, request;
    std::vector<int> statuses;
    bool closed;
  };
  const Case cases[] = {
      {"small body", post + "Content-Length: 100\r\n\r\n" + std::string(100, 'a') + next, {200, 200}, false},
      {"body at the bound", post + "Content-Length: " + std::to_string(kBodyLimit) + "\r\n\r\n" +
                                std::string(kBodyLimit, 'a') + next,
       {200, 200}, false},
      {"small chunked body", post + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(3, 10) + next, {200, 200}, false},
      {"declared length past the bound", declared_too_long, {413}, true},
      {"chunks past the bound", post + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(25, 4096),
       {413}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = srv.Connect();
    SendAll(fd, c.request);
    auto got = Read(fd, c.statuses.size(), c.closed);
    EXPECT_EQ(got.statuses, c.statuses);
    EXPECT_EQ(got.closed, c.closed);
    close(fd);
  }
}

// When the client's next request completes the watcher's read just as a watched handler
// returns, the answer still goes out and the next request is served from the bytes the
// watcher kept: the session does not wait for more bytes that may never come.
TEST(ServerSocket, RequestArrivingAsAWatchedHandlerReturnsIsServed) {
  std::promise<void> send_now, sent;
  auto send_now_f = send_now.get_future();
  auto sent_f = sent.get_future();
  int runs = 0;
  api::Router router;
  router.Handle("/list-api", api::HandleListAPI);
  router.Handle(
      "/api/Edge",
      [&](api::Response& w, const api::Request&) -> asio::awaitable<void> {
        if (runs++ == 0) {
          // The client sends its next request while this handler holds the server's one
          // thread (a fixture's block, on purpose). Then two turns of the io_context: in
          // the first the reactor sees the bytes, in the second the watcher's read
          // completes into the connection's strand, queued behind the handler's return,
          // so that the read is already done when the server stops the watch.
          send_now.set_value();
          sent_f.wait();
          for (int i = 0; i < 2; i++) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        w.body = "done\n";
      },
      /*watch_client=*/true);
  Running srv(router);
  int fd = srv.Connect();
  SendAll(fd, "GET /api/Edge HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n");
  ASSERT_EQ(send_now_f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  SendAll(fd, "GET /list-api HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n");
  sent.set_value();
  auto got = Read(fd, 2, false);
  EXPECT_EQ(got.statuses, (std::vector<int>{200, 200}));
  close(fd);
}

}  // namespace
}  // namespace server
