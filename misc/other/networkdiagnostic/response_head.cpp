/*
 * Writes in two stages: the handler's field names are checked first, and only when all of them
 * pass does the first byte go into the buffer. The server relies on this order, since on a false
 * return it builds the same answer through Beast and must find nothing half-written. Names are
 * compared without regard to case.
 */
#include "response_head.hpp"

#include <charconv>
#include <ostream>  // Beast's string_view header needs it declared

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

namespace beast = boost::beast;
namespace http = beast::http;

namespace server {

namespace {

// Narrows the view without copying, so the result lives only as long as the caller's characters; a
// value of blanks alone comes out empty.
std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += TrimBlanks(value);
  out += "\r\n";
}

bool SetByServer(std::string_view name) {
  for (std::string_view own : {"Date", "Connection", "Content-Length", "Transfer-Encoding"})
    if (beast::iequals(name, own)) return true;
  return false;
}

}  // namespace

bool AppendResponseHead(std::string& out, int status, unsigned version,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view content_type, std::string_view date, bool keep_alive,
                        std::size_t content_length) {
  for (std::size_t i = 0; i < headers.size(); i++) {
    if (SetByServer(headers[i].first)) return false;
    // A handler's own type and a derived one would give two Content-Type lines, so the pair is
    // refused; the server passes an empty type when the handler has set one.
    if (!content_type.empty() && beast::iequals(headers[i].first, "Content-Type")) return false;
    // Comparing with the earlier names alone finds any duplicate, with no set built on the heap.
    for (std::size_t j = 0; j < i; j++)
      if (beast::iequals(headers[i].first, headers[j].first)) return false;
  }
  // "HTTP/X.Y ### " as Beast writes it: one digit each for the version, three for the status.
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       static_cast<char>('0' + version / 10),
                       '.',
                       static_cast<char>('0' + version % 10),
                       ' ',
                       static_cast<char>('0' + status / 100),
                       static_cast<char>('0' + status / 10 % 10),
                       static_cast<char>('0' + status % 10),
                       ' '};
  // Version 11 gives "1.1", and status 404 gives 4, 40 % 10 = 0 and 4. The array has no closing
  // zero, so its size is passed.
  out.append(line, sizeof line);
  out += http::obsolete_reason(static_cast<http::status>(status));
  out += "\r\n";
  for (const auto& [name, value] : headers) AppendField(out, name, value);
  if (!content_type.empty()) AppendField(out, "Content-Type", content_type);
  AppendField(out, "Date", date);
  // HTTP/1.1 connections persist by default and older ones close, so only a departure from the
  // default is written.
  if (version >= 11 && !keep_alive) AppendField(out, "Connection", "close");
  if (version < 11 && keep_alive) AppendField(out, "Connection", "keep-alive");
  // A 64-bit length has at most 20 digits, so the conversion cannot run out of room. to_chars adds
  // no closing zero; the returned end gives the length.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, content_length).ptr;
  AppendField(out, "Content-Length", std::string_view(digits, end - digits));
  out += "\r\n";
  return true;
}

}  // namespace server
