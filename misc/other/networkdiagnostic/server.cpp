#include "server.hpp"

#include "core/signal.hpp"
#include "core/syserr.hpp"
#include "hostcheck.hpp"
#include "request.hpp"
#include "response_head.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace server {

namespace {

// The first read of a request, made while the connection is idle: a browser's whole
// head fits; the rest is read with the head's bound.
constexpr std::size_t kFirstRead = 4096;
// While a handler runs, bytes the client sends early (a pipelined request) are kept, up
// to this much; beyond it we stop watching the connection for a close.
constexpr std::size_t kWatchLimit = 64 * 1024;

auto Tuple() { return asio::as_tuple(asio::use_awaitable); }

// The Date header's value for now, formatted once per second per thread.
std::string_view HttpDate() {
  thread_local std::time_t last = -1;
  thread_local char buf[64];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {buf, len};
}

// Reads from the client while a handler runs: an end of the connection cancels the
// request's context. Bytes that arrive are kept for the next request. Once `stopping` is
// set (with `stop` emitted) no further read starts: a read that had already completed
// when the handler returned keeps its bytes and ends the watch.
struct Watch {
  explicit Watch(asio::any_io_executor ex) : finished(ex) {}
  asio::cancellation_signal stop;
  core::Signal finished;
  bool stopping = false;
  bool done = false;
  std::string early;
};

asio::awaitable<void> WatchClose(tcp::socket& sock, std::shared_ptr<Watch> w, core::CancelFunc cancel) {
  char buf[4096];
  while (!w->stopping && w->early.size() < kWatchLimit) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf),
                                                 asio::bind_cancellation_slot(w->stop.slot(), Tuple()));
    if (ec == asio::error::operation_aborted) break;
    if (ec) {
      cancel();  // the client went away (EOF, reset): the request's work can stop
      break;
    }
    w->early.append(buf, n);
  }
  w->done = true;
  w->finished.Notify();
}

// A plain-text answer after which the connection ends; the body is left out for HEAD.
asio::awaitable<void> WriteSimple(beast::tcp_stream& sock, const Limits& limits, http::status status, std::string body,
                                  bool head = false) {
  sock.expires_after(limits.write);
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::connection, "close");
  res.content_length(body.size());
  if (!head) res.body() = std::move(body);
  http::response_serializer<http::string_body> sr(res);
  if (head) {
    sr.split(true);
    co_await http::async_write_header(sock, sr, Tuple());
  } else {
    co_await http::async_write(sock, sr, Tuple());
  }
}

// Counts a connection as served from its acceptance to the end of its session.
class Served {
 public:
  explicit Served(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) { ++*count_; }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  ~Served() { --*count_; }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// One connection: requests one after the other. Between requests the connection may be
// idle for limits.idle; a request, once its first byte is in, must be complete (head
// and body) within limits.request; each answer must be written within limits.write.
// While a handler runs there is no limit: a probe runs as long as its own limits allow.
asio::awaitable<void> Session(beast::tcp_stream sock, const api::Router& router, Limits limits,
                              std::unique_ptr<Served> served) {
  auto ex = co_await asio::this_coro::executor;
  // Kept for the connection's life and reused by each request: the bytes read, the
  // parsed head's memory, the request as the router sees it, and the answer's head.
  beast::flat_buffer buf;
  RequestArena arena;
  // Its context is the background one except while a watched handler runs.
  api::Request r{{}, {}, {}, core::Context::Background(), false};
  std::string head;
  head.reserve(512);
  for (;;) {
    if (buf.size() == 0) {
      sock.expires_after(limits.idle);
      boost::system::error_code ec;
      std::size_t n = 0;
      std::tie(ec, n) = co_await sock.async_read_some(buf.prepare(kFirstRead), Tuple());
      if (ec) break;  // the idle bound, or the client closed: nothing to answer
      buf.commit(n);
    }
    sock.expires_after(limits.request);
    arena.Reset();  // the previous request's parser and head are gone
    http::request_parser<DiscardBody, ArenaAllocator<char>> parser(
        std::piecewise_construct, std::make_tuple(), std::make_tuple(ArenaAllocator<char>(arena)));
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    auto [ec, n] = co_await http::async_read(sock, buf, parser, Tuple());
    if (ec == beast::error::timeout) break;  // a head (or body) that does not come: closed unanswered
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await WriteSimple(sock, limits, http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
      } else if (ec == http::error::body_limit) {
        co_await WriteSimple(sock, limits, http::status::payload_too_large, "413 Request Entity Too Large");
      } else if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
                 ec != http::error::partial_message && ec != asio::error::operation_aborted) {
        co_await WriteSimple(sock, limits, http::status::bad_request, "400 Bad Request");
      }
      break;
    }
    auto& req = parser.get();
    if (auto refusal = CheckHost(req)) {
      co_await WriteSimple(sock, limits, refusal->status, std::string(refusal->text), req.method() == http::verb::head);
      break;
    }
    r.method.assign(req.method_string());
    r.path.clear();
    r.raw_query.clear();
    r.cross_site = CrossSite(req);
    bool keep_alive = req.keep_alive();
    if (req.method() == http::verb::options && req.target() == "*") {
      http::response<http::empty_body> res{http::status::ok, req.version()};
      res.content_length(0);
      res.keep_alive(keep_alive);
      sock.expires_after(limits.write);
      auto [wec, wn] = co_await http::async_write(sock, res, Tuple());
      if (wec || !keep_alive) break;
      continue;
    }
    // CONNECT in authority form ("example.com:443"), as a proxy's client sends it, has
    // no path: it is routed like any other request and no route matches (404).
    if (!IsAuthorityForm(req) && !SplitTarget(req.target(), r.path, r.raw_query)) {
      co_await WriteSimple(sock, limits, http::status::bad_request, "400 Bad Request");
      break;
    }

