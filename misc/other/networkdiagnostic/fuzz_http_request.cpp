// What a client's bytes reach above Beast's parser: each request of the connection, read
// with the server's bounds, goes through the Host and cross-site checks, the split of
// its target and the router (path cleaning, redirects, the page files), in the server's
// order. The probes are stand-ins that only note that they ran.
//
// Checked on every request: a request the Host check lets through names this service in
// exactly one Host header; no probe runs for a cross-site request; the router answers
// 200, 301, 403 or 404; a redirect's Location is a path of this service (never another
// site: rooted or relative, no "//" or "/\" start, no control bytes), and a cleaning redirect
// names the cleaned path, which is clean and routes without another cleaning redirect.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http/parser.hpp>

#include "api.hpp"
#include "hostcheck.hpp"
#include "request.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

bool probe_ran = false;

const api::Router& TheRouter() {
  static const api::Router router = [] {
    api::Router r;
    r.Handle("/list-api", api::HandleListAPI);
    for (const auto& t : networkdiagnostic::AllTests()) {
      auto ran = [](core::Context) -> asio::awaitable<core::Status> {
        probe_ran = true;
        co_return core::Status{};
      };
      r.Handle("/api/" + std::string(networkdiagnostic::FunctionName(t)),
               api::HandleProbeAPI({t.qualified_name, ran}));
    }
    r.Handle("/", api::ServeUI);
    return r;
  }();
  return router;
}

api::Response Route(const api::Request& r) {
  asio::io_context io;
  api::Response w;
  asio::co_spawn(io, TheRouter().Serve(w, r), asio::detached);
  io.run();
  return w;
}

std::string_view Location(const api::Response& w) {
  for (const auto& [k, v] : w.headers)
    if (k == "Location") return v;
  return {};
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// A path as CleanPath gives it: rooted, no empty, "." or ".." element.
bool IsClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (std::string_view seg : {"//", "/./", "/../"})
    if (p.find(seg) != std::string_view::npos) return false;
  return !p.ends_with("/.") && !p.ends_with("/..");
}

// One request as the server handles it; false when the server would end the connection.
bool Handle(const server::HttpRequest& req) {
  if (auto refusal = server::CheckHost(req)) {
    Check(refusal->status == http::status::bad_request || refusal->status == http::status::forbidden);
    return false;
  }
  auto [first, last] = req.equal_range(http::field::host);
  Check(std::distance(first, last) == 1 && server::IsOwnHost(first->value()));

  api::Request r{std::string(req.method_string()), {}, {}, core::Context::Background(), server::CrossSite(req)};
  if (req.method() == http::verb::options && req.target() == "*") return req.keep_alive();
  if (!server::IsAuthorityForm(req) && !server::SplitTarget(req.target(), r.path, r.raw_query)) return false;

  // The router skips cleaning for a path it finds clean: that test must agree with
  // cleaning itself, or an unclean path would be routed without its redirect.
  if (!r.path.empty()) Check(api::IsCleanPath(r.path) == (api::CleanPath(r.path) == r.path));

  probe_ran = false;
  api::Response w = Route(r);
  Check(!(probe_ran && r.cross_site));
  Check(w.status == 200 || w.status == 301 || w.status == 403 || w.status == 404);
  if (w.status == 301) {
    std::string_view loc = Location(w);
    Check(loc.starts_with('/') || loc.starts_with("./") || loc.starts_with("../"));
    Check(!loc.starts_with("//") && !loc.starts_with("/\\"));
    for (unsigned char c : loc) Check(c > 0x20 && c != 0x7f);
    if (loc.starts_with('/')) {
      // A cleaning redirect: to the cleaned path, which routes without another one.
      std::string path, query;
      Check(server::SplitTarget(loc, path, query));
      Check(path == api::CleanPath(r.path) && IsClean(path) && api::CleanPath(path) == path);
      Check(query == r.raw_query);
      api::Request again{r.method, path, query, core::Context::Background(), r.cross_site};
      auto w2 = Route(again);
      Check(w2.status != 301 || !Location(w2).starts_with('/'));
    }
  }
  if (!w.body.empty()) (void)server::SniffType(w.body);
  return req.keep_alive();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Requests one after the other on one connection, as the server reads them.
  while (!in.empty()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(server::kHeaderLimit);
    parser.body_limit(server::kBodyLimit);
    parser.eager(true);
    beast::error_code ec;
    while (!in.empty() && !parser.is_done()) {
      std::size_t used = parser.put(asio::buffer(in.data(), in.size()), ec);
      in.remove_prefix(used);
      if (ec == http::error::need_more && used == 0) break;
      if (ec && ec != http::error::need_more) return 0;
    }
    if (!parser.is_done()) {
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return 0;
    }
    if (!Handle(parser.get())) return 0;
  }
  return 0;
}
