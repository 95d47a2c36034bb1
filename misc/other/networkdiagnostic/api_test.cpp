#include "api.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "hostcheck.hpp"
#include "i18n/i18n.hpp"
#include "jsonwriter.hpp"
#include "uifs.hpp"

namespace asio = boost::asio;

namespace api {
namespace {

TEST(JsonWriter, Escapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<b>x</b> & y", R"("\u003cb\u003ex\u003c/b\u003e \u0026 y")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"中文 ok", "\"中文 ok\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                 // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},         // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    // The writer appends to what the string already holds, so every case starts with an empty one.
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWriter, ProbeResultShape) {
  // An empty error drops the whole "Error" pair, comma included, while the three help keys stay
  // even when their values are empty.
  EXPECT_EQ(ProbeResultJson("", {}), "{\"Help\":{\"Caveat\":\"\",\"Problem\":\"\",\"Solution\":\"\"}}\n");
  EXPECT_EQ(ProbeResultJson("6.6.6.6:53 is hijacked", {"", "P\n", "S"}),
            "{\"Error\":\"6.6.6.6:53 is hijacked\",\"Help\":{\"Caveat\":\"\",\"Problem\":\"P\\n\",\"Solution\":\"S\"}}\n");
  EXPECT_EQ(StringListJson({"a", "b"}), "[\"a\",\"b\"]\n");
  EXPECT_EQ(StringListJson({}), "[]\n");
}

TEST(Routing, CleanPath) {
  // A trailing slash survives cleaning ("/a//b/" becomes "/a/b/") but a trailing dot element goes
  // with its slash ("/a/." becomes "/a"). Going above the root stays at the root, and names that
  // merely begin with dots, such as "..c", are ordinary.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/list-api", "/list-api"},
      {"//list-api", "/list-api"},
      {"/x/../list-api", "/list-api"},
      {"/./list-api", "/list-api"},
      {"/list-api/", "/list-api/"},
      {"/a//b/", "/a/b/"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/a/.", "/a"},
      {"noslash", "/noslash"},
      {"//", "/"},
      {"/.", "/"},
      {"/a/..", "/"},
      {"/a/b", "/a/b"},
      {"/a/.b/..c", "/a/.b/..c"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CleanPath(in), want) << in;
    // The router's test for a clean path agrees with cleaning it.
    EXPECT_EQ(IsCleanPath(in), CleanPath(in) == in) << in;
  }
}

TEST(HostCheck, OwnHostsAndOrigins) {
  struct Case {
    std::string_view value;
    bool own;
  };
  const Case hosts[] = {
      {"127.0.0.1:8000", true},  {"localhost:8000", true},  {"127.0.0.1", true},
      {"localhost", true},       {"LocalHost:8000", true},  {"", false},
      {"evil.example:8000", false}, {"127.0.0.1:8001", false}, {"127.0.0.1:80", false},
      {"127.0.0.1:", false},     {"127.0.0.1:08000", false}, {"[::1]:8000", false},
      {"[::1]", false},          {"localhost.:8000", false}, {"0x7f.1:8000", false},
      {"2130706433:8000", false}, {"127.0.0.2:8000", false}, {"127.0.0.1:8000.evil.example", false},
      {"x@127.0.0.1:8000", false}, {" 127.0.0.1:8000", false}, {"127.0.0.1:8000 ", false},
      {std::string_view("127.0.0.1\0:8000", 15), false},
  };
  for (const auto& c : hosts) EXPECT_EQ(server::IsOwnHost(c.value), c.own) << c.value;
  const Case origins[] = {
      {"http://127.0.0.1:8000", true},  {"http://localhost:8000", true},   {"HTTP://LOCALHOST:8000", true},
      {"http://127.0.0.1", true},       {"https://127.0.0.1:8000", false}, {"http://127.0.0.1:8001", false},
      {"http://evil.example", false},   {"http://evil.example:8000", false}, {"null", false},
      {"", false},                      {"http://", false},                {"http://127.0.0.1:8000/", false},
      {"127.0.0.1:8000", false},        {"file://", false},
  };
  for (const auto& c : origins) EXPECT_EQ(server::IsOwnOrigin(c.value), c.own) << c.value;
  // Unlike hosts and schemes, these values are compared with case, and an empty value counts as
  // foreign.
  const Case sites[] = {{"same-origin", true}, {"none", true},           {"same-site", false},
                        {"cross-site", false}, {"Same-Origin", false},   {"", false}};
  for (const auto& c : sites) EXPECT_EQ(server::IsSameOriginFetch(c.value), c.own) << c.value;
}

// Runs of the counted probe; it passes.
int counted_runs = 0;

// GoogleTest makes a new Fixture for each test, so routes are never shared between tests; only
// counted_runs is.
struct Fixture : ::testing::Test {
  Router router;
  Fixture() {
    // The probe lambdas capture nothing, so their coroutines do not depend on the lambda object
    // staying alive.
    auto pass = [](core::Context) -> asio::awaitable<core::Status> { co_return core::Status{}; };
    auto fail = [](core::Context) -> asio::awaitable<core::Status> { co_return core::Fail("6.6.6.6:53 is hijacked"); };
    auto empty = [](core::Context) -> asio::awaitable<core::Status> { co_return core::Fail(""); };
    router.Handle("/list-api", HandleListAPI);
    router.Handle("/api/ByIPv6Routing", HandleProbeAPI({"networkdiagnostic.ByIPv6Routing", pass}));
    router.Handle("/api/ByIPv4Routing", HandleProbeAPI({"networkdiagnostic.ByIPv4Routing", fail}));
    router.Handle("/api/ByDNS", HandleProbeAPI({"networkdiagnostic.ByDNS", empty}));
    auto counted = [](core::Context) -> asio::awaitable<core::Status> {
      counted_runs++;
      co_return core::Status{};
    };
    router.Handle("/api/Counted", HandleProbeAPI({"networkdiagnostic.Counted", counted}));
    router.Handle("/", ServeUI);
  }
  // The path is passed as the router receives it, already split from its query and decoded, and
  // cross_site is set directly instead of being derived from headers.
  Response Get(std::string path, std::string query = "", std::string method = "GET", bool cross_site = false) {
    asio::io_context io;
    Response w;
    Request r{method, path, query, core::Context::Background(), cross_site};
    auto fut = asio::co_spawn(io, router.Serve(w, r), asio::use_future);
    // Runs the coroutine to its end on this thread, which keeps w and r alive for as long as it
    // may use them. The future is read only afterwards, since waiting before run would block
    // forever; get also rethrows what the coroutine threw, failing the test.
    io.run();
    fut.get();
    return w;
  }
  // Names are compared with case and the first match wins. A missing header gives "", so expecting
  // "" also covers its absence.
  static std::string Header(const Response& w, std::string_view name) {
    for (auto& [k, v] : w.headers)
      if (k == name) return v;
    return "";
  }
};

TEST_F(Fixture, ProbeAnswers) {
  i18n::Localizer en("en");
  auto pass = Get("/api/ByIPv6Routing");
  EXPECT_EQ(pass.status, 200);
  EXPECT_EQ(pass.body, "{\"Help\":{\"Caveat\":\"\",\"Problem\":\"\",\"Solution\":\"\"}}\n");
  auto fail = Get("/api/ByIPv4Routing", "", "POST");
  std::string want = "{\"Error\":\"6.6.6.6:53 is hijacked\",\"Help\":{\"Caveat\":\"\",\"Problem\":";
  // The expected texts go through the same writer as the answer, so characters it escapes do not
  // upset the comparison.
  AppendJsonString(want, en.T("IPV4_ROUTING_PROBLEM"));
  want += ",\"Solution\":";
  AppendJsonString(want, en.T("GENERAL_ROUTING_SOLUTION"));
  want += "}}\n";
  EXPECT_EQ(fail.body, want);
  // An error without text: no "Error" key, but the help is filled.
  auto empty = Get("/api/ByDNS");
  EXPECT_EQ(empty.body.find("\"Error\""), std::string::npos);
  // Compares the first ten bytes unescaped, which works only while they contain nothing the writer
  // would escape.
  EXPECT_NE(empty.body.find(en.T("DNS_PROBLEM").substr(0, 10)), std::string::npos);
}

TEST_F(Fixture, RedirectsAndNotFound) {
  struct Case {
    std::string path, query;
    int status;
    std::string location;
  };
  // Cleaning redirects are rooted and keep the query; those for page files are relative, so "./"
  // from "/deep/index.html" leads to "/deep/". "/list-api/" is already clean, hence 404 and no
  // redirect.
  const Case cases[] = {
      {"//list-api", "", 301, "/list-api"},
      {"/x/../list-api", "a=b", 301, "/list-api?a=b"},
      {"/index.html", "", 301, "./"},
      {"/deep/index.html", "", 301, "./"},
      {"/index.js/", "", 301, "../index.js"},
      {"/list-api/", "", 404, ""},
      {"/api/", "", 404, ""},
      {"/api/NoSuchProbe", "", 404, ""},
      {"/favicon.ico", "", 404, ""},
  };
  for (const auto& c : cases) {
    auto w = Get(c.path, c.query);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(Header(w, "Location"), c.location) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(w.body, "404 page not found\n") << c.path;
    }
  }
  EXPECT_EQ(Get("/list-api", "x=1").status, 200);
}

TEST_F(Fixture, CrossSiteRequestsReachOnlyThePageFiles) {
  struct Case {
    std::string path;
    int status;
  };
  // The API (also when written in a form that would redirect to it) is refused before
  // any probe runs; the page and everything else route as usual.
  const Case cases[] = {
      {"/api/Counted", 403}, {"//api/Counted", 403}, {"/x/../api/Counted", 403}, {"/list-api", 403},
      {"/", 200},            {"/index.js", 200},     {"/index.html", 301},        {"/api/Nope", 404},
      {"//index.js", 301},
  };
  // The counter outlives each test, so it is reset here in case another test, or a repeated run,
  // has raised it.
  counted_runs = 0;
  for (const auto& c : cases) {
    for (const char* method : {"GET", "POST", "HEAD"}) {
      auto w = Get(c.path, "", method, true);
      EXPECT_EQ(w.status, c.status) << method << " " << c.path;
      if (c.status == 403) {
        EXPECT_EQ(w.body, server::kCrossSiteText) << c.path;
        EXPECT_EQ(Header(w, "Content-Type"), "text/plain; charset=utf-8");
      }
      // A CORS header would let a foreign page read the answer, so none may appear on any status.
      for (auto& [k, v] : w.headers) EXPECT_FALSE(k.starts_with("Access-Control-")) << k;
    }
  }
  EXPECT_EQ(counted_runs, 0);
  // The same route without the cross-site flag does raise the counter, which shows that the zero
  // above comes from the refusal and not from an unreachable probe.
  EXPECT_EQ(Get("/api/Counted").status, 200);
  EXPECT_EQ(counted_runs, 1);
}

TEST_F(Fixture, ConnectIsRoutedLikeAnyRequest) {
  // Authority form ("example.com:443") has no path: no route, 404 as for any unknown path.
  auto w = Get("", "", "CONNECT");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  // A path in origin form is taken as it is: routed without cleaning.
  EXPECT_EQ(Get("/list-api", "", "CONNECT").status, 200);
  // The same path with GET is redirected with 301, as RedirectsAndNotFound expects.
  EXPECT_EQ(Get("//list-api", "", "CONNECT").status, 404);
}

TEST_F(Fixture, PageFiles) {
  auto page = Get("/");
  EXPECT_EQ(Header(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, uifs::Files().at("index.html"));
  // The router fills the body for HEAD too, so leaving it off the wire is not its job.
  auto script = Get("/index.js", "", "HEAD");
  EXPECT_EQ(Header(script, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(script.body, uifs::Files().at("index.js"));
  EXPECT_NE(page.body.find("<script src=\"./index.js\"></script>"), std::string::npos);
  EXPECT_NE(page.body.find("You need to enable JavaScript to run this app."), std::string::npos);
}

// A page of another site that frames ours would run every probe through it (the framed
// page's requests are same-origin): the page files forbid any frame, in both the old
// header and the CSP one, also when a link from another site opened them.
TEST_F(Fixture, PageFilesRefuseFraming) {
  struct Case {
    std::string path, method;
    bool cross_site;
  };
  // Both page files are covered with and without the cross-site flag, because the headers must not
  // depend on where the request came from.
  const Case cases[] = {
      {"/", "GET", false}, {"/", "GET", true}, {"/index.js", "GET", false}, {"/index.js", "HEAD", true}};
  for (const auto& c : cases) {
    auto w = Get(c.path, "", c.method, c.cross_site);
    EXPECT_EQ(w.status, 200) << c.path << (c.cross_site ? " cross-site" : "");
    EXPECT_EQ(Header(w, "X-Frame-Options"), "DENY") << c.path;
    EXPECT_EQ(Header(w, "Content-Security-Policy"), "frame-ancestors 'none'") << c.path;
  }
}

}  // namespace
}  // namespace api
