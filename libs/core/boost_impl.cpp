// The compiled parts of Asio and Beast, once for the whole program.
//
// Every target is built with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION (core's public definitions), so their headers only
// declare the non-template functions (the scheduler, the reactor, socket operations,
// error categories, the HTTP parser and WebSocket helpers) instead of compiling them
// into every source file that includes them. A program pulls these objects from the
// core archive only when it calls into them. Asio's TLS parts need OpenSSL: they are in
// core_tls (asio_ssl_impl.cpp).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
