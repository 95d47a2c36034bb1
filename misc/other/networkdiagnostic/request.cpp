/*
 * Judges a parsed request head and prepares its target for the router: CheckHost gives a refusal
 * or nothing, CrossSite flags requests from foreign pages, and SplitTarget yields a decoded path
 * and a raw query. SniffType separately picks a content type from a body's first bytes.
 */
#include "request.hpp"

#include <cctype>

#include <boost/beast/core/string.hpp>

#include "hostcheck.hpp"

namespace beast = boost::beast;
namespace http = beast::http;

namespace server {

namespace {

// Stores the digit's value and returns true through the comma operator; v is untouched when c is
// no hex digit.
bool Unhex(char c, int& v) {
  if (c >= '0' && c <= '9') return v = c - '0', true;
  if (c >= 'a' && c <= 'f') return v = c - 'a' + 10, true;
  if (c >= 'A' && c <= 'F') return v = c - 'A' + 10, true;
  return false;
}

// The authority of a request target in absolute form ("http://host:port/path"), or
// nullopt for the other forms.
std::optional<std::string_view> AbsoluteAuthority(std::string_view target) {
  if (target.starts_with('/')) return std::nullopt;
  auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

template <class Fields>
std::optional<Refusal> CheckHost(const http::request_header<Fields>& req) {
  auto [first, last] = req.equal_range(http::field::host);
  auto count = std::distance(first, last);
  if (count > 1) return Refusal{http::status::bad_request, "400 Bad Request: too many Host headers"};
  if (count == 0 && req.version() >= 11)
    return Refusal{http::status::bad_request, "400 Bad Request: missing required Host header"};
  // An HTTP/1.0 request may come without Host; the empty name then fails the next check and gets
  // 403, not 400.
  std::string_view host = count ? std::string_view(first->value()) : std::string_view();
  if (!IsOwnHost(host)) return Refusal{http::status::forbidden, kForeignHostText};
  if (auto authority = AbsoluteAuthority(req.target()); authority && !IsOwnHost(*authority))
    return Refusal{http::status::forbidden, kForeignHostText};
  return std::nullopt;
}

template <class Fields>
bool CrossSite(const http::request_header<Fields>& req) {
  // One foreign value is enough. A request with neither header is not cross-site, as with clients
  // that are not browsers.
  for (const auto& f : req) {
    if (f.name() == http::field::origin && !IsOwnOrigin(f.value())) return true;
    if (beast::iequals(f.name_string(), "Sec-Fetch-Site") && !IsSameOriginFetch(f.value())) return true;
  }
  return false;
}

template <class Fields>
bool IsAuthorityForm(const http::request_header<Fields>& req) {
  return req.method() == http::verb::connect && !req.target().starts_with('/') &&
         req.target().find("://") == std::string_view::npos;
}

// The templates are defined in this file, so every field container used elsewhere needs its
// instantiation here.
#define ND_REQUEST_CHECKS(Fields)                                                   \
  template std::optional<Refusal> CheckHost(const http::request_header<Fields>&); \
  template bool CrossSite(const http::request_header<Fields>&);                  \
  template bool IsAuthorityForm(const http::request_header<Fields>&);
ND_REQUEST_CHECKS(http::fields)
ND_REQUEST_CHECKS(ArenaFields)
#undef ND_REQUEST_CHECKS

bool SplitTarget(std::string_view target, std::string& path, std::string& query) {
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with("/")) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target.front() != '/') return false;
  // The split comes before decoding, so "/a%3Fb?c" gives path "/a?b" and query "c". Without a "?"
  // the query is left as the caller passed it.
  if (auto q = target.find('?'); q != std::string_view::npos) {
    query = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  path.clear();
  for (size_t i = 0; i < target.size(); i++) {
    if (target[i] != '%') {
      path += target[i];
      continue;
    }
    int hi, lo;
    // Both digits must be present: "/%2" fails, while "%2F" gives 2 * 16 + 15 = 47, a slash. On
    // failure path holds what was decoded so far.
    if (i + 2 >= target.size() || !Unhex(target[i + 1], hi) || !Unhex(target[i + 2], lo)) return false;
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string_view SniffType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  size_t i = head.find_first_not_of(" \t\n\r\f");
  std::string_view t = i == std::string_view::npos ? std::string_view() : head.substr(i);
  auto starts = [&](std::string_view tag) {
    if (t.size() < tag.size()) return false;
    // Only the body's side is raised to upper case, so tags must be listed in capitals.
    for (size_t k = 0; k < tag.size(); k++)
      if (std::toupper(static_cast<unsigned char>(t[k])) != tag[k]) return false;
    return true;
  };
  for (auto tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<BODY", "<P", "<!--"})
    if (starts(tag)) return "text/html; charset=utf-8";
  // Bytes from 0x80 up count as text, which keeps UTF-8 out of the binary type.
  for (unsigned char c : head)
    if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != 0x1b) || c == 0x7f)
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace server
