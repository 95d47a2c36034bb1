#pragma once
// The HTTP API's handlers and the router that joins them with the page.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "networkdiagnostic/networkdiagnostic.hpp"

namespace api {

struct Request {
  std::string method;
  std::string path;       // decoded, as the client sent it; empty for CONNECT host:port
  std::string raw_query;  // without "?"
  core::Context ctx;
  // Sent by a page of another origin (its Origin or Sec-Fetch-Site header says so).
  bool cross_site = false;
};

// What a handler writes. Headers a handler leaves out are filled by the server:
// Content-Type is derived from the body's first bytes when missing.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body that outlives every answer (built at start-up, never changed), sent as it is
  // without a copy; when not empty it is the answer's body and `body` stays empty.
  std::string_view shared_body;
  // The answer's body, whichever of the two holds it.
  std::string_view Body() const { return shared_body.empty() ? std::string_view(body) : shared_body; }
};

using Handler = std::function<boost::asio::awaitable<void>(Response&, const Request&)>;

boost::asio::awaitable<void> HandleListAPI(Response& w, const Request& r);
Handler HandleProbeAPI(networkdiagnostic::TestFunction probe);

// The static page files: "/" the page, "/index.js" the script, "*/index.html" a redirect
// to "./", everything else 404. The files' answers forbid framing by any page.
boost::asio::awaitable<void> ServeUI(Response& w, const Request& r);

// Path cleaning as for URL paths: "." and ".." elements and repeated slashes removed, a
// trailing slash kept, always rooted.
std::string CleanPath(std::string_view p);
// True when CleanPath(p) == p (without building it).
bool IsCleanPath(std::string_view p);

// Routes built once: exact paths, and "/" for everything else.
class Router {
 public:
  // `watch_client`: the handler may run for long (a probe), so the server gives it a
  // request context that ends when the client goes away. Other handlers answer at once
  // and get a context that never ends, with nothing set up to watch the connection.
  void Handle(std::string path, Handler h, bool watch_client = false);
  // True when Serve would run a handler registered with `watch_client` for `r`.
  bool WatchesClient(const Request& r) const;
  // Runs the route for `r`: 403 for a cross-site request whose cleaned path is an exact
  // route (the API: only the page files are served to other sites, so that a link to
  // the page works), else a 301 to the cleaned path when the path is not clean (the
  // query kept; CONNECT paths are taken as they are), else the handler whose path
  // equals it, else the "/" handler. A request without a path (CONNECT in authority
  // form) matches no route: 404.
  boost::asio::awaitable<void> Serve(Response& w, const Request& r) const;

 private:
  struct Route {
    Handler handler;
    bool watch_client = false;
  };
  // The route Serve runs for `r` when it runs one of exact_ (not a 403, 301 or 404).
  const Route* ExactRoute(const Request& r) const;

  std::map<std::string, Route, std::less<>> exact_;
  Handler root_;
};

// The router of the service: "/list-api", "/api/<name>" per probe of AllTests, "/".
Router BuildRouter();

}  // namespace api
