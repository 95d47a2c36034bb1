#pragma once
// A scripted STUN server for tests: acceptors on loopback addresses, each connection
// answered with the bytes a test chooses, on a thread of its own.
//
// Per connection the server reads the 20-byte request (or what arrives before the client
// closes), records it, runs the test's steps, then waits for the client to close before it
// closes too (so the client sees no reset caused by unread data).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "punchhole/drivers/message.hpp"

namespace stuntest {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Conn {
  std::vector<std::uint8_t> request;  // what the client sent first (20 bytes normally)
  tcp::endpoint peer;                  // the client as this server sees it
  std::size_t server = 0;              // index of the acceptor it reached
};

struct Step {
  enum Kind { kSend, kClose, kReset } kind = kSend;
  std::vector<std::uint8_t> bytes;
  static Step Send(std::vector<std::uint8_t> b) { return Step{kSend, std::move(b)}; }
  static Step Close() { return Step{kClose, {}}; }
  // Closes with SO_LINGER 0: the client gets a reset.
  static Step Reset() { return Step{kReset, {}}; }
};

// Chooses the steps for a connection from what it sent.
using Script = std::function<std::vector<Step>(const Conn&)>;

class StunFixture {
 public:
  explicit StunFixture(std::vector<std::string> ips = {"127.0.0.1"}) {
    for (const auto& ip : ips) {
      auto& a = acceptors_.emplace_back(std::make_unique<tcp::acceptor>(io_));
      tcp::endpoint ep(asio::ip::make_address(ip), 0);
      a->open(ep.protocol());
      a->set_option(asio::socket_base::reuse_address(true));
      a->bind(ep);
      a->listen();
      endpoints_.push_back(a->local_endpoint());
    }
    for (std::size_t i = 0; i < acceptors_.size(); i++) asio::co_spawn(io_, Accept(i), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StunFixture() {
    io_.stop();
    thread_.join();
  }

  tcp::endpoint Endpoint(std::size_t i = 0) const { return endpoints_.at(i); }
  std::string Addr(std::size_t i = 0) const {
    return drivers::AddrText(drivers::Addr{endpoints_.at(i).address(), endpoints_.at(i).port()});
  }

  void SetScript(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }
  std::vector<Conn> Conns() const {
    std::lock_guard lk(mu_);
    return conns_;
  }
  void ClearConns() {
    std::lock_guard lk(mu_);
    conns_.clear();
  }
  // Waits until every accepted connection has been closed on this side.
  void WaitIdle() {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return open_ == 0; });
  }

 private:
  asio::awaitable<void> Accept(std::size_t i) {
    for (;;) {
      auto [ec, sock] = co_await acceptors_[i]->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lk(mu_);
        open_++;
      }
      asio::co_spawn(io_, Serve(std::move(sock), i), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket sock, std::size_t i) {
    Conn c;
    c.server = i;
    boost::system::error_code ec;
    c.peer = sock.remote_endpoint(ec);
    c.request.resize(drivers::kHeaderSize);
    auto [rec, n] = co_await asio::async_read(sock, asio::buffer(c.request), asio::as_tuple(asio::use_awaitable));
    c.request.resize(n);
    Script script;
    {
      std::lock_guard lk(mu_);
      conns_.push_back(c);
      script = script_;
    }
    bool closed = false;
    if (!rec && script) {
      for (Step& s : script(c)) {
        if (s.kind == Step::kReset) {
          sock.set_option(asio::socket_base::linger(true, 0), ec);
          sock.close(ec);
          closed = true;
          break;
        }
        if (s.kind == Step::kClose) {
          sock.shutdown(tcp::socket::shutdown_both, ec);
          sock.close(ec);
          closed = true;
          break;
        }
        auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(s.bytes), asio::as_tuple(asio::use_awaitable));
        if (wec) break;
      }
    }
    if (!closed) {
      // Until the client closes (it reads once, then closes).
      std::array<char, 2048> sink;
      for (;;) {
        auto [e, m] = co_await sock.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (e) break;
      }
      sock.close(ec);
    }
    std::lock_guard lk(mu_);
    open_--;
    idle_.notify_all();
  }

  asio::io_context io_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::vector<tcp::endpoint> endpoints_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  int open_ = 0;
  Script script_;
  std::vector<Conn> conns_;
  std::thread thread_;
};

// A response to `c`'s request: class success, method Binding, its transaction ID, and
// the given attributes.
inline std::vector<std::uint8_t> Answer(const Conn& c, std::vector<drivers::Attribute> attrs,
                                        std::uint16_t type = 0x0101) {
  drivers::Message m;
  m.type = type;
  if (c.request.size() >= 20) std::copy_n(c.request.begin() + 8, 12, m.transaction_id.begin());
  m.attributes = std::move(attrs);
  return drivers::Encode(m);
}

inline drivers::TransactionID TidOf(const Conn& c) {
  drivers::TransactionID t{};
  if (c.request.size() >= 20) std::copy_n(c.request.begin() + 8, 12, t.begin());
  return t;
}

inline drivers::Attribute Attr(std::uint16_t type, std::vector<std::uint8_t> value) {
  return drivers::Attribute{type, static_cast<std::uint16_t>(value.size()), std::move(value)};
}
inline drivers::Addr A(std::string_view ip, std::uint16_t port) {
  return drivers::Addr{asio::ip::make_address(ip), port};
}
inline drivers::Addr A(const tcp::endpoint& e) { return drivers::Addr{e.address(), e.port()}; }
inline drivers::Attribute XorMapped(const Conn& c, const drivers::Addr& a, std::uint16_t type = 0x0020) {
  return Attr(type, drivers::EncodeXorMappedAddress(a, TidOf(c)));
}
inline drivers::Attribute Other(const drivers::Addr& a) {
  return Attr(drivers::kAttrOtherAddress, drivers::EncodeMappedAddress(a));
}

// Runs a coroutine to completion on an io_context of its own.
template <class T>
T RunCoro(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

}  // namespace stuntest
