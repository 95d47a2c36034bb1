/*
 * Answers the diagnostic service's HTTP requests: the list of probes, one route per probe, and the
 * static page for other paths. BuildRouter registers the handlers, and Router::Serve then picks
 * one by path, after refusing cross-site calls to exact routes and redirecting unclean paths.
 * Handlers only fill in a Response. Routing and the query whether to watch the client share
 * ExactRoute, so they agree on which handler will run.
 */
#include "api.hpp"

#include <vector>

#include "hostcheck.hpp"
#include "jsonwriter.hpp"
#include "uifs.hpp"

namespace asio = boost::asio;

namespace api {

asio::awaitable<void> HandleListAPI(Response& w, const Request&) {
  // The list is fixed at start-up: its JSON is built once.
  static const std::string body = [] {
    std::vector<std::string> names;
    for (const auto& t : networkdiagnostic::AllTests()) names.emplace_back(networkdiagnostic::FunctionName(t));
    return StringListJson(names);
  }();
  // shared_body is only a view, so the text behind it must outlive the answer; the static string
  // does.
  w.shared_body = body;
  co_return;
}

Handler HandleProbeAPI(networkdiagnostic::TestFunction probe) {
  // The coroutine reads probe through the closure, so the stored handler must stay alive until a
  // running probe has finished.
  return [probe](Response& w, const Request& r) -> asio::awaitable<void> {
    core::Status st = co_await probe.fn(r.ctx);
    networkdiagnostic::Help help;
    std::string error;
    // A failed probe is still a 200 answer: the failure is told in the JSON, with help for it. On
    // success the error text stays empty and help keeps its default value.
    if (!st) {
      error = st.error().Text();
      help = networkdiagnostic::HelpFor(r.ctx, probe);
    }
    w.body = ProbeResultJson(error, help);
  };
}

namespace {
void NotFound(Response& w) {
  w.status = 404;
  w.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  w.body = "404 page not found\n";
}

void CrossSite(Response& w) {
  w.status = 403;
  w.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  w.body = std::string(server::kCrossSiteText);
}

void Redirect(Response& w, const Request& r, std::string location) {
  w.status = 301;
  w.headers = {{"Location", location}};
  // Other methods get the status and the Location header without a body.
  if (r.method == "GET" || r.method == "HEAD") {
    w.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    w.body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
  }
}

// Escapes a decoded path for a Location header; "/" and the characters that need no
// escaping in a path stay as they are.
std::string EscapePath(std::string_view p) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // unsigned char matters twice: isalnum is undefined for negative values, and c >> 4 must stay
  // within 0 to 15. A decoded "?" becomes %3F, so it cannot start a query.
  for (unsigned char c : p) {
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
}  // namespace

asio::awaitable<void> ServeUI(Response& w, const Request& r) {
  const std::string& p = r.path;
  if (p.ends_with("/index.html")) {
    // The target is relative, so "/a/index.html" leads to "/a/".
    Redirect(w, r, "./");
    co_return;
  }
  const auto& files = uifs::Files();
  // Needs a path that starts with "/"; on an empty one substr would throw. Router::Serve answers
  // 404 to such requests before it gets here.
  std::string_view name = std::string_view(p).substr(1);
  if (name.empty()) name = "index.html";
  auto it = files.find(name);
  if (it == files.end()) {
    // A file asked for as a folder ("/index.js/") goes back to the file.
    if (name.ends_with('/') && files.contains(name.substr(0, name.size() - 1))) {
      auto base = name.substr(0, name.size() - 1);
      // Only the last element is kept because "../" already leads to the parent folder: from
      // "/a/b.js/", "../b.js" is "/a/b.js".
      if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
      Redirect(w, r, "../" + EscapePath(base));
      co_return;
    }
    NotFound(w);
    co_return;
  }
  std::string_view type = "text/plain; charset=utf-8";
  if (it->first.ends_with(".html")) type = "text/html; charset=utf-8";
  if (it->first.ends_with(".js")) type = "text/javascript; charset=utf-8";
  // No page of another site may show ours in a frame: framed, its own requests would be
  // same-origin and pass the API's cross-site refusal. A link to it still opens it.
  w.headers = {{"Content-Type", std::string(type)},
               {"Accept-Ranges", "bytes"},
               {"X-Frame-Options", "DENY"},
               {"Content-Security-Policy", "frame-ancestors 'none'"}};
  w.body = std::string(it->second);
}

// Splits the path at slashes and keeps a stack of elements. "/a/./b//../c/" pushes a and b, drops
// b at "..", pushes c and gives "/a/c/".
std::string CleanPath(std::string_view in) {
  if (in.empty()) return "/";
  std::string rooted = in.front() == '/' ? std::string(in) : "/" + std::string(in);
  std::string_view p = rooted;
  // These views point into rooted, which must stay unchanged until out is built.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      // At the root ".." has nothing to remove and is dropped, so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out += '/';
    out += s;
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
  return out;
}

bool IsCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  // Every element between slashes must be non-empty and neither "." nor "..", except an
  // empty last one (the trailing slash, kept by CleanPath); "/" alone is clean.
  size_t i = 1;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    // In "/a//" the element at index 3 is empty and ends before the end of the path, so it is
    // refused. In "/a/" i reaches the size and the loop stops, which lets the single trailing
    // slash pass.
    if ((seg.empty() && j != p.size()) || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

// Registering an exact path again replaces its earlier route. For "/" only the handler is kept, so
// WatchesClient is false for requests that end up there.
void Router::Handle(std::string path, Handler h, bool watch_client) {
  if (path == "/") {
    root_ = std::move(h);
  } else {
    exact_[std::move(path)] = Route{std::move(h), watch_client};
  }
}

// The result points into exact_, so it stays valid only while that entry remains.
const Router::Route* Router::ExactRoute(const Request& r) const {
  if (!r.path.starts_with('/') || r.cross_site) return nullptr;
  if (r.method != "CONNECT" && !IsCleanPath(r.path)) return nullptr;
  auto it = exact_.find(r.path);
  return it == exact_.end() ? nullptr : &it->second;
}

bool Router::WatchesClient(const Request& r) const {
  const Route* route = ExactRoute(r);
  return route && route->watch_client;
}

asio::awaitable<void> Router::Serve(Response& w, const Request& r) const {
  if (!r.path.starts_with('/')) {
    NotFound(w);
    co_return;
  }
  if (const Route* route = ExactRoute(r)) {
    co_await route->handler(w, r);
    co_return;
  }
  const bool connect = r.method == "CONNECT";
  const bool clean = connect || IsCleanPath(r.path);
  // Comes before the redirect and looks up the cleaned path, so a cross-site request for
  // "/x/../list-api" gets the 403 and not a 301 to the API.
  if (r.cross_site && exact_.contains(clean ? r.path : CleanPath(r.path))) {
    CrossSite(w);
    co_return;
  }
  if (!clean) {
    // The cleaned path is in decoded form and must be escaped again; raw_query was never decoded
    // and is appended as it came.
    std::string location = EscapePath(CleanPath(r.path));
    if (!r.raw_query.empty()) location += "?" + r.raw_query;
    Redirect(w, r, location);
    co_return;
  }
  if (root_) {
    co_await root_(w, r);
  } else {
    NotFound(w);
  }
}

Router BuildRouter() {
  Router router;
  router.Handle("/list-api", HandleListAPI);
  // The names come from the same FunctionName that HandleListAPI uses, so each name in the list
  // has its route.
  for (const auto& t : networkdiagnostic::AllTests())
    router.Handle("/api/" + std::string(networkdiagnostic::FunctionName(t)), HandleProbeAPI(t), /*watch_client=*/true);
  router.Handle("/", ServeUI);
  return router;
}

}  // namespace api
