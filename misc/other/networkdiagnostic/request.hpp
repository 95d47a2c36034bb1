#pragma once
// The reading of a request head above Beast's parser, sans I/O: the parser's bounds, the
// Host and cross-site checks, the split of a request target into its decoded path and
// query, and the content type of answers whose handler set none. The server (server.cpp)
// applies them in this order: CheckHost, CrossSite, IsAuthorityForm or SplitTarget, then
// the router (api.hpp).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>

#include "arena.hpp"

namespace server {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Request heads beyond this are answered 431: far above what browsers send, small
// enough that a hostile client cannot make us hold much.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;
// No handler reads a request body. One is read and dropped, never stored, up to this
// size, so that a small POST keeps its connection in step for the next request; a larger
// one is answered 413 and the connection closed, at once when its length is declared
// (before any of it is read), else when the chunks pass the bound. Browsers send no body
// to this service; the bound keeps what a client can make us read for nothing small.
inline constexpr std::uint64_t kBodyLimit = 64 * 1024;

// A request body type for Beast's parser that drops every byte of the body it is given.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }
  };
};

// A request answered before anything else runs, with this status and plain-text body.
struct Refusal {
  boost::beast::http::status status;
  std::string_view text;
};

// The checks below take a request head with either kind of header fields: Beast's own
// (HttpRequest) or those in a connection's arena (ArenaRequest, as the server reads them).

// Refuses a request that does not name this service: exactly one Host header (none is
// allowed only before HTTP/1.1), naming an own host, and for a target in absolute form
// an own host there too (it overrides the header).
template <class Fields>
std::optional<Refusal> CheckHost(const boost::beast::http::request_header<Fields>& req);

// True when a browser marks the request as sent by a page of another origin.
template <class Fields>
bool CrossSite(const boost::beast::http::request_header<Fields>& req);

// True for CONNECT in authority form ("example.com:443"), as a proxy's client sends it:
// such a target has no path.
template <class Fields>
bool IsAuthorityForm(const boost::beast::http::request_header<Fields>& req);

#define ND_REQUEST_CHECKS(Fields)                                                                 \
  extern template std::optional<Refusal> CheckHost(const boost::beast::http::request_header<Fields>&); \
  extern template bool CrossSite(const boost::beast::http::request_header<Fields>&);                  \
  extern template bool IsAuthorityForm(const boost::beast::http::request_header<Fields>&);
ND_REQUEST_CHECKS(boost::beast::http::fields)
ND_REQUEST_CHECKS(ArenaFields)
#undef ND_REQUEST_CHECKS

// Splits a request target into its decoded path and raw query; false when it cannot be
// read (bad escapes, an empty or unrooted path). The absolute form's authority is
// dropped (CheckHost has read it).
bool SplitTarget(std::string_view target, std::string& path, std::string& query);

// The content type derived from a body's first bytes, for answers whose handler set none.
std::string_view SniffType(std::string_view body);

}  // namespace server
