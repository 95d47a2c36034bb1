#pragma once
// The HTTP/1.1 server: every connection a coroutine on its own strand, bounds on idle
// connections, request heads, answers and connections at once. A handler the router marks
// as long-running (a probe) gets a request context that ends when it returns or when the
// client closes its connection while it runs; the others answer at once. A request is answered only when its Host header names this service
// (hostcheck.hpp).
#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api.hpp"
#include "core/error.hpp"

namespace server {

// Opens a listener on address:port; the error text is the socket layer's
// ("listen tcp 127.0.0.1:8000: bind: address already in use").
core::Result<boost::asio::ip::tcp::acceptor> Listen(boost::asio::io_context& io, const std::string& address,
                                                    unsigned short port);

// The server's bounds. None of them applies while a handler runs: a probe runs as long
// as its own limits allow (about a minute for the relay probe).
struct Limits {
  // A connection with no request under way (new, or kept alive after an answer) is
  // closed when no byte of a next request has come within this time. A browser reuses
  // its connections within a page load and a quick reload; a minute keeps that, and
  // frees what idle or abandoned clients hold.
  std::chrono::milliseconds idle = std::chrono::seconds(60);
  // From the first byte of a request to the end of its head and body. A browser sends
  // them at once; ten seconds leave room for a loaded machine and cut a client that
  // trickles its head.
  std::chrono::milliseconds request = std::chrono::seconds(10);
  // To write one answer. Answers are a few kilobytes and fit the socket's buffer: a
  // client that takes nothing in ten seconds is gone.
  std::chrono::milliseconds write = std::chrono::seconds(10);
  // Connections served at once (ConnectionCap); a new connection beyond them is closed
  // at once, unanswered.
  std::size_t connections = 16384;
};

// The connection cap for a process that may hold `descriptors` descriptors: three
// quarters of them, so that the probes keep a quarter for their sockets and peer hosts
// under any flood, and at most 16384, far beyond what an owner's browser opens (six
// connections per site) and what a flood test holds (10,000).
std::size_t ConnectionCap(std::size_t descriptors);

// Accepts and serves connections until the listener fails; returns that failure.
// Running out of descriptors is waited out, never a failure.
boost::asio::awaitable<core::Error> Serve(boost::asio::ip::tcp::acceptor& acceptor, const api::Router& router,
                                          Limits limits = {});

// The text the socket layer gives for errno `err` ("address already in use").
std::string ErrnoText(int err);

}  // namespace server
