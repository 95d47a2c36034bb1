#pragma once
// The HTTP/1.1 server: every connection a coroutine on its own strand, no read, write or
// idle limits, a request context that ends when the handler returns or when the client
// closes its connection while the handler runs.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api.hpp"
#include "core/error.hpp"

namespace server {

// Opens a listener on address:port; the error text is the socket layer's
// ("listen tcp 127.0.0.1:8000: bind: address already in use").
core::Result<boost::asio::ip::tcp::acceptor> Listen(boost::asio::io_context& io, const std::string& address,
                                                    unsigned short port);

// Accepts and serves connections until the listener fails; returns that failure.
// Running out of descriptors is waited out, never a failure.
boost::asio::awaitable<core::Error> Serve(boost::asio::ip::tcp::acceptor& acceptor, const api::Router& router);

// The text the socket layer gives for errno `err` ("address already in use").
std::string ErrnoText(int err);

}  // namespace server