    api::Response w;
    if (!router.WatchesClient(r)) {
      // An answer at once (the list, the page, a redirect): no watch, a context that never
      // ends, and the request's bound still in force.
      co_await router.Serve(w, r);
    } else {
      sock.expires_never();  // the handler runs as long as it needs
      auto [ctx, cancel] = core::WithCancel(core::Context::Background());
      r.ctx = ctx;
      auto watch = std::make_shared<Watch>(ex);
      asio::co_spawn(ex, WatchClose(sock.socket(), watch, cancel), asio::detached);

      co_await router.Serve(w, r);
      cancel();  // the handler has returned: its context ends

      if (!watch->done) {
        watch->stopping = true;
        watch->stop.emit(asio::cancellation_type::all);
        co_await watch->finished.Wait();
      }
      if (!watch->early.empty()) {
        auto dst = buf.prepare(watch->early.size());
        asio::buffer_copy(dst, asio::buffer(watch->early));
        buf.commit(watch->early.size());
      }
      r.ctx = core::Context::Background();  // the request's context ends with it
    }

    const bool head_only = req.method() == http::verb::head;
    const std::string_view body = w.Body();
    bool has_type = false;
    for (auto& [k, v] : w.headers)
      if (beast::iequals(k, "Content-Type")) has_type = true;
    const std::string_view type = !has_type && !body.empty() ? SniffType(body) : std::string_view();
    boost::system::error_code wec;
    sock.expires_after(limits.write);
    head.clear();
    if (AppendResponseHead(head, w.status, req.version(), w.headers, type, HttpDate(), keep_alive, body.size())) {
      const std::array<asio::const_buffer, 2> answer{asio::buffer(head), asio::buffer(body.data(), head_only ? 0 : body.size())};
      std::tie(wec, std::ignore) = co_await asio::async_write(sock, answer, Tuple());
    } else {
      // A head the fast path leaves to Beast (a handler header that the server sets).
      http::response<http::string_body> res{static_cast<http::status>(w.status), req.version()};
      for (auto& [k, v] : w.headers) res.set(k, v);
      if (!type.empty()) res.set(http::field::content_type, type);
      res.set(http::field::date, HttpDate());
      res.keep_alive(keep_alive);
      res.content_length(body.size());
      if (!head_only) res.body() = std::string(body);
      http::response_serializer<http::string_body> sr(res);
      if (head_only) {
        sr.split(true);
        std::tie(wec, std::ignore) = co_await http::async_write_header(sock, sr, Tuple());
      } else {
        std::tie(wec, std::ignore) = co_await http::async_write(sock, sr, Tuple());
      }
    }
    if (wec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  sock.socket().shutdown(tcp::socket::shutdown_send, ignored);
  sock.socket().close(ignored);
}

bool OutOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE;
}

}  // namespace

std::string ErrnoText(int err) { return core::ErrnoText(err); }

core::Result<tcp::acceptor> Listen(asio::io_context& io, const std::string& address, unsigned short port) {
  std::string where = "listen tcp " + address + ":" + std::to_string(port);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return core::Fail(where + ": " + ec.message());
  tcp::endpoint ep(addr, port);
  tcp::acceptor acc(io);
  if (acc.open(ep.protocol(), ec); ec) return core::Fail(where + ": socket: " + ErrnoText(ec.value()));
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (acc.bind(ep, ec); ec) return core::Fail(where + ": bind: " + ErrnoText(ec.value()));
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec)
    return core::Fail(where + ": listen: " + ErrnoText(ec.value()));
  return acc;
}

std::size_t ConnectionCap(std::size_t descriptors) { return std::min<std::size_t>(16384, descriptors / 4 * 3); }

asio::awaitable<core::Error> Serve(tcp::acceptor& acceptor, const api::Router& router, Limits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto served = std::make_shared<std::atomic<std::size_t>>(0);
  // Back-off while the process is out of descriptors: 5 ms, doubling up to 1 s. The
  // pending connections wait in the backlog until descriptors are free again.
  auto delay = 5ms;
  // Each connection gets a strand of the io_context's own executor type: that strand fits
  // inside any_io_executor's small buffer, so the copies of the executor made for every
  // operation allocate nothing (a strand of the type-erased executor allocates on each
  // copy, about 50 times per request).
  const auto* io = ex.target<asio::io_context::executor_type>();
  auto strand = [&]() -> asio::any_io_executor {
    if (io) return asio::make_strand(*io);
    return asio::make_strand(ex);
  };
  for (;;) {
    tcp::socket sock(strand());
    auto [ec] = co_await acceptor.async_accept(sock, Tuple());
    if (ec) {
      if (OutOfDescriptors(ec)) {
        asio::steady_timer t(ex, delay);
        co_await t.async_wait(Tuple());
        delay = std::min<std::chrono::milliseconds>(delay * 2, 1s);
        continue;
      }
      if (ec == asio::error::connection_aborted || ec.value() == EPROTO || ec.value() == EPERM ||
          ec == asio::error::interrupted || ec == asio::error::try_again)
        continue;
      co_return core::Error("accept tcp " + acceptor.local_endpoint().address().to_string() + ":" +
                            std::to_string(acceptor.local_endpoint().port()) + ": " + ErrnoText(ec.value()));
    }
    delay = 5ms;
    if (served->load() >= limits.connections) {
      boost::system::error_code ignored;
      sock.close(ignored);  // beyond the cap: closed at once, unanswered
      continue;
    }
    auto strand = sock.get_executor();
    asio::co_spawn(strand, Session(beast::tcp_stream(std::move(sock)), router, limits, std::make_unique<Served>(served)),
                   asio::detached);
  }
}

}  // namespace server
