// The relay list fetch against a plain-HTTP server on loopback: the list is read as the
// body arrives, so a server that stalls after a complete value does not hold the fetch,
// and a body cut short reads as "unexpected EOF". The HTTPS client's own errors are
// tested in libs/https; certificates, redirects and proxies in the lab
// (tests/lab/test_relays_fetch.py).
#include "networkdiagnostic/fetch.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "https/testserver.hpp"

namespace networkdiagnostic {
namespace {

using https::testserver::Answer;
using https::testserver::HttpServer;
using https::testserver::NoProxyEnv;

constexpr std::string_view kEd = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

https::Request PlainGet(const std::string& url) {
  https::Request r;
  r.url = url;
  r.protocols = "http";
  r.limits = RelayListLimits();
  return r;
}

TEST(GetRelayList, ReadsAsTheBodyArrives) {
  NoProxyEnv clean;
  const std::string relay = R"({"country":"DE","AddrInfo":{"ID":")" + std::string(kEd) + R"(","Addrs":[]}})";
  HttpServer server([&](int fd, const std::string& head, const std::string&) {
    auto path = head.substr(4, head.find(' ', 4) - 4);
    if (path == "/list") {
      HttpServer::Send(fd, Answer(200, "[" + relay + "]\n<html>"));
    } else if (path == "/stall-after-value") {
      // A complete list, then nothing more of the 1000 bytes announced, ever: the fetch
      // returns at once instead of waiting for the 60 s limit.
      HttpServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n[" + relay + "]");
      return HttpServer::Then::kHold;
    } else if (path == "/stall-after-error") {
      HttpServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n[{\"country\" \"DE\"");
      return HttpServer::Then::kHold;
    } else if (path == "/cut-inside") {
      HttpServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n[" + relay.substr(0, 20));
    } else if (path == "/cut-before-value") {
      HttpServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n  ");
    } else if (path == "/ends-inside") {
      HttpServer::Send(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n[" + relay);
    } else if (path == "/empty") {
      HttpServer::Send(fd, Answer(200, ""));
    } else {
      HttpServer::Send(fd, Answer(404, "[]"));
    }
    return HttpServer::Then::kClose;
  });

  struct Case {
    std::string path;
    long status;
    std::string want;  // "relays N" or the reader's error
  } cases[] = {
      {"/list", 200, "relays 1"},
      {"/stall-after-value", 200, "relays 1"},
      {"/stall-after-error", 200, "invalid character '\"' after object key"},
      {"/cut-inside", 200, "unexpected EOF"},
      {"/cut-before-value", 200, "unexpected EOF"},
      {"/ends-inside", 200, "unexpected EOF"},
      {"/empty", 200, "EOF"},
      {"/missing", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each call is bounded by the 60 s total limit, which would end it with an error.
    auto r = GetRelayList(PlainGet(server.Url(c.path)));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    if (c.status != 200) continue;
    const std::string got = r->relays ? "relays " + std::to_string(r->relays->size()) : r->relays.error().Text();
    EXPECT_EQ(got, c.want);
  }
}

TEST(GetRelayList, ClientErrorsPassThrough) {
  NoProxyEnv clean;
  https::Request req = PlainGet("http://127.0.0.1:1/debug/relays");
  req.protocols = "https";
  auto r = GetRelayList(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Get \"http://127.0.0.1:1/debug/relays\": unsupported protocol scheme \"http\"");
}

// The fetch of a request that has ended starts nothing (no lookup, no connection) and
// reads as the client words a request stopped by its context.
TEST(FetchRelayList, EndedRequestFetchesNothing) {
  boost::asio::io_context io;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto fut = boost::asio::co_spawn(io, FetchRelayList(ctx), boost::asio::use_future);
  io.run();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Get \"" + RelayListUrl() + "\": context canceled");
}

TEST(GetRelayList, RelayListUrl) { EXPECT_EQ(RelayListUrl(), "https://origin.quorrel.example/debug/relays"); }

}  // namespace
}  // namespace networkdiagnostic
