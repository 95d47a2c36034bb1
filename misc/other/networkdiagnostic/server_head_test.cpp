// The server's own reading and writing of heads against Beast's: a request parsed into a
// connection's arena, its body dropped, reads as Beast's plain parser reads it (the same
// bytes taken, the same head), and an answer's head written by AppendResponseHead is byte
// for byte the one Beast serializes for the same response; the Host and cross-site checks
// give their verdicts on the heads it reads.
#include <sstream>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "arena.hpp"
#include "hostcheck.hpp"
#include "request.hpp"
#include "response_head.hpp"

namespace beast = boost::beast;
namespace http = beast::http;

namespace server {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Parses `in` whole; the error, if any, in `ec`.
template <class Parser>
void Parse(Parser& p, std::string_view in, beast::error_code& ec) {
  p.header_limit(kHeaderLimit);
  p.eager(true);
  std::size_t used = p.put(boost::asio::buffer(in.data(), in.size()), ec);
  if (!ec && used != in.size()) ec = http::error::need_more;
}

TEST(ServerHeads, ArenaRequestReadsAsBeastReadsIt) {
  std::string many = "GET /list-api?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n";
  // More fields than the arena's buffer holds: the rest comes from the heap.
  for (int i = 0; i < 200; i++) many += "X-Field-" + std::to_string(i) + ": " + std::string(40, 'a' + i % 26) + "\r\n";
  many += "Origin: http://evil.example\r\n\r\n";
  const std::string cases[] = {
      "GET /list-api HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nUser-Agent: t\r\nAccept: */*\r\n\r\n",
      "HEAD /api/ByDNS HTTP/1.0\r\nHost: localhost:8000\r\nSec-Fetch-Site: cross-site\r\n\r\n",
      "GET http://evil.example/ HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "CONNECT example.com:443 HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n",
      "POST /list-api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
      many,
  };
  for (int round = 0; round < 2; round++) {  // the second round reuses the arena, as a connection does
    RequestArena arena;
    for (const auto& in : cases) {
      arena.Reset();
      http::request_parser<http::string_body> plain;
      http::request_parser<DiscardBody, ArenaAllocator<char>> ours(
          std::piecewise_construct, std::make_tuple(), std::make_tuple(ArenaAllocator<char>(arena)));
      beast::error_code ec1, ec2;
      Parse(plain, in, ec1);
      Parse(ours, in, ec2);
      ASSERT_EQ(ec1, ec2) << in;
      ASSERT_FALSE(ec2) << in;
      const auto& a = plain.get();
      const auto& b = ours.get();
      EXPECT_EQ(a.method_string(), b.method_string());
      EXPECT_EQ(a.target(), b.target());
      EXPECT_EQ(a.version(), b.version());
      EXPECT_EQ(a.keep_alive(), b.keep_alive());
      std::vector<std::pair<std::string, std::string>> fa, fb;
      for (const auto& f : a) fa.emplace_back(f.name_string(), f.value());
      for (const auto& f : b) fb.emplace_back(f.name_string(), f.value());
      EXPECT_EQ(fa, fb) << in;
      auto ra = CheckHost(a), rb = CheckHost(b);
      ASSERT_EQ(ra.has_value(), rb.has_value()) << in;
      if (ra) EXPECT_EQ(ra->text, rb->text);
      EXPECT_EQ(CrossSite(a), CrossSite(b)) << in;
      EXPECT_EQ(IsAuthorityForm(a), IsAuthorityForm(b)) << in;
    }
  }
}

// The verdicts of the Host and cross-site checks on request heads as the server reads them
// (into a connection's arena). A dropped check lets one of these through: a second Host
// header, a request of HTTP/1.1 without one, an absolute target naming another host than
// the header, a rebinding name, a Sec-Fetch-Site header in lower case.
TEST(ServerHeads, HostAndCrossSiteVerdicts) {
  constexpr int kPass = 200, kBad = 400, kForeign = 403;
  struct Case {
    std::string_view head;  // request line and fields, without the blank line
    int verdict;            // CheckHost: kPass (no refusal), or the refusal's status
    bool cross_site;        // CrossSite, for the heads CheckHost lets through
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8000", kPass, false},
      {"GET /list-api HTTP/1.1\r\nHost: LOCALHOST", kPass, false},
      {"GET / HTTP/1.1\r\nhost: localhost:8000", kPass, false},
      {"GET / HTTP/1.1\r\nHost: rebind.example:8000", kForeign, false},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8001", kForeign, false},
      {"GET / HTTP/1.1\r\nHost: ", kForeign, false},
      {"GET / HTTP/1.1", kBad, false},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nHost: 127.0.0.1:8000", kBad, false},
      {"GET / HTTP/1.1\r\nHost: rebind.example\r\nHost: 127.0.0.1:8000", kBad, false},
      // Before HTTP/1.1 a request may lack Host; it still names no own host.
      {"GET / HTTP/1.0", kForeign, false},
      {"GET / HTTP/1.0\r\nHost: 127.0.0.1:8000", kPass, false},
      // A target in absolute form names the host itself, over the header.
      {"GET http://rebind.example/api/ByDNS HTTP/1.1\r\nHost: 127.0.0.1:8000", kForeign, false},
      {"GET http://127.0.0.1:8000@rebind.example/ HTTP/1.1\r\nHost: 127.0.0.1:8000", kForeign, false},
      {"GET http://localhost:8000/list-api HTTP/1.1\r\nHost: 127.0.0.1:8000", kPass, false},
      {"GET http://127.0.0.1:8000?x HTTP/1.1\r\nHost: localhost", kPass, false},
      {"GET http://127.0.0.1:8000/ HTTP/1.1\r\nHost: rebind.example", kForeign, false},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: 127.0.0.1:8000", kPass, false},
      // Cross-site marks: any one of them, in any letter case of the field name.
      {"GET /api/ByDNS HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nOrigin: http://127.0.0.1:8000", kPass, false},
      {"GET /api/ByDNS HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nOrigin: http://evil.example", kPass, true},
      {"GET /api/ByDNS HTTP/1.1\r\nHost: 127.0.0.1:8000\r\norigin: null", kPass, true},
      {"GET /api/ByDNS HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nSec-Fetch-Site: same-origin", kPass, false},
      {"GET /api/ByDNS HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nSec-Fetch-Site: none", kPass, false},
      {"GET /api/ByDNS HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nSec-Fetch-Site: same-site", kPass, true},
      {"GET /api/ByDNS HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nsec-fetch-site: cross-site", kPass, true},
      {"GET /api/ByDNS HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nOrigin: http://localhost:8000\r\n"
       "Sec-Fetch-Site: cross-site",
       kPass, true},
      {"GET /api/ByDNS HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nSec-Fetch-Site: same-origin\r\n"
       "Origin: http://evil.example",
       kPass, true},
      {"GET /api/ByDNS HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nOrigin: http://127.0.0.1:8000\r\n"
       "Origin: http://evil.example",
       kPass, true},
  };
  RequestArena arena;
  for (const auto& c : cases) {
    arena.Reset();
    const std::string in = std::string(c.head) + "\r\n\r\n";
    http::request_parser<http::string_body, ArenaAllocator<char>> parser(
        std::piecewise_construct, std::make_tuple(), std::make_tuple(ArenaAllocator<char>(arena)));
    beast::error_code ec;
    Parse(parser, in, ec);
    ASSERT_FALSE(ec) << in;
    const auto& req = parser.get();
    auto refusal = CheckHost(req);
    EXPECT_EQ(refusal ? static_cast<int>(refusal->status) : kPass, c.verdict) << in;
    if (refusal && c.verdict == kForeign) EXPECT_EQ(refusal->text, kForeignHostText) << in;
    if (refusal && c.verdict == kBad) EXPECT_TRUE(refusal->text.starts_with("400 Bad Request: ")) << in;
    if (!refusal) EXPECT_EQ(CrossSite(req), c.cross_site) << in;
  }
}

TEST(ServerHeads, AnswerHeadIsBeastsBytes) {
  struct Case {
    int status;
    unsigned version;
    Headers headers;
    std::string_view type;
    bool keep_alive;
    std::string body;
  };
  const Case cases[] = {
      {200, 11, {}, "text/plain; charset=utf-8", true, "[\"ByIPv4Routing\"]\n"},
      {200, 11, {}, "text/plain; charset=utf-8", false, "[]\n"},
      {200, 10, {}, "text/plain; charset=utf-8", true, "x"},
      {200, 10, {}, "text/plain; charset=utf-8", false, "x"},
      {200, 11, {}, "", true, ""},
      {200, 11, {{"Content-Type", "text/html; charset=utf-8"}, {"Accept-Ranges", "bytes"}}, "", true, "<html>"},
      {301, 11, {{"Location", "/list-api?a=b"}, {"Content-Type", "text/html; charset=utf-8"}}, "", true,
       "<a href=\"/list-api?a=b\">Moved Permanently</a>.\n\n"},
      {301, 11, {{"Location", "./"}}, "", true, ""},
      {403, 11, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}, "", true,
       "403 Forbidden\n"},
      {404, 10, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}, "", false,
       "404 page not found\n"},
      {200, 11, {{"X-Padded", "  value \t"}}, "application/octet-stream", true, std::string(70000, '\x01')},
  };
  const std::string_view date = "Wed, 16 Dec 2026 17:00:00 GMT";
  for (const auto& c : cases) {
    http::response<http::string_body> res{static_cast<http::status>(c.status), c.version};
    for (const auto& [k, v] : c.headers) res.set(k, v);
    if (!c.type.empty()) res.set(http::field::content_type, c.type);
    res.set(http::field::date, date);
    res.keep_alive(c.keep_alive);
    res.content_length(c.body.size());
    std::ostringstream beast_head;
    beast_head << res.base();
    std::string ours;
    ASSERT_TRUE(AppendResponseHead(ours, c.status, c.version, c.headers, c.type, date, c.keep_alive, c.body.size()));
    EXPECT_EQ(ours, beast_head.str()) << c.status << " " << c.version;
  }
  // Headers the server sets itself, and a name given twice, are left to Beast.
  const Headers beasts[] = {{{"Date", "x"}}, {{"connection", "close"}}, {{"Content-Length", "1"}},
                            {{"Transfer-Encoding", "chunked"}}, {{"X-A", "1"}, {"x-a", "2"}}};
  for (const auto& h : beasts) {
    std::string out = "kept";
    EXPECT_FALSE(AppendResponseHead(out, 200, 11, h, "", date, true, 0)) << h[0].first;
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace server
